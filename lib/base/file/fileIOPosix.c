/*
 * File I/O over POSIX descriptors.
 */
#include "file/fileIO.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file/file.h"
#include "file/fileIOInt.h"
#include "file/fileLock.h"
#include "hostinfo/hostinfo.h"
#include "id/id.h"
#include "log/log.h"
#include "misc/misc.h"
#include "panic/panic.h"
#include "posix/posix.h"
#include "pref/pref.h"
#include "str/str.h"
#include "ulock/ulock.h"

/* Implements the handle layer: an open takes the lock, chooses how to reach the file, applies the
   extra access flags and only then publishes the descriptor. Transfers loop over short and
   interrupted system calls; vectored ones may first pass through a single buffer taken from the
   aligned pool, the calling thread's own buffer or the heap. The coalescing settings and the
   pool's lock are set up together on the first vectored or positioned transfer, so the pool hands
   out nothing before that. Error paths save errno around cleanup where callers depend on it. */
#define FS_MAGIC_NFS 0x6969
#define FS_MAGIC_MSDOS 0x4d44
#define FS_MAGIC_UFS 0x00011954
#define FS_MAGIC_FUSE 0x65735546

/* The first pointer serves both FileIO_Write and FileIO_Writev, the second the positioned writes;
   reads call the system directly. Both are plain process-wide variables, so they should be changed
   only while no other thread is writing. */
static FileIOWritevFunc fileIOWritev = writev;
static FileIOPwriteFunc fileIOPwrite = pwrite;

void
FileIO_SetWriteSeam(FileIOWritevFunc writevFunc, FileIOPwriteFunc pwriteFunc)
{
   fileIOWritev = writevFunc != NULL ? writevFunc : writev;
   fileIOPwrite = pwriteFunc != NULL ? pwriteFunc : pwrite;
}

/* Indexed by FileIOResult, so the order must match the enum exactly. The text up to the closing
   parenthesis is a message identifier, which FileIO_MsgErrorText strips. */
static const char *const fileIOMessages[FILEIO_RESULT_MAX] = {
   "@&!*@*@(msg.fileio.success)Success",
   "@&!*@*@(msg.fileio.cancel)The operation was canceled by the user",
   "@&!*@*@(msg.fileio.generic)Error",
   "@&!*@*@(msg.fileio.exists)The file already exists",
   "@&!*@*@(msg.fileio.lock)Failed to lock the file",
   "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file",
   "@&!*@*@(msg.fileio.notfound)Could not find the file",
   "@&!*@*@(msg.fileio.noPerm)Insufficient permission to access the file",
   "@&!*@*@(msg.fileio.namelong)The file name is too long",
   "@&!*@*@(msg.fileio.fBig)The file is too large",
   "@&!*@*@(msg.fileio.noSpc)There is no space left on the device",
   "@&!*@*@(msg.fileio.dQuot)There is no space left on the device",
};

static const char fileIOUnknown[] = "@&!*@*@(msg.fileio.unknown)Unknown error";

const char *
FileIO_MsgError(FileIOResult status)
{
   if (status == FILEIO_RESULT_MAX) {
      NOT_REACHED();
   }
   /* The cast turns a negative status into a huge number, so one comparison rejects values below
      and above the range. */
   if ((unsigned)status < FILEIO_RESULT_MAX) {
      return fileIOMessages[status];
   }
   Warning("%s: bad code %d\n", "FileIO_MsgError", (int)status);
   return fileIOUnknown;
}

/* Returns a pointer into the constant message, not a new string, so it must not be freed. For the
   lock result, "@&!*@*@(msg.fileio.lock)Failed to lock the file" yields "Failed to lock the file". */
const char *
FileIO_MsgErrorText(FileIOResult status)
{
   const char *msg = FileIO_MsgError(status);
   /* The prefix is 8 characters long including its parenthesis, so the search for the closing one
      starts right behind it. */
   if (strncmp(msg, "@&!*@*@(", 8) == 0) {
      const char *close = strchr(msg + 8, ')');
      if (close != NULL) {
         return close + 1;
      }
   }
   return msg;
}

FileIOResult
FileIOErrno2Result(int error)
{
   switch (error) {
   case ENOENT:
      return FILEIO_RESULT_NOTFOUND;
   case EACCES:
      return FILEIO_RESULT_NOPERM;
   case EEXIST:
      return FILEIO_RESULT_EXISTS;
   case EFBIG:
      return FILEIO_RESULT_FBIG;
   case ENOSPC:
      return FILEIO_RESULT_NOSPC;
   case ENAMETOOLONG:
      return FILEIO_RESULT_NAMELONG;
   case EDQUOT:
      return FILEIO_RESULT_DQUOT;
   default:
      /* Logging may itself alter errno, so a caller that still needs the value saves it before
         calling here. */
      Log("%s: Unexpected errno=%d, %s\n", "FileIOErrno2Result", error,
          Err_Errno2String(error));
      return FILEIO_RESULT_GENERIC;
   }
}

/* Does not free or close anything: use it on a fresh handle, or after the name, lock and
   descriptor have been dealt with. */
void
FileIO_Invalidate(FileIOHandle *fd)
{
   memset(fd, 0, sizeof *fd);
   fd->posix = -1;
}

Bool
FileIO_IsValid(const FileIOHandle *fd)
{
   return fd->posix != -1;
}

/* Wraps a descriptor opened elsewhere. The handle has no name and no lock, so calls that need
   fileName, such as FileIO_Lock with an advisory lock or FileIO_AtomicTempFile, are not for it.
   Closing it does close the descriptor. */
FileIOHandle
FileIO_CreateFDPosix(int posix, int flags)
{
   FileIOHandle fd;
   FileIO_Invalidate(&fd);
   /* The access mode is a small number rather than independent bits (O_RDONLY is 0), so it must be
      masked and compared, not tested bit by bit. */
   switch (flags & O_ACCMODE) {
   case O_RDWR:
      fd.flags |= FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
      break;
   case O_WRONLY:
      fd.flags |= FILEIO_OPEN_ACCESS_WRITE;
      break;
   default:
      fd.flags |= FILEIO_OPEN_ACCESS_READ;
      break;
   }
   if (flags & O_APPEND) {
      fd.flags |= FILEIO_OPEN_APPEND;
   }
   if (flags & O_SYNC) {
      fd.flags |= FILEIO_OPEN_SYNC;
   }
   fd.posix = posix;
   return fd;
}

/*
 * Opens the file in a child process, which sends the descriptor back over a
 * socket pair: a root process opening on nfs or through a link does so
 * without holding locks or state a hung file system could freeze.
 */
