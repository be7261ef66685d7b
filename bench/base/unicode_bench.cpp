// The base library's built-in converter against ICU's ucnv_convert, UTF-8 to
// UTF-16LE and back, over the same 1 MB of mixed text (ASCII words, Latin
// and Greek letters, CJK, emoji); and the case-less Unicode_CompareRange
// against ICU's u_strCaseCompare on names that differ only in case. The
// targets: conversions at or above 1x ICU, comparison at or above 0.5x.

#include "codeset/codeset.h"
#include "unicode/unicode.h"

#include <benchmark/benchmark.h>
#include <unicode/ucnv.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Times the library's text routines and their ICU counterparts on shared inputs, which are built
// once on first use and then only read. MixedUtf8 makes the text, MixedUtf16 derives its UTF-16LE
// form with the library's own converter, and Names holds each name pair in both encodings. Every
// benchmark fetches its input before its timed loop, so building it is not measured. Rates are in
// UTF-8 bytes throughout, which makes each pair of results directly comparable.
const size_t kBytes = 1000 * 1000;

const std::string &MixedUtf8() {
    static std::string text = [] {
        // Some literals are split because a hex escape takes every hex digit that follows: without
        // the break, an "e" after \xA9 would be read as part of the escape.
        const char *pieces[] = {
            "The quick brown fox jumps over the lazy dog. ",
            "Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e, na\xC3\xAFve fa\xC3\xA7" "ade. ",
            "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1 \xCE\xBA\xCF\x8C\xCF"
            "\x83\xCE\xBC\xCE\xB5. ",
            "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0\xE3\x80\x82 ",
            "Report-2024_final (copy) v2.txt ",
            "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89 ok ",
        };
        std::string t;
        size_t k = 0;
        while (t.size() < kBytes) {
            t += pieces[k++ % (sizeof pieces / sizeof pieces[0])];
        }
        t.resize(kBytes);
        // Do not end inside a character.
        while (!t.empty() && (static_cast<unsigned char>(t.back()) & 0xC0) == 0x80) {
            t.pop_back();
        }
        // With the continuation bytes gone, a lead byte at the end has lost its character and goes
        // too. A cut after E6 97 drops 97 above and E6 here; a complete multi-byte character at
        // the end is dropped the same way, which costs at most four bytes.
        if (!t.empty() && static_cast<unsigned char>(t.back()) >= 0xC0) {
            t.pop_back();
        }
        return t;
    }();
    return text;
}

const std::string &MixedUtf16() {
    static std::string text = [] {
        char *out = nullptr;
        size_t len = 0;
        // Makes the conversion below run on the library's own code. Nothing here turns ICU back
        // on, and the ICU benchmarks are not affected because they call ICU directly.
        CodeSet_DisableIcu();
        CodeSet_Utf8ToUtf16le(MixedUtf8().data(), MixedUtf8().size(), &out, &len);
        std::string t(out, len);
        free(out);
        return t;
    }();
    return text;
}

