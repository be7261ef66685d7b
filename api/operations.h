#pragma once
// The request patterns shared by the user and administration operations
// (not exported). Every path is relative to "/VOZA/API/1.0/REST/" on the
// session's organisation host; arguments travel as URI-escaped segments.

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "api/codec.h"
#include "api/transport.h"

namespace lmr {
namespace ops {

/// A heap text freed at the end of its scope.
struct Text {
    char* p = nullptr;
    Text() = default;
    explicit Text(char* text) : p(text) {}
    ~Text() { free(p); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    char* take()
    {
        char* out = p;
        p = nullptr;
        return out;
    }
};

/// A header record freed at the end of its scope; the ETag given is copied
/// in at once, so the caller may pass a text that the operation frees later.
struct Headers {
    LMRHeaderInfo h;
    explicit Headers(const char* etag = nullptr)
    {
        lmrHeaderInfoInit(&h);
        if (etag && *etag)
            h.etag = strdup(etag);
    }
    ~Headers() { lmrHeaderInfoClear(&h); }
    Headers(const Headers&) = delete;
    Headers& operator=(const Headers&) = delete;
};

/// Segments given to a request; a NULL one is a missing argument.
typedef std::initializer_list<const char*> Segments;

bool allGiven(Segments segments);

/// "/VOZA/API/1.0/REST/" + path.
std::string restPath(const char* path);

/// The URL of path[/segment...][?query] on the session's organisation host;
/// NULL without a session or organisation, for a missing segment and for an
/// empty, "." or ".." one.
char* buildUrl(LMRUserSession* session, const char* path, Segments segments, const char* query);

/// One request to path[/segment...][?query]; the landing is expected under
/// the path. -1 without a session or organisation, for a missing segment
/// and for an empty, "." or ".." one (nothing is sent then).
int call(LMRUserSession* session, const char* path, Segments segments, const char* query, const char* body,
         LMRRequestKind kind, char** reply, LMRHeaderInfo* headers);

/// The session's last error, for failures found after the exchange.
void setLastError(LMRUserSession* session, const char* text);

/// Replaces a heap text with a copy of another (NULL for NULL).
void replaceText(char*& field, const char* value);

/// The object's members in the order given, then any others in theirs.
void reorderMembers(cJSON* object, std::initializer_list<const char*> order);
/// A record's JSON text with its members in the order given; NULL when it
/// cannot be written.
template <class T>
char* orderedJsonText(const T* record, std::initializer_list<const char*> order)
{
    cJSON* json = toJson(record);
    if (!json)
        return nullptr;
    reorderMembers(json, order);
    char* out = codec::printJson(json);
    cJSON_Delete(json);
    return out;
}

template <class T>
void zeroRecord(T* record)
{
    memset(record, 0, sizeof *record);
}
template <class T>
void clearRecord(T* record)
{
    codec::clearRecord(recordTable<T>(), record);
}

/// The number a caller stored in an enumeration, read as an int: callers
/// may store a value the enumeration does not list, and reading that through
/// the enumeration's own type is undefined.
template <typename E>
int enumValue(const E* stored)
{
    static_assert(sizeof(E) == sizeof(int), "C enumerations are int-sized here");
    int value;
    std::memcpy(&value, stored, sizeof value);
    return value;
}

/// Text forms of the query filters; NULL for a value without one.
const char* applicationTypeText(int type);
const char* applicationStateText(int state);

/// Appends type=<text> and state=<text> for the filters given; false when
/// a given filter has no text.
bool appendFilters(char*& query, const LMRApplicationType* type, const LMRApplicationState* state);

/// Reads a reply that must be JSON of the record's form into a fresh record;
/// false (record untouched, last error set) when it is not.
template <class T>
bool parseReply(LMRUserSession* session, const char* body, T* fresh)
{
    if (!body || fromJsonText(body, strlen(body), fresh) != 0) {
        setLastError(session, "The reply is not a document of the expected form");
        return false;
    }
    return true;
}

}  // namespace ops
}  // namespace lmr