static int
FileIOForkedOpen(const char *path, int flags, int mode)
{
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) {
      errno = ENOMEM;
      /* Failure of socketpair or fork is reported as ENOMEM, which FileIOErrno2Result turns into
         FILEIO_RESULT_GENERIC. */
      return -1;
   }
   pid_t pid = fork();
   if (pid < 0) {
      close(sv[0]);
      close(sv[1]);
      errno = ENOMEM;
      return -1;
   }
   if (pid == 0) {
      int fd = open(path, flags, mode);
      /* The error number travels as the ordinary data of the message, and the descriptor, if there
         is one, as ancillary data beside it. */
      int32 childErr = fd < 0 ? errno : 0;
      struct iovec iov = {.iov_base = &childErr, .iov_len = sizeof childErr};
      /* The union gives the byte buffer the alignment of a cmsghdr, which the CMSG macros need. */
      union {
         struct cmsghdr h;
         char buf[CMSG_SPACE(sizeof(int))];
      } control;
      struct msghdr msg = {0};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      if (fd >= 0) {
         memset(&control, 0, sizeof control);
         msg.msg_control = control.buf;
         msg.msg_controllen = sizeof control.buf;
         struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
         c->cmsg_level = SOL_SOCKET;
         /* SCM_RIGHTS makes the kernel install a duplicate of the descriptor in the receiver;
            sending the bare number would mean nothing in another process. */
         c->cmsg_type = SCM_RIGHTS;
         c->cmsg_len = CMSG_LEN(sizeof(int));
         memcpy(CMSG_DATA(c), &fd, sizeof fd);
      }
      (void)sendmsg(sv[1], &msg, 0);
      /* _exit skips the exit handlers and stdio buffers inherited from the parent, which would
         otherwise run or be flushed twice. */
      _exit(0);
   }
   int32 childErr = 0;
   struct iovec iov = {.iov_base = &childErr, .iov_len = sizeof childErr};
   union {
      struct cmsghdr h;
      char buf[CMSG_SPACE(sizeof(int))];
   } control;
   struct msghdr msg = {0};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control.buf;
   msg.msg_controllen = sizeof control.buf;
   ssize_t n;
   do {
      /* Close-on-exec is set atomically on receipt, so another thread that forks and execs at this
         moment cannot leak the descriptor. */
      n = recvmsg(sv[0], &msg, MSG_CMSG_CLOEXEC);
   } while (n < 0 && errno == EINTR);
   int status;
   /* Reaps the child so that it does not stay behind as a zombie; a signal merely restarts the
      wait. */
   while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
   }
   close(sv[0]);
   close(sv[1]);
   int fd = -1;
   if (n >= (ssize_t)sizeof childErr) {
      struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
      if (c != NULL && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
         memcpy(&fd, CMSG_DATA(c), sizeof fd);
         /* The descriptor travelled close-on-exec; give it back the open's flags. */
         if (!(flags & O_CLOEXEC)) {
            int fdFlags = fcntl(fd, F_GETFD);
            if (fdFlags >= 0) {
               (void)fcntl(fd, F_SETFD, fdFlags & ~FD_CLOEXEC);
            }
         }
      }
      if (fd < 0) {
         /* EIO covers a message that brought neither a descriptor nor an error number. */
         errno = childErr != 0 ? childErr : EIO;
         return -1;
      }
      errno = childErr;
      return fd;
   }
   errno = EIO;
   return -1;
}

/* Picks the way to open. A read-only open that creates nothing goes straight through Posix_Open;
   for others, a symbolic link, an NFS directory or a directory whose type cannot be found leads to
   the forked open, and anything else to a direct open. */
static int
FileIOOpenPath(const char *path, int flags, int mode)
{
   if ((flags & O_ACCMODE) == O_RDONLY && !(flags & O_CREAT)) {
      return Posix_Open(path, flags, mode);
   }
   if (!Posix_IsValidUTF8(path, strlen(path))) {
      errno = EINVAL;
      return -1;
   }
   struct stat st;
   Bool isLink = lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
   if (!isLink) {
      const char *slash = strrchr(path, '/');
      /* The directory is examined instead of the file, which may not exist yet. "a/b" gives "a/.",
         "/b" gives "/." and a bare "b" gives ".". */
      char *dir = slash == NULL ? Util_StrdupOrPanic(".")
                                : Str_AsprintfOrPanic(NULL, "%.*s/.", (int)(slash - path), path);
      struct statfs sfs;
      Bool known = statfs(dir, &sfs) == 0;
      free(dir);
      if (known && sfs.f_type != FS_MAGIC_NFS) {
         return open(path, flags, mode);
      }
   }
   return FileIOForkedOpen(path, flags, mode);
}

/* Takes the lock by name, not by descriptor, and so can run before the file is opened. Without
   write access a shared, read-only lock is asked for. A mandatory request is refused at once, and
   a request with neither lock bit succeeds without doing anything. */
FileIOResult
FileIO_Lock(FileIOHandle *fd, uint32 access)
{
   if (access & FILEIO_OPEN_LOCK_MANDATORY_INT) {
      return FILEIO_RESULT_LOCK;
   }
   if (!(access & FILEIO_OPEN_LOCK_ADVISORY)) {
      return FILEIO_RESULT_SUCCESS;
   }
   int err = 0;
   fd->lockToken = FileLock_Acquire(fd->fileName, (access & FILEIO_OPEN_ACCESS_WRITE) == 0, 2500,
                                    &err, NULL);
   if (fd->lockToken != NULL) {
      return FILEIO_RESULT_SUCCESS;
   }
   Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Lock", fd->fileName,
           err == 0 ? "Lock timed out" : Err_Errno2String(err));
   /* A missing token with err still 0 means that the wait ran out, so it shares FILEIO_RESULT_LOCK
      with a read-only file system. */
   switch (err) {
   case 0:
   case EROFS:
      return FILEIO_RESULT_LOCK;
   case ENOENT:
      return FILEIO_RESULT_NOTFOUND;
   case EACCES:
      return FILEIO_RESULT_NOPERM;
   case ENAMETOOLONG:
      return FILEIO_RESULT_NAMELONG;
   default:
      return FILEIO_RESULT_GENERIC;
   }
}

FileIOResult
FileIO_Unlock(FileIOHandle *fd)
{
   FileIOResult ret = FILEIO_RESULT_SUCCESS;
   if (fd->lockToken != NULL) {
      int err = 0;
      if (!FileLock_Release(fd->lockToken, &err, NULL)) {
         Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Unlock", fd->fileName,
                 Err_Errno2String(err));
         ret = FILEIO_RESULT_GENERIC;
      }
      /* Cleared even when the release failed, so a later close does not hand the same token over
         again. */
      fd->lockToken = NULL;
   }
   return ret;
}

/* Frees only the name; the lock has to be released first, because invalidating the handle wipes
   the token. */
static void
FileIOEmpty(FileIOHandle *fd)
{
   free(fd->fileName);
   FileIO_Invalidate(fd);
}

/* On any failure the handle ends up invalid, with its name freed and its lock released, so the
   caller has nothing to close. The mode matters only when the action creates the file, and is then
   subject to the umask. */
