/*
 * Localizable messages and message lists.
 *
 * A message format may carry a message id in front of its default English
 * text: "@&!*@*@(msg.module.detail)default printf format". A loaded message
 * catalog (a dictionary file per locale) replaces the default text by its
 * translation of the id when the message is shown. A format without an id
 * is the literal text of a message with id "msg.literal".
 *
 * Code that detects a problem appends messages to its thread's pending list
 * (Msg_Append) or to a caller's MsgList; the code that decides to show them
 * posts them (Msg_Post) through a table of front-end callbacks, by default
 * console ones. Every post is also written to the library log.
 */
#ifndef LMR_BASE_MSG_H
#define LMR_BASE_MSG_H

#include <stdarg.h>

#include "basetypes.h"
#include "msgfmt/msgfmt.h"

LMR_BASE_BEGIN_C

#define MSG_MAGIC "@&!*@*@"
#define MSG_MAGIC_LEN 7
/* Marks a message id in front of a default text. */
#define MSGID(id) MSG_MAGIC "(msg." #id ")"
#define BUTTONID(id) MSG_MAGIC "(button." #id ")"
#define MSG_MAX_ID 128 /* an id for a catalog lookup is at most 127 characters */

/* One localizable message; a list is the pointer to its first node. */
typedef struct MsgList {
   struct MsgList *next;
   char *id;
   char *format;
   MsgFmt_Arg *args;
   int numArgs;
} MsgList;

void MsgList_VAppend(MsgList **list, const char *idFmt, va_list args);
void MsgList_Append(MsgList **list, const char *idFmt, ...) LMR_PRINTF(2, 3);
void MsgList_AppendStr(MsgList **list, const char *idFmt);
void MsgList_AppendMsgList(MsgList **list, MsgList *messages);
MsgList *MsgList_VCreate(const char *idFmt, va_list args);
MsgList *MsgList_Create(const char *idFmt, ...) LMR_PRINTF(1, 2);
MsgList *MsgList_CreateStr(const char *idFmt);
MsgList *MsgList_Copy(const MsgList *messages);
const char *MsgList_GetMsgID(const MsgList *messages);
char *MsgList_ToString(const MsgList *messages);
void MsgList_Log(const MsgList *messages);
Bool MsgList_Present(const MsgList *messages);
void MsgList_Free(MsgList *messages);

/* Id helpers: TRUE when s is "@&!*@*@(" id ")" text. */
Bool Msg_IsIdString(const char *s);
/* The id of an id-format into buf (NUL-terminated, cut to size), and the
 * default text after ")". For a plain text: "msg.literal" and the text. */
const char *Msg_StripMSGID(const char *idFmt);

/* Post types. */
typedef enum MsgType {
   MSG_INFO = 0,
   MSG_INFO_TIMEOUT = 1,
   MSG_WARNING = 2,
   MSG_ERROR = 3,
   MSG_CONFIG_EDITOR = 4,
   MSG_WEB_LINK_GET_LICENSE_ERROR = 5,
   MSG_WEB_LINK_EXTEND_LICENSE_ERROR = 6,
   MSG_WEB_LINK_EXTEND_LICENSE_INFO = 7,
   MSG_WEB_LINK_HOME_PAGE_INFO = 8,
   MSG_NUM_TYPES = 9,
} MsgType;

/* Hint types and results. */
typedef enum MsgHintType {
   MSG_HINT_OK = 0,
   MSG_HINT_OKCANCEL = 1,
} MsgHintType;

typedef enum MsgHintResult {
   MSG_HINT_CONTINUE = 0,
   MSG_HINT_CANCEL = 1,
   MSG_HINT_NOT_SHOWN = 2,
} MsgHintResult;

