/*
 * Log set-up: the output settings (defaults, then the log.* preferences), the
 * choice and opening of the log file or syslog, moving or copying the log
 * when its file changes, and the operations around the file (name, removal,
 * backups, copies, clean-up of files left by processes that ended).
 */
#include <errno.h>
#include <stdatomic.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file/file.h"
#include "file/fileLockInt.h"
#include "hostinfo/hostinfo.h"
#include "log/log.h"
#include "log/logInt.h"
#include "misc/misc.h"
#include "msg/msg.h"
#include "posix/posix.h"
#include "pref/pref.h"
#include "productstate/productstate.h"
#include "str/str.h"
#include "url/url.h"
#include "util/util.h"
#include "util/utilMsg.h"

/* Each destination has its own bit, so the parser can combine them and spot a repeat. They are not
   the values of systemLoggerUse, where 0 means no syslog, 1 syslog beside the file and 2 syslog
   alone. */
#define LOG_DEST_NONE 1u
#define LOG_DEST_FILE 2u
#define LOG_DEST_SYSLOG 4u

/* Treats NULL and empty text alike. The result is one of the two arguments, not a copy, so it
   lives only as long as they do. */
static const char *
LogOr(const char *s, const char *none)
{
   return s != NULL && s[0] != '\0' ? s : none;
}

/* --- settings ----------------------------------------------------------- */

void
Log_DefaultParams(LogOutputParams *params, const char *fileName, const char *config,
                  const char *appSuffix)
{
   /* Clearing the record first makes every flag not set below FALSE and the syslog identity empty,
      with systemLoggerUse 0. The text pointers are borrowed and must outlive the use of the
      record. */
   memset(params, 0, sizeof *params);
   params->version = LOG_OUTPUT_PARAMS_VERSION;
   params->fileName = fileName;
   params->config = config;
   params->appSuffix = appSuffix;
   params->productName = ProductState_Name();
   params->productVersion = ProductState_Version();
   /* A file named by the caller is by default not managed: LogSetOutput then neither rotates nor
      truncates it, and lines are added after what it already holds. */
   params->manageFile = fileName == NULL;
   params->useThreadName = TRUE;
   params->useTimeStamps = TRUE;
   params->useMilliseconds = TRUE;
   params->useLevelDesignator = TRUE;
   params->stderrMinLevel = -1;
   params->logMinLevel = 120;
   params->permissions = 0640;
   params->keepOld = 3;
   params->throttleThreshold = 1000000;
   params->throttleBytesPerSec = 1000;
}

uint32
Log_ParseDestinations(const char *key, const char *value)
{
   /* An unset preference means a plain log file, while a set but empty one gives no bits at all. */
   if (value == NULL) {
      return LOG_DEST_FILE;
   }
   if (value[0] == '\0') {
      return 0;
   }
   uint32 bits = 0;
   Bool bad = FALSE;
   const char *p = value;
   for (;;) {
      const char *comma = strchr(p, ',');
      size_t len = comma != NULL ? (size_t)(comma - p) : strlen(p);
      uint32 tok = 0;
      if (len == 4 && strncmp(p, "none", 4) == 0) {
         tok = LOG_DEST_NONE;
      } else if ((len == 4 && strncmp(p, "file", 4) == 0) ||
                 (len == 4 && strncmp(p, "disk", 4) == 0)) {
         tok = LOG_DEST_FILE;
      } else if (len == 6 && strncmp(p, "syslog", 6) == 0) {
         tok = LOG_DEST_SYSLOG;
      } else if (len == 15 && (strncmp(p, "disk-and-syslog", 15) == 0 ||
                               strncmp(p, "syslog-and-disk", 15) == 0)) {
         tok = LOG_DEST_FILE | LOG_DEST_SYSLOG;
      }
      /* An unknown word, an empty word (as after the comma in "file,") or a destination already
         named makes the whole value invalid. "file,syslog" gives 2 | 4 = 6, the same as
         "disk-and-syslog"; "file,disk" is refused because both words stand for bit 2. */
      if (tok == 0 || (bits & tok) != 0) {
         bad = TRUE;
         break;
      }
      bits |= tok;
      if (comma == NULL) {
         break;
      }
      p = comma + 1;
   }
   /* "none" may only stand alone: "none,file" gives bits 3 and is refused. */
   if (!bad && (bits & LOG_DEST_NONE) && bits != LOG_DEST_NONE) {
      bad = TRUE;
   }
   /* Bad text falls back to the file, so a typing error in the preference doesn't silence the log. */
   if (bad) {
      Warning("%s: invalid %s content (%s); ignored\n", "LogGetDestinations", key, value);
      return LOG_DEST_FILE;
   }
   return bits;
}

/* A setting under its own name, else under "prefix.name". */
static Bool3
LogGetTri(const char *prefix, const char *key)
{
   /* TSTATE_DEFAULT stands for "not set", which keeps an explicit FALSE under the plain name from
      being overridden by the prefixed one. */
   Bool3 v = Config_GetTriState(TSTATE_DEFAULT, "%s", key);
   if (v == TSTATE_DEFAULT && prefix != NULL && prefix[0] != '\0') {
      v = Config_GetTriState(TSTATE_DEFAULT, "%s.%s", prefix, key);
   }
   return v;
}

