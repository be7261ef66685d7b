/*
 * Localizable messages: each thread's pending list, posting through the
 * front end's callbacks (console ones by default), questions, hints and
 * progress, localisation through the loaded catalog, and the size texts.
 *
 * Translations are outside input: a translated format never meets a
 * caller's argument list. Arguments are captured against the default
 * format, and the translated format is applied to the captured, typed
 * records, so that a translation whose conversions do not fit them falls
 * back to the default text.
 */

#include "msg/msg.h"
#include "msg/msgInt.h"

#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "log/log.h"
#include "misc/misc.h"
#include "panic/panic.h"
#include "pref/pref.h"
#include "productstate/productstate.h"
#include "str/str.h"
#include "ulock/ulock.h"
#include "uthread/uthread.h"

/* Turns each message into a list node holding its id, default format and captured arguments, and
   keeps nodes on the calling thread's pending list until something takes them. Posting and asking
   take that whole list, log it, look for an answer in the configuration and only then call the
   front end. Formatting happens late, under msgLock, because catalog texts may be used only while
   it is held. The global callback table and the lock are created on first use, and thread states
   hang in a registry under its own mutex. Msg_Exit tears all of this down, and a later call builds
   it again. */
#define MSG_LOCK_RANK 0xfeffffffu
#define MSG_MAX_BUTTONS 9
#define MSG_DASHES "----------------------------------------\n"

/* ---------------------------------------------------------------------- */
/* Module and thread state. */

typedef struct MsgState {
   MsgCallback callbacks;
} MsgState;

/* The fields other than the registry links are used by the owning thread without a lock; regPrev
   and regNext belong to msgRegistryMutex. tailNext points at head while the list is empty and
   otherwise at the last node's next, so appending needs no walk. */
typedef struct MsgThreadState {
   MsgCallback callbacks; /* slots 0-11 override the global ones */
   MsgList *head;         /* pending messages, oldest first */
   MsgList **tailNext;    /* where the next message goes */
   char *takenText;       /* Msg_TakePendingText's buffer */
   char *pendingText;     /* Msg_GetPendingText's buffer */
   uint32 id;
   struct MsgThreadState *regPrev;
   struct MsgThreadState *regNext;
} MsgThreadState;

static ULockRecLock *msgLockSlot;
static MsgState *_Atomic msgState;

/*
 * Thread states live in thread-local storage with an exit hook that frees
 * them; the registry lets Msg_Exit free them all. The generation tells a
 * thread that Msg_Exit freed its state.
 */
static pthread_once_t msgKeyOnce = PTHREAD_ONCE_INIT;
static pthread_key_t msgKey;
static pthread_mutex_t msgRegistryMutex = PTHREAD_MUTEX_INITIALIZER;
static MsgThreadState *msgRegistry;
/* Raised under msgRegistryMutex by Msg_Exit. A thread trusts msgTls only while msgTlsGeneration
   equals this value, and so never follows a pointer to a state freed there. */
static _Atomic uint64 msgGeneration = 1;
static _Thread_local MsgThreadState *msgTls;
static _Thread_local uint64 msgTlsGeneration;

static void MsgConsolePost(MsgType type, const char *msgID, const char *message);
static int MsgConsoleQuestion(char const *const *names, int defaultAnswer, const char *msgID,
                              const char *message);
static int MsgConsoleProgress(const char *msgID, const char *message, int percent,
                              Bool cancelButton);
static MsgHintResult MsgConsoleHint(MsgHintType type, const char *msgID, const char *message);

/* Indexed by the MsgType value, so the order must follow that enumeration. An empty text means
   that the type has no title. */
static const struct {
   const char *id;
   const char *text;
} msgTitles[MSG_NUM_TYPES] = {
   {"msg.msg.info", "Information"},
   {"msg.msg.info", "Information"},
   {"msg.msg.warning", "Warning"},
   {"msg.msg.error", "Error"},
   {"msg.msg.configEditor", "Configuration editor"},
   {NULL, ""},
   {NULL, ""},
   {NULL, ""},
   {"msg.msg.homePageInfo", "Home page information"},
};

static const char *
MsgTitle(MsgType type)
{
   /* The cast turns a negative type into a large number, so one comparison covers both ends of the
      range. */
   return (unsigned)type < MSG_NUM_TYPES ? msgTitles[type].text : "";
}

static MsgState *
MsgGetState(void)
{
   MsgState *st = atomic_load(&msgState);

   if (st == NULL) {
      MsgState *n = Util_CallocOrPanic(1, sizeof *n);
      MsgState *expected = NULL;
      n->callbacks.post = MsgConsolePost;
      n->callbacks.question = MsgConsoleQuestion;
      n->callbacks.progress = MsgConsoleProgress;
      n->callbacks.hint = MsgConsoleHint;
      /* Two threads may both build a state. The loser frees its own and takes the winner's, which
         the failed exchange has left in expected. */
      if (atomic_compare_exchange_strong(&msgState, &expected, n)) {
         st = n;
      } else {
         free(n);
         st = expected;
      }
   }
   return st;
}

void
MsgLock(void)
{
   /* The slot is NULL before the first use and again after Msg_Exit; either way the lock is
      created here on demand. */
   ULockRecLock *lock = __atomic_load_n(&msgLockSlot, __ATOMIC_ACQUIRE);

   if (lock == NULL) {
      lock = ULock_CreateSingletonRecLock(&msgLockSlot, "msgLock", MSG_LOCK_RANK);
   }
   ULock_AcquireRecLock(lock);
}

void
MsgUnlock(void)
{
   ULock_ReleaseRecLock(__atomic_load_n(&msgLockSlot, __ATOMIC_ACQUIRE));
}

/* The state must already be out of the registry. Texts returned by Msg_TakePendingText and
   Msg_GetPendingText die with it. */
static void
MsgThreadStateFree(MsgThreadState *ts)
{
   MsgList_Free(ts->head);
   free(ts->takenText);
   free(ts->pendingText);
   free(ts);
}

