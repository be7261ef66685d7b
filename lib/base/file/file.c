/*
 * File operations: tests, directories, copying and moving with messages for
 * the user, hierarchies and trees, search paths, rotation of a file name and
 * the random sleep the lock protocol uses.
 */
#include "file/file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "log/log.h"
#include "misc/misc.h"
#include "panic/panic.h"
#include "posix/posix.h"
#include "random/random.h"
#include "str/str.h"
#include "timeutil/timeutil.h"
#include "ulock/ulock.h"
#include "util/utilMsg.h"

#include "msg/msg.h"

/* Wraps lower-level file calls into yes/no tests and into larger jobs: copying, moving, tree
   walking, path search, log rotation and timed sleeps. The copy functions layer on one another:
   name-based ones open the source, descriptor-based ones open the destination, and
   File_CopyFromFdToFd moves the bytes. The move functions try a rename first and fall back to
   those copies, deleting the source afterwards. Many failing steps append a message for the user
   and return FALSE, so messages from nested calls add up. State shared between calls is limited to
   a lazily seeded random generator behind a lock and two test overrides, for the prompt answer and
   for sleeping. */
Bool
File_Exists(const char *path)
{
   return FileIO_Access(path, FILEIO_ACCESS_EXISTS) == FILEIO_RESULT_SUCCESS;
}

Bool
File_IsDirectory(const char *path)
{
   FileData d;
   return FileGetAttributes(path, &d) == 0 && d.fileType == FILE_TYPE_DIRECTORY;
}

Bool
File_IsFile(const char *path)
{
   FileData d;
   return FileGetAttributes(path, &d) == 0 && d.fileType == FILE_TYPE_REGULAR;
}

/* With a NULL list argument only the entry count is used. A listing that fails gives a negative
   count, which is not 0, so an unreadable directory is reported as not empty. */
Bool
File_IsEmptyDirectory(const char *path)
{
   return File_IsDirectory(path) && File_ListDirectory(path, NULL) == 0;
}

Bool
File_GetFilePermissions(const char *path, int *mode)
{
   FileData d;
   /* On failure *mode is left untouched, so callers must test the result before using it. On
      success the mask 07777 keeps the permission bits plus setuid, setgid and sticky, and drops
      the file type bits. */
   if (FileGetAttributes(path, &d) != 0) {
      return FALSE;
   }
   *mode = (int)(d.fileMode & 07777);
   return TRUE;
}

Bool
File_CreateDirectoryEx(const char *path, int mode)
{
   return FileCreateDirectory(path, mode) == 0;
}

Bool
File_CreateDirectory(const char *path)
{
   return FileCreateDirectory(path, 0777) == 0;
}

/* Unlike File_CreateDirectory, this treats EEXIST as success, so it can be called repeatedly for
   the same path. */
Bool
File_EnsureDirectory(const char *path)
{
   int rc = FileCreateDirectory(path, 0777);
   return rc == 0 || rc == EEXIST;
}

Bool
File_DeleteEmptyDirectory(const char *path)
{
   return FileRemoveDirectory(path) == 0;
}

char *
File_GetModTimeString(const char *path)
{
   int64 t = File_GetModTime(path);
   /* A modification time of -1 means the time could not be read and becomes a NULL string. */
   return t == -1 ? NULL : TimeUtil_FormatTime((time_t)t);
}

int64
File_GetSizeByPath(const char *path)
{
   return path == NULL ? -1 : FileIO_GetSizeByPath(path);
}

Bool
File_SupportsLargeFiles(const char *path)
{
   /* The size asked about is 4294967296 bytes, one more than the largest 32-bit unsigned value. */
   return File_SupportsFileSize(path, 0x100000000ull);
}

/* Returns an expanded path that the caller must free, or NULL when dir is NULL, cannot be expanded
   or is not a writable directory. */
char *
File_ExpandAndCheckDir(const char *dir)
{
   if (dir == NULL) {
      return NULL;
   }
   char *e = Util_ExpandString(dir);
   if (e == NULL) {
      return NULL;
   }
   if (!FileIsWritableDir(e)) {
      free(e);
      return NULL;
   }
   size_t len = strlen(e);
   /* Strips one trailing slash so that callers can append "/name": "/tmp/" becomes "/tmp". The
      length test keeps the root "/" from turning into an empty string. */
   if (len > 1 && e[len - 1] == '/') {
      e[len - 1] = '\0';
   }
   return e;
}

/* --- copying and moving ------------------------------------------------ */

static int filePromptAnswer = -1;

/* An answer other than -1 replaces the question in FileAskExists, so tests run without a user; -1
   brings the question back. */
void
File_SetPromptAnswerForTest(int answer)
{
   filePromptAnswer = answer;
}