static void
LogReadBool(const char *prefix, const char *key, Bool *field)
{
   /* An unset preference leaves the field alone, so the value from Log_DefaultParams stands. */
   Bool3 v = LogGetTri(prefix, key);
   if (v != TSTATE_DEFAULT) {
      *field = v == TSTATE_TRUE;
   }
}

/* Reads a number of zero or more. Since -1 marks "not set", a negative preference counts as
   absent: the prefixed name is tried next, and if that is negative too, *out stays untouched and
   the result is FALSE. */
static Bool
LogReadLong(const char *prefix, const char *key, int32 *out)
{
   int32 v = Config_GetLong(-1, "%s", key);
   if (v < 0 && prefix != NULL && prefix[0] != '\0') {
      v = Config_GetLong(-1, "%s.%s", prefix, key);
   }
   if (v < 0) {
      return FALSE;
   }
   *out = v;
   return TRUE;
}

static void
LogReadInt(const char *prefix, const char *key, int32 *field)
{
   int32 v;
   if (LogReadLong(prefix, key, &v)) {
      *field = v;
   }
}

static void
LogReadUint(const char *prefix, const char *key, uint32 *field)
{
   int32 v;
   if (LogReadLong(prefix, key, &v)) {
      *field = (uint32)v;
   }
}

/* Copies an identity of at most 127 bytes, cut on a character boundary. */
static void
LogCopySyslogId(char *dst, const char *src)
{
   size_t len = strlen(src);
   if (len > LOG_SYSLOG_ID_SIZE - 1) {
      len = LOG_SYSLOG_ID_SIZE - 1;
      /* src[len] is the first byte to be dropped. While it is a UTF-8 continuation byte, the cut
         lies inside a character and moves back. With a two-byte character at offsets 126 and 127,
         the length goes from 127 to 126 and the whole character is left out. */
      while (len > 0 && ((unsigned char)src[len] & 0xC0) == 0x80) {
         len--;
      }
   }
   memcpy(dst, src, len);
   dst[len] = '\0';
}

/* Overlays the preferences on a record already filled by Log_DefaultParams; a setting that isn't
   found keeps its default. The early returns matter: each leaves the record in the form
   LogSetOutput expects for that destination. */
void
Log_ReadParams(const char *appPrefix, LogOutputParams *params)
{
   Bool havePrefix = appPrefix != NULL && appPrefix[0] != '\0';
   if (havePrefix) {
      /* The identity is the prefixed preference, or the prefix itself when that is unset or empty.
         It is filled in even if syslog isn't used, so a later choice of syslog has an identity. */
      char *id = Config_GetString(NULL, "%s.log.syslogID", appPrefix);
      LogCopySyslogId(params->syslogId, LogOr(id, appPrefix));
      free(id);
   } else {
      LogCopySyslogId(params->syslogId, "corvane");
   }
   Bool logging = TRUE;
   LogReadBool(appPrefix, "logging", &logging);
   char *destText = Config_GetString(NULL, "%s", "log.destination");
   const char *destKey = "log.destination";
   char *prefixedKey = NULL;
   if (destText == NULL && havePrefix) {
      /* The key is built as text here, not passed as a format, because the warning about a bad
         value has to name the key that was really read. */
      prefixedKey = Str_AsprintfOrPanic(NULL, "%s.log.destination", appPrefix);
      destText = Config_GetString(NULL, "%s", prefixedKey);
      destKey = prefixedKey;
   }
   uint32 dest = Log_ParseDestinations(destKey, destText);
   free(destText);
   free(prefixedKey);
   /* With both names cleared and no syslog, LogSetOutput takes its branch without a file. Set-up
      still succeeds, but Log_IsEnabled then answers FALSE. */
   if (!logging || (dest & LOG_DEST_NONE)) {
      params->systemLoggerUse = 0;
      params->fileName = NULL;
      params->config = NULL;
      return;
   }
   LogReadInt(appPrefix, "log.stderrMinLevel", &params->stderrMinLevel);
   LogReadInt(appPrefix, "log.logMinLevel", &params->logMinLevel);
   LogReadBool(appPrefix, "log.useTimeStamps", &params->useTimeStamps);
   LogReadBool(appPrefix, "log.useMilliseconds", &params->useMilliseconds);
   LogReadBool(appPrefix, "log.useThreadName", &params->useThreadName);
   LogReadBool(appPrefix, "log.useLevelDesignator", &params->useLevelDesignator);
   LogReadUint(appPrefix, "log.throttleThreshold", &params->throttleThreshold);
   if (dest & LOG_DEST_FILE) {
      int32 rate;
      if (LogReadLong(appPrefix, "log.throttleBytesPerSec", &rate)) {
         /* A preference of 0 is stored as all ones, which Log_InitWithParams casts back to -1, the
            value LogResetState also uses. This keeps 0 free for log.noLogAfterThreshold below. */
         params->throttleBytesPerSec = rate == 0 ? (uint32)-1 : (uint32)rate;
      }
   }
   Bool noLogAfter = FALSE;
   LogReadBool(appPrefix, "log.noLogAfterThreshold", &noLogAfter);
   /* Comes after the rate is read so that it wins over any log.throttleBytesPerSec. */
   if (noLogAfter) {
      params->throttleBytesPerSec = 0;
   }
   /* The level, prefix and throttle settings above serve syslog too; those after this return
      concern the file only, so syslog alone skips them. */
   if (dest == LOG_DEST_SYSLOG) {
      params->fileName = NULL;
      params->config = NULL;
      params->systemLoggerUse = 2;
      return;
   }
   params->systemLoggerUse = (dest & (LOG_DEST_FILE | LOG_DEST_SYSLOG)) ==
                                   (LOG_DEST_FILE | LOG_DEST_SYSLOG)
                                ? 1
                                : 0;
   LogReadBool(appPrefix, "log.keep", &params->keep);
   LogReadBool(appPrefix, "log.append", &params->append);
   LogReadUint(appPrefix, "log.keepOld", &params->keepOld);
   LogReadUint(appPrefix, "log.rotateSize", &params->rotateSize);
   LogReadBool(appPrefix, "log.fastRotation", &params->fastRotation);
   LogReadBool(appPrefix, "log.syncAfterWrite", &params->syncAfterWrite);
   uint32 perms = params->permissions;
   LogReadUint(appPrefix, "log.permissions", &perms);
   /* Only the nine permission bits are kept; set-user-ID, set-group-ID and sticky bits never reach
      the open call. */
   params->permissions = perms & 0777;
}

