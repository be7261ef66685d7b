// Dictionary files and message catalogs are outside input: the line parser
// and the buffer loader on any bytes (the written text must read back and
// write again to the same bytes), typed reads of every entry, and a
// translated message format applied to captured arguments.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dict/dictFile.h"
#include "dict/dictionary.h"
#include "dict/dictll.h"
#include "msg/msg.h"
#include "msgfmt/msgfmt.h"
#include "tests/fuzz/targets/targets.h"

namespace LmrFuzz {

namespace {

// Aborting is what makes libFuzzer report the input as a failure. Unlike assert, this still works
// when NDEBUG is defined.
void check(bool ok)
{
    if (!ok)
        abort();
}

// Walks the raw bytes by length, so the parser also sees what follows an embedded NUL, which the
// loader does not.
void lines(const char* text, size_t size)
{
    const char* p = text;
    const char* end = text + size;
    while (p != nullptr && p < end) {
        char* line = nullptr;
        char* name = nullptr;
        char* value = nullptr;
        const char* next = DictLL_UnmarshalLine(p, size_t(end - p), &line, &name, &value);
        // The next position must lie past p and no further than end. This makes the loop finish
        // and keeps the parser inside the buffer.
        check(line != nullptr && next > p && next <= end);
        check((name == nullptr) == (value == nullptr));
        if (name != nullptr) {
            // A parsed pair written out parses back to the same pair.
            DynamicBuffer b;
            DynamicBuffer_Init(&b);
            check(DictLL_MarshalLine(&b, name, value));
            char *n2 = nullptr, *v2 = nullptr;
            // The length leaves out the last byte that marshalling wrote.
            check(DictLL_ParseLine(b.data, b.size - 1, &n2, &v2));
            check(strcmp(name, n2) == 0);
            check(strcmp(value, v2) == 0);
            free(n2);
            free(v2);
            DynamicBuffer_Destroy(&b);
        }
        // A line without a pair leaves name and value null, which free accepts.
        free(line);
        free(name);
        free(value);
        p = next;
    }
}

void typedReads(Dictionary* d)
{
    // Names are copied first, so the typed reads run after the iteration has ended, not inside its
    // callback.
    std::vector<std::string> names;
    Dictionary_Iterate(
        d,
        [](const char* name, const char*, int, void* cd) {
            static_cast<std::vector<std::string>*>(cd)->push_back(name);
        },
        &names, TRUE);
    int which = 0;
    for (const std::string& n : names) {
        MsgList* errors = nullptr;
        int32_t l = 7;
        int64_t i64 = 7;
        double dd = 0.5;
        Bool b = FALSE;
        const char* s = "x";
        // The type rotates with the entry's position: the first name is read as DICT_LONG, the
        // sixth as DICT_STRING, the seventh as DICT_LONG again. A failed conversion is an
        // acceptable result.
        switch (which++ % 6) {
        case 0: Dictionary_GetChecked(d, &l, DICT_LONG, n.c_str(), &errors); break;
        case 1: Dictionary_GetChecked(d, &i64, DICT_INT64, n.c_str(), &errors); break;
        case 2: Dictionary_GetChecked(d, &dd, DICT_DOUBLE, n.c_str(), &errors); break;
        case 3: Dictionary_GetChecked(d, &b, DICT_BOOL, n.c_str(), &errors); break;
        case 4: Dictionary_GetChecked(d, &l, DICT_TRISTATE, n.c_str(), &errors); break;
        default: Dictionary_GetChecked(d, &s, DICT_STRING, n.c_str(), &errors); break;
        }
        char* text = MsgList_ToString(errors);
        free(text);
        MsgList_Free(errors);
    }
}

// Returns the text without its final NUL. A failed write also gives an empty string, so callers
// must look at ok to tell it from empty text.
std::string written(Dictionary* d, bool* ok)
{
    char* text = nullptr;
    size_t size = 0;
    *ok = Dictionary_WriteToBuffer(d, FALSE, &text, &size);
    if (!*ok)
        return std::string();
    check(size >= 1 && text[size - 1] == '\0');
    std::string r(text, size - 1);
    free(text);
    return r;
}

// Input that fails to load, or loads but cannot be written, is accepted. Once a first write
// succeeds, every later load and write must succeed too. The first text is not compared with the
// second; only the second and third must match.
void loader(const char* text, int32_t defaultEncoding)
{
    Dictionary* d = Dictionary_Create();
    MsgList* errors = nullptr;
    bool loaded = Dictionary_LoadFromBufferChecked(d, text, FALSE, defaultEncoding, &errors);
    MsgList_Free(errors);
    if (loaded) {
        bool ok = false;
        std::string once = written(d, &ok);
        if (ok) {
            Dictionary* again = Dictionary_Create();
            // The pointer still holds the list freed above, so it is reset before the next load
            // receives it.
            errors = nullptr;
            check(Dictionary_LoadFromBufferChecked(again, once.c_str(), FALSE, defaultEncoding,
                                                   &errors));
            MsgList_Free(errors);
            bool ok2 = false;
            std::string twice = written(again, &ok2);
            check(ok2);
            // Every value survives the trip through the file.
            Dictionary_Iterate(
                d,
                [](const char* name, const char* value, int, void* cd) {
                    // The second dictionary arrives through cd because a lambda with captures does
                    // not convert to a C callback.
                    const char* back = Dictionary_GetAsString(static_cast<Dictionary*>(cd), name);
                    check(back != nullptr && value != nullptr && strcmp(back, value) == 0);
                },
                again, FALSE);
            // After one trip the text is a fixed point.
            Dictionary* third = Dictionary_Create();
            errors = nullptr;
            check(Dictionary_LoadFromBufferChecked(third, twice.c_str(), FALSE, defaultEncoding,
                                                   &errors));
            MsgList_Free(errors);
            bool ok3 = false;
            // The left side of && runs first, so ok3 is set before it is read.
            check(written(third, &ok3) == twice && ok3);
            Dictionary_Free(third);
            Dictionary_Free(again);
        }
        typedReads(d);
        // Writes once more after the typed reads, to exercise writing a dictionary that has been
        // read that way. The result is ignored.
        written(d, &ok);
    }
    Dictionary_Free(d);
}

// A catalog's format against the arguments a program's format captured.
void translated(const char* format)
{
    // This format only fixes the number and types of the captured arguments. The format under test
    // may ask for others, and no particular output is expected.
    MsgList* m = MsgList_Create("@&!*@*@(msg.fuzz)%d %s %.2f %lld %p %ls", 42, "text", 1.5,
                                (long long)-9, (void*)0x1234, L"wide");
    char* s = MsgFmt_Asprintf(nullptr, format, m->args, m->numArgs);
    free(s);
    // Sixteen bytes is small enough that longer results exercise the bounded path.
    char small[16];
    MsgFmt_Snprintf(small, sizeof small, format, m->args, m->numArgs);
    MsgList_Free(m);
}

}  // namespace

int fuzzDictionary(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    lines(text.data(), text.size());
    // The loader reads a NUL-terminated text.
    const int32_t encodings[] = {-1, 0, 8};
    // The input's length picks the encoding, so no byte is spent on the choice: 9 bytes give -1,
    // 10 give 0 and 11 give 8.
    loader(text.c_str(), encodings[size % 3]);
    translated(text.c_str());
    return 0;
}

}  // namespace LmrFuzz
