/*
 * Temporary files and directories, and the per-user safe temporary directory.
 */
#include "file/file.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log.h"
#include "misc/misc.h"
#include "posix/posix.h"
#include "pref/pref.h"
#include "str/str.h"
#include "ulock/ulock.h"

/* Creates uniquely named temporary files and directories, and finds or creates a private directory
   for the current user. File_MakeTemp picks the folder, either from an absolute tag or through
   File_GetSafeTmpDir, and File_MakeTempInDir then tries names until one is new. The private
   directory is built below the first usable candidate from FileGetTmpDir, and its path is cached
   in safeTmpDir. That cache is read and replaced under safeTmpDirLock, and its directory is
   checked again on every call. */
#define TEMP_PRODUCT "corvane"

/* Returns an open descriptor for a file, 0 for a directory, or -1 with errno set. createNameFunc
   must return a heap string, which is freed here; on success *presult belongs to the caller. */
int
File_MakeTempInDir(const char *dir, Bool createTempFile,
                   File_MakeTempCreateNameFunc *createNameFunc, void *createNameFuncData,
                   char **presult)
{
   if (presult != NULL) {
      *presult = NULL;
   }
   if (dir == NULL || createNameFunc == NULL || presult == NULL) {
      errno = EFAULT;
      return -1;
   }
   uint32 var = 0;
   for (uint32 i = 0; i < 0x3FFFFFFF; i++) {
      /* Each try moves on by a random step of 0 to 255, so processes working in the same folder
         soon diverge. Files get odd numbers and directories even ones: a first step of 16 gives 17
         or 16. */
      var += (FileSimpleRandom() >> 8) & 0xFF;
      var = createTempFile ? (var | 1) : (var & ~1u);
      char *name = createNameFunc(var, createNameFuncData);
      char *path = Str_AsprintfOrPanic(NULL, "%s/%s", dir, name);
      free(name);
      /* O_EXCL makes the check and the creation one step, and mkdir does the same for folders, so
         an existing entry is never reused. The modes give access to the owner alone. */
      int rc = createTempFile ? Posix_Open(path, O_CREAT | O_EXCL | O_RDWR, 0600)
                              : Posix_Mkdir(path, 0700);
      if (rc >= 0) {
         *presult = path;
         return rc;
      }
      /* Only a taken name is worth another try. Other errors would repeat, so they end the loop,
         with errno kept across the logging and the free. */
      if (errno != EEXIST) {
         int err = errno;
         Log("FILE: Failed to create temporary %s \"%s\": %s.\n",
             createTempFile ? "file" : "directory", path, Err_Errno2String(err));
         free(path);
         errno = err;
         return -1;
      }
      free(path);
   }
   Warning("FILE: Failed to create temporary %s \"%s\": The name space is full.\n",
           createTempFile ? "file" : "directory", dir);
   errno = EAGAIN;
   return -1;
}

static char *
FileTempNamer(uint32 num, void *data)
{
   return Str_AsprintfOrPanic(NULL, "%s%u", (const char *)data, num);
}

int
File_MakeTempWithPrefix(const char *dir, const char *fileName, char **presult)
{
   return File_MakeTempInDir(dir, TRUE, FileTempNamer, (void *)fileName, presult);
}

/* An absolute tag names both folder and prefix: "/a/b" creates a file in "/a" whose name is "b"
   and a number. Any other tag is just a prefix inside the safe temporary directory. */
int
File_MakeTemp(const char *tag, char **presult)
{
   char *dir;
   char *name;
   if (tag != NULL && File_IsFullPath(tag)) {
      File_GetPathName(tag, &dir, &name);
      /* File_GetPathName returns an empty directory for a path such as "/b", which here has to
         mean the root. */
      if (dir[0] == '\0') {
         free(dir);
         dir = Util_StrdupOrPanic("/");
      }
   } else {
      dir = File_GetSafeTmpDir(TRUE);
      if (dir == NULL) {
         if (presult != NULL) {
            *presult = NULL;
         }
         errno = ENOENT;
         return -1;
      }
      name = Util_StrdupOrPanic(tag != NULL ? tag : TEMP_PRODUCT);
   }
   int rc = File_MakeTempWithPrefix(dir, name, presult);
   /* free may change errno, so the value for the caller is kept aside. */
   int err = errno;
   free(dir);
   free(name);
   errno = err;
   return rc;
}