/* --- opening and copying ------------------------------------------------ */

int
LogOpenOrCreate(const char *path, MsgList **msgs)
{
   /* No following of links: a planted link must not make a root process append elsewhere. */
   int fd = Posix_Open(path, O_CREAT | O_APPEND | O_RDWR | O_NOFOLLOW | O_CLOEXEC,
                       (mode_t)logState.permissions);
   struct stat st;
   if (fd < 0) {
      /* The error is saved at once because the lstat and message calls below can change errno; it
         is put back before returning so that the caller sees the cause of the failed open. */
      int err = errno;
      /* ELOOP can also come from a loop of links earlier in the path, so lstat confirms that the
         last component is itself a link before the message says so. */
      if (err == ELOOP && Posix_Lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
         UtilMsg_ListAppend(msgs, "@&!*@*@(msg.log.openIsLink)Log file '%s' is a symbolic "
                                  "link.\n",
                            path);
      } else {
         UtilMsg_ListAppend(msgs, "@&!*@*@(msg.log.openFailed)Cannot open or create the log "
                                  "file '%s': %s\n",
                            path, Err_Errno2String(err));
      }
      errno = err;
      return -1;
   }
   /* The descriptor and the name are examined separately, since the name can be made to point to
      something else after the open. The descriptor is handed out only if both still describe the
      same object. */
   struct stat fst;
   if (fstat(fd, &fst) != 0) {
      UtilMsg_ListAppend(msgs, "@&!*@*@(msg.log.openFstatFailed)Cannot fstat the file %s: "
                               "'%s'\n",
                         path, Err_ErrString());
      close(fd);
      return -1;
   }
   if (Posix_Lstat(path, &st) != 0) {
      UtilMsg_ListAppend(msgs, "@&!*@*@(msg.log.openLstatFailed)Cannot stat the file %s: "
                               "'%s'\n",
                         path, Err_ErrString());
      close(fd);
      return -1;
   }
   if (S_ISLNK(st.st_mode)) {
      UtilMsg_ListAppend(msgs, "@&!*@*@(msg.log.openIsLink)Log file '%s' is a symbolic link.\n",
                         path);
      close(fd);
      return -1;
   }
   /* Device and inode together identify a file; an inode number alone can repeat on another file
      system. */
   if (st.st_dev != fst.st_dev || st.st_ino != fst.st_ino) {
      UtilMsg_ListAppend(msgs, "@&!*@*@(msg.log.openChanged)Log file '%s' has changed.\n",
                         path);
      close(fd);
      return -1;
   }
   return fd;
}

/* Copies the whole old log to the end of the new file. The callers hold the log's lock, so no line
   is written halfway through, and they keep ownership of both descriptors. On FALSE the new file
   may hold part of the text. */
static Bool
LogCopyFile(int newFd, int oldFd, const char *newPath, const char *oldPath, MsgList **msgs)
{
   /* In append mode the target's earlier content stays and the copy follows it. Otherwise it is
      emptied first, and since LogOpenOrCreate opens with O_APPEND the copy then starts at offset
      0. */
   if (!logState.append && ftruncate(newFd, 0) != 0) {
      UtilMsg_ListAppend(msgs, "@&!*@*@(msg.log.copyFtruncateFailed)Cannot truncate the log "
                               "file '%s': %s\n",
                         newPath, Err_ErrString());
      return FALSE;
   }
   /* Reading must start at the beginning, while the descriptor stands wherever the last write left
      it. Moving it doesn't disturb later log lines, as O_APPEND sends every write to the end. */
   if (lseek(oldFd, 0, SEEK_SET) < 0) {
      UtilMsg_ListAppend(msgs, "@&!*@*@(msg.log.copyLseekFailed)Cannot seek to start of file "
                               "'%s': %s\n",
                         oldPath != NULL ? oldPath : "", Err_ErrString());
      return FALSE;
   }
   char buf[16384];
   for (;;) {
      ssize_t n = read(oldFd, buf, sizeof buf);
      if (n < 0) {
         /* A signal that interrupts the read before any data arrives is no failure, so the read is
            tried again. */
         if (errno == EINTR) {
            continue;
         }
         UtilMsg_ListAppend(msgs, "@&!*@*@(msg.log.copyReadFailed)A read error occurred when "
                                  "copying data to '%s': %s\n",
                            newPath, Err_ErrString());
         return FALSE;
      }
      if (n == 0) {
         return TRUE;
      }
      if (write(newFd, buf, (size_t)n) != n) {
         UtilMsg_ListAppend(msgs, "@&!*@*@(msg.log.copyWriteFailed)A write error occurred when "
                                  "copying data to '%s': %s\n",
                            newPath, Err_ErrString());
         return FALSE;
      }
   }
}

