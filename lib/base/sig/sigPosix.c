/*
 * Signal handling: the module's handler for fatal and polite signals, serial
 * delivery through the poll loop, immediate callbacks, and the core dump.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "sig/sig.h"

#include <errno.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>

#include "id/id.h"
#include "log/log.h"
#include "misc/misc.h"
#include "panic/panic.h"
#include "poll/poll.h"
#include "pref/pref.h"
#include "str/str.h"
#include "uthread/uthread.h"

/* One handler, SigHandler, is installed for the caught signals, and a table indexed by signal
   number decides what an arrival does. Sig_Init fills the table and Sig_Callback later changes
   single entries. Serial signals are merely counted in the handler; SigDispatch, run periodically
   by the poll loop, calls their functions, and a further delivery of the same signal waits for
   Sig_Continue. Signals with default handling go to SigHandleDefault, which logs them and then
   either lets the default action happen or heads for the core dump. Table entries are changed with
   signals blocked in the calling thread, because the handler reads them. */
#define SIG_COUNT 32 /* signals 1 to 31 */
#define SIG_DISPATCH_PERIOD_US 100000

/* One entry per signal number. SigInstall fills in the previous handler, Sig_Callback the type,
   chain, function and client data. */
typedef struct SigRecord {
   int type;
   void *prevHandler; /* the previous action's handler (either kind) */
   Bool prevIsInfo;   /* it took three arguments */
   Bool chain;
   SigCallbackFunc func;
   void *clientData;
   /* Arrivals counted by the handler and not yet delivered. */
   atomic_int pending;
   /* Set before the function is called and cleared by Sig_Continue, not by the function's return. */
   atomic_bool inProgress;
} SigRecord;

/* Static storage starts as zero, so an entry nobody sets up is SIG_TYPE_UNMANAGED. Index 0 is
   unused because signal numbers start at 1. */
static SigRecord sigRecords[SIG_COUNT];
static Bool sigInitialized;
static volatile Bool sigCoreDump = TRUE;
static volatile Bool sigLoop = FALSE;
/* The sum of the pending counts, which lets SigDispatch return without blocking signals when there
   is nothing to do. */
static atomic_int sigPendingTotal;
/* How many times default handling has been entered without finishing. It is shared by all threads
   and cleared only when the process survives the signal. */
static atomic_int sigReentry;

static const int sigDefaultSignals[] = {
   SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGABRT,   SIGFPE,  SIGBUS,  SIGSEGV,  SIGALRM,
   SIGTERM, SIGURG,  SIGTSTP, SIGIO,   SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGUSR1, SIGUSR2,
};
/* These get SIG_IGN itself, so SigHandler does not run for them and their entries stay unmanaged.
   With SIGPIPE ignored, writing to a closed pipe fails with EPIPE instead of ending the process. */
static const int sigIgnoredSignals[] = {SIGPIPE, SIGTTIN, SIGTTOU};
static const int sigCommonSignals[] = {
   SIGHUP, SIGINT, SIGQUIT, SIGALRM, SIGTERM, SIGURG, SIGTSTP, SIGIO, SIGVTALRM, SIGUSR1, SIGUSR2,
};

#define ARRAY_LEN(a) (sizeof(a) / sizeof((a)[0]))

/* Polite signals are logged in one line and then take their default action; other signals with
   default handling count as fatal. */
static Bool
SigIsPolite(int s)
{
   return s == SIGHUP || s == SIGINT || s == SIGTERM || s == SIGTSTP;
}

/* pthread_sigmask returns its error number and does not set errno, so err is what gets translated.
   The mask belongs to the calling thread alone. */
static void
SigMask(int how, const sigset_t *set, sigset_t *old)
{
   int err = pthread_sigmask(how, set, old);
   if (err != 0) {
      Log("SIG pthread_sigmask failed: %s\n", Err_Errno2String(err));
      NOT_IMPLEMENTED();
   }
}

/* oldMask receives the mask to hand to SigRestore later; NULL is accepted when the caller already
   has it. */
void
SigBlock(sigset_t *oldMask)
{
   sigset_t all;
   sigfillset(&all);
   SigMask(SIG_BLOCK, &all, oldMask);
}

/* Sets the saved mask as a whole instead of unblocking, so signals that were blocked before
   SigBlock stay blocked. */
