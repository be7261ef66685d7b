/*
 * The library's own answers to the location hooks: none. A program that
 * knows its directories defines the hooks itself and its definitions win.
 */

#include "misc/location.h"

#ifndef LMR_LIBDIR_DEFAULT
#define LMR_LIBDIR_DEFAULT "/usr/local/lib/Corvane Valtor"
#endif

__attribute__((weak)) LocationGetDirFn
Location_GetLibrary_Addr(void)
{
   return NULL;
}

__attribute__((weak)) LocationGetDirFn
Location_GetFrameworks_Addr(void)
{
   return NULL;
}

const char *
Location_DefaultLibraryDirectory(void)
{
   return LMR_LIBDIR_DEFAULT;
}
