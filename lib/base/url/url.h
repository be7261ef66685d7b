/*
 * Information links: the address of the maker's information page for a
 * numbered topic, "https://<host>/info?id=<n>", optionally followed by some of
 * four named parameters. A topic may be redirected to another identifier at
 * run time. The host is a build setting (LMR_INFO_HOST).
 */
#ifndef LMR_BASE_URL_H
#define LMR_BASE_URL_H

#include "basetypes.h"

LMR_BASE_BEGIN_C

typedef enum {
   URL_PARAM_SN = 0,            /* "sn" */
   URL_PARAM_LOG_FILE = 1,      /* "logFile" */
   URL_PARAM_CORE_LOCATION = 2, /* "coreLocation" */
   URL_PARAM_BUILD = 3,         /* "build" */
   URL_PARAM_MAX = 4,
} URLParam;

/* Replaces the parameter's value with a copy; NULL clears it. */
void URL_SetParameter(int param, const char *value);
void URL_ClearParameters(void);
/* Sets the redirect of every row with the identifier; FALSE (with a warning)
 * for identifier 0 or one that no row has. */
Bool URL_SetRedirect(int32 id, int32 redirect);
/* A new link text; NULL for identifier 0 or one that no row has. With
 * appendParams, the row's parameters that have a value follow as "&name=value". */
char *URL_GetLink(int32 id, Bool appendParams);
/* Letters and digits as they are, every other byte as "%xx"; stops when the
 * output has reached size - 4 and always terminates it (size > 0). */
void URL_EncodeInto(const char *text, char *dest, size_t size);
/* The information host the links name. */
const char *URL_InfoHost(void);

LMR_BASE_END_C

#endif
