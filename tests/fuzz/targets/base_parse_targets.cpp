// The base library's parsers of outside text: unescaping (hex escapes, C
// escapes, escape-byte removal) with a round trip through escaping,
// number, capacity and token parsing, base-64 decoding and identifier texts.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "misc/misc.h"
#include "random/random.h"
#include "strutil/strutil.h"
#include "uuid/uuid.h"
#include "tests/fuzz/targets/targets.h"

namespace LmrFuzz {

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

void escapes(const uint8_t* data, size_t size)
{
    char esc = size > 0 ? char(data[0]) : '|';
    size_t len = 0;
    char* undone = static_cast<char*>(Escape_Undo(esc, data, size, &len));
    check(undone != nullptr && len <= size && undone[len] == '\0');

    // Escaping every escape byte and undoing it gives the bytes back.
    int table[256] = {};
    table[(unsigned char)esc] = 1;
    size_t escLen = 0;
    char* escaped = static_cast<char*>(Escape_Do(esc, table, data, size, &escLen));
    check(escaped != nullptr);
    size_t backLen = 0;
    char* back = static_cast<char*>(Escape_Undo(esc, escaped, escLen, &backLen));
    check(back != nullptr && backLen == size && memcmp(back, data, size) == 0);
    free(back);
    free(escaped);
    free(undone);

    // The text forms stop at the first NUL, in an exact-size copy.
    std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    char* copy = static_cast<char*>(malloc(text.size() + 1));
    memcpy(copy, text.c_str(), text.size() + 1);
    size_t n = Escape_UnescapeCString(copy);
    check(n <= text.size() && copy[n] == '\0');
    free(copy);
    free(Escape_Unescape('\\', text.c_str()));
    Escape_Strchr('\\', text.c_str(), ',');
    free(Escape_Comma(text.c_str()));
}

// Number, capacity and token parsing of the text up to its first NUL.
void numbers(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    const char* t = text.c_str();
    int32 i;
    uint32 u;
    int64 l;
    uint64 ul;
    size_t sz;
    double d;
    StrUtil_ParseInt(&i, t);
    StrUtil_ParseUint(&u, t);
    StrUtil_ParseInt64(&l, t);
    StrUtil_ParseUint64(&ul, t);
    StrUtil_ParseSize(&sz, t);
    StrUtil_ParseDouble(&d, t);
    const char* cursor = t;
    if (StrUtil_ParseDecimalUint(&u, &cursor))
        check(cursor > t && cursor <= t + text.size());
    StrUtil_ParseCapacity(&ul, t, 1024);
    StrUtil_ParseCapacitySectors(&ul, t, 1);

    unsigned int index = 0;
    for (int n = 0; n < 64; n++) {
        unsigned int before = index;
        char* token = StrUtil_NextToken(&index, t, ",; ");
        check(index >= before && index <= text.size());
        if (token == nullptr)
            break;
        free(token);
        StrUtil_NextIntToken(&i, &index, t, ",");
        check(index <= text.size());
    }
    char* size_text = StrUtil_FormatSize(text.size() * 1234567ULL);
    check(size_text != nullptr);
    free(size_text);
}

// Base-64 decoding into destinations of every small size and of the
// computed size; what decodes encodes to a text that decodes the same.
void base64(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    for (size_t room : {size_t(0), size_t(1), size_t(2), size_t(3), size / 4 * 3 + 3}) {
        std::vector<uint8> out(room + 1);
        size_t len = 0;
        if (Base64_DecodeCounted(text.data(), text.size(), out.data(), room, &len))
            check(len <= room);
        // The text form stops at the first NUL.
        len = 0;
        if (Base64_Decode(text.c_str(), out.data(), room, &len))
            check(len <= room);
    }
    uint8* decoded = nullptr;
    size_t len = 0;
    if (Base64_DecodeAlloc(text.c_str(), &decoded, &len)) {
        char* again = nullptr;
        check(Base64_EncodeAlloc(decoded, len, &again));
        uint8* back = nullptr;
        size_t backLen = 0;
        check(Base64_DecodeAlloc(again, &back, &backLen));
        check(backLen == len && memcmp(back, decoded, len) == 0);
        free(back);
        free(again);
    }
    free(decoded);
    Base64_IsValid(text.data(), text.size());
    Base64_DecodedLength(text.data(), text.size());
}

// Identifier texts: what parses formats back to a text that parses to the
// same bytes, and converts to the hyphenated form in any room.
void identifiers(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    uint8 bytes[UUID_SIZE];
    if (UUID_ParseText(bytes, text.c_str())) {
        char* formatted = UUID_FormatText(bytes);
        uint8 again[UUID_SIZE];
        check(UUID_ParseText(again, formatted) && memcmp(again, bytes, UUID_SIZE) == 0);
        free(formatted);
        UUID_StyleOf(bytes);
    }
    for (size_t room : {size_t(1), size_t(9), size_t(37)}) {
        char out[37];
        char* r = UUID_ToHyphenated(text.c_str(), out, room);
        check(r == nullptr || strlen(out) < room);
    }
}

}  // namespace

int fuzzEscape(const uint8_t* data, size_t size)
{
    escapes(data, size);
    return 0;
}

int fuzzStrUtil(const uint8_t* data, size_t size)
{
    numbers(data, size);
    return 0;
}

int fuzzBase64(const uint8_t* data, size_t size)
{
    base64(data, size);
    return 0;
}

int fuzzUuid(const uint8_t* data, size_t size)
{
    identifiers(data, size);
    return 0;
}

}  // namespace LmrFuzz
