/*
 * Information links. The table lists every topic with the parameters its
 * page wants; a topic may be redirected to another identifier at run time.
 * All state is kept under "urlLock".
 */

#include "url/url.h"

#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "misc/misc.h"
#include "str/str.h"
#include "ulock/ulock.h"

#ifndef LMR_INFO_HOST
#define LMR_INFO_HOST "info.lumora.invalid"
#endif

/* Stored as the "build" value by URL_GetLink when parameters are wanted and that value is missing
   or empty. */
#define URL_DEFAULT_BUILD "1391575"
/* Each encoded name and value is built in an area of this size. */
#define URL_ENCODE_AREA 1024

typedef struct URLLinkRow {
   int32 id;
   uint32 params; /* bit j asks for parameter j */
   /* Identifier to put in the link instead of id; 0 means no redirect, so setting 0 undoes an
      earlier one. */
   int32 redirect;
} URLLinkRow;

/* The links, searched in order (2, 828 and 829 occur twice; 0 is never
 * asked for). */
static URLLinkRow urlLinks[] = {
   {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {288, 0, 0}, {5, 0x8, 0}, {6, 0, 0}, {7, 0x8, 0}, {8, 0x6, 0},
   {9, 0, 0}, {10, 0, 0}, {11, 0, 0}, {12, 0, 0}, {13, 0, 0}, {127, 0, 0}, {17, 0, 0}, {18, 0, 0},
   {19, 0, 0}, {50, 0, 0}, {128, 0, 0}, {26, 0, 0}, {27, 0x8, 0}, {28, 0, 0}, {33, 0, 0},
   {34, 0, 0}, {35, 0, 0}, {39, 0, 0}, {40, 0, 0}, {176, 0, 0}, {177, 0, 0}, {846, 0, 0},
   {154, 0, 0}, {43, 0, 0}, {47, 0, 0}, {46, 0, 0}, {0, 0, 0}, {958, 0x8, 0}, {962, 0x8, 0},
   {973, 0x8, 0}, {824, 0x8, 0}, {959, 0x8, 0}, {963, 0x8, 0}, {974, 0x8, 0}, {530, 0x8, 0},
   {98, 0, 0}, {99, 0x8, 0}, {100, 0, 0}, {860, 0x8, 0}, {921, 0x8, 0}, {151, 0, 0}, {438, 0, 0},
   {1148, 0x8, 0}, {1149, 0x8, 0}, {1150, 0x8, 0}, {1151, 0x8, 0}, {152, 0, 0}, {153, 0, 0},
   {161, 0, 0}, {178, 0, 0}, {215, 0x8, 0}, {1075, 0x8, 0}, {1006, 0x8, 0}, {238, 0x8, 0},
   {249, 0, 0}, {555, 0, 0}, {825, 0, 0}, {1040, 0, 0}, {1052, 0x8, 0}, {1053, 0x8, 0},
   {290, 0, 0}, {291, 0, 0}, {253, 0, 0}, {292, 0, 0}, {439, 0, 0}, {301, 0, 0}, {421, 0, 0},
   {422, 0, 0}, {423, 0, 0}, {424, 0, 0}, {425, 0, 0}, {426, 0, 0}, {1051, 0x8, 0},
   {1007, 0x8, 0}, {437, 0x8, 0}, {448, 0, 0}, {441, 0, 0}, {754, 0, 0}, {755, 0, 0}, {720, 0, 0},
   {721, 0, 0}, {722, 0, 0}, {707, 0, 0}, {708, 0x8, 0}, {847, 0x8, 0}, {1056, 0, 0},
   {1076, 0, 0}, {1077, 0, 0}, {1078, 0, 0}, {724, 0x8, 0}, {723, 0, 0}, {1147, 0, 0},
   {1274, 0, 0}, {549, 0, 0}, {700, 0, 0}, {827, 0, 0}, {828, 0, 0}, {829, 0x8, 0}, {924, 0, 0},
   {828, 0, 0}, {829, 0x8, 0}, {904, 0, 0}, {920, 0, 0}, {2, 0, 0}, {1070, 0, 0}, {1071, 0, 0},
};

#define URL_LINK_COUNT (sizeof urlLinks / sizeof urlLinks[0])

/* Indexed by URLParam, and the same index is the bit number in a row's params: 0x8 asks for
   "build", 0x6 for "logFile" and "coreLocation". */
static const char *const urlParamNames[URL_PARAM_MAX] = {"sn", "logFile", "coreLocation", "build"};
/* Heap copies owned by this array and freed on replacement or clearing; NULL and the empty string
   both count as no value. */
static char *urlParamValues[URL_PARAM_MAX];

static ULockExclLock *urlLock;

static ULockExclLock *
URLLock(void)
{
   return ULock_CreateSingletonExclLock(&urlLock, "urlLock", 0xFF000000);
}

const char *
URL_InfoHost(void)
{
   return LMR_INFO_HOST;
}

void
URL_EncodeInto(const char *text, char *dest, size_t size)
{
   static const char hex[] = "0123456789abcdef";
   size_t len = 0;

   if (size == 0) {
      return;
   }
   /* Sizes of 1 to 4 give an empty string; the test also keeps the unsigned size - 4 from wrapping
      around. */
   if (size > 4) {
      /* An escape takes three bytes, so one begun at the last permitted position, size - 5, ends
         at size - 3 and leaves room for the NUL. Longer text is cut without notice, but never
         inside an escape. */
      for (const unsigned char *p = (const unsigned char *)text; *p != '\0' && len < size - 4;
           p++) {
         if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')) {
            dest[len++] = (char)*p;
         } else {
            dest[len++] = '%';
            /* High half first, then the low half: '/' is 0x2F and becomes "%2f". */
            dest[len++] = hex[*p >> 4];
            dest[len++] = hex[*p & 0xF];
         }
      }
   }
   dest[len] = '\0';
}

