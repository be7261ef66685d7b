/*
 * File I/O internals: the coalescing decision and a seam through which tests
 * stand in for the system's write calls (to make short and empty writes).
 */
#ifndef LMR_BASE_FILEIO_INT_H
#define LMR_BASE_FILEIO_INT_H

#include <sys/types.h>
#include <sys/uio.h>

#include "file/fileIO.h"

LMR_BASE_BEGIN_C

typedef ssize_t (*FileIOWritevFunc)(int fd, const struct iovec *iov, int count);
typedef ssize_t (*FileIOPwriteFunc)(int fd, const void *buf, size_t len, off_t offset);

/* NULL restores the system call. */
void FileIO_SetWriteSeam(FileIOWritevFunc writevFunc, FileIOPwriteFunc pwriteFunc);
/*
 * Tests stand in a file-system type (a statfs magic number) for every volume
 * FileIO_SupportsFileSize asks about; 0 asks the system again.
 */
void FileIO_SetFsTypeForTest(long type);
/*
 * The source and type (new texts, either may be NULL) of the mount whose
 * device number is dev, from /proc/self/mountinfo; FALSE when none is listed.
 */
Bool FileMountInfoByDev(dev_t dev, char **source, char **fsType);
/* TRUE when a vectored call of count entries and totalSize bytes gathers into one buffer. */
Bool FileIOCoalesce(const FileIOHandle *fd, int count, size_t totalSize, Bool positioned);

LMR_BASE_END_C

#endif
