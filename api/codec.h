#pragma once
// The JSON codec of the library's records (not exported).
//
// Each record type is described once, as a table of its fields (kind, JSON
// key, offset, read/write flags), in record_tables.cpp; clearing, reading,
// writing and copying all walk that table. cJSON is used with whatever
// allocator hooks the process has: the library never sets them, frees cJSON
// memory only through cJSON, and copies every string it hands out into its
// own (malloc) memory.

#include <cstddef>
#include <cstdint>

#include <cjson/cJSON.h>

#include "api/lumora_api.h"

namespace lmr {
namespace codec {

enum class Kind : uint8_t {
    Str,       // char*
    StrArray,  // char**, NULL-terminated
    Int,       // int: integral numbers within 32 bits
    Int64,     // int64_t: integral numbers below 2^53 in magnitude
    UInt64,    // uint64_t, never in JSON
    Double,    // double: finite numbers
    Flag,      // unsigned short: 1 only for JSON true
    TextEnum,  // int written and read through its texts (aux: TextEnum)
    Bytes,     // LMRByteArray as base64 text
    Nested,    // embedded record as a nested object (aux: Record)
    RecArray,  // T**, NULL-terminated, as a JSON array of objects (aux: Record)
    ObjList,   // T**, as one object whose members are the elements (aux: Record with member IO)
    Variant,   // storage chosen by the record itself; members inline (aux: Variant)
};

enum : uint8_t {
    R = 1,             // read from JSON
    W = 2,             // written to JSON
    RW = R | W,
    Secret = 4,        // wiped before it is freed
    NonNegative = 8,   // written only when 0 or more
    NonEmpty = 16,     // arrays written only when they hold something
    AlwaysArray = 32,  // record arrays written also when NULL (as [])
};

struct Record;

struct TextEnum {
    const char* const* texts;  // index = value - first; NULL where a value has no text
    int first;
    int count;
    int (*parse)(const char* text);  // text NULL when the member is missing or not a string
};

enum class Use { Read, Write, Clear };

struct Variant {
    // The table of the storage's current content. For Read the record may be
    // updated (a kind derived from the object); obj is NULL unless reading.
    const Record* (*select)(void* record, const cJSON* obj, Use use);
};

// How one element of an object-shaped list is written as, and read from, one
// member of an object.
struct MemberIO {
    void (*write)(cJSON* object, const void* element);
    bool (*read)(const cJSON* member, void* element);
};

struct Field {
    Kind kind;
    uint8_t flags;
    const char* key;  // NULL: no JSON form
    size_t offset;
    const void* aux;
};

struct Record {
    const char* name;
    size_t size;  // 0 for a table that describes part of another record
    const Field* fields;
    size_t count;
    const MemberIO* member = nullptr;  // set for elements of object-shaped lists
    bool container = false;            // JSON form is the items array (field 1)
};

void clearRecord(const Record& table, void* record);
/// Reads an already cleared record from a JSON value; false when the value
/// cannot hold it (not an object or array of the right shape, or an element
/// of an object-shaped list that names nothing).
bool readRecord(const Record& table, const cJSON* json, void* record);
/// The record's JSON form; NULL when memory runs out.
cJSON* writeRecord(const Record& table, const void* record);
/// Clears the record, parses the text and reads it; -1 (record left empty)
/// when the text does not parse or has the wrong shape.
int readText(const Record& table, const char* text, size_t length, void* record);
/// The record as JSON text without whitespace, in library memory (LMRFree).
char* writeText(const Record& table, const void* record);
/// Prints a cJSON tree into library memory.
char* printJson(const cJSON* json);

/// T** helpers shared by the PtrArray exports.
void freeArray(const Record& table, void** array);
void** appendCopy(const Record& table, void** array, const void* item);

/// Name lookup of an object-shaped list: types 0-6 by prefix, "XENAPP" exact.
int objectListType(const char* name);
const char* resourceTypeText(int type);
int parseResourceType(const char* text);

}  // namespace codec

/// Standard base64 (padded on output; padding optional on input).
char* base64Encode(const unsigned char* data, size_t length);
/// Decodes into `out` (replacing what it held); false (out empty) for
/// anything that is not base64.
bool base64Decode(const char* text, size_t length, LMRByteArray* out);

/// The table of each record type.
template <class T>
const codec::Record& recordTable();
/// Every record type's table (the fuzz target walks them all).
const codec::Record* const* allRecordTables(size_t& count);

template <class T>
char* toJsonText(const T* record)
{
    return codec::writeText(recordTable<T>(), record);
}
template <class T>
cJSON* toJson(const T* record)
{
    return codec::writeRecord(recordTable<T>(), record);
}
/// Clears the record and fills it from a JSON value.
template <class T>
bool fromJson(const cJSON* json, T* record)
{
    codec::clearRecord(recordTable<T>(), record);
    return codec::readRecord(recordTable<T>(), json, record);
}
template <class T>
int fromJsonText(const char* text, size_t length, T* record)
{
    return codec::readText(recordTable<T>(), text, length, record);
}

/// Reads a reply envelope whose payload is of the given type (clearing it first).
void restResponseFromJson(const cJSON* json, LMRRESTResponse* out, int type);

}  // namespace lmr
