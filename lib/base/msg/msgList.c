/*
 * Message lists: the carrier of localizable messages between the code that
 * detects a problem and the code that reports it. Each node keeps its id,
 * its default format and its captured arguments, so that it can still be
 * translated when it is shown. Adding puts the new node at the front of
 * the list the given pointer designates.
 */

#include "msg/msg.h"
#include "msg/msgInt.h"

#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "misc/misc.h"
#include "panic/panic.h"
#include "str/str.h"

/* Builds, joins, copies, renders and frees singly linked message nodes. An id-format is split into
   id and default text, and its arguments are captured at once, so a node no longer depends on the
   caller's strings or va_list; a plain text becomes the argument of a "%s" format instead. Adding
   works at the front, so a walk from the head meets the newest message first. Rendering here uses
   the default format and does not consult the catalog. */
Bool
Msg_IsIdString(const char *s)
{
   return s != NULL && strncmp(s, MSG_MAGIC, MSG_MAGIC_LEN) == 0 && s[MSG_MAGIC_LEN] == '(' &&
          strchr(s + MSG_MAGIC_LEN + 1, ')') != NULL;
}

/* The result points into idFmt and is not a copy; a text without an id, or NULL, is returned
   unchanged. */
const char *
Msg_StripMSGID(const char *idFmt)
{
   if (Msg_IsIdString(idFmt)) {
      return strchr(idFmt + MSG_MAGIC_LEN + 1, ')') + 1;
   }
   return idFmt;
}

/* The outputs point into idFmt, and the id is not NUL-terminated, hence idLen.
   "@&!*@*@(msg.a.b)Hi" gives an id starting at "msg.a.b", idLen 7 and format "Hi". On FALSE the
   outputs are left unset. */
Bool
MsgSplitId(const char *idFmt, const char **id, size_t *idLen, const char **format)
{
   const char *close;

   if (!Msg_IsIdString(idFmt)) {
      return FALSE;
   }
   close = strchr(idFmt + MSG_MAGIC_LEN + 1, ')');
   *id = idFmt + MSG_MAGIC_LEN + 1;
   *idLen = (size_t)(close - *id);
   *format = close + 1;
   return TRUE;
}

MsgList *
MsgListNewNode(const char *who, const char *idFmt, va_list args)
{
   MsgList *m = Util_CallocOrPanic(1, sizeof *m);
   const char *id;
   size_t idLen;
   const char *format;

   if (MsgSplitId(idFmt, &id, &idLen, &format)) {
      char *error = NULL;
      m->id = Util_StrndupOrPanic(id, idLen);
      m->format = Util_StrdupOrPanic(format);
      /* The arguments are read according to the default text, so its conversions must match what
         the caller passed; a mismatch that is detected ends in a panic. */
      if (!MsgFmt_GetArgs(m->format, args, &m->args, &m->numArgs, &error)) {
         Log("%s error: %s\nformat <%s>\n", who, error, idFmt);
         PANIC();
      }
   } else {
      /* A text without id: its whole text is the single argument of "%s". */
      m->id = Util_StrdupOrPanic("msg.literal");
      /* With the text as data, a "%" inside it is never taken as a conversion, and args is not
         read at all. */
      m->format = Util_StrdupOrPanic("%s");
      m->args = Util_CallocOrPanic(1, sizeof *m->args);
      m->numArgs = 1;
      m->args[0].type = MSGFMT_ARG_STRING8;
      m->args[0].v.string8 = idFmt != NULL ? Util_StrdupOrPanic(idFmt) : NULL;
   }
   return m;
}

static MsgList *
MsgListNewStrNode(const char *idFmt)
{
   MsgList *m = Util_CallocOrPanic(1, sizeof *m);
   const char *id;
   size_t idLen;
   const char *format;

   if (MsgSplitId(idFmt, &id, &idLen, &format)) {
      /* Used without arguments: every "%" of the text stands for itself. */
      m->id = Util_StrndupOrPanic(id, idLen);
      /* The node keeps no arguments, so a later formatting pass must find only "%%" pairs, which
         turn back into single "%" signs. */
      m->format = MsgEscapePercent(format);
   } else {
      m->id = Util_StrdupOrPanic("msg.literal");
      m->format = Util_StrdupOrPanic("%s");
      m->args = Util_CallocOrPanic(1, sizeof *m->args);
      m->numArgs = 1;
      m->args[0].type = MSGFMT_ARG_STRING8;
      m->args[0].v.string8 = idFmt != NULL ? Util_StrdupOrPanic(idFmt) : NULL;
   }
   return m;
}

char *
MsgEscapePercent(const char *text)
{
   size_t n = 0;
   const char *p;
   char *out;
   char *q;

   /* The first pass sizes the result: "50% off" has 7 characters, needs 8 after doubling, and gets
      9 bytes with the terminator. */
   for (p = text; *p != '\0'; p++) {
      n += *p == '%' ? 2 : 1;
   }
   out = Util_MallocOrPanic(n + 1);
   for (p = text, q = out; *p != '\0'; p++) {
      *q++ = *p;
      if (*p == '%') {
         *q++ = '%';
      }
   }
   *q = '\0';
   return out;
}

/* The new node becomes the head, so *list must be NULL or a valid list beforehand. With a NULL
   list nothing is built and args stays unread. */
