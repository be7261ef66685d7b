/*
 * Signals and core dumps: one place that decides what POSIX signals do.
 * Fatal signals are logged with the registers, a stack dump and a backtrace
 * and end in a core dump (or a controlled exit, or a loop for a debugger);
 * polite termination signals are logged and then take their default action;
 * code can ask for a signal at once in the handler, or later, one at a time,
 * from the poll loop. The panic's core dump ends here as well.
 */
#ifndef LMR_BASE_SIG_H
#define LMR_BASE_SIG_H

#include <signal.h>

#include "basetypes.h"

LMR_BASE_BEGIN_C

/* Handling types. */
#define SIG_TYPE_UNMANAGED 0 /* left as the process had it */
#define SIG_TYPE_DEFAULT 1   /* fatal or polite handling of this module */
#define SIG_TYPE_SERIAL 2    /* counted in the handler, delivered by the poll loop */
#define SIG_TYPE_IMMEDIATE 4 /* the function runs inside the handler */
#define SIG_TYPE_IGNORE 5    /* caught and ignored */
#define SIG_TYPE_MASK 0xF
/* Sig_Callback flag: call the previous handler first. */
#define SIG_FLAG_CHAIN 0x10

/* Called with (signal, NULL, the signal context or NULL, client data). */
typedef void (*SigCallbackFunc)(int signal, siginfo_t *info, void *context, void *clientData);

Bool Sig_Init(void);
int Sig_Callback(int signal, int typeAndFlags, SigCallbackFunc func, void *clientData);
void Sig_Continue(int signal);
void Sig_BlockCommon(void);
void Sig_Exit(void);
void Sig_CoreDump(void) LMR_NORETURN;
/* Whether a fatal signal ends in a core dump (the "signal.coreDump" setting,
 * read by Sig_Init) and whether it loops instead ("signal.loop"). */
void Sig_SetCoreDump(Bool coreDump);
void Sig_SetLoop(Bool loop);

void SigDumpCore(int signal) LMR_NORETURN;
void SigRaiseDefault(int signal);
void SigBlock(sigset_t *oldMask);

LMR_BASE_END_C

#endif