/* The front end's callbacks; an empty slot is NULL. */
typedef struct MsgCallback {
   void (*post)(MsgType type, const char *msgID, const char *message);
   int (*question)(char const *const *names, int defaultAnswer, const char *msgID,
                   const char *message);
   int (*progress)(const char *msgID, const char *message, int percent, Bool cancelButton);
   MsgHintResult (*hint)(MsgHintType type, const char *msgID, const char *message);
   void *(*lazyProgressStart)(const char *msgID, const char *message, Bool allowCancel);
   Bool (*lazyProgress)(void *handle, const char *msgID, const char *message,
                        Bool allowCancel, int percent);
   void (*lazyProgressEnd)(void *handle);
   void (*postList)(MsgType type, const MsgList *messages);
   int (*questionList)(const char *const *names, int defaultAnswer, const MsgList *messages);
   int (*progressList)(const MsgList *messages, int percent, Bool cancelButton);
   MsgHintResult (*hintList)(MsgHintType type, const MsgList *messages);
   void *(*lazyProgressStartList)(const MsgList *messages);
   void (*panicHook)(void);
} MsgCallback;

void Msg_Append(const char *idFmt, ...) LMR_PRINTF(1, 2);
void Msg_VAppend(const char *idFmt, va_list args);
void Msg_AppendStr(const char *idFmt);
void Msg_AppendMsgList(const MsgList *messages);
void Msg_Post(MsgType type, const char *idFmt, ...) LMR_PRINTF(2, 3);
void Msg_PostMsgList(MsgType type, const MsgList *messages);
void Msg_Reset(Bool log);
void Msg_LogPending(void);
const char *Msg_TakePendingText(void);
const char *Msg_GetPendingText(void);
MsgList *Msg_TakePending(void);
const MsgList *Msg_GetMsgList(void);
Bool Msg_HasPending(void);
char *Msg_FormatList(const MsgList *messages);
char *Msg_Format(const char *idFmt, ...) LMR_PRINTF(1, 2);
char *Msg_VFormat(const char *idFmt, va_list args);
char *Msg_GetString(const char *idFmt);
char *Msg_GetStringSafe(const char *s);
char *Msg_GetPlainButtonText(const char *buttonIdFmt);
int Msg_CompareAnswer(char const *const *buttons, unsigned int index, const char *text);
char *Msg_FormatSizeInBytes(uint64 size);
char *Msg_FormatFloat(unsigned int precision, double value);

unsigned int Msg_Question(char const *const *buttons, int defaultAnswer, const char *idFmt,
                          ...);
MsgHintResult Msg_Hint(Bool defaultShow, MsgHintType type, const char *idFmt, ...)
   LMR_PRINTF(3, 4);
MsgHintResult Msg_HintMsgList(Bool defaultShow, MsgHintType type, const MsgList *messages);
int Msg_Progress(int percent, Bool cancelButton, const char *idFmt, ...);
int Msg_ProgressScaled(int percent, int opsDone, int opsTotal, Bool cancelButton);
void *Msg_LazyProgressStart(Bool allowCancel, const char *idFmt, ...) LMR_PRINTF(2, 3);
Bool Msg_LazyProgress(void *handle, Bool allowCancel, int percent, const char *idFmt, ...);
int Msg_LazyProgressEnd(void *handle);

void Msg_SetCallback(const MsgCallback *cb);
void Msg_GetCallback(MsgCallback *cb);
void Msg_SetThreadCallback(const MsgCallback *cb);
void Msg_GetThreadCallback(MsgCallback *cb);
/* Loads and installs the catalog "<dir>/messages/<locale>/<name>.krmsg";
 * dir NULL means the library directory. A NULL locale removes it. */
void Msg_SetLocaleEx(const char *locale, const char *catalogName, const char *dir);
void Msg_SetLocale(const char *locale, const char *catalogName);
Bool Msg_LoadMessageFile(const char *locale, const char *path);
char *Msg_GetLocale(void);
void Msg_CallPanicHook(void);
void Msg_ThreadExit(void);
void Msg_Exit(void);

LMR_BASE_END_C

#endif