FileIOResult
FileIO_Create(FileIOHandle *fd, const char *path, uint32 access, FileIOOpenAction action,
              int mode)
{
   FileIO_Invalidate(fd);
   if (path == NULL) {
      errno = EFAULT;
      return FILEIO_RESULT_GENERIC;
   }
   /* The public lock bits are translated first, so the stored flags and FileIO_Lock deal only with
      the advisory and internal mandatory bits. */
   if (access & FILEIO_OPEN_LOCK_MANDATORY) {
      access = (access & ~FILEIO_OPEN_LOCK_MANDATORY) | FILEIO_OPEN_LOCK_MANDATORY_INT;
   }
   if (access & FILEIO_OPEN_LOCKED) {
      access = (access & ~FILEIO_OPEN_LOCKED) | FILEIO_OPEN_LOCK_ADVISORY;
   }
   fd->fileName = Util_StrdupOrPanic(path);
   fd->flags = access;
   /* The lock comes before the open because the open can already change the file: with O_TRUNC it
      would empty a file that another lock holder is using. */
   if (access & (FILEIO_OPEN_LOCK_ADVISORY | FILEIO_OPEN_LOCK_MANDATORY_INT)) {
      FileIOResult r = FileIO_Lock(fd, access);
      if (r != FILEIO_RESULT_SUCCESS) {
         FileIOEmpty(fd);
         return r;
      }
   }
   int flags;
   if ((access & (FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE)) ==
       (FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE)) {
      flags = O_RDWR;
   } else if (access & FILEIO_OPEN_ACCESS_WRITE) {
      flags = O_WRONLY;
   } else {
      flags = O_RDONLY;
   }
   if (access & FILEIO_OPEN_NONBLOCK) {
      flags |= O_NONBLOCK;
   }
   /* Both exclusive bits must be present; either one alone has no effect on the flags. */
   if ((access & (FILEIO_OPEN_EXCLUSIVE_READ | FILEIO_OPEN_EXCLUSIVE_WRITE)) ==
       (FILEIO_OPEN_EXCLUSIVE_READ | FILEIO_OPEN_EXCLUSIVE_WRITE)) {
      flags |= O_EXCL;
   }
   if (access & FILEIO_OPEN_APPEND) {
      flags |= O_APPEND;
   }
   if (access & FILEIO_OPEN_ACCESS_NOFOLLOW) {
      flags |= O_NOFOLLOW;
   }
   switch (action) {
   case FILEIO_OPEN_EMPTY:
      flags |= O_TRUNC;
      break;
   case FILEIO_OPEN_CREATE:
      flags |= O_CREAT;
      break;
   case FILEIO_OPEN_CREATE_SAFE:
      flags |= O_CREAT | O_EXCL;
      break;
   case FILEIO_OPEN_CREATE_EMPTY:
      flags |= O_CREAT | O_TRUNC;
      break;
   default:
      break;
   }
   uid_t uid = (uid_t)-1;
   Bool privileged = (access & FILEIO_OPEN_PRIVILEGED) != 0;
   if (privileged) {
      uid = Id_EnterSuperUser();
   }
   int posix = FileIOOpenPath(path, flags, mode);
   /* Saved before the privileges are given back, since that step may overwrite errno. */
   int openErr = errno;
   if (privileged) {
      Id_LeaveSuperUser(uid);
   }
   if (posix < 0) {
      FileIOResult r = FileIOErrno2Result(openErr);
      /* The unlock logs with fileName and uses the token, so it has to run before FileIOEmpty. */
      FileIO_Unlock(fd);
      FileIOEmpty(fd);
      errno = openErr;
      return r;
   }
   if (access & FILEIO_OPEN_EXCLUSIVE_LOCK) {
      /* Without LOCK_NB this blocks until every other holder of the flock has let go. It is
         separate from the advisory lock taken by name above. */
      if (flock(posix, LOCK_EX) != 0) {
         goto afterOpenFailed;
      }
   }
   if (access & (FILEIO_OPEN_SYNC | FILEIO_OPEN_UNBUFFERED)) {
      /* Keep the file's pages out of the cache; O_DIRECT would demand aligned buffers. */
      int rc = posix_fadvise(posix, 0, 0, POSIX_FADV_DONTNEED);
      /* posix_fadvise returns its error number and leaves errno alone, so it is copied there for
         the shared failure path. */
      if (rc != 0) {
         errno = rc;
         goto afterOpenFailed;
      }
   }
   if (access & FILEIO_OPEN_DELETE_ASAP) {
      /* Unlinking waits until the descriptor is open: from then on the file has no name but stays
         usable until it is closed. */
      if (Posix_Unlink(path) != 0) {
         goto afterOpenFailed;
      }
   }
   /* Set last, so FileIO_IsValid becomes true only once every step has succeeded. */
   fd->posix = posix;
   return FILEIO_RESULT_SUCCESS;

afterOpenFailed: {
   /* Kept in a local because close, the unlock and logging can all replace errno before the caller
      sees it. */
   int err = errno;
   FileIOResult r = FileIOErrno2Result(err);
   close(posix);
   FileIO_Unlock(fd);
   FileIOEmpty(fd);
   errno = err;
   return r;
}
}

/* Created files are accessible to their owner alone (0600); use FileIO_Create for another mode. */
FileIOResult
FileIO_Open(FileIOHandle *fd, const char *path, uint32 access, FileIOOpenAction action)
{
   return FileIO_Create(fd, path, access, action, 0600);
}

/* Returns TRUE on failure. The handle is emptied in either case, so a failed close must not be
   repeated; on a handle already invalid, close(-1) fails and the result is TRUE. The lock is given
   up only after the descriptor is closed. */
Bool
FileIO_Close(FileIOHandle *fd)
{
   int rc = close(fd->posix);
   int err = errno;
   FileIO_Unlock(fd);
   FileIOEmpty(fd);
   errno = err;
   return rc != 0;
}

Bool
FileIO_CloseAndUnlink(FileIOHandle *fd)
{
   /* The name is copied first because FileIO_Close frees it. */
   char *path = Util_StrdupOrPanic(fd->fileName != NULL ? fd->fileName : "");
   Bool failed = FileIO_Close(fd);
   /* A file that is already gone counts as removed. */
   if (Posix_Unlink(path) != 0 && errno != ENOENT) {
      failed = TRUE;
   }
   free(path);
   return failed;
}

/* Sizes above 2 GiB minus 1 byte end in NOT_IMPLEMENTED rather than in an error code, so callers
   must split larger transfers. */
static void
FileIOCheckSize(size_t size)
{
   if (size > 0x7FFFFFFF) {
      NOT_IMPLEMENTED();
   }
}

/* Keeps reading until the request is full, the file ends or an error occurs. With 30 bytes left
   and 100 requested, the first read gives 30 and the next 0, so the result is FILEIO_RESULT_EOF
   with an actual count of 30. A request of 0 bytes succeeds without a system call. */
FileIOResult
FileIO_Read(FileIOHandle *fd, void *buf, size_t requested, size_t *actual)
{
   FileIOCheckSize(requested);
   size_t done = 0;
   FileIOResult ret = FILEIO_RESULT_SUCCESS;
   while (done < requested) {
      ssize_t n = read(fd->posix, (uint8 *)buf + done, requested - done);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         int err = errno;
         ret = FileIOErrno2Result(err);
         if (ret == FILEIO_RESULT_GENERIC) {
            Log("read failed, errno=%d, %s\n", err, Err_Errno2String(err));
         }
         errno = err;
         break;
      }
      if (n == 0) {
         ret = FILEIO_RESULT_EOF;
         break;
      }
      done += (size_t)n;
   }
   if (actual != NULL) {
      *actual = done;
   }
   return ret;
}

/* A short write is continued from where it stopped: if 40 of 100 bytes go out, the next call
   offers the remaining 60. On failure the actual count still tells how much was written. */
