/*
 * Allocation wrappers: a failed allocation ends the process through Panic.
 */

#include "misc/misc.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "panic/panic.h"

/* Wraps the C allocators so that callers need not test for failure: a NULL result for a non-zero
   request goes to this common reporter, which does not return. The At forms do the work and carry
   the caller's file, line and bug number; the plain forms pass a NULL file and -1, which leaves
   those parts out of the message. Memory comes straight from the C library, so free() releases it. */
static void LMR_NORETURN
UtilAllocationFailure(int bugNr, const char *file, int line)
{
   if (file == NULL) {
      Panic("Unrecoverable memory allocation failure\n");
   }
   if (bugNr == -1) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", file, line);
   }
   Panic("Unrecoverable memory allocation failure at %s:%d.  Bug number: %d\n", file, line,
         bugNr);
}

void *
Util_MallocOrPanicAt(int bugNr, const char *file, int line, size_t size)
{
   void *p = malloc(size);

   /* malloc(0) may return NULL without having failed, so for a zero size NULL is passed back to
      the caller. */
   if (p == NULL && size != 0) {
      UtilAllocationFailure(bugNr, file, line);
   }
   return p;
}

void *
Util_ReallocOrPanicAt(int bugNr, const char *file, int line, void *ptr, size_t size)
{
   void *p = realloc(ptr, size);

   if (p == NULL && size != 0) {
      UtilAllocationFailure(bugNr, file, line);
   }
   return p;
}

void *
Util_CallocOrPanicAt(int bugNr, const char *file, int line, size_t count, size_t size)
{
   void *p = calloc(count, size);

   /* A zero in either factor makes NULL a legal result, so only two non-zero factors count as a
      failure. */
   if (p == NULL && count != 0 && size != 0) {
      UtilAllocationFailure(bugNr, file, line);
   }
   return p;
}

char *
Util_StrdupOrPanicAt(int bugNr, const char *file, int line, const char *s)
{
   char *p;

   if (s == NULL) {
      return NULL;
   }
   p = strdup(s);
   if (p == NULL) {
      UtilAllocationFailure(bugNr, file, line);
   }
   return p;
}

char *
Util_StrndupOrPanicAt(int bugNr, const char *file, int line, const char *s, size_t n)
{
   size_t len;
   char *p;

   if (s == NULL) {
      return NULL;
   }
   /* The len + 1 below would wrap to 0 if len could reach SIZE_MAX, so this bound is refused
      whatever the length of s. */
   if (n == SIZE_MAX) {
      UtilAllocationFailure(bugNr, file, line);
   }
   len = strnlen(s, n);
   p = malloc(len + 1);
   if (p == NULL) {
      UtilAllocationFailure(bugNr, file, line);
   }
   memcpy(p, s, len);
   p[len] = '\0';
   return p;
}

void *
Util_MallocOrPanic(size_t size)
{
   return Util_MallocOrPanicAt(-1, NULL, 0, size);
}

void *
Util_ReallocOrPanic(void *ptr, size_t size)
{
   return Util_ReallocOrPanicAt(-1, NULL, 0, ptr, size);
}

void *
Util_CallocOrPanic(size_t count, size_t size)
{
   return Util_CallocOrPanicAt(-1, NULL, 0, count, size);
}

char *
Util_StrdupOrPanic(const char *s)
{
   return Util_StrdupOrPanicAt(-1, NULL, 0, s);
}

char *
Util_StrndupOrPanic(const char *s, size_t n)
{
   return Util_StrndupOrPanicAt(-1, NULL, 0, s, n);
}