static void
SigRestore(const sigset_t *mask)
{
   SigMask(SIG_SETMASK, mask, NULL);
}

static Bool
SigIsRealHandler(void *handler)
{
   return handler != (void *)SIG_DFL && handler != (void *)SIG_IGN && handler != NULL;
}

/* Calls the handler that was installed before ours. */
static void
SigCallPrevious(int s, siginfo_t *info, void *context)
{
   SigRecord *rec = &sigRecords[s];
   if (!SigIsRealHandler(rec->prevHandler)) {
      return;
   }
   /* Only three-argument handlers can be chained to. Sig_Callback makes the same test when
      chaining is requested, so the problem shows before a signal arrives. */
   if (!rec->prevIsInfo) {
      NOT_IMPLEMENTED();
   }
   ((void (*)(int, siginfo_t *, void *))rec->prevHandler)(s, info, context);
}

static void
SigInstall(int s, void (*handler)(int, siginfo_t *, void *), Bool ignore)
{
   struct sigaction sa, old;

   memset(&sa, 0, sizeof sa);
   if (ignore) {
      sa.sa_handler = SIG_IGN;
      sa.sa_flags = SA_RESTART;
   } else {
      sa.sa_sigaction = handler;
      sa.sa_flags = SA_SIGINFO | SA_RESTART;
      /* A fault that is blocked when it happens kills the process at once. Left open, a second
         fault inside the handler enters it again and is caught by the count in SigHandleDefault. */
      if (s == SIGBUS || s == SIGSEGV) {
         sa.sa_flags |= SA_NODEFER;
      }
      /* Everything but the faults is blocked while the handler runs. */
      sigfillset(&sa.sa_mask);
      sigdelset(&sa.sa_mask, SIGBUS);
      sigdelset(&sa.sa_mask, SIGSEGV);
   }
   if (sigaction(s, &sa, &old) != 0) {
      Log("SIG sigaction failed on signal %d: %s\n", s, Err_ErrString());
      NOT_IMPLEMENTED();
   }
   if (!ignore) {
      /* SA_SIGINFO tells which of the two handler members is valid, and so how the old handler
         must be called. */
      sigRecords[s].prevIsInfo = (old.sa_flags & SA_SIGINFO) != 0;
      sigRecords[s].prevHandler =
         sigRecords[s].prevIsInfo ? (void *)old.sa_sigaction : (void *)old.sa_handler;
   }
}

static void
SigWaitForever(void)
{
   /* pause returns whenever a handler has run, hence the loop. */
   for (;;) {
      pause();
   }
}

/* Fatal signals do not come back from here: they end in the core dump, the panic or the endless
   wait. Polite ones return if the process is still alive after the default action. */