void
MsgList_VAppend(MsgList **list, const char *idFmt, va_list args)
{
   MsgList *m;

   if (list == NULL) {
      return;
   }
   m = MsgListNewNode("MsgList_VAppend", idFmt, args);
   m->next = *list;
   *list = m;
}

void
MsgList_Append(MsgList **list, const char *idFmt, ...)
{
   va_list ap;

   va_start(ap, idFmt);
   MsgList_VAppend(list, idFmt, ap);
   va_end(ap);
}

void
MsgList_AppendStr(MsgList **list, const char *idFmt)
{
   MsgList *m;

   if (list == NULL) {
      return;
   }
   m = MsgListNewStrNode(idFmt);
   m->next = *list;
   *list = m;
}

/* Takes over messages, which the caller must not free afterwards; with a NULL list they are freed
   here. The block goes in front with its own order kept: adding C, D to A, B gives C, D, A, B. */
void
MsgList_AppendMsgList(MsgList **list, MsgList *messages)
{
   MsgList *last;

   if (list == NULL || messages == NULL) {
      MsgList_Free(messages);
      return;
   }
   /* Finds the last node of the added block, whose next link will carry the old list. */
   for (last = messages; last->next != NULL; last = last->next) {
   }
   last->next = *list;
   *list = messages;
}

MsgList *
MsgList_VCreate(const char *idFmt, va_list args)
{
   MsgList *list = NULL;

   MsgList_VAppend(&list, idFmt, args);
   return list;
}

MsgList *
MsgList_Create(const char *idFmt, ...)
{
   va_list ap;
   MsgList *list;

   va_start(ap, idFmt);
   list = MsgList_VCreate(idFmt, ap);
   va_end(ap);
   return list;
}

MsgList *
MsgList_CreateStr(const char *idFmt)
{
   MsgList *list = NULL;

   MsgList_AppendStr(&list, idFmt);
   return list;
}

/* Makes a deep copy of one node; next stays NULL from the zeroed allocation, so the caller does
   the linking. */
MsgList *
MsgListCopyNode(const MsgList *m)
{
   MsgList *c = Util_CallocOrPanic(1, sizeof *c);

   c->id = Util_StrdupOrPanic(m->id);
   c->format = Util_StrdupOrPanic(m->format);
   if (m->numArgs > 0) {
      c->args = MsgFmt_CopyArgs(m->args, m->numArgs);
      ASSERT_MEM_ALLOC(c->args);
      c->numArgs = m->numArgs;
   }
   return c;
}

MsgList *
MsgList_Copy(const MsgList *messages)
{
   MsgList *head = NULL;
   /* Points at the link to fill next, first head and then each new node's next, so the copy keeps
      the source order without a special case for the first node. */
   MsgList **tail = &head;

   for (; messages != NULL; messages = messages->next) {
      *tail = MsgListCopyNode(messages);
      tail = &(*tail)->next;
   }
   return head;
}

const char *
MsgList_GetMsgID(const MsgList *messages)
{
   if (messages == NULL) {
      return NULL;
   }
   /* The last node is the one added first when the list was built by single appends, so its id
      names the earliest message. */
   while (messages->next != NULL) {
      messages = messages->next;
   }
   return messages->id;
}

char *
MsgFormatDefault(const MsgList *m)
{
   char *text = MsgFmt_Asprintf(NULL, m->format, m->args, m->numArgs);

   if (text == NULL) {
      /* A format its own arguments cannot fill: show it as it is. */
      text = Util_StrdupOrPanic(m->format);
   }
   return text;
}

/* Puts one message after another in list order, each ending in a newline, and returns a buffer the
   caller frees. An empty list gives NULL, not an empty string. */
char *
MsgList_ToString(const MsgList *messages)
{
   DynamicBuffer b;

   if (messages == NULL) {
      return NULL;
   }
   DynamicBuffer_Init(&b);
   for (; messages != NULL; messages = messages->next) {
      char *text = MsgFormatDefault(messages);
      size_t len = strlen(text);
      DynamicBuffer_SafeAppendHere(&b, text, len);
      /* The length test comes first so that an empty text does not read text[-1]; such a text
         still yields a line of its own. */
      if (len == 0 || text[len - 1] != '\n') {
         DynamicBuffer_SafeAppendHere(&b, "\n", 1);
      }
      free(text);
   }
   /* Appends the single NUL byte of "", since the pieces before it were added without their
      terminators. */
   DynamicBuffer_SafeAppendHere(&b, "", 1);
   return DynamicBuffer_Detach(&b);
}

void
MsgList_Log(const MsgList *messages)
{
   for (; messages != NULL; messages = messages->next) {
      char *text = MsgFormatDefault(messages);
      size_t len = strlen(text);
      /* The text is passed as an argument, not as the format, so percent signs in it are logged
         literally. */
      Log("[%s] %s%s", messages->id, text, len > 0 && text[len - 1] == '\n' ? "" : "\n");
      free(text);
   }
}

Bool
MsgList_Present(const MsgList *messages)
{
   return messages != NULL;
}

void
MsgList_Free(MsgList *messages)
{
   while (messages != NULL) {
      /* The link is saved first because the node that holds it is freed before the loop moves on. */
      MsgList *next = messages->next;
      free(messages->id);
      free(messages->format);
      MsgFmt_FreeArgs(messages->args, messages->numArgs);
      free(messages);
      messages = next;
   }
}
