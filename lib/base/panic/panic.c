/*
 * The panic sequence: the library's single exit for conditions it cannot
 * survive. It writes the text to standard error and the log, logs a
 * backtrace, and then dumps core (the default) or exits.
 */

#include "panic/panic.h"

#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "log/log.h"
#include "msg/msg.h"
#include "productstate/productstate.h"
#include "pref/pref.h"
#include "sig/sig.h"
#include "str/str.h"
#include "ulock/ulock.h"
#include "uthread/uthread.h"

/* Panic formats its text on the stack, writes it to standard error with plain write calls, and
   counts itself in panicCount before logging, so a failure inside the sequence takes a short exit
   path instead of starting it again. Panic_Init loads four of the settings below from the
   configuration, and the setters can change some of them later. An optional address-space
   reservation is held until Panic_CoreDump gives it back. */
#define PANIC_TEXT_SIZE 1024
#define MAX_RESERVE_KB 20480

static _Atomic int32 panicCount;
static Bool coreDumpOnPanic = TRUE;
/* Volatile so that the wait in Panic_LoopOnPanic rereads it: clearing it from a debugger lets the
   panic go on. */
static volatile Bool loopOnPanic = FALSE;
static int32 breakOnPanic;
static int32 coreDumpFlags;
static Bool showPanicMessage = TRUE;
static void *coreDumpReserve;
static size_t coreDumpReserveLen;

static void
PanicWriteStderr(const char *text, size_t len)
{
   while (len > 0) {
      /* write may take fewer bytes than asked, so the loop advances by n. An interrupted call is
         repeated; another error drops the rest of the text. */
      ssize_t n = write(STDERR_FILENO, text, len);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         return;
      }
      text += n;
      len -= (size_t)n;
   }
}

void
Panic(const char *format, ...)
{
   va_list ap;

   va_start(ap, format);
   Panic_VPanic(format, ap);
   /* not reached */
}

void
Panic_VPanic(const char *format, va_list ap)
{
   char text[PANIC_TEXT_SIZE];
   int32 count;

   ULock_SetInPanic();

   Str_Vsnprintf(text, sizeof text, format, ap);
   PanicWriteStderr(text, strlen(text));

   Log_DisableThrottling();

   /* The first caller gets 0 and goes on. A second panic, nested or from another thread, gets 1,
      logs its text and exits; later ones skip the log, which may itself be what fails. */
   count = atomic_fetch_add(&panicCount, 1);
   if (count != 0) {
      static const char loop[] = "Panic loop\n";
      if (count == 1) {
         Log("%s", text);
         Log("Panic loop\n");
      }
      PanicWriteStderr(loop, sizeof loop - 1);
      Util_ExitAbruptly(1);
   }

   Log("%s", text);
   Util_Backtrace(0);
   Log_KeepLogFile(TRUE);

   /* Panic_CoreDump does not return, so the steps below are for a process with core dumps turned
      off. */
   if (coreDumpOnPanic) {
      Panic_CoreDump();
   }
   Panic_LoopOnPanic();
   Panic_PostPanicMsg(text);
   Log("Exiting\n");
   Util_Exit(-1);
}

void
Panic_Init(void)
{
   coreDumpOnPanic = Config_GetBool(TRUE, "coreDumpOnPanic");
   loopOnPanic = Config_GetBool(FALSE, "panic.loopOnPanic");
   breakOnPanic = Config_GetLong(0, "panic.breakOnPanic");
   coreDumpFlags = Config_GetLong(0, "coreDumpFlags");
}

void
Panic_SetShowMessage(Bool show)
{
   showPanicMessage = show;
}

Bool
Panic_GetShowMessage(void)
{
   return showPanicMessage;
}

void
Panic_SetCoreDumpOnPanic(Bool dump)
{
   coreDumpOnPanic = dump;
}

Bool
Panic_GetCoreDumpOnPanic(void)
{
   return coreDumpOnPanic;
}

