/*
 * Internal interfaces of the message module shared by its files.
 */
#ifndef LMR_BASE_MSGINT_H
#define LMR_BASE_MSGINT_H

#include <stdarg.h>

#include "msg/msg.h"

LMR_BASE_BEGIN_C

/* id and default text of an id-format; FALSE for a plain text. */
Bool MsgSplitId(const char *idFmt, const char **id, size_t *idLen, const char **format);
/* A new node (captures the arguments; a bad format logs with who and panics). */
MsgList *MsgListNewNode(const char *who, const char *idFmt, va_list args);
MsgList *MsgListCopyNode(const MsgList *m);
/* A new text in which every "%" is doubled. */
char *MsgEscapePercent(const char *text);
/* A node's text with its default format (never NULL). */
char *MsgFormatDefault(const MsgList *m);

/*
 * The catalog, kept by msgCatalog.c; all three are called with msgLock held.
 * MsgCatalogLookup answers the translated format of an id or NULL (the text
 * stays valid while msgLock is held).
 */
Bool MsgCatalogLoaded(void);
const char *MsgCatalogLookup(const char *id);
void MsgCatalogFree(void);

/* msgLock, created on first use. */
void MsgLock(void);
void MsgUnlock(void);

LMR_BASE_END_C

#endif