FileIOResult
FileIO_Write(FileIOHandle *fd, const void *buf, size_t requested, size_t *actual)
{
   FileIOCheckSize(requested);
   size_t done = 0;
   FileIOResult ret = FILEIO_RESULT_SUCCESS;
   while (done < requested) {
      struct iovec iov = {.iov_base = (uint8 *)buf + done, .iov_len = requested - done};
      ssize_t n = fileIOWritev(fd->posix, &iov, 1);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         ret = FileIOErrno2Result(errno);
         break;
      }
      if (n == 0) {
         /* Nothing written of a non-empty request: no progress would ever be made. */
         ret = FILEIO_RESULT_GENERIC;
         break;
      }
      done += (size_t)n;
   }
   if (actual != NULL) {
      *actual = done;
   }
   return ret;
}

/* --- coalescing settings and the aligned pool ---------------------------- */

static struct {
   /* Moves only from 0 to 1 to 2. The other fields may be read only after 2 has been seen with
      acquire order. */
   int ready; /* 0 not read, 1 being read, 2 read */
   Bool enable;
   Bool aligned;
   int32 count;
   int32 size;
   int32 aioNumThreads;
} fileIOCoalesce;

#define ALIGNED_POOL_MAX 30
#define ALIGNED_POOL_BUF (1024 * 1024)

/* The first numBusy entries of list are handed out, those from numBusy up to numAlloc are free,
   and the rest are unused, so numBusy <= numAlloc <= ALIGNED_POOL_MAX. The lock guards everything
   but its own pointer. */
static struct {
   ULockExclLock *lock;
   void *list[ALIGNED_POOL_MAX];
   /* Meaningful only for free entries. Buffers are freed into the lowest free place and taken from
      there again, so the longest idle one sits at the end. */
   uint64 freeTime[ALIGNED_POOL_MAX];
   uint32 numAlloc;
   uint32 numBusy;
} fileIOAlignedPool;