/* The exit hook: frees the state unless Msg_Exit already did. */
static void
MsgThreadDestructor(void *value)
{
   MsgThreadState *ts = value;
   MsgThreadState *r;

   pthread_mutex_lock(&msgRegistryMutex);
   /* The search compares addresses without reading through ts, since Msg_Exit may already have
      freed it. A state that is no longer registered is left alone. */
   for (r = msgRegistry; r != NULL && r != ts; r = r->regNext) {
   }
   if (r != NULL) {
      if (r->regPrev != NULL) {
         r->regPrev->regNext = r->regNext;
      } else {
         msgRegistry = r->regNext;
      }
      if (r->regNext != NULL) {
         r->regNext->regPrev = r->regPrev;
      }
   }
   pthread_mutex_unlock(&msgRegistryMutex);
   if (r != NULL) {
      MsgThreadStateFree(r);
   }
}

/* Runs once per process through msgKeyOnce. Msg_Exit leaves the key in place, so states made after
   it use the same one. */
static void
MsgKeyInit(void)
{
   if (pthread_key_create(&msgKey, MsgThreadDestructor) != 0) {
      NOT_IMPLEMENTED();
   }
}

/* Looks without creating, for callers that have nothing to do when the thread has no state.
   MsgThreadGet is the creating form. */
static MsgThreadState *
MsgThreadFind(void)
{
   if (msgTls != NULL && msgTlsGeneration == atomic_load(&msgGeneration)) {
      return msgTls;
   }
   return NULL;
}

static MsgThreadState *
MsgThreadGet(void)
{
   MsgThreadState *ts = MsgThreadFind();

   if (ts != NULL) {
      return ts;
   }
   pthread_once(&msgKeyOnce, MsgKeyInit);
   ts = Util_CallocOrPanic(1, sizeof *ts);
   /* An empty list needs tailNext at head, because the first append writes through it. */
   ts->tailNext = &ts->head;
   ts->id = UThread_CurID();
   pthread_mutex_lock(&msgRegistryMutex);
   ts->regNext = msgRegistry;
   if (msgRegistry != NULL) {
      msgRegistry->regPrev = ts;
   }
   msgRegistry = ts;
   msgTls = ts;
   /* Read under the mutex that Msg_Exit holds while it raises the number. The new state is
      therefore either registered after that exit and valid, or swept up by it and seen as stale. */
   msgTlsGeneration = atomic_load(&msgGeneration);
   pthread_mutex_unlock(&msgRegistryMutex);
   /* Arms the exit hook for this thread. After an Msg_Exit this also replaces the stale pointer
      the key still held. */
   if (pthread_setspecific(msgKey, ts) != 0) {
      NOT_IMPLEMENTED();
   }
   return ts;
}

/* Takes the thread's whole pending list. */
static MsgList *
MsgTakeList(MsgThreadState *ts)
{
   MsgList *list = ts->head;

   /* Both fields must be reset together; otherwise the next append would write into a node that
      now belongs to the caller. */
   ts->head = NULL;
   ts->tailNext = &ts->head;
   return list;
}

/* The list takes ownership of m. Only a single node may be passed, because its next pointer is
   overwritten. */
static void
MsgAppendNode(MsgThreadState *ts, MsgList *m)
{
   m->next = NULL;
   *ts->tailNext = m;
   ts->tailNext = &m->next;
}

static void
MsgEffectiveCallbacks(MsgCallback *cb)
{
   MsgState *st = MsgGetState();
   MsgThreadState *ts = MsgThreadGet();
   void (**out)(void);
   void (*const *thr)(void);
   size_t i;

   /* The table is copied under the lock and used after it is released, so callbacks run without
      msgLock, and a change made meanwhile takes effect from the next message on. */
   MsgLock();
   *cb = st->callbacks;
   MsgUnlock();
   /* Slots 0-11 of the thread's table replace the global ones. */
   out = (void (**)(void))cb;
   thr = (void (*const *)(void)) & ts->callbacks;
   /* Walks the structure as an array of function pointers, so the members before panicHook must
      all be plain function pointers. With 8-byte pointers, 96 bytes before panicHook make 12
      slots. Slots merge one by one: a thread that sets only question still has the global
      questionList called as well. */
   for (i = 0; i < offsetof(MsgCallback, panicHook) / sizeof(void (*)(void)); i++) {
      if (thr[i] != NULL) {
         out[i] = thr[i];
      }
   }
}

/* ---------------------------------------------------------------------- */
/* Localisation. */

/* The id of an id-format as a text (at most MSG_MAX_ID - 1 characters). */
static void
MsgIdOf(const char *id, size_t idLen, char *buf)
{
   /* An id of this length does not fit the buffer with its terminator. With a catalog loaded it is
      not cut short, since a cut id could match a different entry. */
   if (idLen >= MSG_MAX_ID) {
      if (MsgCatalogLoaded()) {
         NOT_IMPLEMENTED();
      }
      idLen = MSG_MAX_ID - 1;
   }
   memcpy(buf, id, idLen);
   buf[idLen] = '\0';
}

/* The localised format of an id (msgLock held): the catalog's or dflt. */
static const char *
MsgLocalizeIdLocked(const char *id, size_t idLen, const char *dflt)
{
   char idBuf[MSG_MAX_ID];
   const char *found;

   if (!MsgCatalogLoaded()) {
      return dflt;
   }
   MsgIdOf(id, idLen, idBuf);
   /* The text found belongs to the catalog, which Msg_Exit frees under msgLock. Callers must copy
      or format it before they release the lock. */
   found = MsgCatalogLookup(idBuf);
   return found != NULL ? found : dflt;
}

/* A new copy of the localised text of an id-format (no formatting). */
static char *
MsgLocalizeCopy(const char *idFmt)
{
   const char *id;
   size_t idLen;
   const char *format;
   char *copy;

   /* A text without an id is copied as it stands, and NULL gives "(null)", so the result is a text
      the caller can free. */
   if (!MsgSplitId(idFmt, &id, &idLen, &format)) {
      return Util_StrdupOrPanic(idFmt != NULL ? idFmt : "(null)");
   }
   MsgLock();
   copy = Util_StrdupOrPanic(MsgLocalizeIdLocked(id, idLen, format));
   MsgUnlock();
   return copy;
}