void
URL_SetParameter(int param, const char *value)
{
   ULockExclLock *lock = URLLock();
   char *copy;

   if (param < 0 || param >= URL_PARAM_MAX) {
      Warning("%s: Invalid parameter %d.\n", "URL_SetParameter", param);
      return;
   }
   /* The copy is made before the lock is taken, which keeps the allocation out of the locked
      section. */
   copy = Util_StrdupOrPanic(value);
   ULock_AcquireExclLock(lock);
   free(urlParamValues[param]);
   urlParamValues[param] = copy;
   ULock_ReleaseExclLock(lock);
}

void
URL_ClearParameters(void)
{
   ULockExclLock *lock = URLLock();

   ULock_AcquireExclLock(lock);
   for (int j = 0; j < URL_PARAM_MAX; j++) {
      free(urlParamValues[j]);
      urlParamValues[j] = NULL;
   }
   ULock_ReleaseExclLock(lock);
}

Bool
URL_SetRedirect(int32 id, int32 redirect)
{
   ULockExclLock *lock = URLLock();
   Bool found = FALSE;

   if (id == 0) {
      Warning("%s: Invalid ID %d.\n", "URL_SetRedirect", id);
      return FALSE;
   }
   ULock_AcquireExclLock(lock);
   /* The scan goes on after a match because some identifiers have two rows, and both must carry
      the same redirect. */
   for (size_t i = 0; i < URL_LINK_COUNT; i++) {
      if (urlLinks[i].id == id) {
         urlLinks[i].redirect = redirect;
         found = TRUE;
      }
   }
   ULock_ReleaseExclLock(lock);
   if (!found) {
      Warning("%s: ID %d doesn't exist.\n", "URL_SetRedirect", id);
   }
   return found;
}

/* The caller owns the returned text and must free it. For topic 5 with no build set and
   appendParams on, the link ends in "id=5&build=1391575". */
char *
URL_GetLink(int32 id, Bool appendParams)
{
   ULockExclLock *lock;
   const URLLinkRow *row = NULL;
   char *link;

   if (id == 0) {
      return NULL;
   }
   /* This search needs no lock, since id and params are never written; only redirect changes, and
      it is read under the lock below. */
   for (size_t i = 0; i < URL_LINK_COUNT; i++) {
      if (urlLinks[i].id == id) {
         row = &urlLinks[i];
         break;
      }
   }
   if (row == NULL) {
      return NULL;
   }
   lock = URLLock();
   ULock_AcquireExclLock(lock);
   link = Str_AsprintfOrPanic(NULL, "https://%s/info?id=%d", LMR_INFO_HOST,
                              row->redirect != 0 ? row->redirect : row->id);
   if (appendParams) {
      /* This runs even if the row does not ask for the build, and the default stays stored for
         later calls until it is replaced or cleared. */
      if (urlParamValues[URL_PARAM_BUILD] == NULL || urlParamValues[URL_PARAM_BUILD][0] == '\0') {
         free(urlParamValues[URL_PARAM_BUILD]);
         urlParamValues[URL_PARAM_BUILD] = Util_StrdupOrPanic(URL_DEFAULT_BUILD);
      }
      for (int j = 0; j < URL_PARAM_MAX; j++) {
         char name[URL_ENCODE_AREA];
         char value[URL_ENCODE_AREA];
         char *longer;

         if ((row->params & (1u << j)) == 0 || urlParamValues[j] == NULL ||
             urlParamValues[j][0] == '\0') {
            continue;
         }
         URL_EncodeInto(urlParamNames[j], name, sizeof name);
         URL_EncodeInto(urlParamValues[j], value, sizeof value);
         /* The new text is formatted from the old link, so the old one can be freed only
            afterwards. */
         longer = Str_AsprintfOrPanic(NULL, "%1$s&%2$s=%3$s", link, name, value);
         free(link);
         link = longer;
      }
   }
   /* Held until here because URL_SetParameter and URL_ClearParameters free the very strings the
      loop reads. */
   ULock_ReleaseExclLock(lock);
   return link;
}
