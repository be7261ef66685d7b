/*
 * Message hand-off of the file and utility modules. The text is formatted
 * here and passed on with every '%' doubled, so the receiver sees the message
 * id at its front and formats nothing a second time.
 */
#include "util/utilMsg.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "str/str.h"

/* Switched on once the messages module is there. */
#if 0
#include "msg/msg.h"
#define UTIL_HAVE_MSG 1
#else
#define UTIL_HAVE_MSG 0
#endif

static _Thread_local char *utilMsgLast;

static char *
UtilMsgFormat(const char *format, va_list ap)
{
   char *text = Str_VasprintfOrPanic(NULL, format, ap);
   free(utilMsgLast);
   utilMsgLast = strdup(text);
   return text;
}

#if UTIL_HAVE_MSG
static char *
UtilMsgEscape(const char *text)
{
   size_t n = 0;
   for (const char *p = text; *p; p++) {
      n += (*p == '%') ? 2 : 1;
   }
   char *out = malloc(n + 1);
   if (out == NULL) {
      return NULL;
   }
   char *o = out;
   for (const char *p = text; *p; p++) {
      *o++ = *p;
      if (*p == '%') {
         *o++ = '%';
      }
   }
   *o = '\0';
   return out;
}
#endif

void
UtilMsg_Append(const char *format, ...)
{
   int saved = errno;
   va_list ap;
   va_start(ap, format);
   char *text = UtilMsgFormat(format, ap);
   va_end(ap);
#if UTIL_HAVE_MSG
   char *esc = UtilMsgEscape(text);
   if (esc != NULL) {
      Msg_Append(esc);
      free(esc);
   }
#else
   Log("MSG %s%s", text, (*text && text[strlen(text) - 1] == '\n') ? "" : "\n");
#endif
   free(text);
   errno = saved;
}

void
UtilMsg_ListAppend(MsgList **list, const char *format, ...)
{
   int saved = errno;
   va_list ap;
   va_start(ap, format);
   char *text = UtilMsgFormat(format, ap);
   va_end(ap);
#if UTIL_HAVE_MSG
   if (list != NULL) {
      char *esc = UtilMsgEscape(text);
      if (esc != NULL) {
         MsgList_Append(list, esc);
         free(esc);
      }
   }
#else
   (void)list;
   Log("MSG %s%s", text, (*text && text[strlen(text) - 1] == '\n') ? "" : "\n");
#endif
   free(text);
   errno = saved;
}

const char *
UtilMsg_Last(void)
{
   return utilMsgLast != NULL ? utilMsgLast : "";
}

void
UtilMsg_ClearLast(void)
{
   free(utilMsgLast);
   utilMsgLast = NULL;
}
