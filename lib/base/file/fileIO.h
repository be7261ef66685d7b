/*
 * File I/O: a small handle over a POSIX descriptor with its own access flags,
 * open actions and result codes; whole, vectored and positioned reads and
 * writes (many small buffers coalesced into one transfer); locking on open
 * through lock directories; an aligned buffer pool; and the atomic update of
 * a file through a temporary "~" file.
 */
#ifndef LMR_BASE_FILEIO_H
#define LMR_BASE_FILEIO_H

#include <stdio.h>
#include <sys/types.h>

#include "basetypes.h"
#include "iovector/iovector.h"

/* Gives callers a file handle that carries its descriptor, access flags, name and lock together,
   so that closing it can release all of them. FileIO_Create or FileIO_Open fills the handle, the
   transfer calls use it, and FileIO_Close empties it again. Most operations report a FileIOResult,
   but several return Bool, int or a size, and the close calls return TRUE on failure. An atomic
   update runs in order: open the file, FileIO_AtomicTempFile, write the new content to the
   temporary handle, then FileIO_AtomicUpdate. */
LMR_BASE_BEGIN_C

typedef struct FileLockToken FileLockToken;

/* Copying the struct copies the pointers, not what they refer to, so only one copy may be closed;
   a second close would act on a stale descriptor, name and lock. */
typedef struct FileIOHandle {
   /* -1 marks a handle that is not open; 0 is a valid descriptor, so a zero-filled struct would
      count as open. */
   int32 posix;
   /* Holds FILEIO_OPEN_* bits, not the O_* flags of the system call. */
   uint32 flags;
   /* An own copy of the path given to FileIO_Create, freed on close; NULL in a handle made by
      FileIO_CreateFDPosix. */
   char *fileName;
   /* NULL while no lock is held, which makes FileIO_Unlock a harmless no-op. */
   FileLockToken *lockToken;
} FileIOHandle;

typedef enum {
   FILEIO_RESULT_SUCCESS = 0,
   FILEIO_RESULT_CANCEL = 1,
   FILEIO_RESULT_GENERIC = 2,
   FILEIO_RESULT_EXISTS = 3,
   FILEIO_RESULT_LOCK = 4,
   /* Also returned when part of the data was read; the actual count tells how much arrived. */
   FILEIO_RESULT_EOF = 5,
   FILEIO_RESULT_NOTFOUND = 6,
   FILEIO_RESULT_NOPERM = 7,
   FILEIO_RESULT_NAMELONG = 8,
   FILEIO_RESULT_FBIG = 9,
   FILEIO_RESULT_NOSPC = 10,
   FILEIO_RESULT_DQUOT = 11,
   /* Not a result but the size of the message table; a new code goes before it and needs a message
      at the same index. */
   FILEIO_RESULT_MAX = 12,
} FileIOResult;

/* Access flags. */
#define FILEIO_OPEN_ACCESS_READ 0x1u
#define FILEIO_OPEN_ACCESS_WRITE 0x2u
#define FILEIO_OPEN_SYNC 0x4u
/* The name is unlinked right after the open, and the data lives on until the last descriptor
   closes. */
#define FILEIO_OPEN_DELETE_ASAP 0x8u
#define FILEIO_OPEN_UNBUFFERED 0x10u
/* FileIO_Create turns this bit into FILEIO_OPEN_LOCK_ADVISORY before it stores the flags, so
   FileIO_GetFlags shows the latter. */
#define FILEIO_OPEN_LOCKED 0x20u
#define FILEIO_OPEN_NONBLOCK 0x80u
#define FILEIO_OPEN_PRIVILEGED 0x100u
#define FILEIO_OPEN_EXCLUSIVE_READ 0x200u
#define FILEIO_OPEN_EXCLUSIVE_WRITE 0x400u
/* Becomes FILEIO_OPEN_LOCK_MANDATORY_INT inside FileIO_Create, and FileIO_Lock answers that bit
   with FILEIO_RESULT_LOCK. */
#define FILEIO_OPEN_LOCK_MANDATORY 0x2000u
#define FILEIO_OPEN_EXCLUSIVE_LOCK 0x10000u
#define FILEIO_OPEN_APPEND 0x20000u
#define FILEIO_OPEN_ACCESS_NOFOLLOW 0x40000u
#define FILEIO_OPEN_LOCK_ADVISORY 0x100000u
#define FILEIO_OPEN_LOCK_MANDATORY_INT 0x200000u

/* Open actions. */
typedef enum {
   FILEIO_OPEN = 0,
   FILEIO_OPEN_EMPTY = 1,
   FILEIO_OPEN_CREATE = 2,
   /* Fails with FILEIO_RESULT_EXISTS when the name is already taken. */
   FILEIO_OPEN_CREATE_SAFE = 3,
   FILEIO_OPEN_CREATE_EMPTY = 4,
} FileIOOpenAction;

