/*
 * Lock directories (placeholder until the protocol lands): every request
 * fails with ENOSYS.
 */
#include "file/fileLock.h"

#include <errno.h>
#include <stddef.h>

FileLockToken *
FileLock_Acquire(const char *path, Bool readOnly, int32 msecMaxWaitTime, int *err,
                 MsgList **msgs)
{
   (void)path;
   (void)readOnly;
   (void)msecMaxWaitTime;
   (void)msgs;
   *err = ENOSYS;
   return NULL;
}

Bool
FileLock_Release(FileLockToken *token, int *err, MsgList **msgs)
{
   (void)token;
   (void)msgs;
   *err = ENOSYS;
   return FALSE;
}
