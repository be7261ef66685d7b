/*
 * Lock directories: a lock on F is the directory F + ".lck" holding one
 * 512-byte member file per holder or waiter. A newcomer reserves a number
 * with an entry directory D<r>.lck and an entry file E<r>.lck, draws a
 * number one above the largest it sees, publishes its member M<r>.lck by
 * renaming the complete entry file, and then waits for every member ahead of
 * it (smaller number, ties by member name; shared holders do not wait for
 * each other). Members are only judged while no entry directory exists.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file/file.h"
#include "file/fileLockInt.h"
#include "log/log.h"
#include "misc/misc.h"
#include "panic/panic.h"
#include "posix/posix.h"
#include "str/str.h"

/* Acquisition turns a path into its lock directory name, reserves a random number there, and makes
   two passes over the directory: one untracked pass to find the largest number in use, and one
   tracked pass, after the member is published, to wait for members ahead. Both passes use the same
   scanner with a different visitor, and a single FileLockValues record for the caller carries its
   number, member name and accumulated wait time between them. The scanner also clears out stale
   entries and members of dead processes as it goes. Success yields a token that must be handed to
   release, which deletes the member and tries to delete the directory. */
#define FILELOCK_SUFFIX ".lck"
#define FILELOCK_SIGNATURE 0x4B434C46u
/* Stands in for a member path when a shared lock was granted without creating anything on disk.
   Real member paths contain a slash, so the two cannot be confused. */
#define FILELOCK_IMPLICIT "[implicit]"
/* Sizes the argv arrays that callers pass to the parser, so the splitter must not store more
   pointers than this. */
#define FILELOCK_MAX_ARGS 16

struct FileLockToken {
   /* Checked on entry by release and by the path query, and zeroed just before the token is freed. */
   uint32 signature;
   Bool portable;
   /* The path exactly as the caller gave it, not the normalized form. */
   char *pathName;
   /* Full path of the published member file, which release unlinks, or the implicit marker. The
      token owns both strings. */
   char *memberPath;
};

/* Called once per member during a scan. A nonzero result stops the scan and becomes its result.
   For the caller's own member, both value pointers are the same, which is how visitors recognise
   it. */
typedef int FileLockVisitor(const char *lockDir, const char *name, FileLockValues *member,
                            FileLockValues *mine);

/* --- member text -------------------------------------------------------- */

char *
FileLockMemberText(const char *machineID, const char *executionID, uint32 number,
                   Bool exclusive, const char *lockDir)
{
   const char *dash = strchr(executionID, '-');
   /* The start value is whatever follows the first dash of the execution ID: "1234-98765" gives
      98765, and an ID without a dash gives 0. With number 8 and an exclusive lock on machine
      "mach", the text begins "mach 1234-98765 8 X 98765 lc=". */
   unsigned long long start = dash != NULL ? strtoull(dash + 1, NULL, 10) : 0;
   char lc[16];
   snprintf(lc, sizeof lc, "%u", FileLockLocationChecksum(lockDir));
   return Str_AsprintfOrPanic(NULL, "%s %s %u %s %llu lc=%s", machineID, executionID, number,
                              exclusive ? "X" : "S", start, lc);
}

static Bool
FileLockIsNameValue(const char *field)
{
   /* Both sides of the equals sign must be non-empty, so "lc=5" passes while "=5" and "lc=" do
      not. */
   const char *eq = strchr(field, '=');
   return eq != NULL && eq != field && eq[1] != '\0';
}

/* Splits in place: spaces in the buffer are overwritten and argv points into it, so the pointers
   live as long as the buffer. Runs of spaces produce no empty fields. */
static uint32
FileLockSplit(char *buffer, char **argv)
{
   uint32 argc = 0;
   char *save = NULL;
   for (char *tok = strtok_r(buffer, " ", &save); tok != NULL; tok = strtok_r(NULL, " ", &save)) {
      if (argc == FILELOCK_MAX_ARGS) {
         /* One above the limit tells the caller there were too many fields, while argv itself is
            filled exactly to its capacity. */
         return FILELOCK_MAX_ARGS + 1;
      }
      argv[argc++] = tok;
   }
   return argc;
}

/* Parses a member's text into values without copying: the strings in values point into buffer,
   which must outlive them. The count is reported on failure too, so that the caller can log the
   fields found so far. */