/* The text of a cached error argument when a catalog is loaded. */
static char *
MsgSystemErrorTextLocked(const MsgFmt_Arg *a)
{
   /* Wraps number and text in a translatable frame: error 2 with the text "No such file" gives
      "Error 2 [No such file]" by default. The frame goes through the same typed formatting as
      other messages, with its own fallback. */
   static const char sysErr[] = MSG_MAGIC "(msg.msg.systemError)Error %d [%s]";
   const char *id;
   size_t idLen;
   const char *dflt;
   const char *fmt;
   MsgFmt_Arg args[2];
   char *text;

   MsgSplitId(sysErr, &id, &idLen, &dflt);
   fmt = MsgLocalizeIdLocked(id, idLen, dflt);
   memset(args, 0, sizeof args);
   args[0].type = MSGFMT_ARG_INT32;
   args[0].v.signed32 = a->errorNumber;
   args[1].type = MSGFMT_ARG_STRING8;
   args[1].v.string8 = a->v.string8;
   text = MsgFmt_Asprintf(NULL, fmt, args, 2);
   if (text == NULL && fmt != dflt) {
      text = MsgFmt_Asprintf(NULL, dflt, args, 2);
   }
   return text;
}

/* A message's localised text (msgLock held); never NULL. */
static char *
MsgFormatNodeLocked(const MsgList *m)
{
   const char *fmt = MsgLocalizeIdLocked(m->id, strlen(m->id), m->format);
   MsgFmt_Arg *args = NULL;
   char **temps = NULL;
   char *text;
   int i;

   if (m->numArgs > 0) {
      /* Works on a copy of the arguments, because the localised texts are hooked into them below
         and the message itself must stay unchanged. */
      args = Util_MallocOrPanic((size_t)m->numArgs * sizeof *args);
      memcpy(args, m->args, (size_t)m->numArgs * sizeof *args);
      temps = Util_CallocOrPanic((size_t)m->numArgs, sizeof *temps);
      for (i = 0; i < m->numArgs; i++) {
         MsgFmt_Arg *a = &args[i];
         a->e.raw = 0;
         /* With a catalog loaded an error argument becomes the whole translated error frame.
            Otherwise a string argument that is itself an id-format is replaced by its localised
            text; other arguments keep a NULL localString. */
         if (a->type == MSGFMT_ARG_ERRNO && MsgCatalogLoaded()) {
            temps[i] = MsgSystemErrorTextLocked(a);
         } else if ((a->type == MSGFMT_ARG_STRING8 || a->type == MSGFMT_ARG_ERRNO) &&
                    Msg_IsIdString(a->v.string8)) {
            const char *id;
            size_t idLen;
            const char *dflt;
            MsgSplitId(a->v.string8, &id, &idLen, &dflt);
            temps[i] = Util_StrdupOrPanic(MsgLocalizeIdLocked(id, idLen, dflt));
         }
         a->e.localString = temps[i];
      }
   }
   /* Three steps lead to a text: the translation, then the default format if the translation
      cannot be applied, then the bare default format without its arguments. This is why callers
      need not test for NULL. */
   text = MsgFmt_Asprintf(NULL, fmt, args, m->numArgs);
   if (text == NULL && fmt != m->format) {
      Log("%s: the translation of \"%s\" does not fit its arguments; using the default "
          "text.\n",
          "Msg", m->id);
      text = MsgFmt_Asprintf(NULL, m->format, args, m->numArgs);
   }
   if (text == NULL) {
      text = Util_StrdupOrPanic(m->format);
   }
   /* The temporary texts are referenced from args, so they can go only after the last formatting
      attempt. */
   if (temps != NULL) {
      for (i = 0; i < m->numArgs; i++) {
         free(temps[i]);
      }
      free(temps);
   }
   free(args);
   return text;
}

/* Makes one text with every message on its own line: "a" followed by "b\n" gives "a\nb\n". An
   empty list gives an empty text, not NULL. The caller frees the result, and the list is left as
   it was. */
char *
Msg_FormatList(const MsgList *messages)
{
   DynamicBuffer b;

   DynamicBuffer_Init(&b);
   MsgLock();
   for (; messages != NULL; messages = messages->next) {
      char *text = MsgFormatNodeLocked(messages);
      size_t len = strlen(text);
      DynamicBuffer_SafeAppendHere(&b, text, len);
      if (len == 0 || text[len - 1] != '\n') {
         DynamicBuffer_SafeAppendHere(&b, "\n", 1);
      }
      free(text);
   }
   MsgUnlock();
   DynamicBuffer_SafeAppendHere(&b, "", 1);
   return DynamicBuffer_Detach(&b);
}

/* Builds a node only to reuse the localising formatter. The node does not join the pending list,
   so formatting has no effect on messages waiting there. */
char *
Msg_VFormat(const char *idFmt, va_list args)
{
   MsgList *m = MsgListNewNode("Msg_VFormat", idFmt, args);
   char *text;

   MsgLock();
   text = MsgFormatNodeLocked(m);
   MsgUnlock();
   MsgList_Free(m);
   return text;
}

char *
Msg_Format(const char *idFmt, ...)
{
   va_list ap;
   char *text;

   va_start(ap, idFmt);
   text = Msg_VFormat(idFmt, ap);
   va_end(ap);
   return text;
}

char *
Msg_GetString(const char *idFmt)
{
   return MsgLocalizeCopy(idFmt);
}

/* Unlike Msg_GetString, this passes NULL through as NULL instead of turning it into "(null)". */
char *
Msg_GetStringSafe(const char *s)
{
   if (s == NULL) {
      return NULL;
   }
   if (Msg_IsIdString(s)) {
      return Msg_GetString(s);
   }
   return Util_StrdupOrPanic(s);
}

/* Removes the mnemonic marks in place: "_" goes, "__" becomes "_". */
static char *
MsgStripMnemonic(char *s)
{
   /* The write pointer never gets ahead of the read pointer, so the text can shrink in place:
      "Save _As" becomes "Save As" and "a__b" becomes "a_b". */
   char *r = s;
   char *w = s;

   while (*r != '\0') {
      if (*r == '_') {
         r++;
         if (*r == '_') {
            *w++ = *r++;
         }
         continue;
      }
      *w++ = *r++;
   }
   *w = '\0';
   return s;
}

char *
Msg_GetPlainButtonText(const char *buttonIdFmt)
{
   return MsgStripMnemonic(Msg_GetString(buttonIdFmt));
}

/* Zero means a match, as with strcmp. The button's built-in label is compared, not its
   translation, so an answer in the configuration works under any catalog. Marks and case do not
   matter: "_Yes" matches "yes". The index must name an existing button. */
