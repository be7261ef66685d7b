/*
 * Dictionary: the library's store of named settings, an ordered set of
 * entries (names unique without regard to case), each a value of one of six
 * types, that remembers the file lines it was read from so that the file can
 * be written back with its comments and layout.
 *
 * Entries read from a file are untyped (their text); the first typed access
 * converts the text and fixes the entry's type. A read with a default that
 * finds nothing records that default (not marked as set), unless the
 * default is the zero of its type. A typed access to an entry that already
 * holds another type answers the default: a value is never reinterpreted.
 *
 * A dictionary has no lock: callers serialise access.
 */
#ifndef LMR_BASE_DICTIONARY_H
#define LMR_BASE_DICTIONARY_H

#include <stdarg.h>

#include "basetypes.h"
#include "msg/msg.h"

LMR_BASE_BEGIN_C

typedef struct Dictionary Dictionary;

/* Entry types (the low 12 bits of a type argument). */
#define DICT_ANY 0 /* untyped: the text as read from a file */
#define DICT_STRING 1
#define DICT_BOOL 2
#define DICT_LONG 3
#define DICT_DOUBLE 4
#define DICT_TRISTATE 5 /* 0 FALSE, 1 TRUE, -1 default */
#define DICT_INT64 6
#define DICT_TYPE_MASK 0xfff
/* Flags of a type argument. */
#define DICT_HEADER 0x1000 /* a set does not mark the entry modified */
#define DICT_CLEAR 0x2000  /* the clear-text part of an encrypted dictionary */

/* Callback of Dictionary_Iterate. */
typedef void (*DictionaryIterateFn)(const char *name, const char *value, int index,
                                    void *clientData);

Dictionary *Dictionary_Create(void);
void Dictionary_Free(Dictionary *dict);
void Dictionary_Clear(Dictionary *dict);

/*
 * Reads name as type. pDefault points to the default (a char * for texts);
 * the result points to the value, valid until the entry changes.
 */
void *Dictionary_Get(Dictionary *dict, const void *pDefault, int type, const char *name);
void *Dictionary_GetChecked(Dictionary *dict, const void *pDefault, int type, const char *name,
                            MsgList **errors);
void Dictionary_Set(Dictionary *dict, const void *pValue, int type, const char *name);
void Dictionary_SetChecked(Dictionary *dict, const void *pValue, int type, const char *name,
                           MsgList **errors);
Bool Dictionary_IsDefined(Dictionary *dict, const char *name);
Bool Dictionary_NotSet(Dictionary *dict, const char *name);
Bool Dictionary_Unset(Dictionary *dict, const char *name);
void Dictionary_UnsetPrefix(Dictionary *dict, const char *prefix);
void Dictionary_SetAll(Dictionary *dict, const char *prefix, int type, const void *pValue,
                       MsgList **errors);
void Dictionary_SetFromPair(Dictionary *dict, const char *pair, MsgList **errors);
void Dictionary_AddFromPair(Dictionary *dict, const char *pair, MsgList **errors);
const char *Dictionary_GetAsString(Dictionary *dict, const char *name);
void Dictionary_Merge(Dictionary *target, Dictionary *source, MsgList **errors);
int Dictionary_Iterate(Dictionary *dict, DictionaryIterateFn callback, void *clientData,
                       Bool includeDefaults);
int32 Dictionary_GetNumEntries(const Dictionary *dict);
void Dictionary_ExportPairs(Dictionary *dict, char **buf, size_t *size);
void Dictionary_ExportModifiedPairs(Dictionary *dict, char **buf, size_t *size);
Bool Dictionary_IsModified(const Dictionary *dict);
void Dictionary_Touch(Dictionary *dict, const char *name);
void Dictionary_Log(Dictionary *dict);
int32 Dictionary_GetEncoding(const Dictionary *dict);
void Dictionary_SetEncodingValue(Dictionary *dict, int32 encoding);

/* Enumerated read: the matching choice, or the default (see the .c file). */
const char *Dictionary_GetStringEnumChecked(Dictionary *dict, const char *defaultValue,
                                            const char *const *choices, const char *name,
                                            MsgList **errors);

/* Typed operations on a printf-formatted name (formatted into 1024 bytes). */
void Dictionary_SetAnyFormatted(Dictionary *dict, const char *value, const char *fmt, ...)
   LMR_PRINTF(3, 4);
void Dictionary_SetStringFormatted(Dictionary *dict, const char *value, const char *fmt, ...)
   LMR_PRINTF(3, 4);
void Dictionary_SetStringClearFormatted(Dictionary *dict, const char *value, const char *fmt,
                                        ...) LMR_PRINTF(3, 4);
void Dictionary_SetBoolFormatted(Dictionary *dict, Bool value, const char *fmt, ...)
   LMR_PRINTF(3, 4);
void Dictionary_SetBoolClearFormatted(Dictionary *dict, Bool value, const char *fmt, ...)
   LMR_PRINTF(3, 4);
void Dictionary_SetLongFormatted(Dictionary *dict, int32 value, const char *fmt, ...)
   LMR_PRINTF(3, 4);
void Dictionary_SetLongClearFormatted(Dictionary *dict, int32 value, const char *fmt, ...)
   LMR_PRINTF(3, 4);
void Dictionary_SetInt64Formatted(Dictionary *dict, int64 value, const char *fmt, ...)
   LMR_PRINTF(3, 4);
void Dictionary_SetInt64ClearFormatted(Dictionary *dict, int64 value, const char *fmt, ...)
   LMR_PRINTF(3, 4);
void Dictionary_SetDoubleFormatted(Dictionary *dict, double value, const char *fmt, ...)
   LMR_PRINTF(3, 4);
char *Dictionary_GetStringCopy(Dictionary *dict, const char *defaultValue, const char *fmt,
                               ...) LMR_PRINTF(3, 4);
char *Dictionary_GetStringClearCopy(Dictionary *dict, const char *defaultValue,
                                    const char *fmt, ...) LMR_PRINTF(3, 4);
Bool Dictionary_GetBoolFormatted(Dictionary *dict, Bool defaultValue, const char *fmt, ...)
   LMR_PRINTF(3, 4);
Bool Dictionary_GetBoolClearFormatted(Dictionary *dict, Bool defaultValue, const char *fmt,
                                      ...) LMR_PRINTF(3, 4);
int32 Dictionary_GetLongFormatted(Dictionary *dict, int32 defaultValue, const char *fmt, ...)
   LMR_PRINTF(3, 4);
int32 Dictionary_GetLongClearFormatted(Dictionary *dict, int32 defaultValue, const char *fmt,
                                       ...) LMR_PRINTF(3, 4);
int64 Dictionary_GetInt64Formatted(Dictionary *dict, int64 defaultValue, const char *fmt, ...)
   LMR_PRINTF(3, 4);
int64 Dictionary_GetInt64ClearFormatted(Dictionary *dict, int64 defaultValue, const char *fmt,
                                        ...) LMR_PRINTF(3, 4);
double Dictionary_GetDoubleFormatted(Dictionary *dict, double defaultValue, const char *fmt,
                                     ...) LMR_PRINTF(3, 4);
char *Dictionary_GetStringEnum(Dictionary *dict, const char *defaultValue,
                               const char *const *choices, const char *fmt, ...)
   LMR_PRINTF(4, 5);
Bool Dictionary_UnsetFormatted(Dictionary *dict, const char *fmt, ...) LMR_PRINTF(2, 3);

LMR_BASE_END_C

#endif