Bool
FileLockParseArgs(char *buffer, size_t size, char **argv, uint32 *argcOut,
                  FileLockValues *values)
{
   *argcOut = 0;
   /* The text must end inside the buffer, else splitting runs past it. */
   if (size != FILELOCK_DATA_SIZE || memchr(buffer, '\0', size) == NULL) {
      return FALSE;
   }
   uint32 argc = FileLockSplit(buffer, argv);
   *argcOut = argc > FILELOCK_MAX_ARGS ? FILELOCK_MAX_ARGS : argc;
   if (argc < 5 || argc > FILELOCK_MAX_ARGS) {
      return FALSE;
   }
   /* The older six-field form: machine pid number type start extra. */
   Bool oldForm = FALSE;
   /* An old record has a bare process number in field 1 and a sixth field that is not name=value.
      "mach 1234 7 X 98765 extra" is rewritten as "mach 1234-98765 7 X 98765 extra", after which
      the checks below handle both forms. */
   if (argc == 6 && strpbrk(argv[1], "-()") == NULL && !FileLockIsNameValue(argv[5])) {
      char *re = Str_AsprintfOrPanic(NULL, "%s %s-%s %s %s %s %s", argv[0], argv[1], argv[4],
                                     argv[2], argv[3], argv[4], argv[5]);
      size_t len = strlen(re);
      /* The rewritten text is longer than the original, so it may no longer fit with its
         terminating zero. */
      if (len >= FILELOCK_DATA_SIZE) {
         free(re);
         return FALSE;
      }
      /* The new text was built in separate storage because argv still pointed into this buffer.
         Splitting again replaces those pointers. */
      memset(buffer, 0, FILELOCK_DATA_SIZE);
      memcpy(buffer, re, len);
      free(re);
      argc = FileLockSplit(buffer, argv);
      *argcOut = argc;
      oldForm = TRUE;
   }
   for (uint32 i = 5; i < argc; i++) {
      /* Fields after the fifth must be name=value, except the old form's extra field, which was
         accepted above precisely because it is not. */
      if (!(oldForm && i == 5) && !FileLockIsNameValue(argv[i])) {
         return FALSE;
      }
   }
   char *end = NULL;
   errno = 0;
   unsigned long number = strtoul(argv[2], &end, 10);
   /* Rejects trailing characters and overflow. The explicit 32-bit bound is needed where unsigned
      long is wider, since the cast below would otherwise drop the high bits. */
   if (*argv[2] == '\0' || *end != '\0' || errno != 0 || number > 0xFFFFFFFFul) {
      return FALSE;
   }
   if (strcmp(argv[3], "S") != 0 && strcmp(argv[3], "X") != 0) {
      return FALSE;
   }
   values->machineID = argv[0];
   values->executionID = argv[1];
   values->lamportNumber = (uint32)number;
   values->lockType = argv[3];
   /* Stays NULL when the member has no lc field, and the scanner then skips its moved-directory
      check. If the field is repeated, the last one wins. */
   values->locationChecksum = NULL;
   for (uint32 i = 5; i < argc; i++) {
      if (strncmp(argv[i], "lc=", 3) == 0) {
         values->locationChecksum = argv[i] + 3;
      }
   }
   return TRUE;
}

/* --- removal ------------------------------------------------------------ */

static int
FileLockRemoveLockingFile(const char *lockDir, const char *name)
{
   char *path = Str_AsprintfOrPanic(NULL, "%s/%s", lockDir, name);
   int rc = Posix_Unlink(path) == 0 ? 0 : errno;
   /* A file that is already gone counts as removed, since another process may have deleted it
      first. */
   if (rc == ENOENT) {
      rc = 0;
   }
   if (rc != 0) {
      Warning("FILE: %s of '%s' failed: %s\n", "FileLockRemoveLockingFile", path,
              Err_Errno2String(rc));
   }
   free(path);
   return rc;
}

/*
 * Removes a member judged dead or bad, holding flock on it and only when
 * the name still names the file that was judged: two waiters that both saw
 * one dead member must not remove a newcomer's member of the same name.
 */
static int
FileLockRemoveJudged(const char *lockDir, const char *name, dev_t dev, ino_t ino)
{
   char *path = Str_AsprintfOrPanic(NULL, "%s/%s", lockDir, name);
   int rc = 0;
   int fd = Posix_Open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0) {
      rc = errno == ENOENT ? 0 : errno;
   } else {
      struct stat a;
      struct stat b;
      /* The exclusive flock makes competing removers take turns. The second one gets through after
         the first has unlinked the file, and the name then either fails lstat or shows a different
         inode. */
      if (flock(fd, LOCK_EX) != 0 || fstat(fd, &a) != 0) {
         /* Two comparisons are needed: fstat shows that the opened file is the one judged, and
            lstat that the name still leads to it. A mismatch leaves the file alone and returns 0,
            because the judged member is no longer there. */
         rc = errno;
      } else if (a.st_dev == dev && a.st_ino == ino && lstat(path, &b) == 0 &&
                 b.st_dev == dev && b.st_ino == ino) {
         rc = Posix_Unlink(path) == 0 || errno == ENOENT ? 0 : errno;
      }
      close(fd);
   }
   if (rc != 0) {
      Warning("FILE: %s of '%s' failed: %s\n", "FileLockRemoveLockingFile", path,
              Err_Errno2String(rc));
   }
   free(path);
   return rc;
}

/* --- reading a member --------------------------------------------------- */