void BM_BuiltinUtf8ToUtf16le(benchmark::State &state) {
    CodeSet_DisableIcu();
    const std::string &in = MixedUtf8();
    for (auto _ : state) {
        char *out = nullptr;
        size_t len = 0;
        // The converter hands back a new buffer on every call, so allocating and freeing it are
        // part of this figure, whereas the ICU benchmark reuses one buffer.
        if (!CodeSet_Utf8ToUtf16le(in.data(), in.size(), &out, &len)) {
            state.SkipWithError("conversion failed");
        }
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_BuiltinUtf8ToUtf16le);

void BM_IcuUtf8ToUtf16le(benchmark::State &state) {
    const std::string &in = MixedUtf8();
    // ASCII grows most, from one byte to two, so twice the input is always enough.
    std::vector<char> out(in.size() * 2 + 16);
    for (auto _ : state) {
        UErrorCode err = U_ZERO_ERROR;
        int32_t n = ucnv_convert("UTF-16LE", "UTF-8", out.data(), int32_t(out.size()), in.data(),
                                 int32_t(in.size()), &err);
        if (U_FAILURE(err)) {
            state.SkipWithError("ICU conversion failed");
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_IcuUtf8ToUtf16le);

void BM_BuiltinUtf16leToUtf8(benchmark::State &state) {
    CodeSet_DisableIcu();
    const std::string &in = MixedUtf16();
    for (auto _ : state) {
        char *out = nullptr;
        size_t len = 0;
        if (!CodeSet_Utf16leToUtf8(in.data(), in.size(), &out, &len)) {
            state.SkipWithError("conversion failed");
        }
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(MixedUtf8().size()));
}
BENCHMARK(BM_BuiltinUtf16leToUtf8);

void BM_IcuUtf16leToUtf8(benchmark::State &state) {
    const std::string &in = MixedUtf16();
    std::vector<char> out(in.size() * 2 + 16);
    for (auto _ : state) {
        UErrorCode err = U_ZERO_ERROR;
        int32_t n = ucnv_convert("UTF-8", "UTF-16LE", out.data(), int32_t(out.size()), in.data(),
                                 int32_t(in.size()), &err);
        if (U_FAILURE(err)) {
            state.SkipWithError("ICU conversion failed");
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(MixedUtf8().size()));
}
BENCHMARK(BM_IcuUtf16leToUtf8);

// Pairs of names equal but for case.
struct NamePairs {
    // Entry i belongs to the same pair in all four vectors: a and b hold the two spellings in
    // UTF-8, ua and ub the same strings in UTF-16.
    std::vector<std::string> a, b;
    std::vector<std::u16string> ua, ub;
};

const NamePairs &Names() {
    static NamePairs pairs = [] {
        const char *lower[] = {
            "documents/report-2024_final (copy) v2.txt",
            "photos/caf\xC3\xA9 cr\xC3\xA8me/\xCE\xBA\xCF\x8C\xCF\x83\xCE\xBC\xCE\xB5.jpg",
            "music/stra\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC/track 01.flac",
            "projects/lumora/src/unicode/unicodesimpleoperations.c",
        };
        // Same order as above, as the pairs are matched by index. The sharp s stays as it is in
        // both lists, so no pair relies on one letter matching two.
        const char *upper[] = {
            "Documents/Report-2024_FINAL (Copy) V2.TXT",
            "Photos/CAF\xC3\x89 CR\xC3\x88ME/\xCE\x9A\xCE\x8C\xCE\xA3\xCE\x9C\xCE\x95.JPG",
            "MUSIC/STRA\xC3\x9F" "E \xE6\x97\xA5\xE6\x9C\xAC/Track 01.FLAC",
            "Projects/Lumora/SRC/Unicode/UnicodeSimpleOperations.C",
        };
        NamePairs p;
        for (size_t i = 0; i < sizeof lower / sizeof lower[0]; i++) {
            p.a.push_back(lower[i]);
            p.b.push_back(upper[i]);
            for (const std::string *s : {&p.a.back(), &p.b.back()}) {
                // UTF-16 never needs more units than UTF-8 has bytes (a two-byte letter gives one
                // unit, a four-byte emoji two), so the byte count plus a terminator is enough; the
                // resize below trims it to the real length.
                std::u16string u(s->size() + 1, u'\0');
                int32_t n = 0;
                UErrorCode err = U_ZERO_ERROR;
                u_strFromUTF8(reinterpret_cast<UChar *>(&u[0]), int32_t(u.size()), &n, s->data(),
                              int32_t(s->size()), &err);
                u.resize(size_t(n));
                (s == &p.a.back() ? p.ua : p.ub).push_back(u);
            }
        }
        return p;
    }();
    return pairs;
}

void BM_UnicodeCompareRangeIgnoreCase(benchmark::State &state) {
    const NamePairs &p = Names();
    int64_t bytes = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < p.a.size(); i++) {
            // Equal names are the slow case: no difference ends the comparison early.
            int r = Unicode_CompareRange(p.a[i].c_str(), 0, -1, p.b[i].c_str(), 0, -1, TRUE);
            benchmark::DoNotOptimize(r);
            bytes += int64_t(p.a[i].size());
        }
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_UnicodeCompareRangeIgnoreCase);

void BM_IcuStrCaseCompare(benchmark::State &state) {
    const NamePairs &p = Names();
    int64_t bytes = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < p.ua.size(); i++) {
            UErrorCode err = U_ZERO_ERROR;
            int r = u_strCaseCompare(reinterpret_cast<const UChar *>(p.ua[i].data()),
                                     int32_t(p.ua[i].size()),
                                     reinterpret_cast<const UChar *>(p.ub[i].data()),
                                     int32_t(p.ub[i].size()), U_FOLD_CASE_DEFAULT, &err);
            benchmark::DoNotOptimize(r);
            // The UTF-8 length again, not the UTF-16 size, to match the library's count.
            bytes += int64_t(p.a[i].size());
        }
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_IcuStrCaseCompare);

}  // namespace

BENCHMARK_MAIN();
