/*
 * Allocation wrappers that end the process instead of returning NULL, and
 * error texts that stay valid for the life of the process.
 */
#ifndef LMR_BASE_MISC_H
#define LMR_BASE_MISC_H

#include "basetypes.h"

LMR_BASE_BEGIN_C

void *Util_MallocOrPanic(size_t size);
void *Util_ReallocOrPanic(void *ptr, size_t size);
void *Util_CallocOrPanic(size_t count, size_t size);
char *Util_StrdupOrPanic(const char *s);
char *Util_StrndupOrPanic(const char *s, size_t n);

void *Util_MallocOrPanicAt(int bugNr, const char *file, int line, size_t size);
void *Util_ReallocOrPanicAt(int bugNr, const char *file, int line, void *ptr, size_t size);
void *Util_CallocOrPanicAt(int bugNr, const char *file, int line, size_t count, size_t size);
char *Util_StrdupOrPanicAt(int bugNr, const char *file, int line, const char *s);
char *Util_StrndupOrPanicAt(int bugNr, const char *file, int line, const char *s, size_t n);

/* The cached text of the current errno / of an error number (errno kept). */
const char *Err_ErrString(void);
const char *Err_Errno2String(int errorNumber);
/* The number whose cached text lives at this address, else -1. */
int Err_String2Errno(const char *text);
/* The system's text of a number, or "Unknown error %d". */
char *ErrStrerror(int errorNumber, char *buf, size_t size);

LMR_BASE_END_C

#endif