/* Sends the file's lines to syslog, oldest first. */
static void
LogReplayToSyslog(int fd)
{
   char chunk[16384];
   char *line = malloc(32768);
   size_t len = 0;
   off_t off = 0;
   if (line == NULL) {
      return;
   }
   for (;;) {
      /* pread takes its own offset, so the descriptor's file position stays as it was while the
         log is read back. */
      ssize_t n = pread(fd, chunk, sizeof chunk, off);
      if (n <= 0) {
         break;
      }
      off += n;
      for (ssize_t i = 0; i < n; i++) {
         line[len++] = chunk[i];
         /* A line is cut at 32765 bytes, which leaves room in the 32768-byte buffer for the added
            newline and the terminating zero. The rest of a longer line is sent as a further line. */
         if (chunk[i] == '\n' || len == 32765) {
            if (chunk[i] != '\n') {
               line[len++] = '\n';
            }
            line[len] = '\0';
            LogSyslogText(line);
            len = 0;
         }
      }
   }
   /* The file may end without a newline; the remainder is sent as a line of its own. */
   if (len > 0) {
      line[len++] = '\n';
      line[len] = '\0';
      LogSyslogText(line);
   }
   free(line);
}

/* The syslog use and identity; FALSE when syslog is asked for without an identity. */
static Bool
LogSetSyslogUse(uint32 use, const char *syslogId)
{
   if (use == 0) {
      free(logState.syslogId);
      logState.syslogId = NULL;
      logState.systemLoggerUse = 0;
      return TRUE;
   }
   if (syslogId == NULL || syslogId[0] == '\0') {
      return FALSE;
   }
   /* The copy is made before the old identity is freed, so an argument that points at the stored
      identity is still readable. */
   char *copy = Util_StrdupOrPanic(syslogId);
   free(logState.syslogId);
   logState.syslogId = copy;
   logState.systemLoggerUse = use;
   return TRUE;
}

/* Returns the folder for logs without a configured name, as heap text the caller frees. The caller
   also handles a NULL result. */
static char *
LogDefaultDir(void)
{
   if (logState.systemDirectory) {
      return Util_StrdupOrPanic("/var/log/Corvane");
   }
   const char *state = Posix_Getenv("XDG_STATE_HOME");
   /* A relative XDG_STATE_HOME is ignored, as the base directory specification asks; otherwise the
      log's place would depend on the current folder. */
   if (state != NULL && state[0] == '/') {
      return Str_AsprintfOrPanic(NULL, "%s/Corvane", state);
   }
   return Util_ExpandString("~/.local/state/Corvane");
}

/* Points the log at a new destination. Without names the log file is given up; otherwise the path
   comes from the config preference, then fileName, then a default name. The file is opened and old
   content carried over before logState takes the new name. The function takes the lock itself, so
   callers release it first. */