static int
FileLockMemberValues(const char *lockDir, const char *name, char *buffer,
                     FileLockValues *values, char **argv)
{
   /* Reads and parses one member into values. ENOENT means there is nothing to consider, either
      because the file vanished or because it was malformed and has been removed here; other
      nonzero results are real failures that end the scan. */
   static const char fn[] = "FileLockMemberValues";
   char *path = Str_AsprintfOrPanic(NULL, "%s/%s", lockDir, name);
   int rc = 0;
   int fd = Posix_Open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0444);
   if (fd < 0) {
      rc = errno;
      if (rc != ENOENT) {
         Warning("FILE: %s open failure on '%s': %s\n", fn, path, Err_Errno2String(rc));
      }
      free(path);
      return rc;
   }
   struct stat st;
   if (fstat(fd, &st) != 0) {
      rc = errno;
      if (rc != ENOENT) {
         Warning("FILE: %s file size failure on '%s': %s\n", fn, path, Err_Errno2String(rc));
      }
      close(fd);
      free(path);
      return rc;
   }
   /* Remembers the identity of the file actually read, so that a later removal can tell it from a
      new file of the same name. This must be set before the bad-content path uses it. */
   values->dev = st.st_dev;
   values->ino = st.st_ino;
   uint32 argc = 0;
   Bool bad = FALSE;
   /* Members are written at full size before being renamed into place, so another size marks the
      file as bad without reading it. The field count then stays 0 and no contents are logged. */
   if (st.st_size != FILELOCK_DATA_SIZE) {
      Warning("FILE: %s file '%s': size %llu, required size %zd\n", fn, path,
              (unsigned long long)st.st_size, (ssize_t)FILELOCK_DATA_SIZE);
      bad = TRUE;
   } else {
      ssize_t n = pread(fd, buffer, FILELOCK_DATA_SIZE, 0);
      if (n < 0) {
         rc = errno;
         Warning("FILE: %s read failure on '%s': %s\n", fn, path, Err_Errno2String(rc));
         close(fd);
         free(path);
         return rc;
      }
      if (n != FILELOCK_DATA_SIZE) {
         Warning("FILE: %s read length issue on '%s': %zd and %zd\n", fn, path, n,
                 (ssize_t)FILELOCK_DATA_SIZE);
         close(fd);
         free(path);
         return EIO;
      }
      bad = !FileLockParseArgs(buffer, FILELOCK_DATA_SIZE, argv, &argc, values);
   }
   close(fd);
   if (bad) {
      Warning("FILE: %s removing problematic lock file '%s'\n", fn, path);
      Log("FILE: %s '%s' contents are:\n", fn, path);
      for (uint32 i = 0; i < argc; i++) {
         Log("FILE: %s %s argv[%u]: '%s'\n", fn, name, i, argv[i]);
      }
      rc = FileLockRemoveJudged(lockDir, name, values->dev, values->ino);
      free(path);
      /* A successful removal is reported as ENOENT so that the scanner moves on as if the member
         had never been listed. */
      return rc == 0 ? ENOENT : rc;
   }
   /* Borrowed from the directory listing, so it is valid until the scan frees its names. */
   values->memberName = (char *)name;
   free(path);
   return 0;
}

/* --- scanning ----------------------------------------------------------- */

static Bool
FileLockValidName(const char *name)
{
   /* Accepts a letter M, D or E, five digits and the suffix, such as "M00042.lck". A shorter name
      fails the digit loop at its terminating zero, so the suffix comparison never starts beyond
      the end of the string. */
   if (name[0] != 'M' && name[0] != 'D' && name[0] != 'E') {
      return FALSE;
   }
   for (int i = 1; i <= 5; i++) {
      if (name[i] < '0' || name[i] > '9') {
         return FALSE;
      }
   }
   return strcmp(name + 6, FILELOCK_SUFFIX) == 0;
}

/* One entry directory under observation across repeated scans. A scan sets marked when it sees the
   directory; the scanner clears it again before the next pass, so an unmarked record means the
   directory has gone. */
typedef struct {
   char *dirName;
   /* Grows by 200 per pass, matching the sleep between passes, and thus measures observed waiting
      instead of file timestamps. */
   uint32 age;
   Bool marked;
} FileLockActive;