/* Copies in 8192-byte blocks until a read reports end of file. Neither handle is closed here; both
   stay the caller's responsibility, and a failure can leave dst partly written. */
Bool
File_CopyFromFdToFd(FileIOHandle src, FileIOHandle dst)
{
   uint8 data[8192];
   for (;;) {
      size_t got = 0;
      FileIOResult r = FileIO_Read(&src, data, sizeof data, &got);
      if (r != FILEIO_RESULT_SUCCESS && r != FILEIO_RESULT_EOF) {
         UtilMsg_Append("@&!*@*@(msg.File.CopyFromFdToFd.read.failure)Read error: %s.\n\n",
                        FileIO_MsgError(r));
         return FALSE;
      }
      /* The write comes before the end-of-file test because the last read can deliver data
         together with EOF. For 10000 bytes read as 8192 and then 1808 with EOF, testing first
         would lose the final 1808. */
      size_t put = 0;
      FileIOResult w = FileIO_Write(&dst, data, got, &put);
      if (w != FILEIO_RESULT_SUCCESS) {
         UtilMsg_Append("@&!*@*@(msg.File.CopyFromFdToFd.write.failure)Write error: %s.\n\n",
                        FileIO_MsgError(w));
         return FALSE;
      }
      if (r == FILEIO_RESULT_EOF) {
         return TRUE;
      }
   }
}

static int
FileAskExists(const char *pathName)
{
   int answer = filePromptAnswer;
   if (answer == -1) {
      /* The button order is a contract with the switch in File_CreatePrompt: index 0 is Retry, 1
         is Overwrite and 2 is Cancel. Reordering the buttons without changing that switch would
         change what a click does. */
      static const char *const buttons[] = {"@&!*@*@(button.file.create.retry)Retry",
                                            "@&!*@*@(button.file.create.overwrite)Overwrite",
                                            "@&!*@*@(button.cancel)Cancel", NULL};
      answer = (int)Msg_Question(
         buttons, 2,
         "@&!*@*@(msg.File.CreatePrompt.question)The file '%s' already exists.\nTo overwrite "
         "the content of the file, select Overwrite.\nTo retry the operation after you have "
         "moved the file to another location, select Retry.\nTo cancel the operation, select "
         "Cancel.\n",
         pathName);
   }
   return answer;
}

/* Opens pathName for writing, adding write access to whatever the caller asks for. A prompt of -1
   asks the user when the file exists; another value is taken as the answer itself. Only the
   "exists" result leads to another round; success and other errors go straight back to the caller. */
FileIOResult
File_CreatePrompt(FileIOHandle *file, const char *pathName, int access, int prompt)
{
   /* The first attempt refuses an existing file. Only an Overwrite answer changes the action, so
      after Retry a file still present leads to the question again and is not emptied. */
   FileIOOpenAction action = FILEIO_OPEN_CREATE_SAFE;
   for (;;) {
      FileIOResult r = FileIO_Open(file, pathName, (uint32)access | FILEIO_OPEN_ACCESS_WRITE,
                                   action);
      if (r != FILEIO_RESULT_EXISTS) {
         return r;
      }
      int answer = prompt != -1 ? prompt : FileAskExists(pathName);
      switch (answer) {
      case 1:
         action = FILEIO_OPEN_CREATE_EMPTY;
         break;
      case 0:
         break;
      default:
         /* Cancel has its own result code so that File_CopyFromFdToName can stay silent when the
            user chose to stop. */
         return FILEIO_RESULT_CANCEL;
      }
   }
}

/*
 * TRUE when dstName already names the source's file (through a link or a
 * second hard link): opening it for writing would truncate the source.
 */
static Bool
FileCopyIsSelf(FileIOHandle src, const char *dstName)
{
   struct stat a;
   struct stat b;
   /* A destination that cannot be examined, typically because it does not exist yet, counts as a
      different file, and the later open reports any real problem. */
   if (fstat(src.posix, &a) != 0 || Posix_Stat(dstName, &b) != 0) {
      return FALSE;
   }
   /* Inode numbers are unique only within one file system, so the device must match as well.
      Posix_Stat follows links, which is how a symbolic link to the source is recognised. */
   if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
      UtilMsg_Append("@&!*@*@(msg.File.CopyFromFdToName.create.failure)Unable to create a new "
                     "'%s' file: %s.\n\n",
                     dstName, FileIO_MsgError(FILEIO_RESULT_EXISTS));
      /* Set after the message is built, since formatting and appending it could change errno
         before the caller reads it. */
      errno = EEXIST;
      return TRUE;
   }
   return FALSE;
}

/* Copies an open source to a named file, with dstDispose passed on as the prompt answer of
   File_CreatePrompt. The source handle stays open for the caller. A failed copy does not leave a
   partial destination on purpose: the file is deleted again. */
