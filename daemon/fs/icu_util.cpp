/*
 * Brings names into the forms by which they are compared and looked up, using ICU. Case mapping
 * tries the cheapest way first: ASCII byte by byte, then text already in NFC directly as UTF-8,
 * and the rest through UTF-16 with normalisation. When ICU cannot supply its normaliser, the
 * functions go on with text that is not normalised instead of failing.
 */
#include "daemon/fs/icu_util.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "voveri/log.h"

namespace Sync {
namespace fs {

namespace {

Voveri::Logger::ptr logger()
{
    static Voveri::Logger::ptr g_log = Voveri::Log::lookup("tarvik:icuutil");
    return g_log;
}

std::string toUtf8(const icu::UnicodeString& text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

/// Plain ASCII is its own NFC form, and both full case folding and lower-casing
/// in the root locale map exactly A-Z to a-z there. False for any other text.
bool asciiLower(const std::string& utf8, std::string& out)
{
    // The text is changed in place, so after false `out` may hold a half-converted copy; use it
    // only when the result is true.
    out = utf8;
    for (char& c : out) {
        if ((unsigned char)c >= 0x80)
            return false;
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    }
    return true;
}

const icu::Normalizer2* nfcInstance()
{
    UErrorCode status = U_ZERO_ERROR;
    // The null package name selects ICU's built-in data. The instance is shared and belongs to
    // ICU, so it must not be deleted.
    const icu::Normalizer2* nfc = icu::Normalizer2::getInstance(nullptr, "nfc", UNORM2_COMPOSE, status);
    if (U_FAILURE(status) || !nfc) {
        VOVERI_LOG_ERROR(logger()) << "icu::Normalizer2::getInstance() error " << (int)status << ".";
        return nullptr;
    }
    return nfc;
}

/// True when the text is well-formed UTF-8 already in NFC: it can then be
/// case-mapped as UTF-8 without a round trip through UTF-16.
bool isNfcUtf8(const std::string& utf8)
{
    // Ill-formed text is turned away here and goes through UTF-16, where decoding puts U+FFFD in
    // place of the bad bytes.
    if (!isValidUtf8(utf8))
        return false;
    const icu::Normalizer2* nfc = nfcInstance();
    if (!nfc)
        return false;
    UErrorCode status = U_ZERO_ERROR;
    bool normalized = nfc->isNormalizedUTF8(icu::StringPiece(utf8.data(), (int32_t)utf8.size()), status);
    return U_SUCCESS(status) && normalized;
}

} // namespace

bool isValidUtf8(const std::string& text)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        int32_t at = (int32_t)i;
        // U8_NEXT moves `at` past one sequence and makes `c` negative when it is ill-formed or cut
        // off. For 61 C3 A9 the ASCII branch takes the first byte, then `at` goes from 1 to 3 with
        // U+00E9; C0 80 is overlong and fails.
        U8_NEXT(s, at, (int32_t)n, c);
        if (c < 0)
            return false;
        i = (size_t)at;
    }
    return true;
}

icu::UnicodeString toNfcUnicodeString(const std::string& utf8)
{
    icu::UnicodeString decoded = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), (int32_t)utf8.size()));
    const icu::Normalizer2* nfc = nfcInstance();
    if (!nfc)
        return decoded;
    UErrorCode status = U_ZERO_ERROR;
    // Most names are already in NFC; the quick check avoids a copy for them.
    if (nfc->isNormalized(decoded, status) && U_SUCCESS(status))
        return decoded;
    // ICU functions do nothing when they are given a failed status, so an error of the quick check
    // must be cleared before normalising.
    status = U_ZERO_ERROR;
    icu::UnicodeString normalized;
    nfc->normalize(decoded, normalized, status);
    if (U_FAILURE(status)) {
        VOVERI_LOG_ERROR(logger()) << "icu::Normalizer2::normalize() error " << (int)status << ".";
        return decoded;
    }
    return normalized;
}

// Text already in NFC comes back byte for byte; ill-formed text comes back with replacement
// characters.
std::string normalizeNfc(const std::string& utf8)
{
    if (isNfcUtf8(utf8))
        return utf8;
    return toUtf8(toNfcUnicodeString(utf8));
}

int compareUnicode(const std::string& a, const std::string& b, bool ignoreCase)
{
    icu::UnicodeString ua = toNfcUnicodeString(a);
    icu::UnicodeString ub = toNfcUnicodeString(b);
    // Code-point order must be asked for, because UTF-16 units sort differently: U+1F600 starts
    // with D83D and would come before U+FF21. Code-point order also agrees with the byte order of
    // UTF-8.
    int8_t r = ignoreCase ? ua.caseCompare(ub, U_FOLD_CASE_DEFAULT | U_COMPARE_CODE_POINT_ORDER)
                          : ua.compareCodePointOrder(ub);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

std::string toLowerCase(const std::string& utf8)
{
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), (int32_t)utf8.size()));
    // Without an argument this follows the process's locale: under a Turkish one "I" becomes a
    // dotless i. The result therefore does not suit stored keys.
    text.toLower();
    return toUtf8(text);
}

namespace {

/// NFC, then full case folding (`fold`) or lower-casing in the root locale.
std::string mapCase(const std::string& utf8, bool fold)
{
    std::string ascii;
    if (asciiLower(utf8, ascii))
        return ascii;
    if (isNfcUtf8(utf8)) {
        // The output is local to this attempt, so what a failed mapping has written is dropped and
        // the way through UTF-16 starts clean.
        std::string out;
        icu::StringByteSink<std::string> sink(&out, (int32_t)utf8.size());
        UErrorCode status = U_ZERO_ERROR;
        icu::StringPiece text(utf8.data(), (int32_t)utf8.size());
        if (fold)
            icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, text, sink, nullptr, status);
        else
            icu::CaseMap::utf8ToLower("", 0, text, sink, nullptr, status);
        if (U_SUCCESS(status))
            return out;
    }
    // Composing comes before the case mapping: "E" followed by U+0301 becomes U+00C9 and folds to
    // U+00E9, the same as a composed name gives.
    icu::UnicodeString text = toNfcUnicodeString(utf8);
    if (fold)
        text.foldCase(U_FOLD_CASE_DEFAULT);
    else
        text.toLower(icu::Locale::getRoot());
    return toUtf8(text);
}

} // namespace

std::string makeLookupKey(const std::string& utf8)
{
    return mapCase(utf8, false);
}

// Not interchangeable with makeLookupKey: folding turns "ß" into "ss", while lower-casing leaves
// it as it is.
std::string foldedForm(const std::string& utf8)
{
    return mapCase(utf8, true);
}

} // namespace fs
} // namespace Sync