/* --- the safe temporary directory -------------------------------------- */

static ULockExclLock *safeTmpDirLock;
/* Path of the last directory accepted, or NULL. Callers receive copies, because this string is
   freed when another directory replaces it. */
static char *safeTmpDir;

/*
 * Safe: a directory (not a link) owned by the effective user with mode
 * exactly 0700 (set-user-id, sticky and the permission bits). The test runs
 * on a descriptor opened without following links, so a folder swapped for a
 * link between the test and the use never passes.
 */
static Bool
FileIsSafeDir(const char *path)
{
   int fd = Posix_Open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0) {
      return FALSE;
   }
   struct stat st;
   /* The mask 0xBFF leaves out the set-group-ID bit, which a new folder can inherit from its
      parent: 02700 passes, while 04700, 01700 and 0750 fail. */
   Bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
             (st.st_mode & 0xBFF) == 0700;
   close(fd);
   return ok;
}

/* Created now (0700) or there already and safe. */
static Bool
FileAcquireSafeDir(const char *path)
{
   if (Posix_Mkdir(path, 0700) == 0) {
      /* A umask may have taken bits; a fresh folder of ours gets exactly 0700. */
      return Posix_Chmod(path, 0700) == 0 && FileIsSafeDir(path);
   }
   return errno == EEXIST && FileIsSafeDir(path);
}

/*
 * An area in which others may create entries must have the sticky bit,
 * else any of them could swap our folder for theirs.
 */
static Bool
FileIsUsableTmpArea(const char *path)
{
   if (!FileIsWritableDir(path)) {
      return FALSE;
   }
   struct stat st;
   if (Posix_Stat(path, &st) != 0) {
      return FALSE;
   }
   /* Mode 1777 passes and 0777 fails; 0700 passes without the sticky bit, as nobody else can write
      there. */
   if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return FALSE;
   }
   return TRUE;
}

/* Returns the expanded path as a heap string if the folder is usable, else NULL. Unset and empty
   values are accepted and give NULL, so the caller can pass lookups straight in. */
static char *
FileTryTmpCandidate(const char *raw)
{
   if (raw == NULL || raw[0] == '\0') {
      return NULL;
   }
   char *e = Util_ExpandString(raw);
   if (e == NULL) {
      return NULL;
   }
   if (FileIsUsableTmpArea(e)) {
      return e;
   }
   free(e);
   return NULL;
}

/* The first usable candidate wins: the preference if useConf is set, TMPDIR, /var/tmp, /tmp, the
   home directory, the working directory, then the root. */
static char *
FileGetTmpDir(Bool useConf)
{
   char *dir = NULL;
   if (useConf) {
      char *pref = Preference_GetString(NULL, "tmpDirectory");
      dir = FileTryTmpCandidate(pref);
      free(pref);
   }
   if (dir == NULL) {
      dir = FileTryTmpCandidate(Posix_Getenv("TMPDIR"));
   }
   if (dir == NULL) {
      dir = FileTryTmpCandidate("/var/tmp/");
   }
   if (dir == NULL) {
      dir = FileTryTmpCandidate("/tmp");
   }
   if (dir == NULL) {
      dir = FileTryTmpCandidate("~");
   }
   if (dir == NULL) {
      char *cwd = File_Cwd(NULL);
      dir = FileTryTmpCandidate(cwd);
      free(cwd);
   }
   if (dir == NULL) {
      dir = FileTryTmpCandidate("/");
   }
   if (dir == NULL) {
      Warning("%s: Couldn't get a temporary directory\n", "FileGetTmpDir");
      return NULL;
   }
   /* No trailing '/' except for the root. */
   size_t len = strlen(dir);
   /* "/var/tmp/" becomes "/var/tmp"; stopping at length 1 keeps "/" from turning into an empty
      string. */
   while (len > 1 && dir[len - 1] == '/') {
      dir[--len] = '\0';
   }
   return dir;
}