static int
FileLockScan(const char *lockDir, FileLockVisitor *visitor, FileLockValues *mine,
             FileLockActive **active, size_t *numActive, Bool track)
{
   /* Runs one pass: drops foreign names, records entry directories if tracking, then visits the
      members. It works on a snapshot of the directory, so a listed file may have vanished by the
      time it is opened. */
   char **names = NULL;
   int n = File_ListDirectory(lockDir, &names);
   if (n < 0) {
      Log("FILE: %s: Could not read the directory '%s': %d\n", "FileLockScanDirectory", lockDir,
          errno);
      return EDOM;
   }
   int rc = 0;
   for (int i = 0; i < n && rc == 0; i++) {
      if (!FileLockValidName(names[i])) {
         Log("FILE: %s discarding %s from %s'; invalid file name.\n", "FileLockScanDirectory",
             names[i], lockDir);
         rc = FileLockRemoveLockingFile(lockDir, names[i]);
         free(names[i]);
         /* The slot is cleared because later loops test for NULL before looking at the first
            letter. */
         names[i] = NULL;
      }
   }
   for (int i = 0; i < n && rc == 0 && track; i++) {
      if (names[i] == NULL || names[i][0] != 'D') {
         continue;
      }
      size_t j;
      for (j = 0; j < *numActive; j++) {
         if (strcmp((*active)[j].dirName, names[i]) == 0) {
            (*active)[j].marked = TRUE;
            break;
         }
      }
      if (j == *numActive) {
         *active = Util_ReallocOrPanic(*active, (*numActive + 1) * sizeof **active);
         (*active)[*numActive].dirName = Util_StrdupOrPanic(names[i]);
         (*active)[*numActive].age = 0;
         (*active)[*numActive].marked = TRUE;
         (*numActive)++;
      }
   }
   Bool anyEntry = FALSE;
   for (int i = 0; i < n; i++) {
      if (names[i] != NULL && names[i][0] == 'D') {
         anyEntry = TRUE;
      }
   }
   /* With tracking on, an entry directory means someone may still be choosing a number, possibly
      one that sorts ahead of ours. No visitor is called in such a pass and the scanner tries again
      later. The untracked pass goes ahead regardless, since the caller's own entry directory
      exists at that time. */
   if (rc == 0 && !(track && anyEntry)) {
      for (int i = 0; i < n && rc == 0; i++) {
         if (names[i] == NULL || names[i][0] != 'M') {
            continue;
         }
         /* The caller's values are already in memory, so its own file is not read back. Passing
            the same pointer twice marks it as our own. */
         if (strcmp(names[i], mine->memberName) == 0) {
            rc = visitor(lockDir, names[i], mine, mine);
            continue;
         }
         /* The parsed values point into this buffer, which stays valid for the duration of the
            visitor call, including a long wait inside it. */
         char buffer[FILELOCK_DATA_SIZE];
         char *argv[FILELOCK_MAX_ARGS];
         FileLockValues member = {0};
         int r = FileLockMemberValues(lockDir, names[i], buffer, &member, argv);
         if (r == ENOENT) {
            continue;
         }
         if (r != 0) {
            rc = r;
            break;
         }
         /* An execution ID can be checked on the machine that issued it, so members from other
            machines go straight to the visitor. */
         if (FileLockOldMachineIDMatch(mine->machineID, member.machineID)) {
            const char *reason = NULL;
            if (!FileLockValidExecutionID(member.executionID)) {
               /* An ID that fails the check has no owner left to delete the member, and waiters
                  would otherwise be held up by it. */
               reason = "invalid executionID";
            } else if (strcmp(member.executionID, mine->executionID) == 0 &&
                       member.locationChecksum != NULL &&
                       strcmp(member.locationChecksum, mine->locationChecksum) != 0) {
               /* The member carries our own execution ID but was written for a different directory
                  location, as happens when a lock directory is copied or moved. A matching
                  checksum is kept, because this process may hold several locks on one file. */
               reason = "lock file has been moved.";
            }
            if (reason != NULL) {
               Log("FILE: %s discarding %s from %s': %s\n", "FileLockScanDirectory", names[i],
                   lockDir, reason);
               r = FileLockRemoveJudged(lockDir, names[i], member.dev, member.ino);
               if (r != 0) {
                  rc = r;
               }
               continue;
            }
         }
         rc = visitor(lockDir, names[i], &member, mine);
      }
   }
   File_FreeList(names, n);
   return rc;
}

/* Repeats the scan until a pass ends with no entry directory being tracked, which is when the
   members have been visited. Without tracking the list stays empty and a single pass is made. Time
   slept here is not added to the caller's waitTime. */
