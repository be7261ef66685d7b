/*
 * Allocation wrappers that end the process instead of returning NULL, the
 * growable byte buffer, escaping and quoting of bytes, error texts that stay
 * valid for the life of the process, and small utilities: expansion of "~"
 * and "$NAME" in paths, aligned copies, the processor identification,
 * sleeping by the monotonic clock and a prime-number helper.
 */
#ifndef LMR_BASE_MISC_H
#define LMR_BASE_MISC_H

#include <pthread.h>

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

/*
 * The growable byte buffer: 1024 bytes first, doubling up to 256 KiB, then
 * 256 KiB steps. The empty buffer has no storage.
 */
typedef struct DynamicBuffer {
   char *data;
   uint64 size;      /* bytes in use */
   uint64 allocated; /* bytes of storage */
} DynamicBuffer;

void DynamicBuffer_Init(DynamicBuffer *b);
void DynamicBuffer_Destroy(DynamicBuffer *b);
void DynamicBuffer_Attach(DynamicBuffer *b, size_t size, void *data);
void *DynamicBuffer_Detach(DynamicBuffer *b);
Bool DynamicBuffer_Enlarge(DynamicBuffer *b, size_t minSize);
Bool DynamicBuffer_Append(DynamicBuffer *b, const void *data, size_t length);
void DynamicBuffer_SafeAppend(DynamicBuffer *b, const void *data, size_t length,
                              const char *file, unsigned int line);
Bool DynamicBuffer_Trim(DynamicBuffer *b);
Bool DynamicBuffer_Copy(const DynamicBuffer *src, DynamicBuffer *dest);
void *DynamicBuffer_CopyContents(const DynamicBuffer *b);

#define DynamicBuffer_SafeAppendHere(b, data, length) \
   DynamicBuffer_SafeAppend((b), (data), (length), __FILE__, __LINE__)

/*
 * Escaping. Each result is a new NUL-terminated text; the optional length
 * out excludes the NUL. NULL when memory runs out.
 */
void *Escape_Do(char escByte, const int *bytesToEsc, const void *bufIn, size_t sizeIn,
                size_t *sizeOut);
void *Escape_DoString(const char *escStr, const int *bytesToEsc, const void *bufIn,
                      size_t sizeIn, size_t *sizeOut);
void *Escape_Undo(char escByte, const void *bufIn, size_t sizeIn, size_t *sizeOut);
/*
 * A new NUL-terminated text of the len bytes with each escape byte that is
 * followed by two hexadecimal digits (either case) replaced by the byte they
 * give. Any other escape byte stays, and the scan goes on with the byte after
 * it, so "||41" gives "|A" where Escape_Undo keeps "||41". The text is
 * allocated once at its final bound and never copied (values may be
 * secrets); running out of memory ends the process.
 */
char *Escape_UndoText(char escByte, const char *text, size_t len);
/* The value of a hexadecimal digit of either case, or -1 for any other byte. */
int Escape_HexDigitValue(int c);
void *Escape_AnsiToUnix(const void *bufIn, size_t sizeIn, size_t *sizeOut);
void *Escape_Sh(const void *bufIn, size_t sizeIn, size_t *sizeOut);
void *Escape_BRE(const void *bufIn, size_t sizeIn, size_t *sizeOut);
/* The first unescaped occurrence of c in the text, or NULL. */
const char *Escape_Strchr(char escByte, const char *text, char c);
/* A new text with each escape byte removed and the byte after it kept. */
char *Escape_Unescape(char escByte, const char *text);
/* Undoes \\, \n and octal escapes in place; returns the new length. */
size_t Escape_UnescapeCString(char *text);
/* A backslash in front of each comma and backslash; NULL for NULL. */
char *Escape_Comma(const char *text);

/*
 * A new text with a leading "~" or "~user" replaced by the home directory
 * (or the override) and each $NAME by the variable's value ($PID and $USER
 * have defaults, other unset names become empty); NULL on failure, which
 * is logged.
 */
char *Util_ExpandString(const char *fileName);
/* Makes a copy of dir stand for every leading "~" chunk from now on. */
void Util_SetHomeOverride(const char *dir);
/* Copies in 8- or 4-byte words when everything is aligned to them. */
void *Util_AlignedCopy(void *dst, const void *src, size_t len);
/*
 * The first max bytes of a regular file (system texts under /proc and /sys
 * are regular files) as a new NUL-terminated buffer, its length in *len
 * when len is not NULL; NULL with errno set when the file cannot be opened
 * or read, and with EINVAL when it is not a regular file (a planted FIFO or
 * device never blocks the caller).
 */
char *Util_ReadSmallFile(const char *path, size_t max, size_t *len);

/* The processor identification (CPUID leaf 1). */
typedef enum {
   CPUID_VENDOR_UNKNOWN = 0,
   CPUID_VENDOR_INTEL = 2,
   CPUID_VENDOR_AMD = 3,
} CpuidVendor;

typedef struct CpuidInfo {
   uint32 vendor;
   uint32 version;
   uint8 family;
   uint8 model;
   uint8 stepping;
   uint8 type;
   uint32 features;    /* EDX of leaf 1 */
   uint32 extfeatures; /* ECX of leaf 1 */
} CpuidInfo;

Bool Hostinfo_GetCpuid(CpuidInfo *info);
/* Six CPUID leaves as "LEAF:EAXEBXECXEDX" groups joined by "-". */
char *Hostinfo_CpuidText(void);
/* Host kinds this library never runs on. */
Bool HostKind_IsKrx(void);
Bool HostKind_IsKrxVariant(void);

/* Sleep at least that long by the monotonic clock. */
void Util_SleepMicroseconds(uint64 usecs);
void Util_SleepSeconds(uint32 secs);
/* The smallest prime not below n; n from 0xFFFFFFFC ends the process. */
uint32 Util_NextPrime(uint32 n);
pthread_t Util_GetCurrentThreadId(void);

LMR_BASE_END_C

#endif
