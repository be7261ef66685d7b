// The table-driven JSON codec: clearing, reading, writing and copying records.

#include "api/codec.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

namespace lmr {
namespace codec {

namespace {

// Reaches a field through its byte offset. Nothing checks T against the field's kind, so the table
// and the struct must agree.
template <class T>
T& at(void* record, size_t offset)
{
    return *reinterpret_cast<T*>(static_cast<char*>(record) + offset);
}
template <class T>
const T& at(const void* record, size_t offset)
{
    return *reinterpret_cast<const T*>(static_cast<const char*>(record) + offset);
}
void* sub(void* record, size_t offset) { return static_cast<char*>(record) + offset; }
const void* sub(const void* record, size_t offset) { return static_cast<const char*>(record) + offset; }

// Valid for Nested, RecArray and ObjList fields; for Variant and TextEnum the same pointer leads
// to another type.
const Record& auxRecord(const Field& f) { return *static_cast<const Record*>(f.aux); }

void freeString(char* s, bool secret)
{
    if (s && secret)
        OPENSSL_cleanse(s, strlen(s));
    free(s);
}

size_t arrayLength(void* const* array)
{
    size_t n = 0;
    if (array)
        while (array[n])
            ++n;
    return n;
}

// ASCII letters only and independent of the locale, so key matching gives the same result in each
// environment.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads n characters of both texts without looking for a terminator, so the caller must know that
// both are that long.
bool sameKey(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// Numbers: cJSON keeps a double, which is exact for integers below 2^53.
constexpr double kExactLimit = 9007199254740992.0;  // 2^53

// Accepts a finite whole number within the bounds: 3.0 passes, 3.5 does not. On refusal out is not
// written, which leaves the caller's field as it was.
bool integral(const cJSON* v, double lo, double hi, double& out)
{
    if (!cJSON_IsNumber(v))
        return false;
    const double d = v->valuedouble;
    if (!std::isfinite(d) || d != std::floor(d) || d < lo || d > hi)
        return false;
    out = d;
    return true;
}

// Growable NULL-terminated pointer array used while reading.
struct PtrList {
    // Stays null until the first push, so an empty JSON array is read as a null pointer and not as
    // an array holding just the terminator.
    void** items = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    bool push(void* p)
    {
        // One slot is kept for the terminator: a capacity of 8 holds 7 items, and the eighth push
        // grows it to 16.
        if (count + 1 >= capacity) {
            const size_t grown = capacity ? capacity * 2 : 8;
            void** n = static_cast<void**>(realloc(items, grown * sizeof(void*)));
            // The old block is still valid and terminated, so the caller can keep what was
            // collected; p remains the caller's to free.
            if (!n)
                return false;
            items = n;
            capacity = grown;
        }
        items[count++] = p;
        items[count] = nullptr;
        return true;
    }
};

// Frees what a field owns but leaves the pointers of strings, arrays and bytes in place.
// clearRecord zeroes the whole record afterwards, so this must not be used alone.
void clearField(const Field& f, void* record)
{
    switch (f.kind) {
    case Kind::Str:
        freeString(at<char*>(record, f.offset), f.flags & Secret);
        break;
    case Kind::StrArray: {
        char** a = at<char**>(record, f.offset);
        if (a) {
            for (char** p = a; *p; ++p)
                freeString(*p, f.flags & Secret);
            free(a);
        }
        break;
    }
    case Kind::Bytes: {
        LMRByteArray& b = at<LMRByteArray>(record, f.offset);
        free(b.data);
        break;
    }
    case Kind::Nested:
        clearRecord(auxRecord(f), sub(record, f.offset));
        break;
    case Kind::RecArray:
    case Kind::ObjList:
        freeArray(auxRecord(f), at<void**>(record, f.offset));
        break;
    case Kind::Variant: {
        const Variant* v = static_cast<const Variant*>(f.aux);
        // The choice is made from the record's own content, which is why clearRecord zeroes
        // nothing until the loop over its fields is done.
        if (const Record* t = v->select(record, nullptr, Use::Clear))
            clearRecord(*t, sub(record, f.offset));
        break;
    }
    default:
        break;
    }
}

void readField(const Field& f, const cJSON* v, void* record);

// Elements that are not strings are skipped: ["a", 1, "b"] gives two strings. When memory runs out
// the strings read so far are kept.
void readStrArray(const cJSON* v, char**& out)
{
    if (!cJSON_IsArray(v))
        return;
    PtrList list;
    for (const cJSON* e = v->child; e; e = e->next) {
        if (!cJSON_IsString(e))
            continue;
        char* s = strdup(e->valuestring);
        if (!s || !list.push(s)) {
            free(s);
            break;
        }
    }
    out = reinterpret_cast<char**>(list.items);
}

void readRecArray(const Record& t, const cJSON* v, void**& out)
{
    if (!cJSON_IsArray(v))
        return;
    PtrList list;
    for (const cJSON* e = v->child; e; e = e->next) {
        if (!cJSON_IsObject(e))
            continue;
        // Zeroed memory is required: readRecord fills just the members it finds, and clearRecord
        // frees whatever pointers are there.
        void* elem = calloc(1, t.size);
        if (!elem)
            break;
        // The result is not tested, so an object that cannot be read stays in the list as an empty
        // element.
        readRecord(t, e, elem);
        if (!list.push(elem)) {
            clearRecord(t, elem);
            free(elem);
            break;
        }
    }
    out = list.items;
}

// Turns each member of one object into an element, so an object with two usable members gives an
// array of two. The record type must have a `member` handler, which receives the member with its
// name.
void readObjList(const Record& t, const cJSON* v, void**& out)
{
    if (!cJSON_IsObject(v))
        return;
    PtrList list;
    for (const cJSON* m = v->child; m; m = m->next) {
        void* elem = calloc(1, t.size);
        if (!elem)
            break;
        // A member that the handler does not recognise is dropped and the walk goes on with the
        // next one.
        if (!m->string || !t.member->read(m, elem) || !list.push(elem)) {
            clearRecord(t, elem);
            free(elem);
        }
    }
    out = list.items;
}

// Stores without freeing, so the field must be empty beforehand. A value of the wrong type leaves
// most kinds at their zero state; flags and text enumerations are assigned in either case.
void readField(const Field& f, const cJSON* v, void* record)
{
    switch (f.kind) {
    case Kind::Str:
        if (cJSON_IsString(v))
            at<char*>(record, f.offset) = strdup(v->valuestring);
        break;
    case Kind::StrArray:
        readStrArray(v, at<char**>(record, f.offset));
        break;
    case Kind::Int: {
        double d;
        if (integral(v, -2147483648.0, 2147483647.0, d))
            at<int>(record, f.offset) = static_cast<int>(d);
        break;
    }
    case Kind::Int64: {
        double d;
        // The bound is 2^53 - 1 because larger integers may already have been rounded: 2^53 + 1
        // arrives as 2^53.
        if (integral(v, -(kExactLimit - 1), kExactLimit - 1, d))
            at<int64_t>(record, f.offset) = static_cast<int64_t>(d);
        break;
    }
    case Kind::Double:
        if (cJSON_IsNumber(v) && std::isfinite(v->valuedouble))
            at<double>(record, f.offset) = v->valuedouble;
        break;
    case Kind::Flag:
        // Just the JSON literal true counts; the number 1 and the text "true" both give 0.
        at<unsigned short>(record, f.offset) = cJSON_IsTrue(v) ? 1 : 0;
        break;
    case Kind::TextEnum: {
        const TextEnum* e = static_cast<const TextEnum*>(f.aux);
        // A value that is not a string is passed as null, so the parser decides what an absent
        // text means.
        at<int>(record, f.offset) = e->parse(cJSON_IsString(v) ? v->valuestring : nullptr);
        break;
    }
    case Kind::Bytes:
        if (cJSON_IsString(v))
            base64Decode(v->valuestring, strlen(v->valuestring), &at<LMRByteArray>(record, f.offset));
        break;
    case Kind::Nested:
        if (cJSON_IsObject(v))
            readRecord(auxRecord(f), v, sub(record, f.offset));
        break;
    case Kind::RecArray:
        readRecArray(auxRecord(f), v, at<void**>(record, f.offset));
        break;
    case Kind::ObjList:
        readObjList(auxRecord(f), v, at<void**>(record, f.offset));
        break;
    default:
        break;
    }
}

// Reads the keyed fields of a table from one object, in one walk over its
// members: a member matches a field by name ignoring case, and only the first
// member of a name counts (also when its type is wrong).
void readMembers(const Record& t, const cJSON* obj, void* record)
{
    // One bit for each field marks those already taken. The bit set and the length array limit a
    // table to 64 keyed fields.
    uint64_t seen = 0;
    size_t lengths[64];
    size_t wanted = 0;
    for (size_t i = 0; i < t.count && i < 64; ++i) {
        const Field& f = t.fields[i];
        const bool keyed = f.key && (f.flags & R) && f.kind != Kind::Variant && f.kind != Kind::UInt64;
        // SIZE_MAX marks a field that is not read by key here; no member name can have that
        // length, so the comparison below rules it out.
        lengths[i] = keyed ? strlen(f.key) : SIZE_MAX;
        if (keyed)
            ++wanted;
    }
    size_t found = 0;
    // Stops as soon as each wanted field has been found, so the rest of a large object is not
    // walked.
    for (const cJSON* m = obj->child; m && found < wanted; m = m->next) {
        if (!m->string)
            continue;
        const size_t n = strlen(m->string);
        for (size_t i = 0; i < t.count && i < 64; ++i) {
            // The length is compared first, which is cheap and also makes it valid for sameKey to
            // read n characters. Given "Name" and then "name", a single field takes the first.
            if (lengths[i] != n || (seen & (uint64_t(1) << i)) || !sameKey(m->string, t.fields[i].key, n))
                continue;
            seen |= uint64_t(1) << i;
            ++found;
            readField(t.fields[i], m, record);
            break;
        }
    }
    for (size_t i = 0; i < t.count && i < 64; ++i) {
        const Field& f = t.fields[i];
        if (f.kind == Kind::TextEnum && lengths[i] != SIZE_MAX && !(seen & (uint64_t(1) << i)))
            readField(f, nullptr, record);  // a missing text has a value too
    }
    // Variants come after the ordinary fields because the choice may depend on a value just read
    // into the record. Their members are taken from the same object, not from a nested one, and
    // the recursive call keeps its own set of seen fields.
    for (size_t i = 0; i < t.count; ++i) {
        const Field& f = t.fields[i];
        if (f.kind != Kind::Variant)
            continue;
        const Variant* v = static_cast<const Variant*>(f.aux);
        if (const Record* vt = v->select(record, obj, Use::Read))
            readMembers(*vt, obj, sub(record, f.offset));
    }
}

// The digits are written as raw text, since a cJSON number passes through a double and would lose
// digits above 2^53. The longest value, -9223372036854775808, has 20 characters and fits easily.
cJSON* rawNumber(int64_t value)
{
    char text[32];
    snprintf(text, sizeof text, "%" PRId64, value);
    return cJSON_CreateRaw(text);
}

// Takes ownership of the item. A null item means that the field is left out, so callers need no
// check of their own.
void add(cJSON* obj, const char* key, cJSON* item, bool skipTaken)
{
    if (!item)
        return;
    if (skipTaken && cJSON_GetObjectItemCaseSensitive(obj, key)) {
        cJSON_Delete(item);
        return;
    }
    // The key is stored by pointer and not copied, so it must outlive the tree; the keys passed
    // here come from the field tables.
    cJSON_AddItemToObjectCS(obj, key, item);
}

cJSON* writeArray(const Record& t, void* const* a, bool asObject)
{
    cJSON* out = asObject ? cJSON_CreateObject() : cJSON_CreateArray();
    // A null array still gives an empty container, which is what a field marked AlwaysArray needs.
    if (!out || !a)
        return out;
    for (void* const* p = a; *p; ++p) {
        if (asObject) {
            t.member->write(out, *p);
        } else if (cJSON* e = writeRecord(t, *p)) {
            cJSON_AddItemToArray(out, e);
        }
    }
    return out;
}

void writeMembers(const Record& t, const void* record, cJSON* obj, bool skipTaken)
{
    for (size_t i = 0; i < t.count; ++i) {
        const Field& f = t.fields[i];
        if (f.kind == Kind::Variant) {
            const Variant* v = static_cast<const Variant*>(f.aux);
            // The chosen variant is written flat into the same object. skipTaken lets the outer
            // record win: if both have a key "type", the value already written stays.
            if (const Record* vt = v->select(const_cast<void*>(record), nullptr, Use::Write))
                writeMembers(*vt, sub(record, f.offset), obj, true);
            continue;
        }
        if (!f.key || !(f.flags & W))
            continue;
        cJSON* item = nullptr;
        switch (f.kind) {
        case Kind::Str:
            // A null string is left out, while an empty one is written as "".
            if (const char* s = at<char*>(record, f.offset))
                item = cJSON_CreateString(s);
            break;
        case Kind::StrArray: {
            char* const* a = at<char**>(record, f.offset);
            // With NonEmpty, an array that holds just its terminator is left out like a null one.
            if (!a || ((f.flags & NonEmpty) && !*a))
                break;
            item = cJSON_CreateArray();
            for (char* const* p = a; item && *p; ++p)
                cJSON_AddItemToArray(item, cJSON_CreateString(*p));
            break;
        }
        case Kind::Int:
            item = rawNumber(at<int>(record, f.offset));
            break;
        case Kind::Int64: {
            const int64_t v = at<int64_t>(record, f.offset);
            // With NonNegative, a negative value means that there is nothing to send, and the key
            // is left out.
            if (!(f.flags & NonNegative) || v >= 0)
                item = rawNumber(v);
            break;
        }
        case Kind::Double:
            item = cJSON_CreateNumber(at<double>(record, f.offset));
            break;
        case Kind::Flag:
            item = cJSON_CreateBool(at<unsigned short>(record, f.offset) != 0);
            break;
        case Kind::TextEnum: {
            const TextEnum* e = static_cast<const TextEnum*>(f.aux);
            const int v = at<int>(record, f.offset);
            // Values outside the table, or without a text, are left out. With first 1 and count 3,
            // the values 1 to 3 map to the texts 0 to 2.
            if (v >= e->first && v < e->first + e->count && e->texts[v - e->first])
                item = cJSON_CreateString(e->texts[v - e->first]);
            break;
        }
        case Kind::Bytes: {
            const LMRByteArray& b = at<LMRByteArray>(record, f.offset);
            if (b.data && b.length) {
                char* text = base64Encode(b.data, static_cast<size_t>(b.length));
                if (text) {
                    item = cJSON_CreateString(text);
                    free(text);
                }
            }
            break;
        }
        case Kind::Nested:
            // An embedded record has no null state, so its key is written even when its fields are
            // all zero.
            item = writeRecord(auxRecord(f), sub(record, f.offset));
            break;
        case Kind::RecArray:
        case Kind::ObjList: {
            void* const* a = at<void**>(record, f.offset);
            if (a || (f.flags & AlwaysArray))
                item = writeArray(auxRecord(f), a, f.kind == Kind::ObjList);
            break;
        }
        default:
            break;
        }
        add(obj, f.key, item, skipTaken);
    }
}

}  // namespace

// Leaves the record zeroed, so it can be filled again or cleared a second time.
void clearRecord(const Record& t, void* record)
{
    if (!record)
        return;
    for (size_t i = 0; i < t.count; ++i)
        clearField(t.fields[i], record);
    if (t.size)
        memset(record, 0, t.size);
}

// Expects a zeroed record, since the readers store pointers without freeing old ones.
bool readRecord(const Record& t, const cJSON* json, void* record)
{
    if (!json || !record)
        return false;
    if (t.container) {
        // For a container the JSON value itself is the list, and by the table's convention field 1
        // holds the items. The other fields are not touched.
        const Field& items = t.fields[1];
        if (items.kind == Kind::ObjList ? !cJSON_IsObject(json) : !cJSON_IsArray(json))
            return false;
        readField(items, json, record);
        return true;
    }
    if (!cJSON_IsObject(json))
        return false;
    if (t.member) {
        // The first member that the handler accepts fills the record. A refused one may have left
        // parts behind, so the record is cleared before the next try.
        for (const cJSON* m = json->child; m; m = m->next) {
            if (m->string && t.member->read(m, record))
                return true;
            clearRecord(t, record);
        }
        return false;
    }
    // Unknown members, missing ones and wrong types do not make the read fail.
    readMembers(t, json, record);
    return true;
}

cJSON* writeRecord(const Record& t, const void* record)
{
    if (t.container) {
        // Mirrors readRecord: just the items are written, so a container's other fields do not
        // appear in the text.
        const Field& items = t.fields[1];
        return writeArray(auxRecord(items), at<void**>(record, items.offset), items.kind == Kind::ObjList);
    }
    cJSON* obj = cJSON_CreateObject();
    if (!obj)
        return nullptr;
    if (t.member)
        t.member->write(obj, record);
    else
        writeMembers(t, record, obj, false);
    return obj;
}

char* printJson(const cJSON* json)
{
    if (!json)
        return nullptr;
    char* printed = cJSON_PrintUnformatted(json);
    if (!printed)
        return nullptr;
    // cJSON may use an allocator of its own, so the text is copied and the original goes back
    // through cJSON_free. Callers can then use plain free.
    char* out = strdup(printed);
    cJSON_free(printed);
    return out;
}

char* writeText(const Record& t, const void* record)
{
    if (!record)
        return nullptr;
    cJSON* json = writeRecord(t, record);
    char* out = printJson(json);
    cJSON_Delete(json);
    return out;
}

int readText(const Record& t, const char* text, size_t length, void* record)
{
    if (!record)
        return -1;
    // Clearing comes first, so even a failed call empties the record. The record must be zeroed or
    // filled properly beforehand, and text must not be memory that it owns.
    clearRecord(t, record);
    if (!text)
        return -1;
    // The length is passed along, so the text needs no terminator.
    cJSON* json = cJSON_ParseWithLength(text, length);
    const bool ok = json && readRecord(t, json, record);
    cJSON_Delete(json);
    if (!ok) {
        clearRecord(t, record);
        return -1;
    }
    return 0;
}

void freeArray(const Record& t, void** array)
{
    if (!array)
        return;
    for (void** p = array; *p; ++p) {
        clearRecord(t, *p);
        free(*p);
    }
    free(array);
}

// Makes a deep copy by writing the item as JSON and reading it back, so fields that are not both
// written and read do not survive. On failure the old array is returned unchanged; the caller must
// store the return value, as the array may have moved.
void** appendCopy(const Record& t, void** array, const void* item)
{
    if (!item)
        return array;
    char* text = writeText(t, item);
    if (!text)
        return array;
    void* copy = calloc(1, t.size);
    const bool ok = copy && readText(t, text, strlen(text), copy) == 0;
    free(text);
    if (!ok) {
        // Plain free is enough here: copy is null, or readText has already cleared it.
        free(copy);
        return array;
    }
    const size_t n = arrayLength(array);
    // Room for the new item and the terminator: an array of 3 items needs 5 slots.
    void** grown = static_cast<void**>(realloc(array, (n + 2) * sizeof(void*)));
    if (!grown) {
        clearRecord(t, copy);
        free(copy);
        return array;
    }
    grown[n] = copy;
    grown[n + 1] = nullptr;
    return grown;
}

}  // namespace codec

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct DecodeTable {
    signed char v[256];
    DecodeTable()
    {
        // Filling with -1 marks each character as invalid before the 64 valid ones are entered.
        // '=' stays invalid, so padding in the middle of a text is refused.
        memset(v, -1, sizeof v);
        for (int i = 0; i < 64; ++i)
            v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
};
const DecodeTable kDecode;

}  // namespace

char* base64Encode(const unsigned char* data, size_t length)
{
    // Keeps the size computed below, with its terminator, from overflowing.
    if (length > (SIZE_MAX / 4) * 3 - 3)
        return nullptr;
    // Rounded up to whole groups: 1 to 3 bytes give 4 characters, 4 bytes give 8.
    const size_t outLength = (length + 2) / 3 * 4;
    char* out = static_cast<char*>(malloc(outLength + 1));
    if (!out)
        return nullptr;
    char* o = out;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        // Three bytes form 24 bits, cut into four groups of 6. The bytes of "Man" are 0x4D616E and
        // become "TWFu".
        const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = kAlphabet[(v >> 6) & 63];
        o[3] = kAlphabet[v & 63];
        o += 4;
    }
    // One or two bytes are left over and the missing ones count as zero. One byte gives two
    // characters and "==", two give three and "=": "M" becomes "TQ==".
    if (i < length) {
        uint32_t v = uint32_t(data[i]) << 16;
        if (i + 1 < length)
            v |= uint32_t(data[i + 1]) << 8;
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
        o[3] = '=';
        o += 4;
    }
    *o = '\0';
    return out;
}

bool base64Decode(const char* text, size_t length, LMRByteArray* out)
{
    // The old buffer is freed first, so out must hold null or a malloc'ed block, and text must not
    // point into it. On failure out stays empty.
    free(out->data);
    out->data = nullptr;
    out->length = 0;
    if (!text)
        return false;
    size_t n = length;
    // Padding is removed only when the whole length is a multiple of 4; unpadded text is accepted
    // as well. "TQ==" leaves n at 2.
    if (n % 4 == 0 && n >= 1 && text[n - 1] == '=') {
        --n;
        if (text[n - 1] == '=')
            --n;
    }
    // A single left-over character carries 6 bits, too few for a byte.
    if (n % 4 == 1)
        return false;
    // A remainder of 2 characters gives 1 byte and one of 3 gives 2, so 6 characters decode to 4
    // bytes.
    const size_t bytes = n / 4 * 3 + (n % 4 ? n % 4 - 1 : 0);
    if (bytes == 0)
        return true;  // the empty text
    // The extra byte is for a terminating zero, which is not counted in the length.
    unsigned char* data = static_cast<unsigned char*>(malloc(bytes + 1));
    if (!data)
        return false;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    unsigned char* o = data;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const int a = kDecode.v[s[i]], b = kDecode.v[s[i + 1]], c = kDecode.v[s[i + 2]], d = kDecode.v[s[i + 3]];
        // An invalid character is -1 in the table, and a bitwise OR with -1 is negative, so one
        // test covers all four.
        if ((a | b | c | d) < 0) {
            free(data);
            return false;
        }
        const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
        o += 3;
    }
    const size_t rest = n - i;
    if (rest) {
        int v[3] = {0, 0, 0};
        for (size_t k = 0; k < rest; ++k)
            if ((v[k] = kDecode.v[s[i + k]]) < 0) {
                free(data);
                return false;
            }
        const uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6);
        // Bits beyond the last byte must be zero, so each text has one form.
        if ((rest == 2 && (w & 0xFFFF)) || (rest == 3 && (w & 0xFF))) {
            free(data);
            return false;
        }
        o[0] = static_cast<unsigned char>(w >> 16);
        if (rest == 3)
            o[1] = static_cast<unsigned char>(w >> 8);
        o += rest - 1;
    }
    *o = 0;
    // Ownership passes to out only here, after every check, so the caller does not see a partly
    // decoded buffer.
    out->data = data;
    out->length = bytes;
    return true;
}

}  // namespace lmr