int
Msg_CompareAnswer(char const *const *buttons, unsigned int index, const char *text)
{
   char *label = MsgStripMnemonic(Util_StrdupOrPanic(Msg_StripMSGID(buttons[index])));
   char *answer = MsgStripMnemonic(Util_StrdupOrPanic(text));
   int r = strcasecmp(label, answer);

   free(label);
   free(answer);
   return r;
}

char *
Msg_FormatFloat(unsigned int precision, double value)
{
   char fmt[32];
   char *text;

   /* Builds the format first: precision 1 gives "%'.1f", where the quote asks for the locale's
      digit grouping. */
   Str_Snprintf(fmt, sizeof fmt, "%%'.%uf", precision);
   text = Str_Asprintf(NULL, fmt, value);
   ASSERT_MEM_ALLOC(text);
   return text;
}

/* Picks the largest unit that the size reaches, then prints a whole number or one decimal: 2048
   gives "2 KB" and 1536 gives "1.5 KB". The unit is chosen before rounding, so 1048575 bytes still
   count as kilobytes and round to 1024 of them. */
char *
Msg_FormatSizeInBytes(uint64 size)
{
   const char *fmt;
   double unit;
   double value;
   double rounded;
   char *number;
   char *text;

   if (size >= (1ULL << 40)) {
      fmt = MSG_MAGIC "(msg.msg.terabyte.abbreviation)%s TB";
      unit = (double)(1ULL << 40);
   } else if (size >= (1ULL << 30)) {
      fmt = MSG_MAGIC "(msg.msg.gigabyte.abbreviation)%s GB";
      unit = (double)(1ULL << 30);
   } else if (size >= (1ULL << 20)) {
      fmt = MSG_MAGIC "(msg.msg.megabyte.abbreviation)%s MB";
      unit = (double)(1ULL << 20);
   } else if (size >= 1024) {
      fmt = MSG_MAGIC "(msg.msg.kilobyte.abbreviation)%s KB";
      unit = 1024.0;
   } else {
      /* Zero, one and several bytes have ids of their own, so that a translation can use a
         different form for each. */
      fmt = size >= 2    ? MSG_MAGIC "(msg.msg.byte.twoOrMore)%s bytes"
            : size == 1 ? MSG_MAGIC "(msg.msg.byte.one)%s byte"
                        : MSG_MAGIC "(msg.msg.byte.zero)%s bytes";
      unit = 1.0;
   }
   value = (double)size / unit;
   rounded = nearbyint(value);
   /* A value within a hundredth of a whole number loses its decimal. 1065 bytes are 1.04 KB, too
      far from 1, and so print with one decimal as 1.0. */
   if (fabs(value - rounded) < 0.01) {
      number = Msg_FormatFloat(0, rounded);
   } else {
      number = Msg_FormatFloat(1, value);
   }
   /* The number is passed as a finished text, so translations need just a %s and the grouping
      stays that of Msg_FormatFloat. */
   text = Msg_Format(fmt, number);
   free(number);
   return text;
}

/* ---------------------------------------------------------------------- */
/* Appending and taking. */

void
Msg_VAppend(const char *idFmt, va_list args)
{
   MsgThreadState *ts = MsgThreadGet();

   MsgAppendNode(ts, MsgListNewNode("Msg_VAppend", idFmt, args));
}

void
Msg_Append(const char *idFmt, ...)
{
   va_list ap;

   va_start(ap, idFmt);
   Msg_VAppend(idFmt, ap);
   va_end(ap);
}

void
Msg_AppendStr(const char *idFmt)
{
   MsgThreadState *ts = MsgThreadGet();
   MsgList *m = NULL;

   MsgList_AppendStr(&m, idFmt);
   MsgAppendNode(ts, m);
}

/* Copies the nodes, so the caller keeps its list. The copies go behind whatever the thread already
   has pending. */
void
Msg_AppendMsgList(const MsgList *messages)
{
   MsgThreadState *ts = MsgThreadGet();
   const MsgList *nodes[64];
   const MsgList **all = nodes;
   size_t n = 0;
   size_t cap = 64;
   const MsgList *m;

   /* The list holds the newest first: append from its last node back. */
   for (m = messages; m != NULL; m = m->next) {
      if (n == cap) {
         const MsgList **bigger = Util_MallocOrPanic(cap * 2 * sizeof *bigger);
         memcpy(bigger, all, n * sizeof *all);
         /* The first array lives on the stack; only its larger replacements came from malloc and
            may be freed. */
         if (all != nodes) {
            free(all);
         }
         all = bigger;
         cap *= 2;
      }
      all[n++] = m;
   }
   while (n > 0) {
      MsgAppendNode(ts, MsgListCopyNode(all[--n]));
   }
   if (all != nodes) {
      free(all);
   }
}

/* Ownership passes to the caller, who releases the list with MsgList_Free. NULL means that nothing
   was pending. */
MsgList *
Msg_TakePending(void)
{
   return MsgTakeList(MsgThreadGet());
}

/* The list still belongs to the thread. The pointer holds until a call on this thread takes, posts
   or resets the pending messages. */
const MsgList *
Msg_GetMsgList(void)
{
   return MsgThreadGet()->head;
}

Bool
Msg_HasPending(void)
{
   /* Uses the lookup that creates nothing, so a mere question does not set up a state for the
      thread. */
   MsgThreadState *ts = MsgThreadFind();

   return ts != NULL && ts->head != NULL;
}

static void
MsgLogBlock(const char *who, const char *title, const MsgList *list)
{
   /* Held across the whole block so that blocks from different threads do not mix in the log. */
   MsgLock();
   Log("%s:%s%s\n", who, title[0] != '\0' ? " " : "", title);
   MsgList_Log(list);
   Log(MSG_DASHES);
   MsgUnlock();
}

/* The pending messages are dropped in either case; log decides only whether they are written to
   the log first. */
void
Msg_Reset(Bool log)
{
   MsgThreadState *ts = MsgThreadGet();
   MsgList *list = MsgTakeList(ts);

   if (log && list != NULL) {
      MsgLogBlock("Msg_Reset", "", list);
   }
   MsgList_Free(list);
}

void
Msg_LogPending(void)
{
   MsgList *list = MsgTakeList(MsgThreadGet());

   MsgLock();
   MsgList_Log(list);
   MsgUnlock();
   MsgList_Free(list);
}

