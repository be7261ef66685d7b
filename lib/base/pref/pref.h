/*
 * Preference store and configuration getters. Until the store is loaded,
 * every getter answers the caller's default (and logs that it did).
 */
#ifndef LMR_BASE_PREF_H
#define LMR_BASE_PREF_H

#include "basetypes.h"

LMR_BASE_BEGIN_C

typedef enum {
   TSTATE_DEFAULT = -1,
   TSTATE_FALSE = 0,
   TSTATE_TRUE = 1,
} Bool3;

/* The six preference dictionaries, in lookup order. */
typedef enum {
   PREF_GLOBAL_SETTINGS = 0,
   PREF_OVERRIDES = 1,
   PREF_USER_PREFERENCES = 2,
   PREF_USER_DEFAULTS = 3,
   PREF_HOST_DEFAULTS = 4,
   PREF_SITE_DEFAULTS = 5,
   PREF_NUM_DICTIONARIES = 6,
} PreferenceDictionary;

/*
 * Life cycle. Files (Linux): GLOBAL_SETTINGS <libdir>/settings, user
 * preferences and defaults $XDG_CONFIG_HOME/Corvane Valtor/preferences and
 * /config, host defaults /etc/Corvane Valtor/config, SITE_DEFAULTS
 * <libdir>/config. Missing files are not errors: they are logged and their
 * dictionary stays empty.
 */
void Preference_DisableUserPreferences(void);
/* Before initialisation: reads that dictionary from another file (tests,
 * hosts with their own layout). Not for the override dictionary. */
void Preference_SetFilePath(PreferenceDictionary which, const char *path);
Bool Preference_Init(void);
Bool Preference_InitWithKeyLocator(void *keyLocatorState);
void Preference_Exit(void);
void Preference_Log(void);
void Preference_LogPaths(void);

/* Pointer to the typed value of the first dictionary that defines name
 * (a dictionary type of dict/dictionary.h), or to the default. */
const void *PreferenceGet(const char *name, int type, const void *pDefault);
char *Preference_GetClearString(const char *defaultValue, const char *name);
/* A "name=value" pair into the override dictionary. */
void Preference_SetOverride(const char *pair, Bool replace);
/* The library directory: the host's location hook, else "libdir" of the
 * host defaults with the build's default (a new text, or NULL). */
char *Preference_GetLibraryDirectory(void);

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
