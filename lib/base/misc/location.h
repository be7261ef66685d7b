/*
 * Location hooks: a program may tell the library where its library and
 * frameworks directories are by defining these functions. Each answers the
 * address of a function that returns a newly allocated directory path, or
 * NULL when the program does not provide one (the library's own weak
 * definitions answer NULL).
 */
#ifndef LMR_BASE_LOCATION_H
#define LMR_BASE_LOCATION_H

#include "basetypes.h"

LMR_BASE_BEGIN_C

typedef char *(*LocationGetDirFn)(void);

LocationGetDirFn Location_GetLibrary_Addr(void);
LocationGetDirFn Location_GetFrameworks_Addr(void);

/* The library directory this build installs to ("<prefix>/lib/Corvane Valtor"). */
const char *Location_DefaultLibraryDirectory(void);

LMR_BASE_END_C

#endif