static Bool
LogSetOutput(const char *fileName, const char *config, Bool manageFile, Bool firstSetUp,
             uint32 use, const char *syslogId, MsgList **msgs)
{
   Bool ok = FALSE;
   char *path = NULL;
   Bool nameFromDefault = FALSE;

   /* The path preference is read before the log's lock is taken. */
   if (config != NULL && config[0] != '\0') {
      char *pref = Config_GetPathName(NULL, "%s", config);
      if (pref != NULL && pref[0] != '\0') {
         path = pref;
      } else {
         free(pref);
      }
   }
   LogEnter();
   uint32 oldUse = logState.systemLoggerUse;
   if ((fileName == NULL || fileName[0] == '\0') && (config == NULL || config[0] == '\0')) {
      /* Syslog beside a file makes no sense without a file name. The identity is checked before
         anything is closed, so a refusal leaves the current file in use. */
      if (use == 1 || !LogSetSyslogUse(use, syslogId)) {
         goto out;
      }
      if (logState.fd != -1) {
         /* When a managed log goes from file to syslog alone, its earlier lines are sent before
            the file is closed and deleted below. With an old use of 1 syslog has already received
            them. */
         if (oldUse != 1 && manageFile && use == 2) {
            LogReplayToSyslog(logState.fd);
         }
         close(logState.fd);
         logState.fd = -1;
      }
      if (logState.fileName != NULL) {
         Posix_Unlink(logState.fileName);
         free(logState.fileName);
         logState.fileName = NULL;
      }
      ok = TRUE;
      goto out;
   }
   if (use == 2) {
      ok = TRUE;
      goto out;
   }
   if (path == NULL && fileName != NULL && fileName[0] != '\0') {
      path = Util_StrdupOrPanic(fileName);
   }
   if (path == NULL) {
      char *dir = LogDefaultDir();
      if (dir == NULL || !File_CreateDirectoryHierarchy(dir, NULL)) {
         Warning("Cannot get temporary directory for log file.\n");
         free(dir);
         goto out;
      }
      /* Suffix "abc" and process 4321 give corvane-abc-4321.log; without a suffix it is
         corvane-4321.log. Log_PurgeOldLogs reads the process number back from after the last dash,
         so the two must change together. */
      path = Str_AsprintfOrPanic(NULL, "%s/corvane%s%s-%d.log", dir,
                                 logState.appSuffix != NULL ? "-" : "",
                                 logState.appSuffix != NULL ? logState.appSuffix : "",
                                 (int)getpid());
      free(dir);
      nameFromDefault = TRUE;
   }
   /* When the path is the file already in use, only the syslog use may change. Going on could
      rotate the live log away or truncate it before its content is copied. */
   if (logState.fd != -1 && logState.fileName != NULL && File_IsSameFile(path, logState.fileName)) {
      if (!LogSetSyslogUse(use, syslogId)) {
         goto out;
      }
      /* Syslog newly added beside the file first gets the lines written so far. */
      if (oldUse == 0 && use == 1) {
         LogReplayToSyslog(logState.fd);
      }
      ok = TRUE;
      goto out;
   }
   {
      int newFd = -1;
      Bool keptOpen = FALSE;
      if (logState.append) {
         newFd = LogOpenOrCreate(path, msgs);
         /* If appending fails and the path came from a preference or the default, a fresh file is
            tried instead. With a file name from the caller, append stays set and the call fails
            below. */
         if (newFd < 0 && (fileName == NULL || fileName[0] == '\0')) {
            logState.append = FALSE;
         }
      }
      /* Rotation comes before the open, so that old content becomes a backup and isn't truncated.
         Default names are left out: they differ by process, and Log_PurgeOldLogs clears them up. */
      if (logState.keepOld != 0 && !nameFromDefault && manageFile && !logState.append) {
         File_Rotate(path, (int)logState.keepOld, logState.fastRotation, NULL);
      }
      if (firstSetUp && manageFile && !logState.append && logState.fd != -1 &&
          logState.fileName != NULL) {
         struct stat st;
         if (fstat(logState.fd, &st) == 0 && (st.st_mode & 0777) == logState.permissions &&
             Posix_Rename(logState.fileName, path) == 0) {
            keptOpen = TRUE;
         }
      }
      if (!keptOpen && !logState.append) {
         newFd = LogOpenOrCreate(path, msgs);
      }
      if (!keptOpen && newFd < 0) {
         goto out;
      }
      if (!keptOpen) {
         if (logState.fd != -1) {
            Bool copied = FALSE;
            if (manageFile) {
               /* If the copy fails, the new file is dropped and the log goes on in the old one,
                  whose descriptor hasn't been touched yet. */
               if (!LogCopyFile(newFd, logState.fd, path, logState.fileName, msgs)) {
                  close(newFd);
                  Posix_Unlink(path);
                  goto out;
               }
               copied = TRUE;
            }
            /* The log's descriptor number never changes: others may hold its address. */
            dup2(newFd, logState.fd);
            close(newFd);
            if (manageFile && oldUse == 0 && use == 1) {
               if (!LogSetSyslogUse(use, syslogId)) {
                  goto out;
               }
               LogReplayToSyslog(logState.fd);
            }
            /* The old file goes only once its content is in the new one. An unmanaged switch
               copies nothing and leaves the old file in place. */
            if (copied && logState.fileName != NULL) {
               Posix_Unlink(logState.fileName);
            }
         } else {
            /* A managed file that isn't appended to starts empty, even when keepOld is 0 and
               nothing was rotated away. */
            if (manageFile && !logState.append && ftruncate(newFd, 0) != 0) {
               close(newFd);
               Posix_Unlink(path);
               goto out;
            }
            logState.fd = newFd;
            /* Only a log without an earlier file asks for a header; one that moves from file to
               file doesn't. */
            logState.headerPending = TRUE;
         }
      }
      free(logState.fileName);
      logState.fileName = path;
      /* logState now owns the text, so the local pointer is cleared to keep the free at the end
         from releasing it. */
      path = NULL;
      logState.nameFromDefault = nameFromDefault;
      if (!LogSetSyslogUse(use, syslogId)) {
         goto out;
      }
      struct stat st;
      /* An appended or copied file doesn't start at zero bytes, so the size is taken from the file
         itself; it counts as 0 if fstat fails. */
      logState.fileSize = fstat(logState.fd, &st) == 0 ? (uint64)st.st_size : 0;
      URL_SetParameter(URL_PARAM_LOG_FILE, logState.fileName);
      ok = TRUE;
   }
/* All outcomes after the lock is taken end here. The failure text is built after the lock is
   released, and path is still set only if logState didn't take it over. */
out:
   LogLeave();
   if (!ok) {
      UtilMsg_ListAppend(msgs, "@&!*@*@(msg.log.setOutputFailed)Unable to establish log output "
                               "as specified.\nParameters:\nfileName (%s)\nconfig (%s)\n"
                               "systemLoggerID (%s)\nsystemLoggerUse %u\n",
                         LogOr(fileName, "<NULL>"), LogOr(config, "<NULL>"),
                         LogOr(syslogId, "<NULL>"), use);
   }
   free(path);
   return ok;
}

