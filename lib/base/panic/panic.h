/*
 * The base library's single exit for conditions it cannot survive, the
 * panic settings, the process-exit wrappers, and the assertion macros that
 * end in Panic with the source file and line.
 */
#ifndef LMR_BASE_PANIC_H
#define LMR_BASE_PANIC_H

#include <stdarg.h>

#include "basetypes.h"

LMR_BASE_BEGIN_C

void Panic(const char *format, ...) LMR_PRINTF(1, 2) LMR_NORETURN;
void Panic_VPanic(const char *format, va_list ap) LMR_NORETURN;

void Panic_Init(void);
void Panic_SetShowMessage(Bool show);
Bool Panic_GetShowMessage(void);
void Panic_SetCoreDumpOnPanic(Bool dump);
Bool Panic_GetCoreDumpOnPanic(void);
void Panic_SetCoreDumpFlags(int32 flags);
int32 Panic_GetCoreDumpFlags(void);
void Panic_SetBreakOnPanic(Bool doBreak);
Bool Panic_GetBreakOnPanic(void);
void Panic_LoopOnPanic(void);
Bool Panic_ReserveCoreDumpSpace(void);
void Panic_CoreDump(void) LMR_NORETURN;
/* The final message block of a panic that does not dump core (posted as an
 * error through the message module). */
void Panic_PostPanicMsg(const char *text);

/* Output function of the backtrace writers: one call per line. */
typedef void (*Util_OutputFunc)(void *data, const char *format, ...);

void Util_Backtrace(int bugNr);
void Util_BacktraceWithFunc(int bugNr, Util_OutputFunc outFunc, void *outFuncData);
void Util_BacktraceFromPointer(uintptr_t *basePtr);
void Util_BacktraceFromPointerWithFunc(uintptr_t *basePtr, Util_OutputFunc outFunc,
                                       void *outFuncData);
int Util_BacktraceToBuffer(uintptr_t *basePtr, uintptr_t *buffer, int len);
void Util_PrintLoadedObjects(Bool all);

void Util_ExitAbruptly(int status) LMR_NORETURN;
void Util_Exit(int status) LMR_NORETURN;

LMR_BASE_END_C

#define PANIC() Panic("PANIC %s:%d\n", __FILE__, __LINE__)
#define NOT_REACHED() Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__)
#define NOT_IMPLEMENTED() Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__)
#define ASSERT_BUG(bug, cond) \
   ((cond) ? (void)0 : Panic("ASSERT %s:%d bugNr=%d\n", __FILE__, __LINE__, (bug)))
/* Assertions are checked in every build: a failed one is a panic. */
#define ASSERT(cond) ASSERT_BUG(0, cond)
#define VERIFY(cond) ASSERT_BUG(0, cond)
#define ASSERT_MEM_ALLOC(ptr) \
   ((ptr) != NULL ? (void)0 : Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__))

#endif