static char *
FileGetUserName(uid_t uid)
{
   char buf[128];
   struct passwd pw;
   struct passwd *res = NULL;
   int rc = Posix_Getpwuid_r(uid, &pw, buf, sizeof buf, &res);
   if (rc == ENOMEM) {
      Warning("%s: Not enough memory.\n", "FileGetUserName");
      return NULL;
   }
   /* A return code of 0 with res NULL means the lookup worked but the user has no entry. */
   if (rc != 0 || res == NULL) {
      Warning("%s: Unable to retrieve the username associated with user ID %u.\n",
              "FileGetUserName", (unsigned)uid);
      return NULL;
   }
   /* pw_name points into buf on this stack frame, so it must be copied before returning. */
   return Util_StrdupOrPanic(pw.pw_name);
}

/* Returns a heap string for the caller to free, or NULL. Once a directory is cached, useConf has
   no influence as long as that directory still passes the check. */
char *
File_GetSafeTmpDir(Bool useConf)
{
   ULockExclLock *lock =
      ULock_CreateSingletonExclLock(&safeTmpDirLock, "getSafeTmpDirLock", 0xF0007086);
   ULock_AcquireExclLock(lock);
   char *result = NULL;
   char *tmp = NULL;
   char *user = NULL;
   char *base = NULL;

   /* The folder may have been removed or altered since the last call, so it is recreated or
      checked again before reuse. */
   if (safeTmpDir != NULL && FileAcquireSafeDir(safeTmpDir)) {
      result = Util_StrdupOrPanic(safeTmpDir);
      goto out;
   }
   tmp = FileGetTmpDir(useConf);
   if (tmp == NULL) {
      Warning("%s: FileGetTmpDir failed.\n", "File_GetSafeTmpDir");
      goto out;
   }
   uid_t euid = geteuid();
   user = FileGetUserName(euid);
   if (user == NULL) {
      Warning("%s: FileGetUserName failed, using numeric ID as username instead.\n",
              "File_GetSafeTmpDir");
      user = Str_AsprintfOrPanic(NULL, "uid-%d", (int)euid);
   }
   /* The root already ends in a slash, so no second one is added there. */
   const char *sep = strcmp(tmp, "/") == 0 ? "" : "/";
   base = Str_AsprintfOrPanic(NULL, "%s%s%s-%s", tmp, sep, TEMP_PRODUCT, user);
   if (FileAcquireSafeDir(base)) {
      result = base;
      /* result now owns the string, and clearing base keeps the cleanup below from freeing it. */
      base = NULL;
   } else {
      /* The plain name is taken by something unsuitable. Folders carrying this prefix are tried
         first, so one made by an earlier run can be reused; if none fits, up to 251 random
         suffixes follow. */
      char *prefix = Str_AsprintfOrPanic(NULL, "%s-%s-", TEMP_PRODUCT, user);
      char **names = NULL;
      int n = File_ListDirectory(tmp, &names);
      /* A failed listing returns -1 and leaves names NULL, so this loop is skipped and
         File_FreeList returns at once. */
      for (int i = 0; i < n && result == NULL; i++) {
         if (strncmp(names[i], prefix, strlen(prefix)) != 0) {
            continue;
         }
         char *cand = Str_AsprintfOrPanic(NULL, "%s%s%s", tmp, sep, names[i]);
         if (Posix_Mkdir(cand, 0700) != 0 && errno == EEXIST && FileIsSafeDir(cand)) {
            result = cand;
         } else {
            /* Made just now by the mkdir probe: not ours to keep. */
            if (errno != EEXIST) {
               (void)0;
            }
            free(cand);
         }
      }
      File_FreeList(names, n);
      free(prefix);
      for (int tries = 0; result == NULL && tries < 251; tries++) {
         char *cand = Str_AsprintfOrPanic(NULL, "%s%s%s-%s-%u", tmp, sep, TEMP_PRODUCT, user,
                                          FileSimpleRandom());
         if (FileAcquireSafeDir(cand)) {
            result = cand;
         } else {
            free(cand);
         }
      }
      if (result == NULL) {
         Warning("%s: Failed to create a safe temporary directory, path \"%s\". The maximum "
                 "number of attempts was exceeded.\n",
                 "FileCreateSafeTmpDir", base);
         goto out;
      }
   }
   free(safeTmpDir);
   safeTmpDir = Util_StrdupOrPanic(result);

/* Success and failure both leave through here, so the lock is released on each path. The strings
   start as NULL, which makes the frees harmless after an early jump. */
out:
   ULock_ReleaseExclLock(lock);
   free(tmp);
   free(user);
   free(base);
   return result;
}