Bool
File_CopyFromFdToName(FileIOHandle src, const char *dstName, int dstDispose)
{
   FileIOHandle dst;
   /* Must run before the destination is opened, because an overwriting open empties the file and
      would destroy the data about to be read. */
   if (FileCopyIsSelf(src, dstName)) {
      return FALSE;
   }
   FileIOResult r = File_CreatePrompt(&dst, dstName, 0, dstDispose);
   if (r != FILEIO_RESULT_SUCCESS) {
      if (r != FILEIO_RESULT_CANCEL) {
         UtilMsg_Append("@&!*@*@(msg.File.CopyFromFdToName.create.failure)Unable to create a "
                        "new '%s' file: %s.\n\n",
                        dstName, FileIO_MsgError(r));
      }
      return FALSE;
   }
   Bool ok = File_CopyFromFdToFd(src, dst);
   /* A nonzero result means the close failed. Some file systems report delayed write errors only
      at this point, so a copy whose close fails is treated as failed. */
   if (FileIO_Close(&dst)) {
      UtilMsg_Append("@&!*@*@(msg.File.CopyFromFdToName.close.failure)Unable to close the "
                     "'%s' file: %s.\n\n",
                     dstName, Err_ErrString());
      ok = FALSE;
   }
   if (!ok) {
      /* Deleting the partial file may overwrite errno, so the value from the failed copy is kept
         for callers that print it, such as FileCopyTreeRec. */
      int saved = errno;
      FileDeletion(dstName, TRUE);
      errno = saved;
   }
   return ok;
}

/* Same sequence as File_CopyFromFdToName but without a question: overwriteExisting decides between
   emptying an existing file and failing with a message. */
Bool
File_CopyFromFd(FileIOHandle src, const char *dstName, Bool overwriteExisting)
{
   FileIOHandle dst;
   if (FileCopyIsSelf(src, dstName)) {
      return FALSE;
   }
   FileIOResult r =
      FileIO_Open(&dst, dstName, FILEIO_OPEN_ACCESS_WRITE,
                  overwriteExisting ? FILEIO_OPEN_CREATE_EMPTY : FILEIO_OPEN_CREATE_SAFE);
   if (r != FILEIO_RESULT_SUCCESS) {
      UtilMsg_Append("@&!*@*@(msg.File.CopyFromFdToName.create.failure)Unable to create a new "
                     "'%s' file: %s.\n\n",
                     dstName, FileIO_MsgError(r));
      return FALSE;
   }
   Bool ok = File_CopyFromFdToFd(src, dst);
   if (FileIO_Close(&dst)) {
      UtilMsg_Append("@&!*@*@(msg.File.CopyFromFdToName.close.failure)Unable to close the "
                     "'%s' file: %s.\n\n",
                     dstName, Err_ErrString());
      ok = FALSE;
   }
   if (!ok) {
      int saved = errno;
      FileDeletion(dstName, TRUE);
      errno = saved;
   }
   return ok;
}