static void
SigHandleDefault(int s, siginfo_t *info, ucontext_t *uc)
{
   SigRecord *rec = &sigRecords[s];
   const greg_t *regs = uc != NULL ? uc->uc_mcontext.gregs : NULL;
   unsigned long ip = regs != NULL ? (unsigned long)regs[REG_RIP] : 0;
   Bool leftRoot = FALSE;

   /* A chained previous handler replaces all of the handling below: nothing is logged and no core
      is written. */
   if (rec->chain && SigIsRealHandler(rec->prevHandler)) {
      SigCallPrevious(s, info, uc);
      return;
   }

   /* Handle the signal as the real user, so that what it leaves (a core
    * file) belongs to that user. */
   if (geteuid() == 0 && getuid() != 0) {
      Id_LeaveSuperUser(getuid());
      leftRoot = TRUE;
   }

   /* The old value is returned: 0 for the first signal, 1 for one that arrives while the first is
      being handled, which panics. From 2 on even the panic has been interrupted, so the process
      leaves without further logging. */
   int entry = atomic_fetch_add(&sigReentry, 1);
   if (entry == 1) {
      Panic("Loop on signal %d -- pid %d at 0x%08lx.\n", s, (int)getpid(), ip);
   } else if (entry > 1) {
      Util_ExitAbruptly(1);
   }

   if (SigIsPolite(s)) {
      Warning("Caught signal %d -- pid %d (eip 0x%08lx)\n", s, (int)getpid(), ip);
   } else {
      Warning("Caught signal %d -- pid %d\n", s, (int)getpid());
      if (regs != NULL) {
         unsigned long sp = (unsigned long)regs[REG_RSP];
         Warning("SIGNAL: eip 0x%lx esp 0x%lx ebp 0x%lx\n", ip, sp, (unsigned long)regs[REG_RBP]);
         Warning("SIGNAL: eax 0x%lx ebx 0x%lx ecx 0x%lx edx 0x%lx esi 0x%lx edi 0x%lx\n",
                 (unsigned long)regs[REG_RAX], (unsigned long)regs[REG_RBX],
                 (unsigned long)regs[REG_RCX], (unsigned long)regs[REG_RDX],
                 (unsigned long)regs[REG_RSI], (unsigned long)regs[REG_RDI]);
         const uint32_t *stack = (const uint32_t *)sp;
         /* Eight rows of four 32-bit words show the 128 bytes from the stack pointer upwards. If
            that pointer is bad, the read faults, the handler is entered again and the count above
            ends the process. */
         for (int i = 0; i < 8; i++, stack += 4) {
            Warning("SIGNAL: stack %p : 0x%08x 0x%08x 0x%08x 0x%08x\n", (const void *)stack,
                    stack[0], stack[1], stack[2], stack[3]);
         }
      }
      Util_Backtrace(0);
   }

   if (!SigIsPolite(s)) {
      sigset_t all, old;
      sigfillset(&all);
      SigMask(SIG_BLOCK, &all, &old);
      /* With all signals blocked, every action that is not "ignore" goes back to the default.
         After the unblocking, a further fault then ends the process instead of coming back to this
         handler. */
      for (int i = 1; i < SIG_COUNT; i++) {
         struct sigaction cur;
         if (sigaction(i, NULL, &cur) == 0 && cur.sa_handler != SIG_IGN) {
            signal(i, SIG_DFL);
         }
      }
      sigset_t allButProf;
      sigfillset(&allButProf);
      /* SIGPROF stays blocked because its default action, just restored, would end the process
         before the dump. */
      sigdelset(&allButProf, SIGPROF);
      SigMask(SIG_UNBLOCK, &allButProf, NULL);
      if (sigCoreDump) {
         SigDumpCore(s);
      }
      /* The loop setting matters only when core dumps are turned off. */
      if (!sigLoop) {
         Panic("Exiting on unexpected signal.\n");
      }
      Warning("Looping...\n");
      SigWaitForever();
   }

   /* For SIGHUP, SIGINT and SIGTERM the process normally ends in this call. SIGTSTP stops it, and
      the lines below run once it is continued. */
   SigRaiseDefault(s);
   /* A stopped process was continued. */
   if (leftRoot) {
      Id_EnterSuperUser();
   }
   /* Without this reset the next signal would be taken for one raised during handling and would
      panic. */
   atomic_store(&sigReentry, 0);
}

static void
SigHandler(int s, siginfo_t *info, void *context)
{
   /* The interrupted code may be about to read errno, so the handler puts back the value it found. */
   int savedErrno = errno;
   UThreadBase_SetIsInSignal(0, TRUE);

   if (s > 0 && s < SIG_COUNT) {
      SigRecord *rec = &sigRecords[s];
      switch (rec->type) {
      case SIG_TYPE_DEFAULT:
         SigHandleDefault(s, info, context);
         break;
      case SIG_TYPE_SERIAL:
         /* Just atomic additions happen here; the function itself runs later, outside signal
            context, where it is not limited to async-signal-safe calls. */
         atomic_fetch_add(&rec->pending, 1);
         atomic_fetch_add(&sigPendingTotal, 1);
         break;
      case SIG_TYPE_IMMEDIATE:
         if (rec->chain) {
            SigCallPrevious(s, info, context);
         }
         if (rec->func != NULL) {
            rec->func(s, NULL, context, rec->clientData);
         }
         break;
      case SIG_TYPE_IGNORE:
         break;
      default:
         NOT_REACHED();
      }
   }

   UThreadBase_SetIsInSignal(0, FALSE);
   errno = savedErrno;
}