/* --- set-up and shut-down ----------------------------------------------- */

static void
LogResetState(void)
{
   /* Callers hold the lock. The log file is closed but not deleted, and its name is forgotten.
      Some options, such as append, keepOld and permissions, keep their last values until a later
      set-up or setter replaces them. */
   logState.initialized = FALSE;
   if (logState.fd != -1) {
      close(logState.fd);
   }
   logState.fd = -1;
   free(logState.fileName);
   logState.fileName = NULL;
   free(logState.appSuffix);
   logState.appSuffix = NULL;
   free(logState.productName);
   logState.productName = NULL;
   free(logState.productVersion);
   logState.productVersion = NULL;
   free(logState.osName);
   logState.osName = NULL;
   free(logState.syslogId);
   logState.syslogId = NULL;
   LogFreeScratchBuffers();
   LogFreeRing();
   logState.lockingDisabled = FALSE;
   logState.systemLoggerUse = 0;
   logState.discardedBytes = 0;
   logState.rotateSize = 0;
   logState.fileSize = 0;
   logState.logMinLevel = 120;
   logState.stderrMinLevel = -1;
   logState.syncAfterWrite = FALSE;
   logState.headerPending = FALSE;
   logState.throttle.throttled = FALSE;
   logState.throttle.bytesPerSec = -1;
   logState.throttle.threshold = 0;
   logState.throttle.totalBytes = 0;
   logState.throttle.lastCheckUs = 0;
   logState.throttle.bytesAtLastCheck = 0;
   atomic_store(&logState.outputFunction, NULL);
}

/* Sets up the log in three steps: store the settings under the lock, release it while LogSetOutput
   opens the destination, then lock again to mark the log ready. Texts from the record are copied,
   so the caller may free them afterwards. A second call first tears down the running log. */
Bool
Log_InitWithParams(const LogOutputParams *params)
{
   MsgList *msgs = NULL;
   Bool ok;

   LogEnter();
   if (logState.initialized) {
      LogResetState();
   }
   logState.systemLoggerUse = 0;
   free(logState.syslogId);
   logState.syslogId = NULL;
   logState.fd = -1;
   logState.lockingDisabled = FALSE;
   logState.midLine = FALSE;
   logState.headerPending = FALSE;
   LogSetPrefixOptions(params->useTimeStamps, params->useMilliseconds, params->useThreadName,
                       params->useLevelDesignator);
   logState.stderrMinLevel = params->stderrMinLevel;
   logState.logMinLevel = params->logMinLevel;
   logState.throttle.threshold = params->throttleThreshold;
   logState.throttle.bytesPerSec = (int32)params->throttleBytesPerSec;
   logState.throttle.totalBytes = 0;
   logState.throttle.throttled = FALSE;
   logState.throttle.lastCheckUs = 0;
   logState.throttle.bytesAtLastCheck = 0;
   /* Syslog alone has no file, so the file options are set to neutral values and the call passes
      no names. */
   if (params->systemLoggerUse == 2) {
      logState.keepFile = FALSE;
      logState.append = FALSE;
      logState.keepOld = 0;
      logState.rotateSize = 0;
      logState.rotating = FALSE;
      LogLeave();
      ok = LogSetOutput(NULL, NULL, FALSE, TRUE, 2, params->syslogId, &msgs);
   } else {
      free(logState.productName);
      free(logState.productVersion);
      free(logState.appSuffix);
      logState.productName = params->productName ? Util_StrdupOrPanic(params->productName) : NULL;
      logState.productVersion =
         params->productVersion ? Util_StrdupOrPanic(params->productVersion) : NULL;
      logState.appSuffix = params->appSuffix ? Util_StrdupOrPanic(params->appSuffix) : NULL;
      logState.keepFile = params->keep;
      logState.syncAfterWrite = params->syncAfterWrite;
      logState.systemDirectory = params->systemDirectory;
      logState.permissions = params->permissions & 0777;
      logState.append = params->append;
      logState.keepOld = params->keepOld;
      logState.rotateSize = params->rotateSize;
      logState.fastRotation = params->fastRotation;
      LogLeave();
      ok = LogSetOutput(params->fileName, params->config, params->manageFile, TRUE,
                        params->systemLoggerUse, params->syslogId, &msgs);
   }
   LogEnter();
   if (ok) {
      char *os = Hostinfo_OSFullName();
      free(logState.osName);
      logState.osName = os != NULL ? os : Util_StrdupOrPanic("unknown");
      LogAllocScratchBuffers();
      /* Set last, so that Log_IsEnabled and the setters that test it see the log as ready only
         when its output and line buffers exist. */
      logState.initialized = TRUE;
   }
   LogLeave();
   /* Messages collected on the way are logged after the lock is released, and before a failed
      set-up is reset below. */
   if (msgs != NULL) {
      MsgList_Log(msgs);
      MsgList_Free(msgs);
   }
   if (!ok) {
      LogEnter();
      LogResetState();
      LogLeave();
      return FALSE;
   }
   Util_LogInitHook();
   return TRUE;
}

