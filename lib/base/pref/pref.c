/*
 * Preference lookups and the configuration getters. The store is not loaded
 * in this library build, so every lookup answers the caller's default and
 * logs that it did.
 */

#include "pref/pref.h"

#include <stdarg.h>
#include <string.h>

#include "log/log.h"
#include "misc/misc.h"
#include "str/str.h"

/* Bound of the on-stack buffer in which each Config_ getter builds its name, terminator included. */
#define CONFIG_NAME_SIZE 1024

/* Notes an early lookup; names of the dictionary's own errors stay quiet. */
static void
PreferenceEarly(const char *name)
{
   static const char quiet[] = "msg.dictionary.error";

   /* The length leaves out the array's terminator, so this compares a prefix of 20 characters:
      "msg.dictionary.error" and any name that continues it stay out of the log. */
   if (strncmp(name, quiet, sizeof quiet - 1) != 0) {
      Log("PREF early PreferenceGet(%s), using default\n", name);
   }
}

Bool
Preference_GetBool(Bool defaultValue, const char *name)
{
   PreferenceEarly(name);
   return defaultValue;
}

Bool3
Preference_GetTriState(Bool3 defaultValue, const char *name)
{
   PreferenceEarly(name);
   return defaultValue;
}

int32
Preference_GetLong(int32 defaultValue, const char *name)
{
   PreferenceEarly(name);
   return defaultValue;
}

int64
Preference_GetInt64(int64 defaultValue, const char *name)
{
   PreferenceEarly(name);
   return defaultValue;
}

double
Preference_GetDouble(double defaultValue, const char *name)
{
   PreferenceEarly(name);
   return defaultValue;
}

/* The default goes through Util_StrdupOrPanic instead of being returned as it stands, which is why
   the result is a plain char * while the parameter is const. The path and enum getters below do
   the same. */
char *
Preference_GetString(const char *defaultValue, const char *name)
{
   PreferenceEarly(name);
   return Util_StrdupOrPanic(defaultValue);
}

char *
Preference_GetPathName(const char *defaultValue, const char *name)
{
   PreferenceEarly(name);
   return Util_StrdupOrPanic(defaultValue);
}

/* The list of choices is not consulted, so the default is not checked against it. */
char *
Preference_GetStringEnum(const char *defaultValue, const char **choices, const char *name)
{
   (void)choices;
   PreferenceEarly(name);
   return Util_StrdupOrPanic(defaultValue);
}

/* Answers TRUE for every name and, unlike the getters, writes nothing to the log. */
Bool
Preference_NotSet(const char *name)
{
   (void)name;
   return TRUE;
}

/* This has to be a macro because va_start must run inside the variadic function itself, on its
   last named parameter. buf must be a real array: with a pointer, sizeof buf would give the
   pointer's size. The do/while wrapper makes it one statement. */
#define CONFIG_NAME(buf, fmt)                      \
   do {                                            \
      va_list ap;                                  \
      va_start(ap, fmt);                           \
      Str_Vsnprintf(buf, sizeof buf, fmt, ap);     \
      va_end(ap);                                  \
   } while (0)

/* Formats the name first and then asks the plain getter, as all Config_ functions do:
   "disk%d.name" with 3 looks up "disk3.name". */
char *
Config_GetString(const char *defaultValue, const char *fmt, ...)
{
   char name[CONFIG_NAME_SIZE];

   CONFIG_NAME(name, fmt);
   return Preference_GetString(defaultValue, name);
}

Bool
Config_GetBool(Bool defaultValue, const char *fmt, ...)
{
   char name[CONFIG_NAME_SIZE];

   CONFIG_NAME(name, fmt);
   return Preference_GetBool(defaultValue, name);
}

int32
Config_GetLong(int32 defaultValue, const char *fmt, ...)
{
   char name[CONFIG_NAME_SIZE];

   CONFIG_NAME(name, fmt);
   return Preference_GetLong(defaultValue, name);
}

int64
Config_GetInt64(int64 defaultValue, const char *fmt, ...)
{
   char name[CONFIG_NAME_SIZE];

   CONFIG_NAME(name, fmt);
   return Preference_GetInt64(defaultValue, name);
}

Bool3
Config_GetTriState(Bool3 defaultValue, const char *fmt, ...)
{
   char name[CONFIG_NAME_SIZE];

   CONFIG_NAME(name, fmt);
   return Preference_GetTriState(defaultValue, name);
}

double
Config_GetDouble(double defaultValue, const char *fmt, ...)
{
   char name[CONFIG_NAME_SIZE];

   CONFIG_NAME(name, fmt);
   return Preference_GetDouble(defaultValue, name);
}

char *
Config_GetPathName(const char *defaultValue, const char *fmt, ...)
{
   char name[CONFIG_NAME_SIZE];

   CONFIG_NAME(name, fmt);
   return Preference_GetPathName(defaultValue, name);
}

/* The name is still formatted, so the arguments must match fmt even though the answer does not
   depend on them. */
Bool
Config_NotSet(const char *fmt, ...)
{
   char name[CONFIG_NAME_SIZE];

   CONFIG_NAME(name, fmt);
   return Preference_NotSet(name);
}
