/*
 * Advisory file locks that work across processes and machines sharing a file
 * system: a lock on F is the directory F + ".lck" with one 512-byte member
 * file per holder or waiter, ordered by a bakery algorithm. Also device locks
 * in the style of LCK.. files.
 */
#ifndef LMR_BASE_FILELOCK_H
#define LMR_BASE_FILELOCK_H

#include "basetypes.h"
#include "util/utilMsg.h"

LMR_BASE_BEGIN_C

typedef struct FileLockToken FileLockToken;

/* msecMaxWaitTime: -1 waits for ever, 0 not at all. NULL with *err 0: timed out. */
FileLockToken *FileLock_Acquire(const char *path, Bool readOnly, int32 msecMaxWaitTime,
                                int *err, MsgList **msgs);
Bool FileLock_Release(FileLockToken *token, int *err, MsgList **msgs);
Bool FileLock_IsHeld(const char *path, int *err, MsgList **msgs);
char *FileLock_TokenPathName(const FileLockToken *token);

/* 1 acquired, 0 held elsewhere, -1 error. */
int FileLock_AcquireDevice(const char *device);
Bool FileLock_ReleaseDevice(const char *device);

LMR_BASE_END_C

#endif