Bool
Log_InitEx(const char *fileName, const char *config, const char *appSuffix,
           const char *appPrefix)
{
   LogOutputParams params;
   Log_DefaultParams(&params, fileName, config, appSuffix);
   Log_ReadParams(appPrefix, &params);
   return Log_InitWithParams(&params);
}

Bool
Log_Init(const char *appPrefix)
{
   /* A non-empty key matters even when the preference is unset: LogSetOutput then uses the default
      name. With a NULL prefix there is no key, and the log gets no file. */
   char *config = appPrefix != NULL ? Str_AsprintfOrPanic(NULL, "%s.log.fileName", appPrefix)
                                    : NULL;
   LogOutputParams params;
   Log_DefaultParams(&params, NULL, config, appPrefix);
   params.manageFile = TRUE;
   Log_ReadParams(appPrefix, &params);
   Bool ok = Log_InitWithParams(&params);
   /* The record only borrows the key, so it can be freed no earlier than this. */
   free(config);
   return ok;
}

Bool
Log_InitWithFile(const char *fileName, const char *appPrefix)
{
   return Log_InitEx(fileName, NULL, NULL, appPrefix);
}

void
Log_Exit(void)
{
   LogEnter();
   LogResetState();
   LogLeave();
   Util_LogExitHook();
}

Bool
Log_SwitchFile(const char *fileName, const char *config, Bool manageFile, uint32 systemLoggerUse,
               const char *syslogId, MsgList **msgs)
{
   LogEnter();
   Bool up = logState.initialized;
   LogLeave();
   if (!up) {
      return FALSE;
   }
   char id[LOG_SYSLOG_ID_SIZE];
   /* The identity is cut to the same 127 bytes as at set-up. NULL is still passed on as NULL,
      which LogSetOutput refuses if syslog is asked for. */
   LogCopySyslogId(id, syslogId != NULL ? syslogId : "");
   return LogSetOutput(fileName, config, manageFile, FALSE, systemLoggerUse,
                       syslogId != NULL ? id : NULL, msgs);
}

int *
Log_GetFileDescriptorAddress(void)
{
   /* The address stays valid for the life of the process, but the value is -1 while there is no
      file. A switch between files keeps the number, because LogSetOutput puts the new file on it
      with dup2. */
   return &logState.fd;
}

Bool
Log_IsEnabled(void)
{
   LogEnter();
   Bool on = logState.initialized && (logState.fd != -1 || logState.systemLoggerUse != 0);
   LogLeave();
   return on;
}

void
Log_SetPermissions(uint32 mode)
{
   LogEnter();
   /* Applies to files opened from now on; the mode of the current file isn't changed. The process
      umask still limits what a new file gets. */
   logState.permissions = mode & 0777;
   LogLeave();
}

void
Log_SetFileOptions(Bool append, uint32 keepOld, uint32 rotateSize, Bool fastRotation,
                   uint32 throttleThreshold, uint32 throttleBytesPerSec)
{
   LogEnter();
   /* Ignored before set-up and when syslog is used alone, as there is no file to which these
      options apply. */
   if (logState.initialized && logState.systemLoggerUse != 2) {
      logState.append = append;
      logState.keepOld = keepOld;
      logState.rotateSize = rotateSize;
      logState.fastRotation = fastRotation;
      logState.throttle.threshold = throttleThreshold;
      logState.throttle.bytesPerSec = (int32)throttleBytesPerSec;
   }
   LogLeave();
}

void
Log_SetLineOptions(Bool useTimeStamps, Bool useMilliseconds, Bool useThreadName)
{
   LogEnter();
   if (logState.initialized) {
      /* The level designator has no parameter here, so its current setting is passed back
         unchanged. */
      LogSetPrefixOptions(useTimeStamps, useMilliseconds, useThreadName,
                          logState.useLevelDesignator);
   }
   LogLeave();
}

Bool
Log_RemoveFile(Bool force)
{
   Bool ok = TRUE;
   LogEnter();
   if (!logState.initialized) {
      LogLeave();
      Log("LOG trying to remove log file when not initialized.\n");
      return TRUE;
   }
   /* A log marked to be kept survives unless force is set. When there is nothing to remove the
      result is TRUE. */
   if (logState.systemLoggerUse != 2 && (force || !logState.keepFile) &&
       logState.fileName != NULL) {
      /* The name is taken out of logState before the lock is released for the Log call, so this
         function alone owns it and no other thread can free it meanwhile. The descriptor stays
         open until after that line is logged. */
      char *name = logState.fileName;
      logState.fileName = NULL;
      LogLeave();
      Log("LOG removing %s.\n", name);
      LogEnter();
      if (logState.fd != -1) {
         close(logState.fd);
         logState.fd = -1;
      }
      ok = Posix_Unlink(name) == 0;
      free(name);
   }
   LogLeave();
   return ok;
}