/* Empties the pending list. The text belongs to the thread state and holds until the thread's next
   call here or until that state is freed, so the caller must not free it. */
const char *
Msg_TakePendingText(void)
{
   MsgThreadState *ts = MsgThreadGet();
   MsgList *list = MsgTakeList(ts);

   free(ts->takenText);
   ts->takenText = Msg_FormatList(list);
   MsgList_Free(list);
   return ts->takenText;
}

/* Leaves the messages pending. Its buffer is separate from that of Msg_TakePendingText, so neither
   call spoils the other's result. */
const char *
Msg_GetPendingText(void)
{
   MsgThreadState *ts = MsgThreadGet();

   free(ts->pendingText);
   ts->pendingText = Msg_FormatList(ts->head);
   return ts->pendingText;
}

/* ---------------------------------------------------------------------- */
/* Answers from the configuration. */

typedef enum {
   /* The two answered values are kept apart because a hint reports a configured answer as the
      user's choice, but a built-in one as not shown. */
   MSG_NOT_ANSWERED = 0,
   MSG_ANSWERED_BUILTIN = 1,
   MSG_ANSWERED_CONFIG = 2,
} MsgAnswer;

static MsgAnswer
MsgIsAnswered(char const *const *buttons, int defaultAnswer, const char *id, int *reply)
{
   char *answer = Config_GetString(NULL, "answer.%s", id);

   if (answer != NULL) {
      int i;
      /* The configured answer is matched against the button labels and its index becomes the
         reply. An answer that fits no button is ignored, and the automatic answer below still
         applies. */
      for (i = 0; buttons[i] != NULL; i++) {
         if (Msg_CompareAnswer(buttons, (unsigned)i, answer) == 0) {
            Log("%s: Using config default '%s' as the answer for '%s'\n", "MsgIsAnswered",
                answer, id);
            free(answer);
            *reply = i;
            return MSG_ANSWERED_CONFIG;
         }
      }
      free(answer);
   }
   /* The built-in route replies with the caller's default button. Where the result is
      MSG_NOT_ANSWERED, reply has not been written. */
   if (Config_GetBool(FALSE, "msg.autoAnswer")) {
      char *label = Msg_GetString(buttons[defaultAnswer]);
      Log("%s: Using builtin default '%s' as the answer for '%s'\n", "MsgIsAnswered", label,
          id);
      free(label);
      *reply = defaultAnswer;
      return MSG_ANSWERED_BUILTIN;
   }
   return MSG_NOT_ANSWERED;
}

static const char *const msgOkButtons[] = {BUTTONID(ok) "OK", NULL};
static const char *const msgOkCancelButtons[] = {BUTTONID(ok) "OK", BUTTONID(cancel) "Cancel",
                                                 NULL};

/* ---------------------------------------------------------------------- */
/* Posting. */

static void
MsgPostList(MsgType type, const char *id, MsgList *list)
{
   MsgCallback cb;
   int reply;
   char *idCopy = Util_StrdupOrPanic(id != NULL ? id : "msg.literal");

   MsgEffectiveCallbacks(&cb);
   MsgLogBlock("Msg_Post", MsgTitle(type), list);

   /* The order decides what is seen: an answer for this id hides even an error, while msg.noOK
      below spares errors and turns the rest into a log warning, unless msg.noOKnoWarning silences
      that too. */
   if (MsgIsAnswered(msgOkButtons, 0, idCopy, &reply) != MSG_NOT_ANSWERED) {
      /* Answered: nothing is shown. */
   } else if (type != MSG_ERROR && Config_GetBool(FALSE, "msg.noOK")) {
      if (!Config_GetBool(FALSE, "msg.noOKnoWarning")) {
         char *text = Msg_FormatList(list);
         Warning("MSG: %s\n", text);
         free(text);
      }
   } else {
      /* The two callbacks do not exclude each other: a table with both set gets the message twice,
         first as a list and then as a text. */
      if (cb.postList != NULL) {
         cb.postList(type, list);
      }
      if (cb.post != NULL) {
         char *text = Msg_FormatList(list);
         cb.post(type, idCopy, text);
         free(text);
      }
   }
   free(idCopy);
   /* The list was handed over by the caller and ends here, so callbacks get it on loan. */
   MsgList_Free(list);
}

void
Msg_Post(MsgType type, const char *idFmt, ...)
{
   MsgThreadState *ts = MsgThreadGet();
   MsgList *m;
   va_list ap;
   char *id;

   va_start(ap, idFmt);
   m = MsgListNewNode("Msg_Post", idFmt, ap);
   va_end(ap);
   /* MsgPostList needs the id and frees the list it comes from, so a copy is taken before the node
      joins the list. */
   id = Util_StrdupOrPanic(m->id);
   MsgAppendNode(ts, m);
   /* Takes everything pending, so messages appended earlier appear above the new one in the same
      post. The new message still gives the post its id. */
   MsgPostList(type, id, MsgTakeList(ts));
   free(id);
}

void
Msg_PostMsgList(MsgType type, const MsgList *messages)
{
   MsgThreadState *ts;
   char *id;

   Msg_AppendMsgList(messages);
   ts = MsgThreadGet();
   /* Reached with nothing to show when both the caller's list and the pending list are empty. */
   if (ts->head == NULL) {
      return;
   }
   /* The list's newest message names the post; an empty list posts under
    * the first pending message. */
   id = Util_StrdupOrPanic(messages != NULL ? messages->id : ts->head->id);
   MsgPostList(type, id, MsgTakeList(ts));
   free(id);
}

/* ---------------------------------------------------------------------- */
/* Questions. */

/* Asks one callback, with one repeat of a reply out of range. */
static int
MsgAskChecked(int reply, int (*ask)(void *ctx), void *ctx, unsigned int count,
              Bool *valid)
{
   /* The unsigned comparison also catches negative replies, such as -1 from a front end that got
      no answer. */
   if ((unsigned)reply >= count) {
      Log("%s: Invalid reply: %u (max = %u). Reposting question.\n", "MsgQuestion",
          (unsigned)reply, count - 1);
      reply = ask(ctx);
   }
   *valid = (unsigned)reply < count;
   return reply;
}