static int
FileLockScanner(const char *lockDir, FileLockVisitor *visitor, FileLockValues *mine, Bool track)
{
   FileLockActive *active = NULL;
   size_t numActive = 0;
   int rc;
   for (;;) {
      rc = FileLockScan(lockDir, visitor, mine, &active, &numActive, track);
      if (rc != 0 || numActive == 0) {
         break;
      }
      size_t k = 0;
      for (size_t i = 0; i < numActive; i++) {
         FileLockActive *a = &active[i];
         Bool keep = FALSE;
         if (a->marked) {
            /* Ages 0, 200 and so on up to 8000 are kept, so a directory is tolerated for 41 passes
               and discarded on the 42nd, after about 8.2 seconds of sleeping. */
            if (a->age <= 8000) {
               a->age += 200;
               keep = TRUE;
            } else {
               Log("FILE: %s discarding %s data from '%s'.\n", "FileLockScanner", a->dirName,
                   lockDir);
               char member[16];
               char entry[16];
               /* The three names share their digits: "D01234.lck" gives "M01234.lck" and
                  "E01234.lck". The directory is removed last, so the number stays reserved while
                  its files are being deleted. */
               snprintf(member, sizeof member, "M%s", a->dirName + 1);
               snprintf(entry, sizeof entry, "E%s", a->dirName + 1);
               FileLockRemoveLockingFile(lockDir, member);
               FileLockRemoveLockingFile(lockDir, entry);
               char *d = Str_AsprintfOrPanic(NULL, "%s/%s", lockDir, a->dirName);
               Posix_Rmdir(d);
               free(d);
            }
         }
         if (keep) {
            a->marked = FALSE;
            /* Compacts the list in place. k never passes i, so no record is overwritten before it
               has been examined. */
            active[k++] = *a;
         } else {
            free(a->dirName);
         }
      }
      numActive = k;
      if (numActive == 0) {
         continue; /* judge the members now that nobody is choosing */
      }
      FileSleeper(200, 200);
   }
   /* Records remain here when a scan failed part way through. */
   for (size_t i = 0; i < numActive; i++) {
      free(active[i].dirName);
   }
   free(active);
   return rc;
}

static int
FileLockLargestNumber(const char *lockDir, const char *name, FileLockValues *member,
                      FileLockValues *mine)
{
   (void)lockDir;
   (void)name;
   /* Leaves the maximum in the caller's own number, which starts at 0. With members 3 and 7 it
      ends at 7 and the caller then takes 8; in an empty directory it takes 1. */
   if (member != mine && member->lamportNumber > mine->lamportNumber) {
      mine->lamportNumber = member->lamportNumber;
   }
   return 0;
}

/* The first 21 waits are 100 ms each, then the step grows: call 21 (counting from 0) gives 200,
   call 22 gives 300, and from call 39 on it stays at 2000. */
static uint32
FileLockSleepStep(uint32 waits)
{
   if (waits < 21) {
      return 100;
   }
   uint32 t = 200 + (waits - 21) * 100;
   return t > 2000 ? 2000 : t;
}

/* Order is by number, then by member name. Two processes may draw the same number, and the name
   breaks the tie the same way for both: with number 8, M00100.lck goes before M00200.lck. Of a
   pair ahead of each other, one waits unless both locks are shared. */
Bool
FileLockMustWaitFor(const FileLockValues *member, const FileLockValues *mine)
{
   if (member->lamportNumber > mine->lamportNumber ||
       (member->lamportNumber == mine->lamportNumber &&
        strcmp(member->memberName, mine->memberName) >= 0)) {
      return FALSE;
   }
   return strcmp(member->lockType, "X") == 0 || strcmp(mine->lockType, "X") == 0;
}

/* Waits for one member to disappear. Returning 0 lets the scan continue with the next member, so
   the lock is held once the whole pass has returned 0. */
static int
FileLockWaitForPossession(const char *lockDir, const char *name, FileLockValues *member,
                          FileLockValues *mine)
{
   if (member == mine || !FileLockMustWaitFor(member, mine)) {
      return 0;
   }
   Bool thisMachine = FileLockOldMachineIDMatch(mine->machineID, member->machineID);
   char *path = Str_AsprintfOrPanic(NULL, "%s/%s", lockDir, name);
   int rc;
   uint32 waits = 0;
   for (;;) {
      /* A limit of -1 waits forever and 0 gives up at once. Otherwise the total must exceed the
         limit: with 250, sleeps of 100 ms bring it to 300 before EAGAIN is returned. The total is
         kept in mine, so one limit covers all members waited for. */
      if (mine->msecMaxWaitTime != -1 &&
          (mine->msecMaxWaitTime == 0 || (uint32)mine->msecMaxWaitTime < mine->waitTime)) {
         rc = EAGAIN;
         break;
      }
      uint32 step = FileLockSleepStep(waits++);
      while (step > 0) {
         uint32 slice = step > 900 ? 900 : step;
         FileSleeper(slice, slice);
         mine->waitTime += slice;
         step -= slice;
      }
      struct stat st;
      if (Posix_Stat(path, &st) != 0) {
         /* A missing file means the holder released its lock or a waiter gave up; either way the
            member no longer stands in our way. */
         rc = errno == ENOENT ? 0 : errno;
         break;
      }
      /* The owner may die during the wait, so a local one is checked again after each sleep. For
         another machine, the file's disappearance is the only signal used. */
      if (!thisMachine || FileLockValidExecutionID(member->executionID)) {
         continue;
      }
      Warning("FILE: %s discarding file '%s'; invalid executionID.\n",
              "FileLockWaitForPossession", path);
      rc = FileLockRemoveJudged(lockDir, name, member->dev, member->ino);
      break;
   }
   /* A limit of 0 is a plain attempt where failure is expected, so it is not logged. */
   if (rc == EAGAIN && mine->msecMaxWaitTime != 0) {
      if (thisMachine) {
         Log("FILE: %s timeout on '%s' due to a local process '%s'\n",
             "FileLockWaitForPossession", path, member->executionID);
      } else {
         Log("FILE: %s timeout on '%s' due to another machine '%s'\n",
             "FileLockWaitForPossession", path, member->machineID);
      }
   }
   free(path);
   return rc;
}