typedef enum {
   FILEIO_SEEK_BEGIN = 0,
   FILEIO_SEEK_CURRENT = 1,
   FILEIO_SEEK_END = 2,
} FileIOSeekOrigin;

/* FileIO_Access modes. */
#define FILEIO_ACCESS_READ 1
#define FILEIO_ACCESS_WRITE 2
#define FILEIO_ACCESS_EXEC 4
#define FILEIO_ACCESS_EXISTS 8

void FileIO_Invalidate(FileIOHandle *fd);
Bool FileIO_IsValid(const FileIOHandle *fd);
FileIOResult FileIO_Create(FileIOHandle *fd, const char *path, uint32 access,
                           FileIOOpenAction action, int mode);
FileIOResult FileIO_Open(FileIOHandle *fd, const char *path, uint32 access,
                         FileIOOpenAction action);
FileIOHandle FileIO_CreateFDPosix(int posix, int flags);
/* TRUE means that closing failed, the reverse of FileIO_Truncate and FileIO_AtomicUpdate. */
Bool FileIO_Close(FileIOHandle *fd);
Bool FileIO_CloseAndUnlink(FileIOHandle *fd);
FileIOResult FileIO_Read(FileIOHandle *fd, void *buf, size_t requested, size_t *actual);
FileIOResult FileIO_Write(FileIOHandle *fd, const void *buf, size_t requested, size_t *actual);
FileIOResult FileIO_Readv(FileIOHandle *fd, const IOVectorEntry *v, int count,
                          size_t totalSize, size_t *actual);
FileIOResult FileIO_Writev(FileIOHandle *fd, const IOVectorEntry *v, int count,
                           size_t totalSize, size_t *actual);
FileIOResult FileIO_Preadv(FileIOHandle *fd, const IOVectorEntry *v, int count,
                           uint64 offset, size_t totalSize, size_t *actual);
FileIOResult FileIO_Pwritev(FileIOHandle *fd, const IOVectorEntry *v, int count,
                            uint64 offset, size_t totalSize, size_t *actual);
FileIOResult FileIO_Pread(FileIOHandle *fd, void *buf, size_t len, uint64 offset);
FileIOResult FileIO_Pwrite(FileIOHandle *fd, const void *buf, size_t len, uint64 offset);
int64 FileIO_Seek(const FileIOHandle *fd, int64 distance, FileIOSeekOrigin origin);
Bool FileIO_Truncate(FileIOHandle *fd, uint64 size);
int FileIO_Sync(const FileIOHandle *fd);
FileIOResult FileIO_GetAllocSize(const FileIOHandle *fd, uint64 *logicalBytes,
                                 uint64 *allocedBytes);
Bool FileIO_SetAllocSize(const FileIOHandle *fd, uint64 size);
FileIOResult FileIO_GetAllocSizeByPath(const char *path, uint64 *logicalBytes,
                                       uint64 *allocedBytes);
int64 FileIO_GetSize(const FileIOHandle *fd);
int64 FileIO_GetSizeByPath(const char *path);
int64 FileIO_GetModTime(const FileIOHandle *fd);
FileIOResult FileIO_Access(const char *path, int accessMode);
uint32 FileIO_GetFlags(const FileIOHandle *fd);
const char *FileIO_Filename(const FileIOHandle *fd);
Bool FileIO_SupportsFileSize(const FileIOHandle *fd, uint64 requestedSize);
int FileIO_GetIOAlignment(const FileIOHandle *fd);
int FileIO_PrivilegedPosixOpen(const char *path, int flags);
FILE *FileIO_DescriptorToStream(const FileIOHandle *fd);
FileIOResult FileIO_Lock(FileIOHandle *fd, uint32 access);
FileIOResult FileIO_Unlock(FileIOHandle *fd);
const char *FileIO_MsgError(FileIOResult status);
const char *FileIO_MsgErrorText(FileIOResult status);
char *FileIO_AtomicTempPath(const char *path);
FileIOResult FileIO_AtomicTempFile(FileIOHandle *fileFD, FileIOHandle *tempFD);
Bool FileIO_AtomicUpdate(FileIOHandle *fileFD, FileIOHandle *tempFD);

void *FileIOAligned_PoolMalloc(size_t size);
Bool FileIOAligned_PoolFree(void *ptr);
void FileIOAligned_PoolExit(void);

/* errno to result code ("FileIOErrno2Result"). */
FileIOResult FileIOErrno2Result(int error);

LMR_BASE_END_C

#endif
