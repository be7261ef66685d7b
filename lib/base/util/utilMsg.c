/*
 * Message hand-off of the file and utility modules: to the thread's pending
 * messages or a caller's list (the messages module), remembering the text.
 */
#include "util/utilMsg.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "msg/msg.h"
#include "str/str.h"

static _Thread_local char *utilMsgLast;

static void
UtilMsgRemember(const char *format, va_list ap)
{
   free(utilMsgLast);
   utilMsgLast = Str_Vasprintf(NULL, format, ap);
}

void
UtilMsg_Append(const char *format, ...)
{
   int saved = errno;
   va_list ap;
   va_list copy;
   va_start(ap, format);
   va_copy(copy, ap);
   UtilMsgRemember(format, copy);
   va_end(copy);
   Msg_VAppend(format, ap);
   va_end(ap);
   errno = saved;
}

void
UtilMsg_ListAppend(MsgList **list, const char *format, ...)
{
   int saved = errno;
   va_list ap;
   va_list copy;
   va_start(ap, format);
   va_copy(copy, ap);
   UtilMsgRemember(format, copy);
   va_end(copy);
   if (list != NULL) {
      MsgList_VAppend(list, format, ap);
   }
   va_end(ap);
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
