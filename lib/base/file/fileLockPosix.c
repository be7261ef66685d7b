/*
 * Identities of the lock protocol (machine, execution, location checksum)
 * and device lock files.
 */
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "file/file.h"
#include "file/fileLockInt.h"
#include "hostinfo/hostinfo.h"
#include "id/id.h"
#include "log/log.h"
#include "misc/misc.h"
#include "posix/posix.h"
#include "random/random.h"
#include "str/str.h"
#include "uuid/uuid.h"

/* Builds the identities that say who holds a lock, decides whether a recorded holder still runs,
   and takes device locks on that basis. A machine ID names the host, and an execution ID joins a
   pid with its start time so that a reused pid is not mistaken for the old process.
   FileLock_AcquireDevice writes its pid and machine ID into an LCK.. file; on finding one already
   there, it reads that line back and removes the file only if it judges it stale. The machine ID
   is computed once and shared by all threads, while the two test overrides are plain globals to be
   set before other threads run. */
static char *fileLockMachineID;
static char *fileLockMachineIDOverride;

/* The older form: base-64 of the host-name hash and the hardware address. */
static char *
FileLockOldMachineID(void)
{
   uint32 hash;
   uint64 hw;
   Hostinfo_MachineID(&hash, &hw);
   /* Bytes 0-3 hold the host-name hash and bytes 4-11 the hardware address;
      FileLockOldMachineIDMatch relies on this split. Twelve bytes encode to exactly 16 characters
      without padding. */
   uint8 raw[12];
   memcpy(raw, &hash, 4);
   memcpy(raw + 4, &hw, 8);
   char *text = NULL;
   if (!Base64_EncodeAlloc(raw, sizeof raw, &text)) {
      return Util_StrdupOrPanic("unknown");
   }
   /* FileLockDecodeOld undoes this swap before decoding, so the two must change together. */
   for (char *p = text; *p; p++) {
      if (*p == '/') {
         *p = '-';
      }
   }
   return text;
}

/* The result is borrowed: callers must not free it. The override is checked first and never enters
   the cache, so clearing it brings the real identity back. */
