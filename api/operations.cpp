// The request patterns shared by the user and administration operations.

#include "api/operations.h"

#include <vector>

#include "api/internal.h"

namespace lmr {
namespace ops {

// Turns a session, a relative path and its segments into one request, and prepares the query
// filters and JSON texts that go with it. call drives the exchange: buildUrl refuses a missing
// session, organisation or segment, a null URL stops the call, and ensureSessionPrivate must
// succeed before anything is sent. Failures found later are recorded by setLastError, which needs
// the session's private part and its mutex.
bool allGiven(Segments segments)
{
    for (const char* s : segments)
        if (!s)
            return false;
    return true;
}

std::string restPath(const char* path) { return std::string("/VOZA/API/1.0/REST/") + path; }

char* buildUrl(LMRUserSession* session, const char* path, Segments segments, const char* query)
{
    if (!session || !session->orgName || !allGiven(segments))
        return nullptr;
    std::vector<char*> list;
    for (const char* s : segments)
        list.push_back(const_cast<char*>(s));
    // No count is passed along, so this null marks the end of the list; allGiven has already ruled
    // out a null segment that would end it early.
    list.push_back(nullptr);
    return lmrBuildServiceURL(session->orgName, restPath(path).c_str(), list.data(), query);
}

int call(LMRUserSession* session, const char* path, Segments segments, const char* query, const char* body,
         LMRRequestKind kind, char** reply, LMRHeaderInfo* headers)
{
    Text url(buildUrl(session, path, segments, query));
    if (!url.p || !ensureSessionPrivate(session))
        return -1;
    return lmrSendRequest(session, url.p, body, restPath(path).c_str(), kind, reply, headers);
}

void setLastError(LMRUserSession* session, const char* text)
{
    if (!session || !session->priv)
        return;
    // The old text is freed and replaced under the mutex, so a reader holding it does not meet a
    // freed one. The text given must not be null, as strdup reads it.
    pthread_mutex_lock(&session->priv->requestMutex);
    free(session->priv->lastError);
    session->priv->lastError = strdup(text);
    pthread_mutex_unlock(&session->priv->requestMutex);
}

void replaceText(char*& field, const char* value)
{
    // Copying before the free lets value point into the old text.
    char* copy = value ? strdup(value) : nullptr;
    free(field);
    field = copy;
}

void reorderMembers(cJSON* object, std::initializer_list<const char*> order)
{
    if (!cJSON_IsObject(object))
        return;
    std::vector<cJSON*> members;
    while (object->child)
        members.push_back(cJSON_DetachItemViaPointer(object, object->child));
    std::vector<bool> placed(members.size(), false);
    // Members b, a, c with the order c, a come out as c, a, b. Names the object lacks are passed
    // over, and of two members with the same name one is taken per mention.
    for (const char* key : order)
        for (size_t i = 0; i < members.size(); ++i)
            if (!placed[i] && members[i]->string && strcmp(members[i]->string, key) == 0) {
                cJSON_AddItemToArray(object, members[i]);  // keeps the member's name
                placed[i] = true;
                break;
            }
    for (size_t i = 0; i < members.size(); ++i)
        if (!placed[i])
            cJSON_AddItemToArray(object, members[i]);
}

const char* applicationTypeText(int type)
{
    switch (type) {
    case LMR_APPLICATION_CAPPORA: return "Cappora";
    case LMR_APPLICATION_SAAS: return "SaaS";
    default: return nullptr;
    }
}

const char* applicationStateText(int state)
{
    switch (state) {
    case LMR_APPLICATION_STATE_ACTIVATED: return "Activated";
    case LMR_APPLICATION_STATE_NOT_ACTIVATED: return "NotActivated";
    case LMR_APPLICATION_STATE_DELETED: return "Deleted";
    default: return nullptr;
    }
}

bool appendFilters(char*& query, const LMRApplicationType* type, const LMRApplicationState* state)
{
    if (type) {
        const char* text = applicationTypeText(enumValue(type));
        if (!text)
            return false;
        query = lmrAppendQueryParam(query, "type", text, 1);
    }
    // If the state has no text, the type may already be in query, which stays the caller's to
    // free.
    if (state) {
        const char* text = applicationStateText(enumValue(state));
        if (!text)
            return false;
        query = lmrAppendQueryParam(query, "state", text, 1);
    }
    return true;
}

}  // namespace ops
}  // namespace lmr