void
Log_BackupOldFiles(const char *fileName, Bool noRename)
{
   LogEnter();
   if (logState.initialized && logState.systemLoggerUse != 2) {
      /* At least one backup is kept here, even if the log's own keepOld is 0. */
      File_Rotate(fileName, logState.keepOld > 0 ? (int)logState.keepOld : 1, noRename, NULL);
   }
   LogLeave();
}

Bool
Log_CopyFile(const char *path, MsgList **msgs)
{
   Bool ok = FALSE;
   LogEnter();
   /* The lock is held through the whole copy, so the result has no line added midway. The log's
      own append option decides whether an existing target is emptied or extended. */
   if (logState.initialized && logState.systemLoggerUse != 2 && logState.fd != -1) {
      int fd = LogOpenOrCreate(path, msgs);
      if (fd >= 0) {
         ok = LogCopyFile(fd, logState.fd, path, logState.fileName, msgs);
         close(fd);
      }
   }
   LogLeave();
   return ok;
}

/* A log file that may be deleted. An mtime of -1 means its time couldn't be read; such a file is
   counted but never removed. */
typedef struct {
   char *path;
   int64 mtime;
} LogCandidate;

static int
LogCompareCandidates(const void *a, const void *b)
{
   int64 x = ((const LogCandidate *)a)->mtime;
   int64 y = ((const LogCandidate *)b)->mtime;
   /* Sorts oldest first. The values are compared, not subtracted, since a 64-bit difference may
      not fit the int result. */
   return x < y ? -1 : x > y;
}

static Bool
LogDefaultFilter(void *data, const char *name)
{
   const char *base = data;
   /* Matches everything before the last dash of the current log's name: for corvane-abc-4321.log
      these are the 11 characters "corvane-abc", so logs of other processes with the same suffix
      pass. */
   const char *dash = strrchr(base, '-');
   size_t len = dash != NULL ? (size_t)(dash - base) : strlen(base);
   return strncmp(name, base, len) == 0;
}

Bool
Log_PurgeOldLogs(LogFilterFunc filter, void *data)
{
   LogEnter();
   /* The settings and name are copied under the lock; the folder is then scanned without it, so
      logging isn't held up by slow file operations. */
   uint32 keepOld = logState.keepOld;
   char *dir = NULL;
   char *base = NULL;
   /* Applies only to default names with a suffix, as other names carry no process number to judge
      by. */
   if (logState.initialized && logState.nameFromDefault && logState.appSuffix != NULL &&
       logState.fileName != NULL) {
      File_GetPathName(logState.fileName, &dir, &base);
   }
   LogLeave();
   if (dir == NULL) {
      return FALSE;
   }
   if (filter == NULL) {
      filter = LogDefaultFilter;
      data = base;
   }
   char **names = NULL;
   int n = File_ListDirectory(dir, &names);
   /* An empty or failed listing still gets an array of one, so the allocation is never of zero or
      negative size. */
   LogCandidate *cands = Util_CallocOrPanic(n > 0 ? (size_t)n : 1, sizeof *cands);
   int count = 0;
   for (int i = 0; i < n; i++) {
      if (!filter(data, names[i])) {
         continue;
      }
      const char *dash = strrchr(names[i], '-');
      if (dash == NULL) {
         continue;
      }
      char *end = NULL;
      long pid = strtol(dash + 1, &end, 10);
      /* The last dash must be followed by a positive number that ends the name or stops at a dot:
         corvane-abc-4321.log gives 4321, while corvane-abc-x.log is passed over. */
      if (end == dash + 1 || pid <= 0 || (*end != '\0' && *end != '.')) {
         continue;
      }
      /* Any answer other than 1 leaves the file alone. */
      if (FileLockProcessState((pid_t)pid) != 1) {
         continue;
      }
      cands[count].path = Str_AsprintfOrPanic(NULL, "%s/%s", dir, names[i]);
      int64 c, a, w, ch;
      cands[count].mtime = File_GetTimes(cands[count].path, &c, &a, &w, &ch) ? w : -1;
      count++;
   }
   File_FreeList(names, n);
   Bool failed = FALSE;
   if ((uint32)count > keepOld) {
      qsort(cands, (size_t)count, sizeof *cands, LogCompareCandidates);
      /* With 5 candidates and keepOld 3, the 2 oldest go. The cast is in range because keepOld is
         known here to be less than count. */
      int remove = count - (int)keepOld;
      for (int i = 0; i < count && remove > 0; i++) {
         /* Files of unknown time sort first but are skipped without using up the quota, so the
            oldest files with a known time are taken instead. */
         if (cands[i].mtime == -1) {
            continue;
         }
         if (Posix_Unlink(cands[i].path) != 0) {
            failed = TRUE;
         }
         /* A failed unlink uses up its turn too, so no newer file is deleted in its place; the
            failure shows only in the result. */
         remove--;
      }
   }
   for (int i = 0; i < count; i++) {
      free(cands[i].path);
   }
   free(cands);
   free(dir);
   free(base);
   return failed;
}