void
Panic_SetCoreDumpFlags(int32 flags)
{
   coreDumpFlags = flags;
}

int32
Panic_GetCoreDumpFlags(void)
{
   return coreDumpFlags;
}

void
Panic_SetBreakOnPanic(Bool doBreak)
{
   breakOnPanic = doBreak ? 2 : 0;
}

Bool
Panic_GetBreakOnPanic(void)
{
   /* A configured value of 1 reads as FALSE here; the setter stores 2 for TRUE. */
   return breakOnPanic > 1;
}

void
Panic_LoopOnPanic(void)
{
   if (loopOnPanic) {
      char line[64];
      Str_Snprintf(line, sizeof line, "Looping pid=%d\n", (int)getpid());
      PanicWriteStderr(line, strlen(line));
      while (loopOnPanic) {
         sleep(1);
      }
   }
}

Bool
Panic_ReserveCoreDumpSpace(void)
{
   /* A setting of -1 becomes 4294967295 as unsigned and is then cut to the limit, 20480 KB or
      20971520 bytes. */
   uint32 kb = (uint32)Config_GetLong(0, "panic.addrSpaceReservedKB");
   size_t len;
   void *p;

   if (kb == 0) {
      return TRUE;
   }
   if (kb > MAX_RESERVE_KB) {
      kb = MAX_RESERVE_KB;
   }
   len = (size_t)kb * 1024;
   /* PROT_NONE with MAP_NORESERVE claims addresses without usable memory. A failed mmap still
      answers TRUE and leaves no reservation. */
   p = mmap(NULL, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
   if (p != MAP_FAILED) {
      coreDumpReserve = p;
      coreDumpReserveLen = len;
      Log("Reserved virtual address space for CoreDump(addr:%p, size:%zuKB)\n", p,
          (size_t)kb);
   }
   return TRUE;
}

void
Panic_CoreDump(void)
{
   /* Unmapping first frees address space for the dump; clearing the pointer keeps the range from
      being unmapped twice. */
   if (coreDumpReserve != NULL) {
      munmap(coreDumpReserve, coreDumpReserveLen);
      coreDumpReserve = NULL;
   }
   Sig_CoreDump();
}

void
Util_ExitAbruptly(int status)
{
   /* _exit skips atexit handlers and stdio flushing, which a repeated panic must not depend on. */
   _exit(status);
}

void
Util_Exit(int status)
{
   exit(status);
}

void
Panic_PostPanicMsg(const char *text)
{
   char cut[PANIC_TEXT_SIZE];
   const char *logFile;

   if (!showPanicMessage) {
      return;
   }
   /* The text is an argument, never a format: a "%" in it stays as it is. */
   Str_Strcpy(cut, "", sizeof cut);
   /* strncat adds its NUL beyond the count, hence the minus 1: at most 1023 characters are copied. */
   strncat(cut, text, sizeof cut - 1);
   Msg_Append(MSGID(log.error.unrecoverable) "%s%s unrecoverable error: (%s)\n%s",
              Msg_HasPending() ? "\n" : "", ProductState_Name(), UThread_CurName(), cut);
   logFile = Log_GetFileName();
   if (logFile != NULL) {
      Msg_Append(MSGID(panic.haveLog) "A log file is available in \"%s\".  ", logFile);
   }
   Msg_Append(MSGID(panic.requestSupport.withoutLog) "You can request support.  ");
   Msg_Append(MSGID(panic.requestSupport.diagTool.apple.menu)
              "\nTo collect data to submit to Corvane support, choose \"Collect Support "
              "Information\" from the \"Help\" menu.\nYou can also run \"%s\" inside the %s "
              "application bundle directly.\n",
              "Corvane Valtor Problem Reporter.tool", ProductState_Name());
   Msg_CallPanicHook();
   Msg_Post(MSG_ERROR, MSGID(panic.response) "We will respond on the basis of your support "
                                             "entitlement.\n");
}