const char *
FileLockMachineID(void)
{
   if (fileLockMachineIDOverride != NULL) {
      return fileLockMachineIDOverride;
   }
   char *id = __atomic_load_n(&fileLockMachineID, __ATOMIC_ACQUIRE);
   if (id != NULL) {
      return id;
   }
   char *uuid = UUID_GetHostText();
   char *fresh;
   if (uuid != NULL) {
      fresh = Str_AsprintfOrPanic(NULL, "uuid=%s", uuid);
      free(uuid);
      /* The ID must be one word, because FileLock_AcquireDevice reads it back with %s, which stops
         at white space. */
      for (char *p = fresh; *p; p++) {
         if (isspace((unsigned char)*p)) {
            *p = '-';
         }
      }
   } else {
      fresh = FileLockOldMachineID();
   }
   /* Threads may race to compute the ID, but only the first stores it. On failure the exchange
      puts the winner's pointer into none, so the loser frees its own copy and all callers see the
      same string. */
   char *none = NULL;
   if (!__atomic_compare_exchange_n(&fileLockMachineID, &none, fresh, FALSE, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      free(fresh);
      return none;
   }
   return fresh;
}

void
FileLock_SetMachineIDForTest(const char *machineID)
{
   free(fileLockMachineIDOverride);
   fileLockMachineIDOverride = machineID ? Util_StrdupOrPanic(machineID) : NULL;
}

/* Fills out only on success. A text that decodes to anything but 12 bytes is refused, so the
   caller's fixed offsets stay valid. */
static Bool
FileLockDecodeOld(const char *text, uint8 out[12])
{
   char *copy = Util_StrdupOrPanic(text);
   for (char *p = copy; *p; p++) {
      if (*p == '-') {
         *p = '/';
      }
   }
   uint8 buf[32];
   size_t n = 0;
   Bool ok = Base64_Decode(copy, buf, sizeof buf, &n) && n == 12;
   free(copy);
   if (ok) {
      memcpy(out, buf, 12);
   }
   return ok;
}

/* IDs of the same form are compared as text. For a uuid of ours against an old-form ID, our own
   old form is recomputed and compared; the reverse case cannot be settled, since a hardware
   address cannot be derived from their uuid, and counts as no match. */
Bool
FileLockOldMachineIDMatch(const char *mine, const char *theirs)
{
   Bool mineUuid = strncmp(mine, "uuid=", 5) == 0;
   Bool theirsUuid = strncmp(theirs, "uuid=", 5) == 0;
   if (mineUuid && theirsUuid) {
      return strcmp(mine + 5, theirs + 5) == 0;
   }
   if (!mineUuid && !theirsUuid) {
      return strcmp(mine, theirs) == 0;
   }
   if (!mineUuid) {
      return FALSE;
   }
   uint8 a[12];
   uint8 b[12];
   char *old = FileLockOldMachineID();
   Bool okA = FileLockDecodeOld(old, a);
   free(old);
   if (!okA) {
      Warning("%s: unexpected decode problem #1 (%s)\n", "OldMachineIDMatch", mine);
      return FALSE;
   }
   if (!FileLockDecodeOld(theirs, b)) {
      Warning("%s: unexpected decode problem #2 (%s)\n", "OldMachineIDMatch", theirs);
      return FALSE;
   }
   /* Skipping the first four bytes ignores the host-name hash, so a machine that was renamed still
      matches by its hardware address. */
   return memcmp(a + 4, b + 4, 8) == 0;
}

int
FileLockProcessState(pid_t pid)
{
   /* To kill, zero and negative values mean process groups, so they cannot be asked about as one
      process. */
   if (pid <= 0) {
      return 2;
   }
   /* Signal 0 delivers nothing and only checks existence. EPERM still proves that the process is
      there, owned by another user. */
   if (kill(pid, 0) == 0 || errno == EPERM) {
      return 0;
   }
   return errno == ESRCH ? 1 : 2;
}

/* The process's start in microseconds since the epoch, 0 when unknown. */
static unsigned long long
FileLockStartTime(pid_t pid)
{
   static unsigned long long bootTime;
   /* Boot time does not depend on the pid, so it is read once and kept for later calls. */
   if (bootTime == 0) {
      FILE *f = fopen("/proc/stat", "re");
      if (f != NULL) {
         char line[256];
         while (fgets(line, sizeof line, f) != NULL) {
            unsigned long long bt;
            if (sscanf(line, "btime %llu", &bt) == 1) {
               bootTime = bt;
               break;
            }
         }
         fclose(f);
      }
   }
   char path[64];
   snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
   FILE *f = fopen(path, "re");
   if (f == NULL) {
      return 0;
   }
   char buf[1024];
   size_t n = fread(buf, 1, sizeof buf - 1, f);
   fclose(f);
   buf[n] = '\0';
   /* The name may hold blanks and parentheses: fields follow the last ')'. */
   char *p = strrchr(buf, ')');
   if (p == NULL) {
      return 0;
   }
   unsigned long long start = 0;
   /* Field 22 (starttime) is the 20th after the name. */
   if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
              &start) != 1) {
      return 0;
   }
   long hz = sysconf(_SC_CLK_TCK);
   if (hz <= 0) {
      hz = 100;
   }
   /* The btime value is in seconds and start in clock ticks since boot. With hz 100 a tick is
      10000 microseconds, so btime 1700000000 and start 250 give 1700000002500000. */
   return bootTime * 1000000ull + start * (1000000ull / (unsigned long long)hz);
}

/* Gives text such as "4321-1700000002500000", which the caller frees, or NULL when the process is
   known to be gone. FileLockValidExecutionID parses this form. */
char *
FileLockExecutionID(pid_t pid)
{
   if (FileLockProcessState(pid) == 1) {
      return NULL;
   }
   return Str_AsprintfOrPanic(NULL, "%d-%llu", (int)pid, FileLockStartTime(pid));
}

/* Doubt counts as valid: FALSE needs proof, either that the pid is gone or that it now has another
   start time. Calling a live holder dead would let its lock be broken. */
Bool
FileLockValidExecutionID(const char *executionID)
{
   int pid = -1;
   unsigned long long start = 0;
   Bool haveStart;
   int consumed = 0;
   /* %n stores how many characters were read and is not counted in the result, so the test for NUL
      there rejects trailing text. "4321-17x" fails both this form and the bare pid form below. */
   if (sscanf(executionID, "%d-%llu%n", &pid, &start, &consumed) == 2 &&
       executionID[consumed] == '\0') {
      haveStart = TRUE;
   } else if (sscanf(executionID, "%d%n", &pid, &consumed) == 1 &&
              executionID[consumed] == '\0') {
      haveStart = FALSE;
   } else {
      pid = -1;
      haveStart = FALSE;
   }
   if (pid < 0) {
      Warning("FILE: %s parse error on '%s'. Assuming valid.\n", "FileLockValidExecutionID",
              executionID);
      return TRUE;
   }
   int state = FileLockProcessState(pid);
   if (state == 1) {
      return FALSE;
   }
   if (state == 2) {
      return TRUE;
   }
   /* A zero on either side means the start time is unknown, and then the running pid alone
      decides. */
   if (haveStart && start != 0) {
      unsigned long long now = FileLockStartTime(pid);
      if (now != 0 && now != start) {
         return FALSE; /* the pid was reused */
      }
   }
   return TRUE;
}