/* --- acquisition -------------------------------------------------------- */

static char *
FileLockNormalizePath(const char *path)
{
   /* Makes the directory part absolute and appends the last component as it stands, so different
      spellings of one directory lead to the same lock directory. Returns NULL if the directory
      cannot be resolved; otherwise the caller frees the result. */
   char *dir;
   char *base;
   File_GetPathName(path, &dir, &base);
   /* A path directly under the root, like "/a", may leave the directory part empty and must then
      use "/", while a bare "a" uses the current directory. */
   char *full = File_FullPath(dir[0] == '\0' ? (path[0] == '/' ? "/" : ".") : dir);
   char *res = NULL;
   if (full != NULL) {
      res = strcmp(full, "/") == 0 ? Str_AsprintfOrPanic(NULL, "/%s", base)
                                   : Str_AsprintfOrPanic(NULL, "%s/%s", full, base);
   }
   free(full);
   free(dir);
   free(base);
   return res;
}

/* Creates the lock directory if needed and reserves a number in it. On success the caller owns the
   four returned strings; on failure none of them is set. The loop starts over whenever another
   process changes the directory underneath it. */
static int
FileLockCreateEntryDirectory(const char *lockDir, char **entryDir, char **entryFile,
                             char **memberFile, char **memberName)
{
   static const char fn[] = "FileLockCreateEntryDirectory";
   for (;;) {
      struct stat st;
      if (Posix_Stat(lockDir, &st) != 0) {
         if (errno != ENOENT) {
            int err = errno;
            Warning("FILE: %s stat failure on '%s': %s\n", fn, lockDir, Err_Errno2String(err));
            return err;
         }
         /* The process's umask applies: others must not delete or forge members. */
         if (Posix_Mkdir(lockDir, 0777) != 0 && errno != EEXIST) {
            int err = errno;
            Warning("FILE: %s creation failure on '%s': %s\n", fn, lockDir,
                    Err_Errno2String(err));
            return err;
         }
         /* Goes round again after creating it, or after EEXIST, so that the type check below runs
            on whatever is there now. */
         continue;
      }
      if (!S_ISDIR(st.st_mode)) {
         if (S_ISREG(st.st_mode)) {
            Log("FILE: %s: '%s' exists; an old style lock file?\n", fn, lockDir);
            return EBUSY;
         }
         if (Posix_Unlink(lockDir) == 0) {
            continue;
         }
         Warning("FILE: %s: '%s' exists and is not a directory.\n", fn, lockDir);
         return ENOTDIR;
      }
      /* Keeps 16 bits, so the value is at most 65535 and fits the five digits that valid names
         require. */
      uint32 r = (FileSimpleRandom() >> 8) & 0xFFFF;
      char name[32];
      snprintf(name, sizeof name, "D%05u%s", r, FILELOCK_SUFFIX);
      char *d = Str_AsprintfOrPanic(NULL, "%s/%s", lockDir, name);
      /* mkdir fails if the name exists, so two processes cannot both reserve the same number. */
      if (Posix_Mkdir(d, 0777) == 0) {
         snprintf(name, sizeof name, "M%05u%s", r, FILELOCK_SUFFIX);
         char *m = Str_AsprintfOrPanic(NULL, "%s/%s", lockDir, name);
         /* A holder's entry directory is gone while its member remains, so the number may be in
            use even though mkdir succeeded. Publishing would then replace that member by rename. */
         if (Posix_Lstat(m, &st) == 0) {
            Posix_Rmdir(d);
            free(d);
            free(m);
            continue;
         }
         *entryDir = d;
         *memberFile = m;
         *memberName = Util_StrdupOrPanic(name);
         snprintf(name, sizeof name, "E%05u%s", r, FILELOCK_SUFFIX);
         *entryFile = Str_AsprintfOrPanic(NULL, "%s/%s", lockDir, name);
         return 0;
      }
      int err = errno;
      free(d);
      /* EEXIST means the number is taken, so another is drawn. ENOENT means a releasing process
         removed the empty lock directory after it was checked, so it has to be created again. */
      if (err == ENOENT || err == EEXIST) {
         continue;
      }
      Warning("FILE: %s creation failure on '%s': %s\n", fn, lockDir, Err_Errno2String(err));
      return err;
   }
}

/* Writes the complete record to the entry file and renames it to the member name, so readers do
   not meet a half-written member. The handle is closed on every path, and the caller must not use
   it afterwards. */