/* Carries the arguments for both question callbacks, so that MsgAskChecked can repeat either
   through one signature. The pointers are borrowed from MsgQuestionList. The plain callback gets
   the localised labels, the list callback the original button id-formats. */
typedef struct MsgQuestionCtx {
   MsgCallback *cb;
   const char **labels;
   char const *const *buttons;
   int defaultAnswer;
   const char *id;
   const char *text;
   const MsgList *list;
} MsgQuestionCtx;

static int
MsgAskQuestion(void *ctx)
{
   MsgQuestionCtx *q = ctx;

   return q->cb->question(q->labels, q->defaultAnswer, q->id, q->text);
}

static int
MsgAskQuestionList(void *ctx)
{
   MsgQuestionCtx *q = ctx;

   return q->cb->questionList(q->buttons, q->defaultAnswer, q->list);
}

static unsigned int
MsgQuestionList(char const *const *buttons, int defaultAnswer, MsgList *list)
{
   MsgCallback cb;
   const char *id = MsgList_GetMsgID(list);
   char *idCopy = Util_StrdupOrPanic(id != NULL ? id : "msg.literal");
   unsigned int count = 0;
   int reply = defaultAnswer;

   /* Counts at most MSG_MAX_BUTTONS buttons, which leaves room in labels for the closing NULL.
      Buttons beyond that are not offered. */
   while (buttons[count] != NULL && count < MSG_MAX_BUTTONS) {
      count++;
   }
   MsgEffectiveCallbacks(&cb);
   MsgLogBlock("Msg_Question", "", list);

   if (MsgIsAnswered(buttons, defaultAnswer, idCopy, &reply) != MSG_NOT_ANSWERED) {
      Msg_Reset(FALSE);
   } else if (cb.question == NULL && cb.questionList == NULL) {
      reply = defaultAnswer;
   } else {
      const char *labels[MSG_MAX_BUTTONS + 1];
      char *text = Msg_FormatList(list);
      MsgQuestionCtx q;
      Bool valid = FALSE;
      unsigned int i;

      for (i = 0; i < count; i++) {
         labels[i] = Msg_GetString(buttons[i]);
      }
      labels[count] = NULL;
      q.cb = &cb;
      q.labels = labels;
      q.buttons = buttons;
      q.defaultAnswer = defaultAnswer;
      q.id = idCopy;
      q.text = text;
      q.list = list;
      if (cb.question != NULL) {
         /* The first question is asked while the arguments are evaluated, before MsgAskChecked
            runs; the function pointer is there for the repeat. */
         reply = MsgAskChecked(MsgAskQuestion(&q), MsgAskQuestion, &q, count, &valid);
      }
      /* With both callbacks set the user is asked through each, and the reply and validity of this
         second one count. */
      if (cb.questionList != NULL) {
         reply = MsgAskChecked(MsgAskQuestionList(&q), MsgAskQuestionList, &q, count, &valid);
      }
      if (!valid) {
         Log("%s: Invalid reply: %u (max = %u).  Using default value.\n", "MsgQuestion",
             (unsigned)reply, count - 1);
         /* After an invalid repeat the default is used, so a bad reply from the front end does not
            reach the caller as an index. */
         reply = defaultAnswer;
      }
      for (i = 0; i < count; i++) {
         free((char *)labels[i]);
      }
      free(text);
   }
   Log("%s: %s reply=%d\n", "MsgQuestion", idCopy, reply);
   free(idCopy);
   MsgList_Free(list);
   return (unsigned)reply;
}

unsigned int
Msg_Question(char const *const *buttons, int defaultAnswer, const char *idFmt, ...)
{
   MsgThreadState *ts = MsgThreadGet();
   va_list ap;

   va_start(ap, idFmt);
   MsgAppendNode(ts, MsgListNewNode("Msg_Question", idFmt, ap));
   va_end(ap);
   /* Earlier pending messages are taken along and serve as the text leading up to the question. */
   return MsgQuestionList(buttons, defaultAnswer, MsgTakeList(ts));
}

/* ---------------------------------------------------------------------- */
/* Hints. */

static MsgHintResult
MsgHint(MsgHintType type, const MsgList *list)
{
   MsgCallback cb;
   const char *id = MsgList_GetMsgID(list);
   char *idCopy = Util_StrdupOrPanic(id != NULL ? id : "msg.literal");
   char *plain = MsgList_ToString(list);
   int reply;
   /* Stays in place when no hint callback is set, so the caller can tell an unseen hint from a
      confirmed one. */
   MsgHintResult result = MSG_HINT_NOT_SHOWN;
   MsgAnswer answered;

   MsgEffectiveCallbacks(&cb);
   Log("%s: %s\n%s---------------------------------------\n", "MsgHint", idCopy,
       plain != NULL ? plain : "");
   free(plain);
   answered = MsgIsAnswered(type == MSG_HINT_OKCANCEL ? msgOkCancelButtons : msgOkButtons, 0,
                            idCopy, &reply);
   /* Button 0 is OK in both button sets, so reply 0 means continue. Reply 1 exists only in the OK
      and Cancel set and means cancel. */
   if (answered == MSG_ANSWERED_CONFIG) {
      result = reply == 0 ? MSG_HINT_CONTINUE : MSG_HINT_CANCEL;
   } else if (answered == MSG_ANSWERED_BUILTIN) {
      result = MSG_HINT_NOT_SHOWN;
   } else if (Config_GetBool(FALSE, "msg.noOK")) {
      Log("%s: Not showing hint %s (%s).\n", "MsgHint", idCopy, "msg.noOK");
      result = MSG_HINT_NOT_SHOWN;
   } else {
      if (cb.hint != NULL) {
         char *text = Msg_FormatList(list);
         result = cb.hint(type, idCopy, text);
         free(text);
      }
      /* When both hint callbacks are set, both run and the result of the list form is returned. */
      if (cb.hintList != NULL) {
         result = cb.hintList(type, list);
      }
   }
   free(idCopy);
   return result;
}

MsgHintResult
Msg_Hint(Bool defaultShow, MsgHintType type, const char *idFmt, ...)
{
   MsgList *list = NULL;
   MsgHintResult r;
   va_list ap;

   (void)defaultShow;
   va_start(ap, idFmt);
   list = MsgListNewNode("Msg_Hint", idFmt, ap);
   va_end(ap);
   /* The node goes straight to MsgHint and stays off the pending list, so messages waiting there
      are neither shown nor lost. */
   r = MsgHint(type, list);
   MsgList_Free(list);
   return r;
}