uint32
FileLockLocationChecksum(const char *path)
{
   uint32 hash = 5381;
   for (const char *p = path; *p; p++) {
      /* The casts sign-extend each byte, so bytes from 0x80 up count as negative whatever the
         platform's plain char is. The sum wraps modulo 2^32. "a" gives 5381 * 33 + 97 = 177670,
         and an empty path gives 5381. */
      hash = hash * 33 + (uint32)(int32)(int8)*p;
   }
   return hash;
}

/* --- device locks ------------------------------------------------------ */

static char *fileLockDeviceDir;

void
FileLock_SetDeviceLockDirForTest(const char *dir)
{
   free(fileLockDeviceDir);
   fileLockDeviceDir = dir ? Util_StrdupOrPanic(dir) : NULL;
}

static const char *
FileLockDeviceDir(void)
{
   return fileLockDeviceDir != NULL ? fileLockDeviceDir : "/var/lock";
}

/* Whether the lock folder's file system links reliably (see the device lock rules). */
static Bool
FileLockUseLinking(const char *dir)
{
   struct statfs sfs;
   /* When the file system cannot be identified, the answer is the non-linking method, which needs
      only exclusive creation. */
   if (Posix_Statfs(dir, &sfs) != 0) {
      Log("FILE: Bad statfs using %s (%s).\n", dir, Err_ErrString());
      return FALSE;
   }
   switch ((unsigned long)sfs.f_type) {
   case 0x6969:     /* nfs */
   case 0xEF53:     /* ext2/3/4 */
   case 0x58465342: /* xfs */
   case 0x9123683E: /* btrfs */
      return TRUE;
   case 0xFF534D42: /* cifs */
   case 0xFE534D42: /* smb3 */
   case 0x517B:     /* smb */
   case 0x01021994: /* tmpfs */
      return FALSE;
   default: {
      char name[32];
      snprintf(name, sizeof name, "0x%lx", (unsigned long)sfs.f_type);
      Log("FILE: Unknown filesystem '%s'. Using non-linking file locking.\n", name);
      return FALSE;
   }
   }
}

/*
 * Removes path only while holding flock on the open file fd and only when
 * the path still names that file: two processes that both found one stale
 * lock must not remove the lock a third one made meanwhile.
 */
static int
FileLockRemoveIfSameFile(int fd, const char *path)
{
   if (flock(fd, LOCK_EX) != 0) {
      return errno;
   }
   struct stat a;
   struct stat b;
   int rc = 0;
   if (fstat(fd, &a) != 0) {
      rc = errno;
   } else if (lstat(path, &b) != 0) {
      /* A path that has already vanished counts as success, since another process has done the
         removal. If the path names a different file, rc stays 0 and that newer lock is left alone. */
      rc = errno == ENOENT ? 0 : errno;
   } else if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
      rc = unlink(path) == 0 || errno == ENOENT ? 0 : errno;
   }
   flock(fd, LOCK_UN);
   return rc;
}

/* Reads the first line of an open lock file; FALSE when there is none yet. */
static Bool
FileLockReadLine(int fd, char *line, size_t size)
{
   /* Reading at offset 0 leaves the file position alone, so the caller can retry on the same
      descriptor and get the whole line. Text without a newline is treated as still being written. */
   ssize_t n = pread(fd, line, size - 1, 0);
   if (n <= 0) {
      return FALSE;
   }
   line[n] = '\0';
   char *nl = strchr(line, '\n');
   if (nl == NULL) {
      return FALSE;
   }
   *nl = '\0';
   return TRUE;
}