static int
FileLockCreateMemberFile(FileIOHandle *handle, const FileLockValues *mine, const char *entryFile,
                         const char *memberFile, const char *lockDir)
{
   static const char fn[] = "FileLockCreateMemberFile";
   char buf[FILELOCK_DATA_SIZE];
   memset(buf, 0, sizeof buf);
   char *text = FileLockMemberText(mine->machineID, mine->executionID, mine->lamportNumber,
                                   strcmp(mine->lockType, "X") == 0, lockDir);
   size_t len = strlen(text);
   /* Copies at most 511 bytes into the zeroed buffer, which keeps the terminating zero the parser
      insists on. */
   memcpy(buf, text, len < sizeof buf - 1 ? len : sizeof buf - 1);
   free(text);
   size_t written = 0;
   FileIOResult r = FileIO_Write(handle, buf, sizeof buf, &written);
   int err = errno;
   if (r != FILEIO_RESULT_SUCCESS) {
      Warning("FILE: %s write of '%s' failed: %s\n", fn, entryFile, Err_Errno2String(err));
      FileIO_Close(handle);
      return err != 0 ? err : EIO;
   }
   if (written != sizeof buf) {
      Warning("FILE: %s write length issue on '%s': %zd and %zd\n", fn, entryFile,
              (ssize_t)written, (ssize_t)sizeof buf);
      FileIO_Close(handle);
      return EIO;
   }
   if (FileIO_Close(handle)) {
      err = errno;
      Warning("FILE: %s close of '%s' failed: %s\n", fn, entryFile, Err_Errno2String(err));
      return err;
   }
   if (FileRename(entryFile, memberFile) != 0) {
      err = errno;
      Warning("FILE: %s FileRename of '%s' to '%s' failed: %s\n", fn, entryFile, memberFile,
              Err_Errno2String(err));
      return err;
   }
   return 0;
}

/* Runs the whole protocol for one lock. A NULL result with *err at 0 means the wait ran out; NULL
   with a nonzero value is a failure. */
static FileLockToken *
FileLockIntrinsicPortable(const char *path, const char *lockDir, Bool exclusive,
                          int32 msecMaxWaitTime, int *err)
{
   FileLockValues mine = {0};
   char *execID = FileLockExecutionID(getpid());
   char lc[16];
   snprintf(lc, sizeof lc, "%u", FileLockLocationChecksum(lockDir));
   mine.machineID = (char *)FileLockMachineID();
   mine.executionID = execID;
   mine.lockType = exclusive ? "X" : "S";
   mine.locationChecksum = lc;
   mine.lamportNumber = 0;
   mine.msecMaxWaitTime = msecMaxWaitTime;

   char *entryDir = NULL;
   char *entryFile = NULL;
   char *memberFile = NULL;
   char *memberName = NULL;
   FileLockToken *token = NULL;
   int rc = FileLockCreateEntryDirectory(lockDir, &entryDir, &entryFile, &memberFile,
                                         &memberName);
   if (rc != 0) {
      /* A reader that may not write to the directory is granted the lock without a member, so
         writers will not see it or wait for it. Exclusive requests fail instead. */
      if ((rc == EACCES || rc == EROFS) && !exclusive) {
         Warning("FILE: %s implicit %s lock succeeded on '%s'.\n", "FileLockIntrinsicPortable",
                 "S", path);
         token = Util_CallocOrPanic(1, sizeof *token);
         token->signature = FILELOCK_SIGNATURE;
         token->portable = TRUE;
         token->pathName = Util_StrdupOrPanic(path);
         token->memberPath = Util_StrdupOrPanic(FILELOCK_IMPLICIT);
         rc = 0;
      }
      goto out;
   }
   mine.memberName = memberName;
   FileIOHandle handle;
   FileIOResult r = FileIO_Create(&handle, entryFile,
                                  FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_ACCESS_NOFOLLOW,
                                  FILEIO_OPEN_CREATE_SAFE, 0644);
   if (r != FILEIO_RESULT_SUCCESS) {
      rc = errno != 0 ? errno : EIO;
      Posix_Rmdir(entryDir);
      /* rmdir fails on a directory that is not empty, so this and the similar calls below remove
         the lock directory just when nobody else is using it. */
      Posix_Rmdir(lockDir);
      goto out;
   }
   rc = FileLockScanner(lockDir, FileLockLargestNumber, &mine, FALSE);
   if (rc != 0) {
      FileIO_Close(&handle);
      Posix_Unlink(entryFile);
      Posix_Rmdir(entryDir);
      Posix_Rmdir(lockDir);
      goto out;
   }
   mine.lamportNumber++;
   rc = FileLockCreateMemberFile(&handle, &mine, entryFile, memberFile, lockDir);
   /* Must come after the rename, so that others hold back until our number is visible, and before
      the tracked scan, which would otherwise wait on our own entry directory. */
   Posix_Rmdir(entryDir);
   if (rc != 0) {
      Posix_Unlink(entryFile);
      Posix_Unlink(memberFile);
      Posix_Rmdir(lockDir);
      goto out;
   }
   rc = FileLockScanner(lockDir, FileLockWaitForPossession, &mine, TRUE);
   if (rc == 0) {
      token = Util_CallocOrPanic(1, sizeof *token);
      token->signature = FILELOCK_SIGNATURE;
      token->portable = TRUE;
      token->pathName = Util_StrdupOrPanic(path);
      token->memberPath = memberFile;
      /* The token now owns the string, and clearing the pointer keeps the cleanup below from
         freeing it. */
      memberFile = NULL;
   } else {
      /* Timed out or failed: our member must not hold others up. */
      Posix_Unlink(memberFile);
      Posix_Rmdir(lockDir);
      if (rc == EAGAIN) {
         rc = 0;
      }
   }
out:
   *err = rc;
   free(execID);
   free(entryDir);
   free(entryFile);
   free(memberFile);
   free(memberName);
   return token;
}

