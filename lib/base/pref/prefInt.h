/*
 * The store's dictionaries for the library's own writers and its tests.
 */
#ifndef LMR_BASE_PREFINT_H
#define LMR_BASE_PREFINT_H

#include "dict/dictionary.h"
#include "pref/pref.h"

LMR_BASE_BEGIN_C

/* The dictionary (NULL before initialisation); callers hold no lock, so
 * this is for single-threaded use only. */
Dictionary *PreferenceGetDictionary(PreferenceDictionary which);
const char *PreferenceGetPath(PreferenceDictionary which);

LMR_BASE_END_C

#endif