static void
FileIOReadSettings(void)
{
   if (__atomic_load_n(&fileIOCoalesce.ready, __ATOMIC_ACQUIRE) == 2) {
      return;
   }
   int expected = 0;
   /* Exactly one thread wins the step from 0 to 1 and reads the configuration; the others wait
      below until it stores 2. */
   if (__atomic_compare_exchange_n(&fileIOCoalesce.ready, &expected, 1, FALSE,
                                   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      fileIOCoalesce.enable = Config_GetBool(TRUE, "filePosix.coalesce.enable");
      fileIOCoalesce.aligned = Config_GetBool(FALSE, "filePosix.coalesce.aligned");
      fileIOCoalesce.count = Config_GetLong(5, "filePosix.coalesce.count");
      fileIOCoalesce.size = Config_GetLong(16 * 1024, "filePosix.coalesce.size");
      fileIOCoalesce.aioNumThreads = Config_GetLong(0, "aiomgr.numThreads");
      ULockExclLock *lock = ULock_CreateExclLock("alignedPoolLock", 0xFF000000);
      ULockExclLock *none = NULL;
      /* Installs the lock only if none is there yet, and destroys the new one otherwise. */
      if (!__atomic_compare_exchange_n(&fileIOAlignedPool.lock, &none, lock, FALSE,
                                       __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
         ULock_DestroyExclLock(lock);
      }
      /* The release store pairs with the acquire loads, so a thread that sees 2 also sees the
         settings and the pool lock written before it. */
      __atomic_store_n(&fileIOCoalesce.ready, 2, __ATOMIC_RELEASE);
      return;
   }
   while (__atomic_load_n(&fileIOCoalesce.ready, __ATOMIC_ACQUIRE) != 2) {
      sched_yield();
   }
}

/* Positioned calls with several entries always gather, because they would otherwise need one pread
   or pwrite per entry. Others need many small entries: with the defaults, 8 entries of 64 KiB in
   total average 8 KiB and gather, 8 entries of 256 KiB average 32 KiB and do not, and 5 entries
   never do. */
Bool
FileIOCoalesce(const FileIOHandle *fd, int count, size_t totalSize, Bool positioned)
{
   (void)fd;
   FileIOReadSettings();
   /* A single entry is already one buffer; this also keeps a count of 0 away from the division
      below. */
   if (count <= 1) {
      return FALSE;
   }
   if (positioned) {
      return TRUE;
   }
   return fileIOCoalesce.enable && count > fileIOCoalesce.count &&
          totalSize / (size_t)count < (size_t)fileIOCoalesce.size;
}

/* Returns NULL until FileIOReadSettings has run. Each of the three callers logs this once, told
   apart by the name it passes in. */
static ULockExclLock *
FileIOPoolLock(const char *caller)
{
   static int warned[3];
   ULockExclLock *lock = __atomic_load_n(&fileIOAlignedPool.lock, __ATOMIC_ACQUIRE);
   if (lock == NULL) {
      int idx = strstr(caller, "Malloc") ? 0 : strstr(caller, "Free") ? 1 : 2;
      if (!__atomic_exchange_n(&warned[idx], 1, __ATOMIC_ACQ_REL)) {
         Log("%s called without FileIOAligned_Pool lock\n", caller);
      }
   }
   return lock;
}

/* Returns a page-aligned buffer of 1 MiB whatever smaller size was asked for. NULL means no lock
   yet, a request above 1 MiB, 30 buffers already busy or no memory; FileIOCoalesceBuffer then
   allocates one of its own. */
void *
FileIOAligned_PoolMalloc(size_t size)
{
   ULockExclLock *lock = FileIOPoolLock("FileIOAligned_PoolMalloc");
   if (lock == NULL || size > ALIGNED_POOL_BUF) {
      return NULL;
   }
   void *buf = NULL;
   ULock_AcquireExclLock(lock);
   if (fileIOAlignedPool.numBusy < ALIGNED_POOL_MAX) {
      /* New memory is allocated only when no free buffer remains. */
      if (fileIOAlignedPool.numBusy == fileIOAlignedPool.numAlloc) {
         void *fresh = NULL;
         if (posix_memalign(&fresh, (size_t)sysconf(_SC_PAGESIZE), ALIGNED_POOL_BUF) == 0) {
            fileIOAlignedPool.list[fileIOAlignedPool.numAlloc++] = fresh;
         }
      }
      if (fileIOAlignedPool.numBusy < fileIOAlignedPool.numAlloc) {
         /* Takes the most recently freed buffer and moves the busy boundary past it. */
         buf = fileIOAlignedPool.list[fileIOAlignedPool.numBusy++];
      }
   }
   ULock_ReleaseExclLock(lock);
   return buf;
}

/* Returns FALSE for a pointer that is not among the busy buffers, leaving it untouched so the
   caller can dispose of it some other way. */
Bool
FileIOAligned_PoolFree(void *ptr)
{
   ULockExclLock *lock = FileIOPoolLock("FileIOAligned_PoolFree");
   if (lock == NULL) {
      return FALSE;
   }
   ULock_AcquireExclLock(lock);
   uint32 i;
   for (i = 0; i < fileIOAlignedPool.numBusy; i++) {
      if (fileIOAlignedPool.list[i] == ptr) {
         break;
      }
   }
   if (i == fileIOAlignedPool.numBusy) {
      ULock_ReleaseExclLock(lock);
      return FALSE;
   }
   /* The freed buffer takes the first free place; the last busy one fills its gap. */
   uint32 last = --fileIOAlignedPool.numBusy;
   fileIOAlignedPool.list[i] = fileIOAlignedPool.list[last];
   fileIOAlignedPool.freeTime[i] = fileIOAlignedPool.freeTime[last];
   fileIOAlignedPool.list[last] = ptr;
   uint64 now = Hostinfo_SystemTimerNS();
   fileIOAlignedPool.freeTime[last] = now;
   /* Trims buffers that have been idle for more than one second, starting with the longest idle.
      The buffer just freed has an idle time of 0, so the loop stops there at the latest. */
   while (fileIOAlignedPool.numAlloc > fileIOAlignedPool.numBusy) {
      uint32 end = fileIOAlignedPool.numAlloc - 1;
      if (now - fileIOAlignedPool.freeTime[end] <= 1000000000ull) {
         break;
      }
      free(fileIOAlignedPool.list[end]);
      fileIOAlignedPool.list[end] = NULL;
      fileIOAlignedPool.numAlloc--;
   }
   ULock_ReleaseExclLock(lock);
   return TRUE;
}

/* The loop frees busy buffers as well as free ones, so every user should have returned its buffer
   before this is called. Afterwards the pool is empty but usable again. */
void
FileIOAligned_PoolExit(void)
{
   ULockExclLock *lock = FileIOPoolLock("FileIOAligned_PoolExit");
   if (lock == NULL) {
      return;
   }
   static int warnedBusy;
   ULock_AcquireExclLock(lock);
   if (fileIOAlignedPool.numBusy > 0 && !__atomic_exchange_n(&warnedBusy, 1, __ATOMIC_ACQ_REL)) {
      Log("%s: %d busy buffers!  Proceeding with trepidation.\n", "FileIOAligned_PoolExit",
          (int)fileIOAlignedPool.numBusy);
   }
   for (uint32 i = 0; i < fileIOAlignedPool.numAlloc; i++) {
      free(fileIOAlignedPool.list[i]);
   }
   memset(fileIOAlignedPool.list, 0, sizeof fileIOAlignedPool.list);
   fileIOAlignedPool.numAlloc = 0;
   fileIOAlignedPool.numBusy = 0;
   ULock_ReleaseExclLock(lock);
   /* The lock stays: a racing caller may still hold its address. */
}

/*
 * Each thread keeps its last ordinary coalescing buffer (up to 1 MiB): a new
 * allocation per call costs page faults that outweigh the system calls saved.
 */
typedef struct {
   void *buf;
   size_t cap;
   /* Set between take and give, so a nested request in the same thread gets NULL and uses the heap
      instead of overwriting data in use. */
   Bool busy;
} FileIOThreadBuffer;

static pthread_key_t fileIOBufferKey;
static pthread_once_t fileIOBufferOnce = PTHREAD_ONCE_INIT;

/* Runs as the key's destructor when a thread ends, and so releases that thread's buffer without
   any call from its users. */
static void
FileIOThreadBufferFree(void *data)
{
   FileIOThreadBuffer *tb = data;
   free(tb->buf);
   free(tb);
}

static void
FileIOThreadBufferKeyInit(void)
{
   (void)pthread_key_create(&fileIOBufferKey, FileIOThreadBufferFree);
}

static void *
FileIOThreadBufferTake(size_t size)
{
   if (size > ALIGNED_POOL_BUF) {
      return NULL;
   }
   /* The key must exist before any thread looks up its value, and pthread_once creates it a single
      time for the process. */
   pthread_once(&fileIOBufferOnce, FileIOThreadBufferKeyInit);
   FileIOThreadBuffer *tb = pthread_getspecific(fileIOBufferKey);
   if (tb == NULL) {
      tb = calloc(1, sizeof *tb);
      if (tb == NULL || pthread_setspecific(fileIOBufferKey, tb) != 0) {
         free(tb);
         return NULL;
      }
   }
   if (tb->busy) {
      return NULL;
   }
   if (tb->cap < size) {
      /* A failed realloc leaves the old block valid, so buf and cap are changed only after
         success. The capacity grows but never shrinks. */
      void *bigger = realloc(tb->buf, size);
      if (bigger == NULL) {
         return NULL;
      }
      tb->buf = bigger;
      tb->cap = size;
   }
   tb->busy = TRUE;
   return tb->buf;
}

/* Only the buffer that the calling thread itself took is accepted, so take and give must happen in
   the same thread. */
static Bool
FileIOThreadBufferGive(void *buf)
{
   FileIOThreadBuffer *tb = pthread_getspecific(fileIOBufferKey);
   if (tb != NULL && tb->busy && tb->buf == buf) {
      tb->busy = FALSE;
      return TRUE;
   }
   return FALSE;
}

/* The single buffer of a coalesced transfer; *kind tells how to give it back. */
static void *
FileIOCoalesceBuffer(const FileIOHandle *fd, size_t size, int *kind)
{
   /* Unbuffered handles get page-aligned memory even when the aligned setting is off. */
   if (fileIOCoalesce.aligned || (fd->flags & FILEIO_OPEN_UNBUFFERED)) {
      void *buf = FileIOAligned_PoolMalloc(size);
      if (buf != NULL) {
         *kind = 1;
         return buf;
      }
      buf = NULL;
      if (posix_memalign(&buf, (size_t)sysconf(_SC_PAGESIZE), size ? size : 1) != 0) {
         buf = NULL;
      }
      /* Running out of memory is fatal on the aligned path, whereas the ordinary path below may
         return NULL and the caller then transfers entry by entry. */
      ASSERT_MEM_ALLOC(buf);
      *kind = 2;
      return buf;
   }
   void *buf = FileIOThreadBufferTake(size ? size : 1);
   if (buf != NULL) {
      *kind = 3;
      return buf;
   }
   *kind = 2;
   return malloc(size ? size : 1);
}

/* The kind must be the one FileIOCoalesceBuffer set: 1 is a pool buffer, 2 plain heap memory and 3
   the thread's own buffer. */
static void
FileIOCoalesceFree(void *buf, int kind)
{
   if (kind == 1 && FileIOAligned_PoolFree(buf)) {
      return;
   }
   if (kind == 3 && FileIOThreadBufferGive(buf)) {
      return;
   }
   free(buf);
}

/* Reads from the current file offset. totalSize should be the sum of the entry lengths: the
   coalesced path reads exactly that many bytes, while the other fills the entries themselves. */
FileIOResult
FileIO_Readv(FileIOHandle *fd, const IOVectorEntry *v, int count, size_t totalSize,
             size_t *actual)
{
   FileIOCheckSize(totalSize);
   int kind = 0;
   void *cbuf = NULL;
   if (FileIOCoalesce(fd, count, totalSize, FALSE)) {
      cbuf = FileIOCoalesceBuffer(fd, totalSize, &kind);
   }
   size_t done = 0;
   FileIOResult ret = FILEIO_RESULT_SUCCESS;
   if (cbuf != NULL) {
      ret = FileIO_Read(fd, cbuf, totalSize, &done);
      /* Only the bytes that arrived are spread out, also after an error or early end, so entries
         beyond done keep their old content. */
      IOVector_Scatter(cbuf, done, v, (uint32)count);
      FileIOCoalesceFree(cbuf, kind);
   } else {
      int i = 0;
      /* Bytes of entry i already filled. Together, i and within mark where the next readv resumes. */
      size_t within = 0;
      while (i < count && done < totalSize) {
         /* Each system call takes at most 64 entries; the outer loop goes on with the rest. */
         struct iovec iov[64];
         int n = 0;
         for (int j = i; j < count && n < 64; j++) {
            iov[n].iov_base = (uint8 *)v[j].base + (j == i ? within : 0);
            iov[n].iov_len = v[j].length - (j == i ? within : 0);
            n++;
         }
         ssize_t r = readv(fd->posix, iov, n);
         if (r < 0) {
            if (errno == EINTR) {
               continue;
            }
            ret = FileIOErrno2Result(errno);
            break;
         }
         if (r == 0) {
            ret = FILEIO_RESULT_EOF;
            break;
         }
         done += (size_t)r;
         size_t left = (size_t)r;
         /* Walks the received bytes across the entries. With lengths 10 and 20 and 15 bytes read,
            entry 0 is complete, 5 bytes are left, and the next call resumes at entry 1 with within
            = 5. */
         while (left > 0 && i < count) {
            size_t avail = v[i].length - within;
            if (left >= avail) {
               left -= avail;
               i++;
               within = 0;
            } else {
               within += left;
               left = 0;
            }
         }
         /* Steps over empty entries. If only those were left in a batch, readv would return 0 and
            the loop would take that for the end of the file. */
         while (i < count && v[i].length == within) {
            i++;
            within = 0;
         }
      }
   }
   if (actual != NULL) {
      *actual = done;
   }
   return ret;
}

/* Writes at the current file offset. totalSize must match the sum of the lengths, because the
   coalesced path writes totalSize bytes while the loop ignores it and writes every entry in full. */
FileIOResult
FileIO_Writev(FileIOHandle *fd, const IOVectorEntry *v, int count, size_t totalSize,
              size_t *actual)
{
   FileIOCheckSize(totalSize);
   int kind = 0;
   void *cbuf = NULL;
   if (FileIOCoalesce(fd, count, totalSize, FALSE)) {
      cbuf = FileIOCoalesceBuffer(fd, totalSize, &kind);
   }
   size_t done = 0;
   FileIOResult ret = FILEIO_RESULT_SUCCESS;
   if (cbuf != NULL) {
      IOVector_Gather(v, (uint32)count, cbuf, totalSize);
      ret = FileIO_Write(fd, cbuf, totalSize, &done);
      FileIOCoalesceFree(cbuf, kind);
   } else {
      /*
       * A write that stops inside an entry goes on with the rest of it; only
       * an error (or a write that makes no progress) ends the call.
       */
      int i = 0;
      size_t within = 0;
      /* Leading empty entries are skipped so that each batch starts with real data; a return of 0
         then truly means that no progress was made. */
      while (i < count && v[i].length == 0) {
         i++;
      }
      while (i < count) {
         struct iovec iov[64];
         int n = 0;
         for (int j = i; j < count && n < 64; j++) {
            iov[n].iov_base = (uint8 *)v[j].base + (j == i ? within : 0);
            iov[n].iov_len = v[j].length - (j == i ? within : 0);
            n++;
         }
         ssize_t r = fileIOWritev(fd->posix, iov, n);
         if (r < 0) {
            if (errno == EINTR) {
               continue;
            }
            ret = FileIOErrno2Result(errno);
            break;
         }
         if (r == 0) {
            ret = FILEIO_RESULT_GENERIC;
            break;
         }
         done += (size_t)r;
         size_t left = (size_t)r;
         while (left > 0 && i < count) {
            size_t avail = v[i].length - within;
            if (left >= avail) {
               left -= avail;
               i++;
               within = 0;
            } else {
               within += left;
               left = 0;
            }
         }
         while (i < count && v[i].length == within) {
            i++;
            within = 0;
         }
      }
   }
   if (actual != NULL) {
      *actual = done;
   }
   return ret;
}

/* Reads at an explicit position, leaving the descriptor's own offset where it was. If no buffer
   can be had, the entries are read one after another: with offset 4096 and a first entry of 100
   bytes, the second starts at 4196. */
static FileIOResult
FileIOPreadvCoalesced(FileIOHandle *fd, const IOVectorEntry *v, int count, uint64 offset,
                      size_t totalSize, size_t *actual)
{
   static int eintrLogged;
   int kind = 0;
   void *cbuf = NULL;
   IOVectorEntry single;
   const IOVectorEntry *entries = v;
   int numEntries = count;
   if (FileIOCoalesce(fd, count, totalSize, TRUE)) {
      cbuf = FileIOCoalesceBuffer(fd, totalSize, &kind);
      if (cbuf != NULL) {
         single.base = cbuf;
         single.length = totalSize;
         entries = &single;
         numEntries = 1;
      }
   }
   size_t done = 0;
   uint64 pos = offset;
   FileIOResult ret = FILEIO_RESULT_SUCCESS;
   /* The breaks inside leave only the inner loop; the test of ret is what stops the remaining
      entries after an error or the end of the file. */
   for (int i = 0; i < numEntries && ret == FILEIO_RESULT_SUCCESS; i++) {
      size_t got = 0;
      while (got < entries[i].length) {
         ssize_t r = pread(fd->posix, (uint8 *)entries[i].base + got, entries[i].length - got,
                           (off_t)pos);
         if (r < 0) {
            if (errno == EINTR) {
               /* The exchange lets this message through once per process, so frequent signals
                  cannot flood the log. */
               if (!__atomic_exchange_n(&eintrLogged, 1, __ATOMIC_ACQ_REL)) {
                  Log("FILE: %s got EINTR.  Retrying\n", "FileIOPreadvCoalesced");
               }
               continue;
            }
            ret = FileIOErrno2Result(errno);
            break;
         }
         if (r == 0) {
            ret = FILEIO_RESULT_EOF;
            break;
         }
         got += (size_t)r;
         pos += (uint64)r;
         done += (size_t)r;
      }
   }
   if (cbuf != NULL) {
      IOVector_Scatter(cbuf, done, v, (uint32)count);
      FileIOCoalesceFree(cbuf, kind);
   }
   if (actual != NULL) {
      *actual = done;
   }
   return ret;
}

/* Mirrors the positioned read, except that the data is gathered before the transfer and nothing
   has to be copied back. The buffer goes back whether the write succeeded or not. */
static FileIOResult
FileIOPwritevCoalesced(FileIOHandle *fd, const IOVectorEntry *v, int count, uint64 offset,
                       size_t totalSize, size_t *actual)
{
   static int eintrLogged;
   static int shortLogged;
   int kind = 0;
   void *cbuf = NULL;
   IOVectorEntry single;
   const IOVectorEntry *entries = v;
   int numEntries = count;
   if (FileIOCoalesce(fd, count, totalSize, TRUE)) {
      cbuf = FileIOCoalesceBuffer(fd, totalSize, &kind);
      if (cbuf != NULL) {
         IOVector_Gather(v, (uint32)count, cbuf, totalSize);
         single.base = cbuf;
         single.length = totalSize;
         entries = &single;
         numEntries = 1;
      }
   }
   size_t done = 0;
   uint64 pos = offset;
   FileIOResult ret = FILEIO_RESULT_SUCCESS;
   for (int i = 0; i < numEntries && ret == FILEIO_RESULT_SUCCESS; i++) {
      size_t put = 0;
      while (put < entries[i].length) {
         size_t want = entries[i].length - put;
         ssize_t r = fileIOPwrite(fd->posix, (uint8 *)entries[i].base + put, want, (off_t)pos);
         if (r < 0) {
            if (errno == EINTR) {
               if (!__atomic_exchange_n(&eintrLogged, 1, __ATOMIC_ACQ_REL)) {
                  Log("FILE: %s got EINTR.  Retrying\n", "FileIOPwritevCoalesced");
               }
               continue;
            }
            ret = FileIOErrno2Result(errno);
            break;
         }
         if (r == 0) {
            /* Nothing written of a non-empty entry is a failure, not success. */
            ret = FILEIO_RESULT_GENERIC;
            break;
         }
         /* A short write is no error: it is logged once, and the loop goes on with the rest of the
            entry at the advanced position. */
         if ((size_t)r < want && !__atomic_exchange_n(&shortLogged, 1, __ATOMIC_ACQ_REL)) {
            Log("FILE: %s wrote %zu out of %zu bytes.\n", "FileIOPwritevCoalesced", (size_t)r,
                want);
         }
         put += (size_t)r;
         pos += (uint64)r;
         done += (size_t)r;
      }
   }
   if (cbuf != NULL) {
      FileIOCoalesceFree(cbuf, kind);
   }
   if (actual != NULL) {
      *actual = done;
   }
   return ret;
}

FileIOResult
FileIO_Preadv(FileIOHandle *fd, const IOVectorEntry *v, int count, uint64 offset,
              size_t totalSize, size_t *actual)
{
   FileIOCheckSize(totalSize);
   return FileIOPreadvCoalesced(fd, v, count, offset, totalSize, actual);
}

FileIOResult
FileIO_Pwritev(FileIOHandle *fd, const IOVectorEntry *v, int count, uint64 offset,
               size_t totalSize, size_t *actual)
{
   FileIOCheckSize(totalSize);
   return FileIOPwritevCoalesced(fd, v, count, offset, totalSize, actual);
}

/* One entry never coalesces, so the data lands directly in buf. No count is returned:
   FILEIO_RESULT_EOF says that fewer than len bytes were there, but not how many. */
FileIOResult
FileIO_Pread(FileIOHandle *fd, void *buf, size_t len, uint64 offset)
{
   IOVectorEntry e = {.base = buf, .length = len};
   return FileIO_Preadv(fd, &e, 1, offset, len, NULL);
}

FileIOResult
FileIO_Pwrite(FileIOHandle *fd, const void *buf, size_t len, uint64 offset)
{
   /* The cast only satisfies IOVectorEntry, which reads and writes share; the write path does not
      modify the data. */
   IOVectorEntry e = {.base = (void *)buf, .length = len};
   return FileIO_Pwritev(fd, &e, 1, offset, len, NULL);
}

/* Returns the new offset from the start of the file, or -1 on failure. An unknown origin is
   treated as the beginning. */
int64
FileIO_Seek(const FileIOHandle *fd, int64 distance, FileIOSeekOrigin origin)
{
   int whence = origin == FILEIO_SEEK_CURRENT ? SEEK_CUR
                : origin == FILEIO_SEEK_END   ? SEEK_END
                                              : SEEK_SET;
   return lseek(fd->posix, (off_t)distance, whence);
}

Bool
FileIO_Truncate(FileIOHandle *fd, uint64 size)
{
   return ftruncate(fd->posix, (off_t)size) == 0;
}

/* Returns 0 on success, unlike the Bool calls around it. */
int
FileIO_Sync(const FileIOHandle *fd)
{
   return fsync(fd->posix);
}

/* st_blocks counts units of 512 bytes whatever block size the file system uses, so 8 blocks are
   4096 bytes. A sparse file can have fewer allocated than logical bytes. Either pointer may be
   NULL. */
FileIOResult
FileIO_GetAllocSize(const FileIOHandle *fd, uint64 *logicalBytes, uint64 *allocedBytes)
{
   struct stat st;
   if (fstat(fd->posix, &st) != 0) {
      return FileIOErrno2Result(errno);
   }
   if (logicalBytes != NULL) {
      *logicalBytes = (uint64)st.st_size;
   }
   if (allocedBytes != NULL) {
      *allocedBytes = (uint64)st.st_blocks * 512;
   }
   return FILEIO_RESULT_SUCCESS;
}

/* Only ever grows the allocation; a smaller size fails with EINVAL and an equal one succeeds
   without a change. */
Bool
FileIO_SetAllocSize(const FileIOHandle *fd, uint64 size)
{
   struct stat st;
   if (fstat(fd->posix, &st) != 0) {
      return FALSE;
   }
   uint64 alloc = (uint64)st.st_blocks * 512;
   if (size < alloc) {
      errno = EINVAL;
      return FALSE;
   }
   if (size == alloc) {
      return TRUE;
   }
   /* KEEP_SIZE reserves space without changing the file's length. Going from 4096 to 16384 asks
      for 12288 bytes starting at offset 4096. */
   return fallocate(fd->posix, FALLOC_FL_KEEP_SIZE, (off_t)alloc, (off_t)(size - alloc)) == 0;
}

FileIOResult
FileIO_GetAllocSizeByPath(const char *path, uint64 *logicalBytes, uint64 *allocedBytes)
{
   struct stat st;
   if (Posix_Stat(path, &st) != 0) {
      return FileIOErrno2Result(errno);
   }
   if (logicalBytes != NULL) {
      *logicalBytes = (uint64)st.st_size;
   }
   if (allocedBytes != NULL) {
      *allocedBytes = (uint64)st.st_blocks * 512;
   }
   return FILEIO_RESULT_SUCCESS;
}

int64
FileIO_GetSize(const FileIOHandle *fd)
{
   struct stat st;
   return fstat(fd->posix, &st) == 0 ? (int64)st.st_size : -1;
}

int64
FileIO_GetSizeByPath(const char *path)
{
   struct stat st;
   return Posix_Stat(path, &st) == 0 ? (int64)st.st_size : -1;
}

int64
FileIO_GetModTime(const FileIOHandle *fd)
{
   struct stat st;
   return fstat(fd->posix, &st) == 0 ? (int64)st.st_mtime : -1;
}

/* Every failure gives FILEIO_RESULT_GENERIC, so the result does not tell a missing file from a
   refused one. */
FileIOResult
FileIO_Access(const char *path, int accessMode)
{
   if (path == NULL) {
      errno = EFAULT;
      return FILEIO_RESULT_GENERIC;
   }
   int mode = 0;
   if (accessMode & FILEIO_ACCESS_READ) {
      mode |= R_OK;
   }
   if (accessMode & FILEIO_ACCESS_WRITE) {
      mode |= W_OK;
   }
   if (accessMode & FILEIO_ACCESS_EXEC) {
      mode |= X_OK;
   }
   if (accessMode & FILEIO_ACCESS_EXISTS) {
      /* F_OK is 0, so this adds no bit; asking for existence alone works because the mode then
         stays 0. */
      mode |= F_OK;
   }
   return Posix_Access(path, mode) == 0 ? FILEIO_RESULT_SUCCESS : FILEIO_RESULT_GENERIC;
}

uint32
FileIO_GetFlags(const FileIOHandle *fd)
{
   return fd->flags;
}

const char *
FileIO_Filename(const FileIOHandle *fd)
{
   return fd->fileName;
}

static long fileIOFsTypeForTest;

void
FileIO_SetFsTypeForTest(long type)
{
   fileIOFsTypeForTest = type;
}

/* Only tells whether the volume's type rules the size out, not whether there is room for it. An
   unknown file system, or a failing fstatfs, counts as able. */
Bool
FileIO_SupportsFileSize(const FileIOHandle *fd, uint64 requestedSize)
{
   struct statfs sfs;
   if (fstatfs(fd->posix, &sfs) != 0) {
      Log("FILE: %s fstatfs failure: %s\n", "FileIO_SupportsFileSize", Err_ErrString());
      return TRUE;
   }
   /* A type set by a test replaces the system's answer and also skips the mount lookup for FUSE. */
   if (fileIOFsTypeForTest != 0) {
      sfs.f_type = fileIOFsTypeForTest;
   } else if ((unsigned long)sfs.f_type == FS_MAGIC_FUSE) {
      /*
       * A FAT volume served in user space (where the kernel has no vfat) keeps
       * FAT's limit; the driver's name is in the mount's type "fuse.NAME".
       */
      struct stat st;
      char *type = NULL;
      if (fstat(fd->posix, &st) == 0 && FileMountInfoByDev(st.st_dev, NULL, &type) &&
          strcmp(type, "fuse.fusefat") == 0) {
         sfs.f_type = FS_MAGIC_MSDOS;
      }
      free(type);
   }
   /* The limit lies just below 4 GiB: 0xFFFFFFFF bytes are accepted, 0x100000000 are not. */
   if ((sfs.f_type == FS_MAGIC_MSDOS || sfs.f_type == FS_MAGIC_UFS) &&
       requestedSize >= 0x100000000ull) {
      return FALSE;
   }
   return TRUE;
}

int
FileIO_GetIOAlignment(const FileIOHandle *fd)
{
   (void)fd;
   return 512;
}

/* Raises privileges only when the effective user is not root already, and gives them back only in
   that case. The creation mode passed on is 0, so this is meant for files that exist. */
int
FileIO_PrivilegedPosixOpen(const char *path, int flags)
{
   if (path == NULL) {
      errno = EFAULT;
      return -1;
   }
   Bool drop = geteuid() != 0;
   uid_t uid = (uid_t)-1;
   if (drop) {
      uid = Id_EnterSuperUser();
   }
   int fd = Posix_Open(path, flags, 0);
   /* Giving up the privileges may change errno, so the value from the open is saved and put back. */
   int err = errno;
   if (drop) {
      Id_LeaveSuperUser(uid);
   }
   errno = err;
   return fd;
}

/* The stream gets a duplicate descriptor, so fclose leaves the handle open and each must be closed
   separately. Both share one file offset, so buffered stream access and direct calls on the handle
   can disturb each other. */
FILE *
FileIO_DescriptorToStream(const FileIOHandle *fd)
{
   int dupFd = dup(fd->posix);
   if (dupFd < 0) {
      return NULL;
   }
   const char *mode;
   if ((fd->flags & (FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE)) ==
       (FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE)) {
      mode = "r+";
   } else if (fd->flags & FILEIO_OPEN_ACCESS_WRITE) {
      /* Unlike fopen, fdopen does not truncate the file for "w". */
      mode = "w";
   } else {
      mode = "r";
   }
   FILE *stream = fdopen(dupFd, mode);
   if (stream == NULL) {
      close(dupFd);
   }
   return stream;
}

/* "/a/b" becomes "/a/b~". The temporary file thus lies in the same directory as the full path,
   which lets rename replace the target in one step. The caller frees the result. */
char *
FileIO_AtomicTempPath(const char *path)
{
   char *full = File_FullPath(path);
   if (full == NULL) {
      Log("%s: File_FullPath of '%s' failed.\n", "FileIO_AtomicTempPath", path);
      return NULL;
   }
   char *tmp = Str_AsprintfOrPanic(NULL, "%s~", full);
   free(full);
   return tmp;
}

/* Creates the temporary file with the permissions and owner of the open original. fileFD must be
   open and carry a name. On failure tempFD is left invalid and any file created here is removed. */
FileIOResult
FileIO_AtomicTempFile(FileIOHandle *fileFD, FileIOHandle *tempFD)
{
   static const char fn[] = "FileIO_AtomicTempFile";
   FileIO_Invalidate(tempFD);
   char *tempPath = FileIO_AtomicTempPath(fileFD->fileName);
   if (tempPath == NULL) {
      return FILEIO_RESULT_GENERIC;
   }
   struct stat st;
   if (fstat(fileFD->posix, &st) != 0) {
      Log("%s: Failed to fstat '%s', errno: %d.\n", fn, fileFD->fileName, errno);
      free(tempPath);
      return FILEIO_RESULT_GENERIC;
   }
   /* Removes a leftover from an earlier run. Other errors are only logged, since the exclusive
      creation below fails anyway if the name is still there. */
   if (Posix_Unlink(tempPath) != 0 && errno != ENOENT) {
      Log("%s: Failed to unlink temporary file, errno: %d\n", fn, errno);
   }
   /* No following of links: a planted "~" link must not redirect the write. */
   FileIOResult r = FileIO_Create(tempFD, tempPath,
                                  FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE |
                                     FILEIO_OPEN_ACCESS_NOFOLLOW,
                                  FILEIO_OPEN_CREATE_SAFE, (int)(st.st_mode & 07777));
   if (r != FILEIO_RESULT_SUCCESS) {
      Log("%s: Failed to create temporary file, %s (%d). errno: %d\n", fn,
          FileIO_MsgErrorText(r), (int)r, errno);
      free(tempPath);
      return r;
   }
   /* The mode given at creation is cut by the umask: 0666 under umask 022 arrives as 0644, and
      this sets it back to 0666. */
   if (fchmod(tempFD->posix, st.st_mode & 07777) != 0) {
      Log("%s: Failed to chmod temporary file, errno: %d\n", fn, errno);
      goto bail;
   }
   if (fchown(tempFD->posix, st.st_uid, st.st_gid) != 0) {
      Log("%s: Failed to chown temporary file, errno: %d\n", fn, errno);
      goto bail;
   }
   free(tempPath);
   return FILEIO_RESULT_SUCCESS;

bail:
   if (FileIO_CloseAndUnlink(tempFD)) {
      Log("%s: Failed to clean up temporary file, errno: %d\n", fn, errno);
   }
   free(tempPath);
   return FILEIO_RESULT_GENERIC;
}

/* Puts the temporary file in place of the original and leaves fileFD open on the new content,
   while tempFD ends up closed. If the rename fails, both handles stay open and the temporary file
   remains, so the caller has to clean up. */
Bool
FileIO_AtomicUpdate(FileIOHandle *fileFD, FileIOHandle *tempFD)
{
   if (Posix_Rename(tempFD->fileName, fileFD->fileName) != 0) {
      int err = errno;
      Log("%s: rename of '%s' to '%s' failed %d.\n", "FileIO_AtomicUpdate", tempFD->fileName,
          fileFD->fileName, err);
      errno = err;
      return FALSE;
   }
   /* Only the descriptors change places, so fileFD keeps its name, flags and lock. With 5 in
      fileFD and 7 in tempFD, fileFD ends with 7, and closing tempFD closes 5, the replaced file. */
   int32 tmp = fileFD->posix;
   fileFD->posix = tempFD->posix;
   tempFD->posix = tmp;
   FileIO_Close(tempFD);
   errno = 0;
   return TRUE;
}
