/*
 * How the file and utility modules hand a user-visible message on: to the
 * calling thread's pending messages or to a caller's message list. The last
 * text handed on by this thread is also kept, for diagnostics and tests.
 * errno is kept across every call.
 */
#ifndef LMR_BASE_UTIL_MSG_H
#define LMR_BASE_UTIL_MSG_H

#include <stdarg.h>

#include "basetypes.h"

LMR_BASE_BEGIN_C

typedef struct MsgList MsgList;

void UtilMsg_Append(const char *format, ...) LMR_PRINTF(1, 2);
void UtilMsg_ListAppend(MsgList **list, const char *format, ...) LMR_PRINTF(2, 3);
/* The last message (with its id) this thread handed on, or "" (kept until the next). */
const char *UtilMsg_Last(void);
void UtilMsg_ClearLast(void);

LMR_BASE_END_C

#endif