MsgHintResult
Msg_HintMsgList(Bool defaultShow, MsgHintType type, const MsgList *messages)
{
   (void)defaultShow;
   return MsgHint(type, messages);
}

/* ---------------------------------------------------------------------- */
/* Progress. */

int
Msg_Progress(int percent, Bool cancelButton, const char *idFmt, ...)
{
   MsgCallback cb;
   int result = 0;

   MsgEffectiveCallbacks(&cb);
   /* A NULL format reports a new percentage for a text given earlier: callbacks receive a NULL id
      and an empty text, or a NULL list. */
   if (idFmt == NULL) {
      if (cb.progress != NULL) {
         result = cb.progress(NULL, "", percent, cancelButton);
      }
      if (cb.progressList != NULL) {
         result = cb.progressList(NULL, percent, cancelButton);
      }
   } else {
      MsgList *m;
      va_list ap;

      va_start(ap, idFmt);
      m = MsgListNewNode("Msg_Progress", idFmt, ap);
      va_end(ap);
      if (cb.progress != NULL) {
         char *text = Msg_FormatList(m);
         result = cb.progress(m->id, text, percent, cancelButton);
         free(text);
      }
      if (cb.progressList != NULL) {
         result = cb.progressList(m, percent, cancelButton);
      }
      MsgList_Free(m);
   }
   return result;
}

/* Maps the percentage of one step onto its share of the whole. With 1 of 4 steps done and percent
   50 the share runs from 25 to 50, and the result is 25 + 25 * 50 / 100 = 37. */
int
Msg_ProgressScaled(int percent, int opsDone, int opsTotal, Bool cancelButton)
{
   int start;
   int next;

   if (opsTotal == 0) {
      return Msg_Progress(percent, cancelButton, NULL);
   }
   /* The start and end marks of a single step are swallowed. The console callback, for one, would
      reset its text on -1 and end its line on 101 in the middle of the whole operation. */
   if (percent == 101 || percent == -1) {
      return 0;
   }
   start = opsDone * 100 / opsTotal;
   /* Computed like the next step's start, so neighbouring shares meet despite integer division:
      three steps give 0-33, 33-66 and 66-100. */
   next = (opsDone * 100 + 100) / opsTotal;
   return Msg_Progress(start + (next - start) * percent / 100, cancelButton, NULL);
}

/* The handle is whatever the front end returns and is passed back as it is by the later calls. It
   is NULL when neither callback is set; with both set, the list form's handle is kept. */
void *
Msg_LazyProgressStart(Bool allowCancel, const char *idFmt, ...)
{
   MsgCallback cb;
   MsgList *m;
   va_list ap;
   void *handle = NULL;

   MsgEffectiveCallbacks(&cb);
   va_start(ap, idFmt);
   m = MsgListNewNode("Msg_LazyProgressStart", idFmt, ap);
   va_end(ap);
   if (cb.lazyProgressStart != NULL) {
      char *text = Msg_FormatList(m);
      handle = cb.lazyProgressStart(m->id, text, allowCancel);
      free(text);
   }
   if (cb.lazyProgressStartList != NULL) {
      handle = cb.lazyProgressStartList(m);
   }
   MsgList_Free(m);
   return handle;
}

Bool
Msg_LazyProgress(void *handle, Bool allowCancel, int percent, const char *idFmt, ...)
{
   MsgCallback cb;
   Bool result = FALSE;

   MsgEffectiveCallbacks(&cb);
   /* FALSE is also the result without a callback, so the caller cannot tell that case from a
      callback that returned FALSE. */
   if (cb.lazyProgress == NULL) {
      return FALSE;
   }
   if (idFmt == NULL) {
      result = cb.lazyProgress(handle, NULL, "", allowCancel, percent);
   } else {
      MsgList *m;
      va_list ap;
      char *text;

      va_start(ap, idFmt);
      m = MsgListNewNode("Msg_LazyProgress", idFmt, ap);
      va_end(ap);
      text = Msg_FormatList(m);
      result = cb.lazyProgress(handle, m->id, text, allowCancel, percent);
      free(text);
      MsgList_Free(m);
   }
   return result;
}

int
Msg_LazyProgressEnd(void *handle)
{
   MsgCallback cb;

   MsgEffectiveCallbacks(&cb);
   if (cb.lazyProgressEnd != NULL) {
      cb.lazyProgressEnd(handle);
   }
   return 0;
}

/* ---------------------------------------------------------------------- */
/* Callbacks and life cycle. */

void
Msg_SetCallback(const MsgCallback *cb)
{
   MsgState *st = MsgGetState();

   MsgLock();
   /* Replaces the whole table. A NULL slot then means that nothing is called; the console function
      does not come back. */
   st->callbacks = *cb;
   MsgUnlock();
}

void
Msg_GetCallback(MsgCallback *cb)
{
   MsgState *st = MsgGetState();

   MsgLock();
   *cb = st->callbacks;
   MsgUnlock();
}

void
Msg_SetThreadCallback(const MsgCallback *cb)
{
   /* Needs no lock, because only the owning thread reads this table. A NULL slot lets the global
      one through, so a zeroed table removes the override. */
   MsgThreadGet()->callbacks = *cb;
}

void
Msg_GetThreadCallback(MsgCallback *cb)
{
   *cb = MsgThreadGet()->callbacks;
}

void
Msg_CallPanicHook(void)
{
   /* Reads the state without creating it and takes no lock, so this function itself neither
      allocates nor waits. Only the global hook is run; one set in a thread's table is not looked
      at. */
   MsgState *st = atomic_load(&msgState);

   if (st != NULL && st->callbacks.panicHook != NULL) {
      st->callbacks.panicHook();
   }
}

void
Msg_ThreadExit(void)
{
   MsgThreadState *ts = MsgThreadFind();

   if (ts == NULL) {
      return;
   }
   /* Both references go before the state is freed: msgTls so that a later message builds a new
      state, and the key's value so that the exit hook does not run for this one. */
   msgTls = NULL;
   pthread_setspecific(msgKey, NULL);
   MsgThreadDestructor(ts);
}

