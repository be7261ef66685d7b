#pragma once
// The library's HTTPS transport and identity-provider form following (not
// exported): every REST operation ends in lmrSendRequest.

#include <cstddef>
#include <string>

#include <libxml/tree.h>
#include <openssl/evp.h>

#include "api/lumora_api.h"

/// How a request is sent.
enum LMRRequestKind {
    LMR_REQUEST_DEFAULT = 0,    // GET, or POST when a body is given
    LMR_REQUEST_FORM_POST = 1,  // url-encoded POST; the session's clientId added as "client"
    LMR_REQUEST_JSON_POST = 2,
    LMR_REQUEST_GET = 3,
    LMR_REQUEST_PUT = 4,
    LMR_REQUEST_JSON_PUT = 5,
    LMR_REQUEST_HEAD = 6,
    LMR_REQUEST_DELETE = 7
};

/// The headers one request exchanges with its caller (heap strings).
struct LMRHeaderInfo {
    char* signature;    // reply: "Content-Signature:" signature parameter (hex)
    char* algorithm;    // reply: its algorithm parameter
    char* location;     // reply: "Location:"
    char* etag;         // both: sent as "If-None-Match:", replaced by the reply's "ETag:"
    char* credentials;  // request: "Authorization:" credentials when the session has no token
    char* scheme;       // request: their scheme word ("Basic", "Bearer")
};

void lmrHeaderInfoInit(LMRHeaderInfo* info);
void lmrHeaderInfoClear(LMRHeaderInfo* info);

/// One exchange on the session's transfer handle, certificate checks on.
int lmrSendRequest(LMRUserSession* session, const char* url, const char* body, const char* expectedPath,
                   LMRRequestKind kind, char** replyBody, LMRHeaderInfo* headers);
/// The same; insecure 1 is the repetition that accepts only the certificate
/// the caller's callback was shown.
int lmrPerformRequest(LMRUserSession* session, const char* url, const char* body, const char* expectedPath,
                      LMRRequestKind kind, char** replyBody, LMRHeaderInfo* headers, unsigned short insecure);

/// <scheme>://<orgName>.<parent domain>[:<port>]<path>[/<segment>...][?query];
/// NULL when orgName is not a host label sequence, path is missing, or a
/// segment is empty, "." or "..".
char* lmrBuildServiceURL(const char* orgName, const char* path, char** segments, const char* query);
char* lmrAppendQueryParam(char* query, const char* name, const char* value, unsigned short escape);
char* lmrAppendQueryBool(char* query, const char* name, unsigned short flag);
char* lmrAppendQueryLong(char* query, const char* name, long value);

/// URI escaping of one value (libxml2's, no extra allowed characters).
std::string lmrEscape(const char* value);

/// libcurl's header callback; `user` is an LMRHeaderInfo.
size_t lmrHeaderCallback(char* data, size_t size, size_t count, void* user);

/// Checks a SHA1withRSA signature (hexadecimal) of the whole body.
bool lmrVerifyContentSignature(EVP_PKEY* key, const char* body, size_t length, const char* signature,
                               const char* algorithm);

// ---- Identity-provider forms -------------------------------------------

enum { LMR_MAX_FORMS = 10 };

struct LMRForm {
    char* action;
    char* fields;
    char* id;
};

struct LMRFormState {
    unsigned short flags;
    int autoSubmitIndex;
    char* scriptFormId;
    int formCount;
    LMRUserSession* session;
    LMRForm forms[LMR_MAX_FORMS];
    int depth;         // nesting of the scan, bounded
    int skippedForms;  // forms past the tenth that enclose the node being scanned
};

void lmrFormStateInit(LMRFormState* st, LMRUserSession* session);
void lmrFormStateClear(LMRFormState* st);
void lmrScanHtmlForms(xmlNode* node, LMRFormState* st, const char* parentFieldName);
/// The form the page submits by itself, or NULL.
const LMRForm* lmrChooseForm(const LMRFormState* st);
/// Parses an HTML page and scans it (the state is initialised first);
/// returns the chosen form or NULL. Pages without a form element are not parsed.
const LMRForm* lmrScanPage(const char* body, size_t length, LMRFormState* st, LMRUserSession* session);
