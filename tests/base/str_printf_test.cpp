// The printf engine and the bounded string routines: the settled rows and
// the departures from the C library, a differential run against glibc's
// snprintf where the two agree, character-boundary cuts, and the panics of
// the copying routines.

#include "printf/printf.h"
#include "str/str.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

#pragma GCC diagnostic ignored "-Wformat-overflow"

namespace {

// Formats through Str_Snprintf (no format checking: the departures use
// letters the compiler does not know).
std::string F(const char *fmt, ...) {
    // A negative result would mean a cut or a failure, so each format used with this helper has to
    // fit 1024 bytes with its NUL.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int32 n = Str_Vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    EXPECT_GE(n, 0) << fmt;
    return buf;
}

// Passes the grouping rule and the separator straight to the engine, with "." as the decimal
// point, so grouping can be tested without changing the process locale.
std::string Core(const char *grouping, char sep, const char *fmt, ...) {
    char buf[256];
    char *out = buf;
    va_list ap;
    va_start(ap, fmt);
    int32 n = BsdVsnprintfCore(&out, grouping, sep, ".", sizeof buf, fmt, ap);
    va_end(ap);
    EXPECT_GE(n, 0) << fmt;
    return buf;
}

std::string CLocale(const char *fmt, ...) {
    char buf[256];
    // The engine takes the address of the pointer because it can also allocate: a size of 0 with a
    // null pointer asks for that, while here the size is not 0 and the text goes into buf.
    char *out = buf;
    va_list ap;
    va_start(ap, fmt);
    BsdVsnprintfCLocale(&out, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

struct NoCores {
    // The global object's constructor runs before main, so the limit is already 0 when a death
    // test makes a child abort. The hard limit is lowered too, so an ordinary process cannot raise
    // it again.
    NoCores() {
        struct rlimit rl = {0, 0};
        setrlimit(RLIMIT_CORE, &rl);
    }
} noCores;

}  // namespace

TEST(Printf, SettledRowsAndDepartures) {
    // 0x110000 lies beyond the last code point and comes out as U+FFFD, the bytes EF BF BD.
    const wchar_t wideBad[] = {0x48, 0x110000, 0};
    // A precision on a wide string counts output bytes: the second character takes two, so "%.2ls"
    // can keep only the "a" and "%.3ls" keeps both.
    const wchar_t wideAe[] = {L'a', 0xE9, 0};
    // Some rows differ from the C library. "%p" prints upper-case hex without a prefix. An unknown
    // letter such as "%a" prints itself and takes no argument, so 1.5 goes to the "%f" after it.
    // "%.0f" rounds 2.5 to 3, away from zero, yet "%.1f" still turns the tie 0.25 into 0.2. After
    // a numbered conversion, plain ones go on with the next argument.
    struct Row {
        std::string got;
        const char *want;
    } rows[] = {
        {F("%p", (void *)0x1000), "1000"},
        {F("%#p", (void *)0xabc), "ABC"},
        {F("%a %f", 1.5), "a 1.500000"},
        {F("%A|%d", 7), "A|7"},
        {F("%k%y|%d", 3), "ky|3"},
        {F("100%%"), "100%"},
        {F("%.0f", 2.5), "3"},
        {F("%.0f", -2.5), "-3"},
        {F("%.0f", 0.5), "1"},
        {F("%#g|%g", 999999.5, 999999.5), "1.00000e+06|1e+06"},
        {F("%.1f", 0.25), "0.2"},
        {F("%.2s", "a\xC3\xA9"), "a"},
        {F("%.3s", "a\xC3\xA9"), "a\xC3\xA9"},
        {F("%.1s|%.4s", "\xE2\x82\xAC", "\xE2\x82\xAC" "b"), "|\xE2\x82\xAC" "b"},
        {F("%ls", (wchar_t *)nullptr), "(null)"},
        {F("%s", (char *)nullptr), "(null)"},
        {F("%ls", wideBad), "H\xEF\xBF\xBD"},
        {F("%S|%.2ls|%.3ls", wideAe, wideAe, wideAe), "a\xC3\xA9|a|a\xC3\xA9"},
        {F("%2$s %1$s", "a", "b"), "b a"},
        {F("%1$*2$d|", 7, 4), "   7|"},
        {F("%2$.*1$f", 2, 3.14159), "3.14"},
        {F("%3$s%1$s%2$s", "x", "y", "z"), "zxy"},
        {F("%1$d %d %d", 1, 2, 3), "1 2 3"},
        {F("%9$d%8$d%7$d%6$d%5$d%4$d%3$d%2$d%1$d", 1, 2, 3, 4, 5, 6, 7, 8, 9), "987654321"},
        {F("%Lf", (long double)1.25L), "1.250000"},
        {F("%Ld", 1234567890123LL), "1234567890123"},
        {F("%qd|%lld", -5LL, -6LL), "-5|-6"},
        {F("%llf", (long double)2.5L), "2.500000"},
        {F("%I64d|%I32d|%Id", 1LL << 40, 5, (size_t)9), "1099511627776|5|9"},
        {F("%Zu|%zu", (size_t)3, (size_t)4), "3|4"},
        {F("%D|%O|%U", -1L, 8L, 4000000000UL), "-1|10|4000000000"},
        {F("%e|%E", INFINITY, INFINITY), "inf|INF"},
        {F("%f|%F|%g|%G", -INFINITY, INFINITY, NAN, NAN), "-inf|INF|nan|NAN"},
        {F("%5.1f|%-6e|%06f", INFINITY, -INFINITY, INFINITY), "  inf|-inf  |   inf"},
        {F("%c%c%c", 'a', 'b', 'c'), "abc"},
        {F("%lc|%C", (wint_t)'x', (wint_t)'y'), "x|y"},
        {F("%.20f", 0.1), "0.10000000000000000555"},
        {F("%.0e|%#.0e|%#.0f", 15.0, 15.0, 3.0), "2e+01|2.e+01|3."},
        {F("%g|%g|%g|%#g", 100000.0, 1000000.0, 1e-5, 1.0), "100000|1e+06|1e-05|1.00000"},
        {F("%.3d|%.0d|%#.0o|%#x|%#x", 7, 0, 0, 0, 255), "007||0|0|0xff"},
        {F("%'d", 1234567), "1234567"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(r.got, r.want);

    // Grouping uses the caller's separator and rule, never the locale's.
    EXPECT_EQ(CLocale("%'d", 1234567), "1234567");
    EXPECT_EQ(Core("\3", ',', "%'d", 1234567), "1,234,567");
    // Only conversions with the ' flag are grouped; the plain "%d" leaves 1234 alone.
    EXPECT_EQ(Core("\3", ',', "%'d|%'u|%d", -1234567, 999u, 1234), "-1,234,567|999|1234");
    // Each byte of the rule is a group size counted from the right, and the last one repeats: 789
    // is split off first, then 56, 34 and 12.
    EXPECT_EQ(Core("\3\2", '.', "%'lld", 123456789LL), "12.34.56.789");
    // The byte 127 ends the grouping, so after the first group of three the remaining digits stay
    // together.
    EXPECT_EQ(Core("\3\177", ' ', "%'d", 123456789), "123456 789");
    EXPECT_EQ(Core("\3", ',', "%'.2f", 1234567.891), "1,234,567.89");
    EXPECT_EQ(Core("\3", ',', "%'.0f|%'f", 999.0, 0.5), "999|0.500000");
    // A null rule means no grouping, even with the flag and a separator.
    EXPECT_EQ(Core(nullptr, ',', "%'d", 1234567), "1234567");
}

TEST(Printf, CountStoredByPercentN) {
    int n = -1;
    long long ln = -1;
    signed char hh = -1;
    // "%n" prints nothing and stores the number of bytes so far: 3 after "abc", 5 after "de" and 6
    // after the bar. The length prefix must match the target, because it decides how many bytes
    // are stored.
    std::string s = F("abc%n%s%lln|%hhn", &n, "de", &ln, &hh);
    EXPECT_EQ(s, "abcde|");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(ln, 5);
    EXPECT_EQ(hh, 6);
}

TEST(Printf, WideCharacterTheLocaleCannotWriteFailsTheCall) {
    char buf[32];
    // A program starts in the "C" locale, which has no bytes for U+20AC, so the conversion fails
    // and with it the call. Wide strings behave differently: the rows above get UTF-8 from "%ls"
    // in the same locale.
    EXPECT_EQ(Str_Snprintf(buf, sizeof buf, "x%lcy", (wint_t)0x20AC), -1);
}

TEST(Printf, AllocatingModeGrowsByItsCapacity) {
    // A 10-byte format starts with 64 bytes; a first piece of 100 bytes grows
    // the buffer to 128 (used + piece + capacity, rounded down to the capacity).
    std::string hundred(100, 'x');
    char *out = nullptr;
    va_list ap;
    // Size 0 and a null out select the allocating mode; the caller then owns the buffer and frees
    // it.
    auto call = [&](const char *fmt, ...) {
        va_start(ap, fmt);
        int32 n = BsdVsnprintfCLocale(&out, 0, fmt, ap);
        va_end(ap);
        return n;
    };
    ASSERT_EQ(call("%s--------", hundred.c_str()), 108);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), hundred + "--------");
    // The growth is 0 + 100 + 64 = 164, rounded down to 128. The allocator may hand out a little
    // more than was asked for, so the test accepts a range that still excludes the unrounded 164.
    size_t usable = malloc_usable_size(out);
    EXPECT_GE(usable, 128u);
    EXPECT_LT(usable, 164u);
    free(out);

    // The pointer is set back to null for a new allocation. An empty format still yields a buffer,
    // which holds just the NUL.
    out = nullptr;
    ASSERT_EQ(call(""), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "");
    free(out);

    size_t len = 0;
    char *big = Str_Asprintf(&len, "%s%s%s", hundred.c_str(), hundred.c_str(), hundred.c_str());
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(len, 300u);
    EXPECT_EQ(std::string(big), hundred + hundred + hundred);
    free(big);
}

TEST(Printf, CountBeyondInt32Fails) {
    char buf[8];
    // Two fields of 2^30 characters make 2^31, one more than an int32 can hold. The call fails,
    // but the buffer still holds a terminated prefix of seven blanks.
    EXPECT_EQ(Str_Snprintf(buf, sizeof buf, "%1073741824d%1073741824d", 1, 2), -1);
    EXPECT_STREQ(buf, "       ");
    // The width alone is the largest int32, and the one digit after it takes the count over. The
    // allocating call reports this with a null pointer.
    EXPECT_EQ(Str_Asprintf(nullptr, "%2147483647d%d", 1, 2), nullptr);
}

// Formats and values where the engine and glibc agree (no departure).
TEST(Printf, AgreesWithGlibcSnprintf) {
    // Flags, widths and precisions combine to 10 * 4 * 5 = 200 forms, each tried with the
    // conversions and values below. The square brackets around every conversion make wrong padding
    // visible at either end.
    const char *intFlags[] = {"", "-", "+", " ", "#", "0", "-+", "+0", "#0", "- "};
    const char *widths[] = {"", "1", "7", "24"};
    const char *precs[] = {"", ".0", ".1", ".5", ".21"};
    const char *intConvs[] = {"d", "i", "u", "x", "X", "o", "ld", "lu", "lld", "llx", "hd", "hhu", "zu", "jd", "tx"};
    // The two lowest values are written as a subtraction because the positive number behind a
    // minus sign would not fit its type.
    const long long intValues[] = {0, 1, -1, 42, -42, 255, 65535, 2147483647LL, -2147483647LL - 1,
                                   4294967296LL, 9223372036854775807LL, -9223372036854775807LL - 1};
    const char *fltConvs[] = {"f", "F", "e", "E", "g", "G"};
    const double fltValues[] = {0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 1.5, 2.675, 1e-5, 1.25e-7, 123456.789,
                                9.9999999, 0.000123456, 1e21, 1e100, 1e308, 4.9e-324, 2.2250738585072014e-308,
                                DBL_MAX, -DBL_MIN, 3.141592653589793, 1.0 / 3, 100000.0, 999999.5};
    const char *strValues[] = {"", "a", "hello", "a longer text of some length"};
    int checked = 0;
    // The longest text is DBL_MAX under "%+.21f": a sign, 309 digits, the point, 21 decimals and
    // two brackets, 334 characters in all.
    char mine[512];
    char theirs[512];
    std::string fmt;

    for (const char *fl : intFlags) {
        for (const char *w : widths) {
            for (const char *p : precs) {
                for (const char *c : intConvs) {
                    fmt = std::string("[%") + fl + w + p + c + "]";
                    for (long long v : intValues) {
                        Str_Snprintf(mine, sizeof mine, fmt.c_str(), v);
                        snprintf(theirs, sizeof theirs, fmt.c_str(), v);
                        ASSERT_STREQ(mine, theirs) << fmt << " of " << v;
                        checked++;
                    }
                }
                for (const char *c : fltConvs) {
                    // "%.0f" rounds halves away from zero: a settled departure.
                    if ((*c == 'f' || *c == 'F') && std::string(p) == ".0")
                        continue;
                    fmt = std::string("[%") + fl + w + p + c + "]";
                    for (double v : fltValues) {
                        // glibc drops the kept zeros of "%#g" when rounding
                        // carries into a new digit; the engine keeps them.
                        if (strchr(fl, '#') && (*c == 'g' || *c == 'G') && v == 999999.5)
                            continue;
                        Str_Snprintf(mine, sizeof mine, fmt.c_str(), v);
                        snprintf(theirs, sizeof theirs, fmt.c_str(), v);
                        ASSERT_STREQ(mine, theirs) << fmt << " of " << v;
                        checked++;
                    }
                }
                // Strings are tried with no flag or with "-" only, since C leaves the other flags
                // undefined for "%s".
                if (std::string(fl) == "-" || *fl == '\0') {
                    fmt = std::string("[%") + fl + w + p + "s]";
                    for (const char *s : strValues) {
                        Str_Snprintf(mine, sizeof mine, fmt.c_str(), s);
                        snprintf(theirs, sizeof theirs, fmt.c_str(), s);
                        ASSERT_STREQ(mine, theirs) << fmt << " of " << s;
                        checked++;
                    }
                }
            }
        }
    }
    // Precisions beyond the value's digits: the rest are zeros.
    for (const char *f : {"%.60e", "%.340f", "%#.50g", "%-90.70f|", "%090.40e"}) {
        for (double v : {0.1, 1e-300, 123.5, 5e-324, 1e300}) {
            // The table buffers would be too small here: "%.340f" of 1e300 takes 301 + 1 + 340 =
            // 642 characters.
            char big[2048], ref[2048];
            Str_Snprintf(big, sizeof big, f, v);
            snprintf(ref, sizeof ref, f, v);
            ASSERT_STREQ(big, ref) << f << " of " << v;
        }
    }
    // A mixed line with literal text, several conversions and '*' arguments.
    Str_Snprintf(mine, sizeof mine, "x=%*d y=%-*.*f s=%.*s %c%%", 6, -12, 10, 3, 2.0 / 3, 3, "abcdef", 'q');
    snprintf(theirs, sizeof theirs, "x=%*d y=%-*.*f s=%.*s %c%%", 6, -12, 10, 3, 2.0 / 3, 3, "abcdef", 'q');
    EXPECT_STREQ(mine, theirs);
    // Guards against loops that skip nearly everything; the integer part alone makes 200 * 15 * 12
    // = 36000 comparisons.
    EXPECT_GT(checked, 10000);
}

// Seeded random doubles of every magnitude against glibc, for the rounding
// of both digit paths (the 128-bit fast path and the exact expansion).
TEST(Printf, RandomDoublesAgreeWithGlibc) {
    // The seed is fixed, so a failing value comes back on every run.
    std::mt19937_64 rng(20261227);
    const char *convs[] = {"e", "f", "g", "E", "G"};
    char fmt[32], mine[2048], theirs[2048];
    for (int i = 0; i < 20000; i++) {
        uint64_t bits = rng();
        double v;
        // Every third value is a whole number divided by a power of two up to 2048. Such fractions
        // are exact in binary, so real ties occur: 0.125 printed with two decimals is one.
        if (i % 3 == 0) {
            // Short decimal fractions, where ties and carries happen.
            v = double(int64_t(rng() % 2000001) - 1000000) / double(1 << (rng() % 12));
        } else {
            // Random bits taken as a double reach all exponents about equally, from subnormals to
            // the largest values; infinities and NaNs are left out.
            memcpy(&v, &bits, sizeof v);
            if (!std::isfinite(v))
                continue;
        }
        const char *c = convs[rng() % 5];
        int prec = int(rng() % 25);
        if ((*c == 'f' || *c == 'F') && prec == 0)
            continue;
        // Builds a format such as "%.12e"; the doubled percent sign leaves a single one in the
        // result.
        snprintf(fmt, sizeof fmt, "%%.%d%s", prec, c);
        Str_Snprintf(mine, sizeof mine, fmt, v);
        snprintf(theirs, sizeof theirs, fmt, v);
        ASSERT_STREQ(mine, theirs) << fmt << " of " << std::hexfloat << v;
    }
}

// The cut keeps a terminated prefix that ends on a character boundary.
TEST(Str, SnprintfCutsAtCharacterBoundary) {
    // The text is 7 bytes long. Sizes 3, 4 and 5 all give "ab", because the three-byte character
    // and the NUL fit only from size 6 on.
    const char *text = "ab\xE2\x82\xAC" "cd";  // ab, a three-byte character, cd
    struct Row {
        size_t size;
        const char *want;
    } rows[] = {
        {1, ""}, {2, "a"}, {3, "ab"}, {4, "ab"}, {5, "ab"}, {6, "ab\xE2\x82\xAC"}, {7, "ab\xE2\x82\xAC" "c"},
    };
    for (const Row &r : rows) {
        char buf[16];
        // The filler makes a missing terminator visible, since the comparison would run on into
        // the Z's.
        memset(buf, 'Z', sizeof buf);
        // A cut returns -1, unlike the C library, which returns the length it would have needed.
        EXPECT_EQ(Str_Snprintf(buf, r.size, "%s", text), -1) << r.size;
        EXPECT_STREQ(buf, r.want) << r.size;
    }
    char buf[16];
    // Size 8 holds the 7 bytes and the NUL exactly; the result does not count the NUL.
    EXPECT_EQ(Str_Snprintf(buf, 8, "%s", text), 7);
    EXPECT_STREQ(buf, text);

    // Size 0 writes nothing.
    buf[0] = 'Z';
    EXPECT_EQ(Str_Snprintf(buf, 0, "%s", text), -1);
    EXPECT_EQ(buf[0], 'Z');
    EXPECT_EQ(Str_Snprintf(nullptr, 0, "abc"), -1);

    // A four-byte character cut anywhere inside goes whole.
    const char *four = "\xF0\x9F\x98\x80";
    for (size_t size = 1; size <= 4; size++) {
        // Each size leaves room for at most three of the four bytes, so nothing of the character
        // may remain.
        EXPECT_EQ(Str_Snprintf(buf, size, "%s", four), -1);
        EXPECT_STREQ(buf, "") << size;
    }
}

// Stray continuation bytes: no lead byte within four bytes, the tail stays.
TEST(Str, CutOverStrayContinuationBytes) {
    std::string stray(10, '\x80');
    for (size_t size : {0u, 1u, 2u, 5u, 6u, 11u}) {
        char buf[16];
        memset(buf, 'Z', sizeof buf);
        int32 n = Str_Snprintf(buf, size, "%s", stray.c_str());
        if (size == 0) {
            EXPECT_EQ(buf[0], 'Z');
            continue;
        }
        // Only size 11 has room for the ten bytes and the NUL. The smaller ones return -1 but keep
        // size - 1 bytes, for example 4 at size 5.
        EXPECT_EQ(n, size > 10 ? 10 : -1) << size;
        EXPECT_EQ(strlen(buf), size - 1 < 10 ? size - 1 : 10) << size;
    }
    // A lead byte then stray bytes beyond what it announces: cut at the lead.
    char buf[16];
    // Size 5 leaves room for the four bytes 'a', C3, 80 and 80. The lead byte C3 announces only
    // one more byte, so the last one is a stray.
    EXPECT_EQ(Str_Snprintf(buf, 5, "a\xC3\x80\x80\x80z"), -1);
    EXPECT_STREQ(buf, "a");
    // An invalid lead byte is never kept as an incomplete sequence.
    EXPECT_EQ(Str_Snprintf(buf, 3, "a\xFF\x80z"), -1);
    EXPECT_STREQ(buf, "a");
}

TEST(Str, PrecisionReadsNoFurtherThanItAllows) {
    // Three bytes without a terminator: "%.3s" must not look past them.
    char *raw = static_cast<char *>(malloc(3));
    memcpy(raw, "abc", 3);
    EXPECT_EQ(F("[%.3s]", raw), "[abc]");
    EXPECT_EQ(F("[%.2s]", raw), "[ab]");
    free(raw);
}

TEST(Str, CopiesAndSearches) {
    char buf[8];
    // Seven characters and the NUL fill the eight bytes, the largest copy that does not panic.
    EXPECT_STREQ(Str_Strcpy(buf, "1234567", sizeof buf), "1234567");
    EXPECT_EQ(Str_Strlen("abc", 10), 3u);
    // The second argument bounds the search for the NUL, so a longer string gives the bound
    // itself.
    EXPECT_EQ(Str_Strlen("abcdef", 4), 4u);

    const char *hay = "hello world";
    EXPECT_EQ(Str_Strnstr(hay, "world", 11), hay + 6);
    EXPECT_EQ(Str_Strnstr(hay, "world", 10), nullptr);  // crosses the maximum
    EXPECT_EQ(Str_Strnstr(hay, "", 0), hay);
    EXPECT_EQ(Str_Strnstr(hay, "xyz", 11), nullptr);

    strcpy(buf, "ab");
    EXPECT_STREQ(Str_Strcat(buf, "cdefg", sizeof buf), "abcdefg");
    strcpy(buf, "ab");
    EXPECT_STREQ(Str_Strncat(buf, sizeof buf, "cd", 100), "abcd");  // the whole source fits
    // The count limits what is taken from the source: two characters bring "abcd" to six.
    EXPECT_STREQ(Str_Strncat(buf, sizeof buf, "efghij", 2), "abcdef");

    char mixed[] = "Abc\xC3\xA9Z\xC3\x89";
    // Only ASCII letters change; the bytes of the accented ones stay as they are. The work is done
    // in place, so the lower-case call starts from this result.
    EXPECT_STREQ(Str_ToUpper(mixed), "ABC\xC3\xA9Z\xC3\x89");
    EXPECT_STREQ(Str_ToLower(mixed), "abc\xC3\xA9z\xC3\x89");

    EXPECT_EQ(Str_Sprintf(buf, sizeof buf, "%d", 1234567), 7);
    EXPECT_EQ(Str_SprintfCLocale(buf, sizeof buf, "%.2f", 3.14159), 4);
    EXPECT_STREQ(buf, "3.14");

    char *p = Str_AsprintfOrPanic(nullptr, "%s-%d", "x", 5);
    EXPECT_STREQ(p, "x-5");
    free(p);
}

TEST(StrDeath, TooSmallBuffersPanic) {
    // In this style each death test runs the test program anew for its child instead of going on
    // from a fork of the current state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char buf[4];
    // Four characters need five bytes with the NUL, one more than buf has.
    EXPECT_DEATH(Str_Strcpy(buf, "abcd", sizeof buf), "Buffer too small 0x0");
    EXPECT_DEATH(Str_Sprintf(buf, sizeof buf, "%s", "abcd"), "str.c:[0-9]+ Buffer too small 0x0");
    EXPECT_DEATH(Str_SprintfCLocale(buf, sizeof buf, "%d", 1234), "Buffer too small");
    // The strcpy belongs to the tested statement so that it runs in the child as well. The outer
    // parentheses keep the comma expression together as one macro argument.
    EXPECT_DEATH((strcpy(buf, "ab"), Str_Strcat(buf, "cd", sizeof buf)), "Buffer too small");
    EXPECT_DEATH((strcpy(buf, "ab"), Str_Strncat(buf, sizeof buf, "cdef", 2)), "Buffer too small");
    // This character already fails in the "C" locale above; here the failure becomes a panic
    // instead of a null result.
    EXPECT_DEATH(Str_AsprintfOrPanic(nullptr, "%lc", (wint_t)0x20AC), "NOT_IMPLEMENTED .*str");
}

TEST(Utf, ReferenceConversions) {
    // U+10FFFF is the last code point; surrogates pair and split.
    const UTF32 src32[] = {0x41, 0xE9, 0x20AC, 0x1F600, 0x10FFFF};
    UTF16 u16[16];
    // The converters move both pointers forward as they go, so the test works on copies and reads
    // the amount written from the difference.
    const UTF32 *s32 = src32;
    UTF16 *t16 = u16;
    ASSERT_EQ(Utf32ToUtf16(&s32, src32 + 5, &t16, u16 + 16, strictConversion), conversionOK);
    // Three characters take one unit each and the last two a surrogate pair each: 3 + 4 = 7.
    ASSERT_EQ(t16 - u16, 7);
    // 0x1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, are added to 0xD800 and its lower
    // ten, 0x200, to 0xDC00.
    EXPECT_EQ(u16[3], 0xD83D);
    EXPECT_EQ(u16[4], 0xDE00);

    UTF8 u8[32];
    const UTF16 *s16 = u16;
    UTF8 *t8 = u8;
    ASSERT_EQ(Utf16ToUtf8(&s16, u16 + 7, &t8, u8 + 32, strictConversion), conversionOK);
    EXPECT_EQ(std::string((char *)u8, t8 - u8), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");

    UTF32 back[8];
    const UTF8 *s8 = u8;
    UTF32 *t32 = back;
    // t8 still points past the last byte written, so it serves as the end of this input.
    ASSERT_EQ(Utf8ToUtf32(&s8, t8, &t32, back + 8, strictConversion), conversionOK);
    EXPECT_EQ(t32 - back, 5);
    EXPECT_EQ(back[3], 0x1F600u);

    // A target without room for a whole character stops before it.
    s32 = src32;
    t8 = u8;
    // With five bytes of room the first two characters take three. The third needs three more, so
    // the source pointer stays on it and a caller could go on from there with a new buffer.
    EXPECT_EQ(Utf32ToUtf8(&s32, src32 + 5, &t8, u8 + 5, strictConversion), targetExhausted);
    EXPECT_EQ(t8 - u8, 3);
    EXPECT_EQ(s32 - src32, 2);

    // Lenient: surrogate code points as three bytes, beyond U+10FFFF as U+FFFD.
    const UTF32 odd[] = {0xD800, 0x110000, 0x42};
    s32 = odd;
    t8 = u8;
    // The lenient mode converts the whole input and still returns sourceIllegal, so that status
    // does not mean that the output is incomplete.
    EXPECT_EQ(Utf32ToUtf8(&s32, odd + 3, &t8, u8 + 32, lenientConversion), sourceIllegal);
    EXPECT_EQ(std::string((char *)u8, t8 - u8), "\xED\xA0\x80\xEF\xBF\xBD" "B");
    s32 = odd;
    t8 = u8;
    // The strict mode stops at the first bad value, here at the very start, so nothing is written.
    EXPECT_EQ(Utf32ToUtf8(&s32, odd + 3, &t8, u8 + 32, strictConversion), sourceIllegal);
    EXPECT_EQ(t8, u8);

    // A sequence cut at the end of the input.
    const UTF8 cut[] = {0x61, 0xE2, 0x82};
    s8 = cut;
    t32 = back;
    // E2 announces three bytes and only two are there. The status differs from the one for illegal
    // input, and the "a" before it has already been converted.
    EXPECT_EQ(Utf8ToUtf32(&s8, cut + 3, &t32, back + 8, strictConversion), sourceExhausted);
    EXPECT_EQ(t32 - back, 1);

    // The rows sit on both sides of the limits: E0 9F BF is an overlong form and E0 A0 80 the
    // first proper one; ED A0 80 would be a surrogate and ED 9F BF lies just below; F4 90 80 80 is
    // just past U+10FFFF.
    struct Legal {
        const char *bytes;
        bool legal;
    } legal[] = {
        {"a", true}, {"\xC3\xA9", true}, {"\xC0\x80", false}, {"\xC1\xBF", false},
        {"\xE0\x9F\xBF", false}, {"\xE0\xA0\x80", true}, {"\xED\xA0\x80", false}, {"\xED\x9F\xBF", true},
        {"\xF0\x8F\xBF\xBF", false}, {"\xF0\x90\x80\x80", true}, {"\xF4\x90\x80\x80", false},
        {"\xF4\x8F\xBF\xBF", true}, {"\xF5\x80\x80\x80", false}, {"\x80", false}, {"\xC3", false},
    };
    for (const Legal &l : legal) {
        const UTF8 *b = reinterpret_cast<const UTF8 *>(l.bytes);
        EXPECT_EQ(IsLegalUtf8Sequence(b, b + strlen(l.bytes)), l.legal) << l.bytes;
    }
}