int
FileLock_AcquireDevice(const char *device)
{
   const char *dir = FileLockDeviceDir();
   char *lockPath = Str_AsprintfOrPanic(NULL, "%s/LCK..%s", dir, device);
   /* The pid keeps the temporary names of different processes apart: pid 42 gives the suffix
      ".t00042". */
   char *tmpPath = Str_AsprintfOrPanic(NULL, "%s/LTMP..%s.t%05d", dir, device, (int)getpid());
   char *line = Str_AsprintfOrPanic(NULL, "%d %s\n", (int)getpid(), FileLockMachineID());
   int result = -1;
   uid_t uid;

   /* Each pass tries to create the lock, and returns to the top if the existing one vanished or
      was removed as stale. Another process may win in between, so the passes are bounded and
      running out yields -1. */
   for (int attempt = 0; attempt < 100; attempt++) {
      Bool linking = FileLockUseLinking(dir);
      const char *created = linking ? tmpPath : lockPath;
      uid = Id_EnterSuperUser();
      /* No following of links: a planted link must not make us create another file. */
      int fd = Posix_Open(created, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          linking ? 0444 : 0644);
      /* errno is saved before the privileges are dropped, as that call may change it. */
      int err = errno;
      Id_LeaveSuperUser(uid);
      /* An existing file is an expected outcome only when lockPath itself is created, where it
         leads on to the check of the holder. For the temporary file it is an error. */
      if (fd < 0 && (linking || err != EEXIST)) {
         Log("FILE: Failed to create new lock file %s (%s).\n", created, Err_Errno2String(err));
         goto out;
      }
      if (fd >= 0) {
         /* Readers that find the file empty wait on this lock for the line. */
         flock(fd, LOCK_EX);
         ssize_t w = write(fd, line, strlen(line));
         flock(fd, LOCK_UN);
         close(fd);
         if (w != (ssize_t)strlen(line)) {
            Warning("FILE: Failed to write to new lock file %s (%s).\n", created,
                    Err_ErrString());
            uid = Id_EnterSuperUser();
            unlink(created);
            Id_LeaveSuperUser(uid);
            goto out;
         }
         if (!linking) {
            result = 1;
            goto out;
         }
         uid = Id_EnterSuperUser();
         /* The link fails with EEXIST if the lock exists, so it is the atomic step that takes the
            lock. The line is complete by then, so readers never find a linked lock empty. The
            temporary name is dropped whether or not the link succeeded. */
         int lrc = Posix_Link(tmpPath, lockPath);
         int lerr = errno;
         if (Posix_Unlink(tmpPath) != 0) {
            Warning("FILE: Failed to remove temporary lock file %s (%s).\n", tmpPath,
                    Err_ErrString());
         }
         Id_LeaveSuperUser(uid);
         if (lrc == 0) {
            result = 1;
            goto out;
         }
         if (lerr != EEXIST) {
            goto out;
         }
      }
      /* The lock file exists: who holds it? */
      uid = Id_EnterSuperUser();
      int lfd = Posix_Open(lockPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      err = errno;
      Id_LeaveSuperUser(uid);
      if (lfd < 0) {
         Warning("FILE: Failed to open existing lock file %s (%s).\n", lockPath,
                 Err_Errno2String(err));
         /* The holder released the lock between our attempt and this open, so try to create it
            again. */
         if (err == ENOENT) {
            continue;
         }
         goto out;
      }
      char buf[1100];
      Bool haveLine = FileLockReadLine(lfd, buf, sizeof buf);
      if (!haveLine) {
         /* Its maker may still be writing: wait on its lock, then read again. */
         for (int i = 0; i < 20 && !haveLine; i++) {
            flock(lfd, LOCK_SH);
            flock(lfd, LOCK_UN);
            haveLine = FileLockReadLine(lfd, buf, sizeof buf);
            if (!haveLine) {
               usleep(10000);
            }
         }
      }
      int pid = 0;
      char machine[1000];
      Bool stale = FALSE;
      if (!haveLine) {
         Warning("FILE: Failed to read line from lock file %s (%s).\n", lockPath,
                 Err_ErrString());
         stale = TRUE;
      } else if (sscanf(buf, "%d %999s", &pid, machine) != 2) {
         Warning("FILE: Badly formatted lock file %s.\n", lockPath);
         /* A pid means something only on its own machine, so a lock from another machine counts as
            held. So does one whose process runs, this process included, or whose state cannot be
            told. */
         stale = TRUE;
      } else if (strcmp(machine, FileLockMachineID()) != 0 || FileLockProcessState(pid) != 1) {
         close(lfd);
         result = 0;
         goto out;
      } else {
         Log("FILE: Found a previous instance of lock file '%s'. It will be removed "
             "automatically.\n",
             lockPath);
         stale = TRUE;
      }
      if (stale) {
         uid = Id_EnterSuperUser();
         /* lfd must stay open until here, because it identifies the file that was judged stale. */
         int rc = FileLockRemoveIfSameFile(lfd, lockPath);
         Id_LeaveSuperUser(uid);
         close(lfd);
         if (rc != 0) {
            Warning("FILE: Failed to remove stale lock file %s (%s).\n", lockPath,
                    Err_Errno2String(rc));
            goto out;
         }
         continue;
      }
      close(lfd);
   }
out:
   free(lockPath);
   free(tmpPath);
   free(line);
   return result;
}

/* Removes the lock by name without reading who holds it, so call it only after
   FileLock_AcquireDevice returned 1 for the same device. A missing lock file gives FALSE. */
Bool
FileLock_ReleaseDevice(const char *device)
{
   char *lockPath = Str_AsprintfOrPanic(NULL, "%s/LCK..%s", FileLockDeviceDir(), device);
   uid_t uid = Id_EnterSuperUser();
   int rc = Posix_Unlink(lockPath);
   int err = errno;
   Id_LeaveSuperUser(uid);
   if (rc != 0) {
      Log("FILE: Cannot remove lock file %s (%s).\n", lockPath, Err_Errno2String(err));
   }
   free(lockPath);
   return rc == 0;
}