/* Returns a token to pass to FileLock_Release, or NULL. On a timeout *err is 0, while the message
   list receives EAGAIN, so callers can tell a busy lock from an error. */
FileLockToken *
FileLock_Acquire(const char *path, Bool readOnly, int32 msecMaxWaitTime, int *err,
                 MsgList **msgs)
{
   int e = 0;
   FileLockToken *token = NULL;
   char *normal = path != NULL ? FileLockNormalizePath(path) : NULL;
   if (normal == NULL) {
      e = EINVAL;
   } else {
      char *lockDir = Str_AsprintfOrPanic(NULL, "%s%s", normal, FILELOCK_SUFFIX);
      token = FileLockIntrinsicPortable(path, lockDir, !readOnly, msecMaxWaitTime, &e);
      free(lockDir);
      free(normal);
   }
   if (token == NULL) {
      int shown = e == 0 ? EAGAIN : e;
      UtilMsg_ListAppend(msgs, "@&!*@*@(msg.fileLock.posix)A file locking error (%d) has "
                               "occurred: %s.",
                         shown, Err_Errno2String(shown));
   }
   if (err != NULL) {
      *err = e;
   }
   return token;
}

Bool
FileLock_Release(FileLockToken *token, int *err, MsgList **msgs)
{
   /* Must run before any field is used: a token with the wrong signature stops here. */
   VERIFY(token != NULL && token->signature == FILELOCK_SIGNATURE);
   int rc = 0;
   if (strcmp(token->memberPath, FILELOCK_IMPLICIT) != 0) {
      rc = Posix_Unlink(token->memberPath) == 0 ? 0 : errno;
      char *dir;
      File_GetPathName(token->memberPath, &dir, NULL);
      /* Succeeds once the last member has left; while others hold or wait, the directory is not
         empty and stays. The result is ignored for that reason. */
      Posix_Rmdir(dir);
      free(dir);
   }
   if (rc != 0) {
      UtilMsg_ListAppend(msgs, "@&!*@*@(msg.fileLock.posix)A file locking error (%d) has "
                               "occurred: %s.",
                         rc, Err_Errno2String(rc));
   }
   if (err != NULL) {
      *err = rc;
   }
   /* The token is consumed even when the unlink failed, so callers must not retry with it. */
   free(token->pathName);
   free(token->memberPath);
   token->signature = 0;
   free(token);
   return rc == 0;
}

/* Takes a snapshot without joining the queue. The result may be out of date as soon as it is
   returned, so it cannot replace acquiring the lock. */
Bool
FileLock_IsHeld(const char *path, int *err, MsgList **msgs)
{
   if (err != NULL) {
      *err = 0;
   }
   char *normal = FileLockNormalizePath(path);
   if (normal == NULL) {
      if (err != NULL) {
         *err = EINVAL;
      }
      return FALSE;
   }
   char *lockDir = Str_AsprintfOrPanic(NULL, "%s%s", normal, FILELOCK_SUFFIX);
   free(normal);
   char **names = NULL;
   int n = File_ListDirectory(lockDir, &names);
   Bool held = FALSE;
   if (n < 0) {
      int e = errno;
      /* No lock directory simply means that nobody holds the lock, so it is not reported as an
         error. */
      if (e != ENOENT) {
         UtilMsg_ListAppend(msgs, "@&!*@*@(msg.fileLock.posix)A file locking error (%d) has "
                                  "occurred: %s.",
                            e, Err_Errno2String(e));
         if (err != NULL) {
            *err = e;
         }
      }
   } else {
      for (int i = 0; i < n && !held; i++) {
         /* The name alone decides: members are not opened, so a waiter or a dead process's
            leftover member also counts as held. */
         held = names[i][0] == 'M';
      }
      File_FreeList(names, n);
   }
   free(lockDir);
   return held;
}

char *
FileLock_TokenPathName(const FileLockToken *token)
{
   VERIFY(token != NULL && token->signature == FILELOCK_SIGNATURE);
   /* The caller gets its own copy to free, which stays valid after the token is released. */
   return Util_StrdupOrPanic(token->pathName);
}
