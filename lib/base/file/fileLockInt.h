/*
 * Lock protocol internals shared with the tests: the member parser, the
 * machine and execution identities, and the settings tests override.
 */
#ifndef LMR_BASE_FILELOCK_INT_H
#define LMR_BASE_FILELOCK_INT_H

#include <sys/types.h>

#include "file/fileLock.h"

LMR_BASE_BEGIN_C

#define FILELOCK_DATA_SIZE 512

typedef struct FileLockValues {
   char *machineID;
   char *executionID;
   char *lockType;
   char *locationChecksum;
   char *memberName;
   uint32 lamportNumber;
   uint32 waitTime;
   int32 msecMaxWaitTime;
   dev_t dev;
   ino_t ino;
} FileLockValues;

/*
 * Parses a member's 512 bytes. FALSE for a bad member (size, no NUL, field
 * count or form); the values point into fields, which the caller provides
 * (at least 16 places) and the buffer backs.
 */
Bool FileLockParseArgs(char *buffer, size_t size, char **argv, uint32 *argc,
                       FileLockValues *values);
/* Whether mine waits for member: a smaller number (ties by name) and an exclusive side. */
Bool FileLockMustWaitFor(const FileLockValues *member, const FileLockValues *mine);
/* The text written into a member file. */
char *FileLockMemberText(const char *machineID, const char *executionID, uint32 number,
                         Bool exclusive, const char *lockDir);

const char *FileLockMachineID(void);
Bool FileLockOldMachineIDMatch(const char *mine, const char *theirs);
char *FileLockExecutionID(pid_t pid);
Bool FileLockValidExecutionID(const char *executionID);
uint32 FileLockLocationChecksum(const char *path);

/* Tests: another machine identity for this process, and the device lock folder. */
void FileLock_SetMachineIDForTest(const char *machineID);
void FileLock_SetDeviceLockDirForTest(const char *dir);
/* 0 the process runs, 1 it is gone, 2 cannot tell. */
int FileLockProcessState(pid_t pid);

LMR_BASE_END_C

#endif
