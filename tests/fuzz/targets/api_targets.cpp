// The service API library's JSON codec: any text into every record reader
// and into the reply envelope of every payload type; what a record writes
// must read back into a record that writes the same text.
#include "tests/fuzz/targets/targets.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/codec.h"

namespace LmrFuzz {

namespace {

void check(bool ok, const char* what, const std::string& a, const std::string& b)
{
    if (ok)
        return;
    fprintf(stderr, "%s\nfirst:  %s\nsecond: %s\n", what, a.c_str(), b.c_str());
    abort();
}

std::string take(char* text)
{
    std::string s = text ? text : "<null>";
    free(text);
    return s;
}

void roundTrip(const lmr::codec::Record& table, const cJSON* json)
{
    void* first = calloc(1, table.size);
    void* second = calloc(1, table.size);
    lmr::codec::readRecord(table, json, first);
    const std::string written = take(lmr::codec::writeText(table, first));
    const bool readBack = lmr::codec::readText(table, written.data(), written.size(), second) == 0;
    const std::string again = take(lmr::codec::writeText(table, second));
    // Every record reads its own text, except the two whose written form can
    // be empty of what identifies an element.
    check(readBack || table.member, table.name, written, again);
    // A value a document may hold but the text leaves out (a negative number
    // in a field written only when 0 or more) reads back as the field's
    // default, so the text is a fixed point from its first reading on.
    void* third = calloc(1, table.size);
    lmr::codec::readText(table, again.data(), again.size(), third);
    const std::string thrice = take(lmr::codec::writeText(table, third));
    check(again == thrice, table.name, again, thrice);
    lmr::codec::clearRecord(table, first);
    lmr::codec::clearRecord(table, second);
    lmr::codec::clearRecord(table, third);
    free(first);
    free(second);
    free(third);
}

}  // namespace

int fuzzApiRecords(const uint8_t* data, size_t size)
{
    cJSON* json = cJSON_ParseWithLength(reinterpret_cast<const char*>(data), size);
    if (!json)
        return 0;
    size_t count = 0;
    const lmr::codec::Record* const* tables = lmr::allRecordTables(count);
    for (size_t i = 0; i < count; ++i)
        roundTrip(*tables[i], json);
    for (int type = 0; type <= 6; ++type) {
        LMRRESTResponse first, second;
        LMRRESTResponse_init(&first);
        LMRRESTResponse_init(&second);
        lmr::restResponseFromJson(json, &first, type);
        const std::string written = take(lmr::toJsonText(&first));
        cJSON* again = cJSON_Parse(written.c_str());
        lmr::restResponseFromJson(again, &second, type);
        cJSON_Delete(again);
        check(written == take(lmr::toJsonText(&second)), "envelope", written, take(lmr::toJsonText(&second)));
        LMRRESTResponse_clear(&first);
        LMRRESTResponse_clear(&second);
    }
    cJSON_Delete(json);
    return 0;
}

}  // namespace LmrFuzz
