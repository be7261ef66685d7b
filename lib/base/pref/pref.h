/*
 * Preference store and configuration getters. Until the store is loaded,
 * every getter answers the caller's default (and logs that it did).
 */
#ifndef LMR_BASE_PREF_H
#define LMR_BASE_PREF_H

#include "basetypes.h"

LMR_BASE_BEGIN_C

typedef enum {
   TSTATE_FALSE = 0,
   TSTATE_TRUE = 1,
   TSTATE_DEFAULT = 2,
} Bool3;

Bool Preference_GetBool(Bool defaultValue, const char *name);
Bool3 Preference_GetTriState(Bool3 defaultValue, const char *name);
int32 Preference_GetLong(int32 defaultValue, const char *name);
int64 Preference_GetInt64(int64 defaultValue, const char *name);
double Preference_GetDouble(double defaultValue, const char *name);
char *Preference_GetString(const char *defaultValue, const char *name);
char *Preference_GetPathName(const char *defaultValue, const char *name);
char *Preference_GetStringEnum(const char *defaultValue, const char **choices,
                               const char *name);
Bool Preference_NotSet(const char *name);

char *Config_GetString(const char *defaultValue, const char *fmt, ...) LMR_PRINTF(2, 3);
Bool Config_GetBool(Bool defaultValue, const char *fmt, ...) LMR_PRINTF(2, 3);
int32 Config_GetLong(int32 defaultValue, const char *fmt, ...) LMR_PRINTF(2, 3);
int64 Config_GetInt64(int64 defaultValue, const char *fmt, ...) LMR_PRINTF(2, 3);
Bool3 Config_GetTriState(Bool3 defaultValue, const char *fmt, ...) LMR_PRINTF(2, 3);
double Config_GetDouble(double defaultValue, const char *fmt, ...) LMR_PRINTF(2, 3);
char *Config_GetPathName(const char *defaultValue, const char *fmt, ...) LMR_PRINTF(2, 3);
Bool Config_NotSet(const char *fmt, ...) LMR_PRINTF(1, 2);

LMR_BASE_END_C

#endif