void
Msg_Exit(void)
{
   MsgThreadState *all;
   MsgState *st;
   ULockRecLock *lock;

   /* Frees the states of all threads, not just the caller's, and later the callbacks and the lock.
      No other thread may be inside a message function meanwhile. */
   pthread_mutex_lock(&msgRegistryMutex);
   all = msgRegistry;
   msgRegistry = NULL;
   /* Makes the msgTls of the other threads stale, which this thread cannot clear itself. */
   atomic_fetch_add(&msgGeneration, 1);
   pthread_mutex_unlock(&msgRegistryMutex);
   while (all != NULL) {
      MsgThreadState *next = all->regNext;
      MsgThreadStateFree(all);
      all = next;
   }
   msgTls = NULL;

   MsgLock();
   MsgCatalogFree();
   MsgUnlock();
   st = atomic_exchange(&msgState, NULL);
   free(st);
   /* The lock goes last because freeing the catalog above still needs it. */
   lock = __atomic_exchange_n(&msgLockSlot, NULL, __ATOMIC_ACQ_REL);
   if (lock != NULL) {
      ULock_DestroyRecLock(lock);
   }
}

/* ---------------------------------------------------------------------- */
/* Console callbacks. */

static void
MsgConsolePost(MsgType type, const char *msgID, const char *message)
{
   (void)msgID;
   fprintf(stderr, "\n%s %s:\n%s\n", ProductState_Name(), MsgTitle(type), message);
   fflush(stderr);
}

/*
 * Reads a choice below count from standard input. At the end of the input
 * answers -1 (after one log line) so that the caller uses its default.
 */
static int
MsgConsoleReadChoice(unsigned int count)
{
   char *prompt = Msg_Format(MSG_MAGIC "(msg.msg.chooseNumber)Select a number from 0-%d: ",
                             (int)count - 1);
   int failures = 0;
   int choice = -1;

   for (;;) {
      char line[1024];
      char *end;
      unsigned long v;

      fputs(prompt, stdout);
      fflush(stdout);
      if (fgets(line, sizeof line, stdin) == NULL) {
         /* A read error is retried, but the third one in a row is treated like the end of the
            input, so a broken stream cannot keep the loop going. */
         if (feof(stdin) || ++failures >= 3) {
            Log("%s: end of standard input; using the default answer.\n", "MsgConsole");
            break;
         }
         clearerr(stdin);
         fputs("\n\n", stdout);
         continue;
      }
      failures = 0;
      /* strtoul reports an overflowing number only through errno, which it does not clear on
         success. */
      errno = 0;
      v = strtoul(line, &end, 10);
      /* strtoul would accept a sign and wrap "-1" to a huge value, so a line that starts with one
         is refused here. Refused lines bring the prompt again. */
      if (end == line || errno != 0 || line[0] == '-' || line[0] == '+') {
         continue;
      }
      while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') {
         end++;
      }
      /* Nothing but white space may follow the number. With count 2, "1" is taken, while "2" and
         "1x" are asked again. */
      if (*end == '\0' && v < count) {
         choice = (int)v;
         break;
      }
   }
   free(prompt);
   return choice;
}

static int
MsgConsoleQuestion(char const *const *names, int defaultAnswer, const char *msgID,
                   const char *message)
{
   char *title = Msg_GetString(MSG_MAGIC "(msg.msg.question)Question");
   unsigned int count = 0;
   int choice;

   (void)msgID;
   printf("\n\n%s %s:\n%s\n", ProductState_Name(), title, message);
   free(title);
   /* The number printed is the index into names, so the choice read below can be returned without
      translation. */
   for (count = 0; names[count] != NULL; count++) {
      char *label = MsgStripMnemonic(Util_StrdupOrPanic(names[count]));
      printf("%d) %s\n", (int)count, label);
      free(label);
   }
   printf("\n");
   choice = MsgConsoleReadChoice(count);
   return choice < 0 ? defaultAnswer : choice;
}

static int
MsgConsoleProgress(const char *msgID, const char *message, int percent, Bool cancelButton)
{
   static _Thread_local char remembered[80];
   char line[80];

   (void)msgID;
   (void)cancelButton;
   /* A negative percentage starts a new operation and stores its text, cut to 79 characters. Later
      calls print the stored text and ignore their message, which is why Msg_Progress may pass an
      empty one. */
   if (percent < 0) {
      Str_Strcpy(remembered, "", sizeof remembered);
      if (message != NULL) {
         size_t keep = strlen(message);
         if (keep > 79) {
            keep = 79;
         }
         memcpy(remembered, message, keep);
         remembered[keep] = '\0';
      }
   }
   /* At most 64 characters of the text are used, so that the percentage still fits on the line. */
   Str_Snprintf(line, sizeof line, "%.*s (%d%%)", 64, remembered, percent);
   /* Returns to the start of the line and pads to 79 columns, so a shorter line wipes out what the
      previous one left. */
   printf("\r%-*.*s", 79, 79, line);
   /* A value above 100 marks the end and moves off the line that was being overwritten. */
   if (percent > 100) {
      printf("\n");
   }
   fflush(stdout);
   return 0;
}

static MsgHintResult
MsgConsoleHint(MsgHintType type, const char *msgID, const char *message)
{
   char *title = Msg_GetString(MSG_MAGIC "(msg.msg.hint)Hint");
   char *ok = Msg_GetPlainButtonText(BUTTONID(ok) "OK");
   int choice;

   (void)msgID;
   printf("\n\n%s %s:\n%s\n", ProductState_Name(), title, message);
   printf("%d) %s\n", 0, ok);
   if (type == MSG_HINT_OKCANCEL) {
      char *cancel = Msg_GetPlainButtonText(BUTTONID(cancel) "Cancel");
      printf("%d) %s\n", 1, cancel);
      free(cancel);
   }
   printf("\n");
   free(title);
   free(ok);
   /* With OK alone the count is 1, so 0 is the one number accepted. */
   choice = MsgConsoleReadChoice(type == MSG_HINT_OKCANCEL ? 2 : 1);
   /* No input is reported as not shown, so the end of standard input does not pass for a cancel. */
   if (choice < 0) {
      return MSG_HINT_NOT_SHOWN;
   }
   return choice == 0 ? MSG_HINT_CONTINUE : MSG_HINT_CANCEL;
}