/* Delivers counted serial signals one at a time, on the poll loop's thread. */
static void
SigDispatch(void *clientData)
{
   (void)clientData;
   if (atomic_load(&sigPendingTotal) == 0) {
      return;
   }
   sigset_t old;
   /* Keeps this thread's handler out while an entry is tested and its counts are lowered. */
   SigBlock(&old);
   for (int s = 1; s < SIG_COUNT; s++) {
      SigRecord *rec = &sigRecords[s];
      if (atomic_load(&rec->pending) >= 1 && !atomic_load(&rec->inProgress)) {
         atomic_fetch_sub(&rec->pending, 1);
         atomic_fetch_sub(&sigPendingTotal, 1);
         /* Set before the call, so the function may itself call Sig_Continue. With two arrivals
            pending, the second is delivered only after that call, in this scan or a later one. */
         atomic_store(&rec->inProgress, TRUE);
         /* The function runs under the poll loop's normal mask, so signals arriving meanwhile are
            still counted. */
         SigRestore(&old);
         if (rec->func != NULL) {
            rec->func(s, NULL, NULL, rec->clientData);
         }
         SigBlock(NULL);
         /* The loop's increment turns this into 1. Lower signal numbers therefore go first,
            whatever the order of arrival. */
         s = 0; /* scan again from signal 1 */
      }
   }
   SigRestore(&old);
}

Bool
Sig_Init(void)
{
   /* A second installation would record SigHandler as its own previous handler, and chaining would
      then call itself. */
   if (sigInitialized) {
      Log("Sig_Init already initialized \n");
      return TRUE;
   }
   sigCoreDump = Preference_GetBool(TRUE, "signal.coreDump");
   sigLoop = Preference_GetBool(FALSE, "signal.loop");

   sigset_t old;
   SigBlock(&old);
   for (size_t i = 0; i < ARRAY_LEN(sigDefaultSignals); i++) {
      int s = sigDefaultSignals[i];
      /* The type is set before the handler is installed, so the handler finds it in place from the
         first arrival. */
      sigRecords[s].type = SIG_TYPE_DEFAULT;
      SigInstall(s, SigHandler, FALSE);
   }
   /* Caught and dropped rather than set to SIG_IGN, under which the kernel would discard the exit
      status of children and waitpid could not collect it. */
   sigRecords[SIGCHLD].type = SIG_TYPE_IGNORE;
   SigInstall(SIGCHLD, SigHandler, FALSE);
   for (size_t i = 0; i < ARRAY_LEN(sigIgnoredSignals); i++) {
      SigInstall(sigIgnoredSignals[i], NULL, TRUE);
   }
   SigRestore(&old);

   Poll_AddCallback(POLL_FLAG_PERIODIC, SigDispatch, NULL, POLL_REALTIME, SIG_DISPATCH_PERIOD_US,
                    NULL, PollClassSet_Main());

   /* Walk the stack once now, so that the unwinder is loaded before any
    * handler needs it. */
   uintptr_t frames[4];
   Util_BacktraceToBuffer(NULL, frames, 4);

   sigInitialized = TRUE;
   return TRUE;
}

/* An entry goes from default or ignored to another type, and from serial or immediate back to
   default. Replacing one function by another directly trips the assertion, so the caller returns
   to default first. The result is 0 whenever the call returns. */
int
Sig_Callback(int s, int typeAndFlags, SigCallbackFunc func, void *clientData)
{
   ASSERT(s > 0 && s < SIG_COUNT);
   SigRecord *rec = &sigRecords[s];
   int type = typeAndFlags & SIG_TYPE_MASK;
   Bool chain = (typeAndFlags & SIG_FLAG_CHAIN) != 0;

   if (chain && SigIsRealHandler(rec->prevHandler) && !rec->prevIsInfo) {
      NOT_IMPLEMENTED();
   }
   if (type == SIG_TYPE_DEFAULT) {
      if (rec->type != SIG_TYPE_SERIAL && rec->type != SIG_TYPE_IMMEDIATE) {
         NOT_REACHED();
      }
      if (rec->type == SIG_TYPE_SERIAL) {
         /* Taking and clearing the count in one step gives the exact number to remove from the
            total, so an arrival in between is not lost from either. */
         int pending = atomic_exchange(&rec->pending, 0);
         if (pending > 0) {
            Warning("Dropping unhandled signal %d.\n", s);
            atomic_fetch_sub(&sigPendingTotal, pending);
         }
      }
      func = NULL;
      clientData = NULL;
   } else {
      ASSERT_BUG(5516, rec->type == SIG_TYPE_DEFAULT || rec->type == SIG_TYPE_IGNORE);
      if (type == 3) {
         NOT_IMPLEMENTED();
      }
   }

   sigset_t old;
   /* The four fields change as a unit for this thread: its handler cannot see the new type with
      the old function. */
   SigBlock(&old);
   rec->type = type;
   rec->chain = chain;
   rec->func = func;
   rec->clientData = clientData;
   SigRestore(&old);
   return 0;
}