Bool
File_CopyFromNameToName(const char *srcName, const char *dstName, int dstDispose)
{
   FileIOHandle src;
   FileIOResult r = FileIO_Open(&src, srcName, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (r != FILEIO_RESULT_SUCCESS) {
      UtilMsg_Append("@&!*@*@(msg.File.CopyFromNameToName.open.failure)Unable to open the "
                     "'%s' file for read access: %s.\n\n",
                     srcName, FileIO_MsgError(r));
      return FALSE;
   }
   Bool ok = File_CopyFromFdToName(src, dstName, dstDispose);
   /* The source is closed whether or not the copy worked. If only this close fails the result is
      FALSE, yet the finished destination stays in place. */
   if (FileIO_Close(&src)) {
      UtilMsg_Append("@&!*@*@(msg.File.CopyFromNameToName.close.failure)Unable to close the "
                     "'%s' file: %s.\n\n",
                     srcName, Err_ErrString());
      ok = FALSE;
   }
   return ok;
}

Bool
File_Copy(const char *srcName, const char *dstName, Bool overwriteExisting)
{
   FileIOHandle src;
   FileIOResult r = FileIO_Open(&src, srcName, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (r != FILEIO_RESULT_SUCCESS) {
      UtilMsg_Append("@&!*@*@(msg.File.Copy.open.failure)Unable to open the '%s' file for "
                     "read access: %s.\n\n",
                     srcName, FileIO_MsgError(r));
      return FALSE;
   }
   Bool ok = File_CopyFromFd(src, dstName, overwriteExisting);
   if (FileIO_Close(&src)) {
      UtilMsg_Append("@&!*@*@(msg.File.Copy.close.failure)Unable to close the '%s' file: "
                     "%s.\n\n",
                     srcName, Err_ErrString());
      ok = FALSE;
   }
   return ok;
}

/* On success errno is cleared, so a leftover code from the failed rename cannot be mistaken for an
   error. asRename may be NULL; otherwise it tells whether the rename was enough. */
Bool
File_Move(const char *oldFile, const char *newFile, Bool *asRename)
{
   if (FileRename(oldFile, newFile) == 0) {
      if (asRename != NULL) {
         *asRename = TRUE;
      }
      errno = 0;
      return TRUE;
   }
   if (asRename != NULL) {
      *asRename = FALSE;
   }
   /* Rename cannot cross file systems, so its failure leads to a copy followed by removal of the
      original. Overwriting is allowed because a rename also replaces an existing file. */
   if (File_Copy(oldFile, newFile, TRUE)) {
      FileDeletion(oldFile, TRUE);
      errno = 0;
      return TRUE;
   }
   return FALSE;
}

/* Copies the entries of src into dst, calling itself for subdirectories and stopping at the first
   failure. Entries copied before that are left in place; File_MoveTree removes them when it
   created the destination itself. */
static Bool
FileCopyTreeRec(const char *src, const char *dst, Bool overwrite, Bool follow)
{
   char **names = NULL;
   int n = File_ListDirectory(src, &names);
   if (n < 0) {
      UtilMsg_Append("@&!*@*@(msg.File.CopyTree.walk.failure)Unable to access '%s' when "
                     "copying files.\n\n",
                     src);
      return FALSE;
   }
   (void)File_CreateDirectoryEx(dst, 0777);
   Bool ok = TRUE;
   for (int i = 0; i < n && ok; i++) {
      char *s = File_PathJoin(src, names[i]);
      char *d = File_PathJoin(dst, names[i]);
      struct stat st;
      /* This choice decides what happens to links. With follow set, stat reports the target, so
         the link branch below is never taken and contents are copied. Without it, lstat reports
         the link, which is recreated with the same target text. */
      int rc = follow ? Posix_Stat(s, &st) : Posix_Lstat(s, &st);
      if (rc != 0) {
         UtilMsg_Append("@&!*@*@(msg.File.CopyTree.stat.failure)Unable to get information on "
                        "'%s' when copying files.\n\n",
                        s);
         ok = FALSE;
      } else if (S_ISLNK(st.st_mode)) {
         char *target = Posix_ReadLink(s);
         if (target == NULL || Posix_Symlink(target, d) != 0) {
            UtilMsg_Append("@&!*@*@(msg.File.CopyTree.symlink.failure)Unable to symlink '%s' "
                           "to '%s': %s\n\n",
                           target ? target : s, d, Err_ErrString());
            ok = FALSE;
         }
         free(target);
      } else if (S_ISDIR(st.st_mode)) {
         ok = FileCopyTreeRec(s, d, overwrite, follow);
      } else if (!File_Copy(s, d, overwrite)) {
         UtilMsg_Append("@&!*@*@(msg.File.CopyTree.copy.failure)Unable to copy '%s' to '%s': "
                        "%s\n\n",
                        s, d, Err_ErrString());
         ok = FALSE;
      }
      free(s);
      free(d);
   }
   File_FreeList(names, n);
   return ok;
}

/* Both directories must already exist. The contents of srcName go directly into dstName, so
   copying "/a" to "/b" turns "/a/x" into "/b/x", not "/b/a/x". */
Bool
File_CopyTree(const char *srcName, const char *dstName, Bool overwriteExisting,
              Bool followSymlinks)
{
   if (!File_IsDirectory(srcName)) {
      UtilMsg_Append("@&!*@*@(msg.File.CopyTree.source.notDirectory)Source path '%s' is not "
                     "a directory.",
                     srcName);
      return FALSE;
   }
   if (!File_IsDirectory(dstName)) {
      UtilMsg_Append("@&!*@*@(msg.File.CopyTree.dest.notDirectory)Destination path '%s' is "
                     "not a directory.",
                     dstName);
      return FALSE;
   }
   return FileCopyTreeRec(srcName, dstName, overwriteExisting, followSymlinks);
}

static char *
FileFormatSize(int64 size)
{
   return Msg_FormatSizeInBytes((uint64)size);
}

/* Moves a directory tree by rename if possible, else by copy and delete. *asMove becomes TRUE only
   for the rename, so it is FALSE after a successful copy. */
Bool
File_MoveTree(const char *srcName, const char *dstName, Bool overwriteExisting, Bool *asMove)
{
   if (asMove != NULL) {
      *asMove = FALSE;
   }
   if (!File_IsDirectory(srcName)) {
      UtilMsg_Append("@&!*@*@(msg.File.MoveTree.source.notDirectory)Source path '%s' is not "
                     "a directory.",
                     srcName);
      return FALSE;
   }
   if (FileRename(srcName, dstName) == 0) {
      if (asMove != NULL) {
         *asMove = TRUE;
      }
      return TRUE;
   }
   /* Records whether this call made the destination. Only then may a failed copy delete that
      directory; one that existed before may hold other files and must be kept. */
   Bool created = FALSE;
   struct stat st;
   if (Posix_Stat(dstName, &st) != 0) {
      if (errno == ENOENT) {
         if (!File_CreateDirectoryHierarchyEx(dstName, 0777, NULL)) {
            UtilMsg_Append("@&!*@*@(msg.File.MoveTree.dst.couldntCreate)Could not create "
                           "'%s'.\n\n",
                           dstName);
            return FALSE;
         }
         created = TRUE;
         int64 treeSize = File_GetSizeEx(srcName);
         int64 space = File_GetFreeSpace(dstName, TRUE);
         /* Space is compared only for a destination just created here. In an existing one,
            overwritten files give space back, so the tree size would not show what is needed. */
         if (space < treeSize) {
            char *sz = FileFormatSize(treeSize);
            UtilMsg_Append("@&!*@*@(msg.File.MoveTree.dst.insufficientSpace)There is not "
                           "enough space in the file system to move the directory tree. Free "
                           "%s and try again.",
                           sz);
            free(sz);
            File_DeleteDirectoryTree(dstName);
            return FALSE;
         }
      } else {
         UtilMsg_Append("@&!*@*@(msg.File.MoveTree.statFailed)%d:Failed to stat destination "
                        "'%s'.\n\n",
                        errno, dstName);
         return FALSE;
      }
   } else if (!S_ISDIR(st.st_mode)) {
      UtilMsg_Append("@&!*@*@(msg.File.MoveTree.dest.notDirectory)The destination path '%s' "
                     "is not a directory.\n\n",
                     dstName);
      return FALSE;
   }
   /* Links are not followed, so they arrive as links, just as a rename would have left them. */
   if (!File_CopyTree(srcName, dstName, overwriteExisting, FALSE)) {
      UtilMsg_Append("@&!*@*@(msg.File.MoveTree.copyFailed)Could not rename and failed to "
                     "copy source directory '%s'.\n\n",
                     srcName);
      if (created) {
         File_DeleteDirectoryTree(dstName);
      }
      return FALSE;
   }
   /* The data is complete at the destination by now, so failing to remove the source adds a
      message but the move still counts as successful. */
   if (!File_DeleteDirectoryTree(srcName)) {
      UtilMsg_Append("@&!*@*@(msg.File.MoveTree.cleanupFailed)Forced to copy '%s' into '%s' "
                     "but unable to remove source directory.\n\n",
                     srcName, dstName);
   }
   return TRUE;
}

/* --- hierarchies and trees --------------------------------------------- */

Bool
File_CreateDirectoryHierarchy(const char *path, char **topmostCreated)
{
   return File_CreateDirectoryHierarchyEx(path, 0777, topmostCreated);
}

/* Creates the missing directories from the top down. If topmostCreated is given, it receives the
   first directory made, or NULL if none was; the caller frees it. It can be set even when the call
   fails later, which lets the caller undo the part already created. A NULL or empty path succeeds
   without doing anything. */
Bool
File_CreateDirectoryHierarchyEx(const char *path, int mode, char **topmostCreated)
{
   if (topmostCreated != NULL) {
      *topmostCreated = NULL;
   }
   if (path == NULL || path[0] == '\0') {
      return TRUE;
   }
   size_t len = strlen(path);
   /* Starting at 1 skips a leading slash, so the root is not tried. For "/a/b" the slash at index
      2 gives the prefix "/a"; the search resumes at 3, finds none, and the prefix becomes the
      whole path. */
   size_t pos = 1;
   for (;;) {
      const char *slash = pos < len ? strchr(path + pos, '/') : NULL;
      size_t end = slash == NULL ? len : (size_t)(slash - path);
      char *prefix = Util_StrndupOrPanic(path, end);
      if (prefix[0] != '\0' && !File_IsDirectory(prefix)) {
         if (FileCreateDirectory(prefix, mode) != 0) {
            free(prefix);
            return FALSE;
         }
         if (topmostCreated != NULL && *topmostCreated == NULL) {
            *topmostCreated = prefix;
            /* Ownership has passed to the caller, and clearing the pointer makes the free below do
               nothing. */
            prefix = NULL;
         }
      }
      free(prefix);
      if (slash == NULL) {
         return TRUE;
      }
      pos = end + 1;
   }
}

/* Removes a tree depth first. A path that is already gone counts as success. One undeletable entry
   does not stop the loop, so as much as possible is removed, but the result is then FALSE. */
Bool
File_DeleteDirectoryTree(const char *path)
{
   struct stat st;
   if (Posix_Lstat(path, &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
         return TRUE;
      }
      return FALSE;
   }
   char **names = NULL;
   int n = File_ListDirectory(path, &names);
   if (n < 0) {
      return FALSE;
   }
   Bool ok = TRUE;
   for (int i = 0; i < n; i++) {
      char *child = Str_AsprintfOrPanic(NULL, "%s/%s", path, names[i]);
      struct stat cst;
      /* lstat keeps a link to a directory from being taken for a directory, so the walk does not
         descend through it into files outside the tree. */
      if (Posix_Lstat(child, &cst) != 0) {
         ok = FALSE;
      } else if (S_ISDIR(cst.st_mode)) {
         if (!File_DeleteDirectoryTree(child)) {
            ok = FALSE;
         }
      } else if (FileDeletion(child, FALSE) != 0) {
         ok = FALSE;
      }
      free(child);
   }
   File_FreeList(names, n);
   /* rmdir works only on an empty directory, so it is tried only when every child was removed. */
   if (ok && Posix_Rmdir(path) != 0) {
      ok = FALSE;
   }
   return ok;
}

/* Adds up file lengths in bytes, not disk blocks, and a directory's own size is not counted.
   Symbolic links count with their own length because lstat is used. One unreadable entry makes the
   whole result -1 instead of a total that is too small. */
int64
File_GetSizeEx(const char *path)
{
   if (path == NULL) {
      return -1;
   }
   struct stat st;
   if (Posix_Lstat(path, &st) != 0) {
      return -1;
   }
   if (!S_ISDIR(st.st_mode)) {
      return (int64)st.st_size;
   }
   char **names = NULL;
   int n = File_ListDirectory(path, &names);
   if (n < 0) {
      return -1;
   }
   int64 total = 0;
   for (int i = 0; i < n && total != -1; i++) {
      char *child = Str_AsprintfOrPanic(NULL, "%s/%s", path, names[i]);
      int64 s = File_GetSizeEx(child);
      total = s < 0 ? -1 : total + s;
      free(child);
   }
   File_FreeList(names, n);
   return total;
}

/* Tries the file as given, or under cwd if relative, and then the ';'-separated search path. With
   "x.cfg", cwd "/w" and path "/etc;lib", the order is "/w/x.cfg", "/etc/x.cfg", "/w/lib/x.cfg".
   The first that exists wins. *result is set only when something was found; pass NULL to ask just
   whether the file exists. */
Bool
File_FindFileInSearchPath(const char *file, const char *searchPath, const char *cwd,
                          char **result)
{
   char *found = NULL;
   struct stat st;
   char *cand = File_IsFullPath(file) ? Util_StrdupOrPanic(file)
                                      : Str_AsprintfOrPanic(NULL, "%s/%s", cwd, file);
   if (Posix_Stat(cand, &st) == 0) {
      found = cand;
   } else {
      free(cand);
      char *dir;
      char *base;
      File_GetPathName(file, &dir, &base);
      /* The search path applies to bare names only; a name with a directory part has already been
         tried at the one place it can mean. */
      if (!File_IsFullPath(file) && dir[0] == '\0' && searchPath != NULL) {
         /* strtok_r writes terminators into the string it splits, so it works on a copy and leaves
            the caller's search path intact. */
         char *copy = Util_StrdupOrPanic(searchPath);
         char *save = NULL;
         for (char *elem = strtok_r(copy, ";", &save); elem != NULL && found == NULL;
              elem = strtok_r(NULL, ";", &save)) {
            if (File_IsFullPath(elem)) {
               cand = Str_AsprintfOrPanic(NULL, "%s/%s", elem, base);
            } else if (strcasecmp(elem, ".") == 0) {
               cand = Str_AsprintfOrPanic(NULL, "%s/%s", cwd, base);
            } else {
               cand = Str_AsprintfOrPanic(NULL, "%s/%s/%s", cwd, elem, base);
            }
            if (Posix_Stat(cand, &st) == 0) {
               found = cand;
            } else {
               free(cand);
            }
         }
         free(copy);
      }
      free(dir);
      free(base);
   }
   if (found == NULL) {
      return FALSE;
   }
   Bool ok = TRUE;
   if (result != NULL) {
      *result = File_FullPath(found);
      ok = *result != NULL;
   }
   free(found);
   return ok;
}

/* --- rotation ---------------------------------------------------------- */

static void
FileRotateByRename(const char *base, const char *ext, const char *path, int n,
                   char **newFileName)
{
   static const char fn[] = "FileRotateByRename";
   char *dst = NULL;
   /* Walks from the oldest backup to the live file, so each target name is vacated before it is
      reused. With n = 3 and "app.log", "app-2.log" is deleted, then "app-1" becomes "app-2",
      "app-0" becomes "app-1" and "app.log" becomes "app-0.log". */
   for (int i = n; i >= 0; i--) {
      char *src = i == 0 ? Util_StrdupOrPanic(path)
                         : Str_AsprintfOrPanic(NULL, "%s-%d%s", base, i - 1, ext);
      if (dst == NULL) {
         int rc = FileDeletion(src, TRUE);
         if (rc != 0 && rc != ENOENT) {
            Log("FILE: %s: failed to remove %s: %s\n", fn, src, Err_Errno2String(rc));
         }
      } else {
         if (Posix_Rename(src, dst) != 0) {
            /* A missing backup is normal until enough rotations have happened, so ENOENT is not
               logged. */
            if (errno != ENOENT) {
               Log("FILE: %s: failed to rename %s -> %s: %s\n", fn, src, dst, Err_ErrString());
            }
         } else if (i == 0 && newFileName != NULL) {
            *newFileName = Util_StrdupOrPanic(dst);
         }
      }
      free(dst);
      /* The name just vacated is the target of the next round; ownership moves with it, and the
         previous target was freed above. */
      dst = src;
   }
   free(dst);
}

static int
FileCompareInts(const void *a, const void *b)
{
   uint32 x = *(const uint32 *)a;
   uint32 y = *(const uint32 *)b;
   /* Comparing instead of subtracting avoids wraparound: 1 - 2 in unsigned arithmetic is a huge
      positive number. */
   return x < y ? -1 : x > y;
}

/* Keeps existing backup names unchanged: the live file gets the next higher number and the lowest
   numbers are deleted. The directory is listed before the rename, so the new backup is not among
   the numbers collected. */
static void
FileRotateByRenumber(const char *base, const char *ext, const char *path, int n,
                     char **newFileName)
{
   static const char fn[] = "FileRotateByRenumber";
   char *full = File_FullPath(base);
   if (full == NULL) {
      Log("FILE: %s: failed to get full path for '%s'.\n", fn, base);
      return;
   }
   char *dir;
   char *name;
   File_GetPathName(full, &dir, &name);
   if (dir[0] == '\0' || name[0] == '\0') {
      Log("FILE: %s: failed to get base dir for path '%s'.\n", fn, base);
      goto out;
   }
   char **names = NULL;
   int count = File_ListDirectory(dir, &names);
   if (count < 0) {
      Log("FILE: %s: failed to read the directory '%s'.\n", fn, dir);
      goto out;
   }
   /* The doubled percent signs survive formatting: "app" and ".log" give "app-%d.log%n". The %n
      stores how many characters matched, but only if the extension matched as well. */
   char *pattern = Str_AsprintfOrPanic(NULL, "%s-%%d%s%%n", name, ext);
   uint32 *nums = Util_MallocOrPanic(((size_t)count + 1) * sizeof *nums);
   int numCount = 0;
   uint32 maxNr = 0;
   size_t nameLen = strlen(name);
   for (int i = 0; i < count; i++) {
      int nr = -1;
      int consumed = 0;
      const char *e = names[i];
      /* The whole name must match: name, "-", digits, extension. */
      if (strncmp(e, name, nameLen) != 0 || e[nameLen] != '-' ||
          !(e[nameLen + 1] >= '0' && e[nameLen + 1] <= '9')) {
         continue;
      }
      /* sscanf returns 1 once the number is read, even if the extension differs. Comparing
         consumed with the full length rejects "app-3.txt", where it stays 0, and "app-3.log.gz",
         where it stops early. */
      if (sscanf(e, pattern, &nr, &consumed) >= 1 && consumed == (int)strlen(e) && nr >= 0) {
         nums[numCount++] = (uint32)nr;
         if ((uint32)nr > maxNr) {
            maxNr = (uint32)nr;
         }
      }
   }
   free(pattern);
   File_FreeList(names, count);
   /* Numbering starts at 1. Gaps are not filled, so a higher number always means a newer backup
      among those found. */
   uint32 next = numCount == 0 ? 1 : maxNr + 1;
   char *dst = Str_AsprintfOrPanic(NULL, "%s/%s-%u%s", dir, name, next, ext);
   if (Posix_Rename(path, dst) != 0) {
      if (errno != ENOENT) {
         Log("FILE: %s: failed to rename %s -> %s failed: %s\n", fn, path, dst,
             Err_ErrString());
      }
   } else if (newFileName != NULL) {
      *newFileName = Util_StrdupOrPanic(dst);
   }
   free(dst);
   if (numCount > 0 && numCount >= n) {
      qsort(nums, (size_t)numCount, sizeof *nums, FileCompareInts);
      /* The +1 makes room for the file just renamed. With n = 3 and backups 4, 5 and 6, the live
         file becomes 7 and 3 - 3 + 1 = 1 file is removed, number 4, leaving 5, 6 and 7. Sorting
         first is needed because directory order is arbitrary. */
      for (int i = 0; i < numCount - n + 1; i++) {
         char *old = Str_AsprintfOrPanic(NULL, "%s/%s-%u%s", dir, name, nums[i], ext);
         if (Posix_Unlink(old) != 0 && errno != ENOENT) {
            Log("FILE: %s: failed to remove %s: %s\n", fn, old, Err_ErrString());
         }
         free(old);
      }
   }
   free(nums);
out:
   free(dir);
   free(name);
   free(full);
}

/* Splits the name at its last dot so that the number goes before the extension: "/v/app.log" gives
   "/v/app" and ".log". noRename selects increasing numbers over shifting every backup.
   *newFileName starts as NULL and is set only if the live file was renamed; the caller frees it. */
void
File_Rotate(const char *fileName, int n, Bool noRename, char **newFileName)
{
   if (newFileName != NULL) {
      *newFileName = NULL;
   }
   const char *dot = strrchr(fileName, '.');
   const char *slash = strrchr(fileName, '/');
   if (dot != NULL && slash != NULL && dot < slash) {
      dot = NULL; /* a '.' in a folder name is no extension */
   }
   char *base = dot ? Util_StrndupOrPanic(fileName, (size_t)(dot - fileName))
                    : Util_StrdupOrPanic(fileName);
   /* Points into fileName instead of a copy, so only base has to be freed. */
   const char *ext = dot ? dot : "";
   if (noRename) {
      FileRotateByRenumber(base, ext, fileName, n, newFileName);
   } else {
      FileRotateByRename(base, ext, fileName, n, newFileName);
   }
   free(base);
}

/* --- random numbers and sleeping --------------------------------------- */

static ULockExclLock *fileSimpleRandomLock;
static RandomFastState *fileSimpleRandomState;

/* The lock covers both the one-time creation of the generator and each step of it, so threads
   neither create two generators nor advance the same state at once. */
uint32
FileSimpleRandom(void)
{
   ULockExclLock *lock =
      ULock_CreateSingletonExclLock(&fileSimpleRandomLock, "fileSimpleRandomLock", 0xFF000000);
   ULock_AcquireExclLock(lock);
   if (fileSimpleRandomState == NULL) {
      /*
       * Seeded from the kernel's random source mixed with the pid, so that
       * temporary names and lock numbers cannot be guessed from the pid.
       */
      uint32 seed = 0;
      /* GRND_NONBLOCK makes the call fail instead of waiting when the kernel's source is not ready
         early after boot; the monotonic clock then supplies the seed. */
      if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != (ssize_t)sizeof seed) {
         struct timespec ts;
         clock_gettime(CLOCK_MONOTONIC, &ts);
         seed = (uint32)ts.tv_nsec ^ (uint32)ts.tv_sec;
      }
      seed ^= (uint32)getpid() * 2654435761u;
      fileSimpleRandomState = Random_FastCreate(seed);
   }
   uint32 v = Random_FastNext(fileSimpleRandomState);
   ULock_ReleaseExclLock(lock);
   return v;
}

static FileSleepFunc fileSleepFunc;

/* A non-NULL function receives the computed milliseconds in place of a real sleep; NULL restores
   nanosleep. */
void
File_SetSleepFuncForTest(FileSleepFunc func)
{
   fileSleepFunc = func;
}

/* Sleeps for a random time and returns the milliseconds chosen. The minimum must not exceed the
   maximum, since the unsigned difference would wrap. Equal limits give a fixed sleep and do not
   advance the random generator. */
uint32
FileSleeper(uint32 msecMinSleepTime, uint32 msecMaxSleepTime)
{
   uint32 msecs;
   if (msecMinSleepTime == msecMaxSleepTime) {
      msecs = msecMinSleepTime;
   } else {
      /* Dividing by 2 to the 32nd gives a value from 0 up to but excluding 1, so the maximum
         itself is not reached. With limits 100 and 300, a value of 0.5 gives 100 + 100 = 200. */
      double r = (double)FileSimpleRandom() / 4294967296.0;
      msecs = msecMinSleepTime + (uint32)(r * (double)(msecMaxSleepTime - msecMinSleepTime));
   }
   if (fileSleepFunc != NULL) {
      fileSleepFunc(msecs);
   } else {
      struct timespec ts = {.tv_sec = msecs / 1000, .tv_nsec = (long)(msecs % 1000) * 1000000};
      /* When a signal interrupts the sleep, nanosleep stores the time left in ts, so the loop
         continues with the remainder instead of starting over. */
      while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
   }
   return msecs;
}