/* Must be called after each serial delivery, from the function or later. Until then new arrivals
   of that signal are counted but held back. */
void
Sig_Continue(int s)
{
   ASSERT(s > 0 && s < SIG_COUNT);
   atomic_store(&sigRecords[s].inProgress, FALSE);
}

/* Affects the calling thread only; signals sent to the process then go to threads that leave them
   open. Faults such as SIGSEGV are not in the set. Before Sig_Init it does nothing. */
void
Sig_BlockCommon(void)
{
   if (!sigInitialized) {
      return;
   }
   sigset_t set;
   sigemptyset(&set);
   for (size_t i = 0; i < ARRAY_LEN(sigCommonSignals); i++) {
      sigaddset(&set, sigCommonSignals[i]);
   }
   SigMask(SIG_BLOCK, &set, NULL);
}

/* Stops only the periodic delivery. The handlers stay installed, so serial signals are still
   counted but no longer reach their functions. */
void
Sig_Exit(void)
{
   Poll_RemoveCallback(POLL_FLAG_PERIODIC, SigDispatch, NULL, POLL_REALTIME,
                       PollClassSet_Main());
}

void
Sig_SetCoreDump(Bool coreDump)
{
   sigCoreDump = coreDump;
}

void
Sig_SetLoop(Bool loop)
{
   sigLoop = loop;
}

/* Puts the default action in place, raises the signal, opens the mask for it and then restores
   mask and handler. Inside the handler the signal is usually blocked, so raise leaves it pending
   and it takes effect at the unblocking. */
void
SigRaiseDefault(int s)
{
   struct sigaction dfl, old;
   sigset_t unblock, oldMask;

   memset(&dfl, 0, sizeof dfl);
   dfl.sa_handler = SIG_DFL;
   sigemptyset(&dfl.sa_mask);
   if (sigaction(s, &dfl, &old) != 0) {
      Log("SIG sigaction failed on signal %d: %s\n", s, Err_ErrString());
      NOT_IMPLEMENTED();
   }
   /* To this thread, not just the process: then the default action has run
    * (or the signal waits for the unblocking below) before the caller goes on.
    * Sent to the process, another thread may take it while this one already
    * ends the process another way. */
   if (raise(s) != 0) {
      Log("SIG raise failed on signal %d: %s\n", s, Err_ErrString());
      NOT_IMPLEMENTED();
   }
   sigemptyset(&unblock);
   sigaddset(&unblock, s);
   SigMask(SIG_UNBLOCK, &unblock, &oldMask);
   SigRestore(&oldMask);
   if (sigaction(s, &old, NULL) != 0) {
      Log("SIG sigaction failed on signal %d: %s\n", s, Err_ErrString());
      NOT_IMPLEMENTED();
   }
}

/* The process is ended by SIGABRT whatever signal is passed in. The size limit is looked up only
   for the log and does not change what is done. */
void
SigDumpCore(int s)
{
   struct rlimit rl;

   (void)s;
   if (getrlimit(RLIMIT_CORE, &rl) != 0) {
      Warning("\nAttempting a core dump using an unknown size limit: %s\n", Err_ErrString());
   } else if (rl.rlim_cur == 0) {
      Warning("\nThe core dump limit is set to ZERO; no core dump should be expected\n");
   } else {
      char limit[64];
      if (rl.rlim_cur == RLIM_INFINITY) {
         Str_Strcpy(limit, "an unlimited", sizeof limit);
      } else {
         /* The limit is in bytes and the division rounds down: 1048576 is logged as 1024 KB. */
         Str_Sprintf(limit, sizeof limit, "a %lu KB", (unsigned long)(rl.rlim_cur / 1024));
      }
      Warning("\nAttempting a core dump using %s size limit\n", limit);
   }

   /* Repeated here because Sig_CoreDump arrives without passing through SigHandleDefault. */
   Id_LeaveSuperUser(getuid());
   SigRaiseDefault(SIGABRT);
   /* Reached only if SIGABRT did not end the process; the function must not return. */
   Util_ExitAbruptly(1);
}

void
Sig_CoreDump(void)
{
   SigDumpCore(0);
}
