/*
 * POSIX file operations and path names.
 */
#include "file/file.h"
#include "file/fileIOInt.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fts.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <unistd.h>

#include "log/log.h"
#include "misc/misc.h"
#include "panic/panic.h"
#include "posix/posix.h"
#include "str/str.h"
#include "timeutil/timeutil.h"
#include "util/utilMsg.h"

/* Implements path-string handling and POSIX file operations: attributes, deletion, times, listing,
   tree walks, mounts and space. The path helpers mostly build on File_SplitName and hand back
   fresh heap strings that the caller frees. The low-level delete, rename, mkdir and attribute
   calls return 0 or an errno value, and the unlink wrappers turn that into 0 or -1. Space and file
   system queries first resolve the path with File_FullPath, and some climb with File_GetParent
   until they reach a folder that exists. A directory walk keeps its state in a WalkDirContext
   between its start, next and end calls. */
#define FS_MAGIC_NFS 0x6969
#define FS_MAGIC_MSDOS 0x4d44
#define FS_MAGIC_UFS 0x00011954

/* --- path names -------------------------------------------------------- */

void
File_SplitName(const char *path, char **volume, char **dir, char **base)
{
   /* The cut falls after the last slash, which stays with the directory part: "/a/b" gives "/a/"
      and "b", "b" gives an empty directory, and "/a/" gives an empty base. */
   const char *slash = strrchr(path, '/');
   size_t dirLen = slash == NULL ? 0 : (size_t)(slash - path) + 1;
   /* Any output pointer may be NULL to skip that part; each one given receives its own heap
      string, which the caller must free. */
   if (volume != NULL) {
      *volume = Util_StrdupOrPanic("");
   }
   if (dir != NULL) {
      *dir = Util_StrndupOrPanic(path, dirLen);
   }
   if (base != NULL) {
      *base = Util_StrdupOrPanic(path + dirLen);
   }
}

/* Splits as File_SplitName does, then trims the trailing slashes from the directory: "/a/b" gives
   "/a" and "b". For "/b" the directory comes out empty, so a caller that needs a usable folder
   must turn that into "/", as File_GetParent does. */
void
File_GetPathName(const char *path, char **dir, char **base)
{
   char *vol;
   char *d;
   File_SplitName(path, &vol, &d, base);
   size_t len = strlen(d);
   while (len > 0 && d[len - 1] == '/') {
      len--;
   }
   d[len] = '\0';
   if (dir != NULL) {
      *dir = Str_AsprintfOrPanic(NULL, "%s%s", vol, d);
   }
   free(vol);
   free(d);
}

char *
File_StripSlashes(const char *path)
{
   char *vol;
   char *dir;
   char *base;
   File_SplitName(path, &vol, &dir, &base);
   /* Slashes are trimmed just when the path ends in one: "/a/b//" becomes "/a/b", "/a//b" stays as
      it is, and "/" shrinks to an empty string. */
   if (base[0] == '\0') {
      size_t len = strlen(dir);
      while (len > 0 && dir[len - 1] == '/') {
         len--;
      }
      dir[len] = '\0';
   }
   char *res = Str_AsprintfOrPanic(NULL, "%s%s%s", vol, dir, base);
   free(vol);
   free(dir);
   free(base);
   return res;
}

/* Leaves one slash at the seam: "/a/" and "//b" give "/a/b". A dir of "/" is stripped to an empty
   string first, so joining "b" to it gives "/b" and not "//b". */
char *
File_PathJoin(const char *dir, const char *name)
{
   while (*name == '/') {
      name++;
   }
   char *d = File_StripSlashes(dir);
   char *res = Str_AsprintfOrPanic(NULL, "%s/%s", d, name);
   free(d);
   return res;
}

/* Tries the pairs in order and the first match wins, so a longer prefix must be listed before a
   shorter one that also covers it. Returns NULL, not a copy of the path, when nothing matches. */
char *
File_ReplacePrefix(const char *path, const char *const *oldPrefixes,
                   const char *const *newPrefixes, size_t count)
{
   for (size_t i = 0; i < count; i++) {
      size_t len = strlen(oldPrefixes[i]);
      while (len > 0 && oldPrefixes[i][len - 1] == '/') {
         len--;
      }
      /* The character after the prefix must be a slash or the end, so "/a" matches "/a/b" but not
         "/ab". Because path + len keeps that slash, replacing "/a" by "/x" turns "/a/b" into
         "/x/b". */
      if (strncmp(path, oldPrefixes[i], len) == 0 && (path[len] == '\0' || path[len] == '/')) {
         return Str_AsprintfOrPanic(NULL, "%s%s", newPrefixes[i], path + len);
      }
   }
   return NULL;
}

/* Puts elem in front, then copies the list entry by entry and leaves out later entries equal to
   it: "b" before "a;b;c" gives "b;a;c". Entries are compared whole, so "bb" would stay. */
char *
File_PrependToPath(const char *searchPath, const char *elem)
{
   char *res = Str_AsprintfOrPanic(NULL, "%s%s%s", elem, ";", searchPath);
   /* Drop later occurrences of the element. */
   size_t elemLen = strlen(elem);
   /* Entries are either copied or dropped, so the output can't outgrow res and one buffer of that
      size is enough. */
   char *out = Util_MallocOrPanic(strlen(res) + 1);
   size_t o = 0;
   const char *p = res;
   Bool first = TRUE;
   /* The first entry is elem itself and must be kept although it equals elem. An empty tail ends
      the loop, so the separator left by an empty search path is not copied: "b;" comes out as "b". */
   while (*p != '\0' || first) {
      const char *semi = strchr(p, ';');
      size_t len = semi == NULL ? strlen(p) : (size_t)(semi - p);
      if (first || !(len == elemLen && strncmp(p, elem, len) == 0)) {
         if (!first) {
            out[o++] = ';';
         }
         memcpy(out + o, p, len);
         o += len;
      }
      first = FALSE;
      if (semi == NULL) {
         break;
      }
      p = semi + 1;
   }
   out[o] = '\0';
   free(res);
   return out;
}

/* The variadic arguments must be exactly count strings, each with its leading dot, since they are
   compared with the text from the last dot on. An extension not listed is kept and newExt follows
   it: "x.log" with ".txt" listed and ".bak" as newExt gives "x.log.bak". */
char *
File_ReplaceExtension(const char *path, const char *newExt, uint32 count, ...)
{
   char *vol;
   char *dir;
   char *base;
   File_SplitName(path, &vol, &dir, &base);
   /* Looking in the base alone keeps a dot in a folder name from being taken for an extension. */
   char *dot = strrchr(base, '.');
   if (dot != NULL) {
      /* With count 0 there is no list to match, and whatever extension is present gets replaced. */
      Bool remove = count == 0;
      va_list ap;
      va_start(ap, count);
      for (uint32 i = 0; i < count; i++) {
         const char *old = va_arg(ap, const char *);
         if (strcmp(dot, old) == 0) {
            remove = TRUE;
         }
      }
      va_end(ap);
      if (remove) {
         *dot = '\0';
      }
   }
   char *res = Str_AsprintfOrPanic(NULL, "%s%s%s%s", vol, dir, base, newExt);
   free(vol);
   free(dir);
   free(base);
   return res;
}

char *
File_RemoveExtension(const char *path)
{
   const char *dot = strrchr(path, '.');
   return dot == NULL ? Util_StrdupOrPanic(path)
                      : Util_StrndupOrPanic(path, (size_t)(dot - path));
}

Bool
File_IsFullPath(const char *path)
{
   return path != NULL && path[0] == '/';
}

/* --- attributes -------------------------------------------------------- */

int
FileGetAttributes(const char *path, FileData *data)
{
   struct stat st;
   if (Posix_Stat(path, &st) != 0) {
      return errno;
   }
   /* With data NULL the call is a plain test of whether the path can be examined. */
   if (data != NULL) {
      data->fileAccessTime = st.st_atime;
      data->fileCreationTime = st.st_ctime;
      data->fileModificationTime = st.st_mtime;
      data->fileSize = (uint64)st.st_size;
      data->fileMode = st.st_mode;
      data->fileOwner = st.st_uid;
      data->fileGroup = st.st_gid;
      /* The mask drops the permission bits so that the type alone is compared: 0100644 leaves
         0100000, a regular file. Sockets and FIFOs end up in the default case. */
      switch (st.st_mode & S_IFMT) {
      case S_IFREG:
         data->fileType = FILE_TYPE_REGULAR;
         break;
      case S_IFDIR:
         data->fileType = FILE_TYPE_DIRECTORY;
         break;
      case S_IFBLK:
         data->fileType = FILE_TYPE_BLOCKDEVICE;
         break;
      case S_IFCHR:
         data->fileType = FILE_TYPE_CHARDEVICE;
         break;
      case S_IFLNK:
         data->fileType = FILE_TYPE_SYMLINK;
         break;
      default:
         data->fileType = FILE_TYPE_UNCERTAIN;
         break;
      }
   }
   return 0;
}

int64
File_GetModTime(const char *path)
{
   struct stat st;
   return Posix_Stat(path, &st) == 0 ? (int64)st.st_mtime : -1;
}

int
FileRemoveDirectory(const char *path)
{
   return Posix_Rmdir(path) == 0 ? 0 : errno;
}

int
FileRename(const char *oldName, const char *newName)
{
   return Posix_Rename(oldName, newName) == 0 ? 0 : errno;
}

int
FileCreateDirectory(const char *path, int mode)
{
   if (path == NULL) {
      return EFAULT;
   }
   return Posix_Mkdir(path, (mode_t)mode) == 0 ? 0 : errno;
}

/* Returns 0 or an errno value. With handleLink set, a link's target is deleted first, and the
   given path is unlinked only if it is no link or its target is already gone. */
int
FileDeletion(const char *path, Bool handleLink)
{
   if (path == NULL) {
      return EFAULT;
   }
   if (handleLink) {
      char *target = Posix_ReadLink(path);
      if (target != NULL) {
         /* A relative target is read from the link's folder. */
         char *abs;
         /* An absolute target is used as it stands, so abs takes over its buffer; a relative one
            is copied and target is freed in that branch. Either way the one free of abs below
            releases what is left. */
         if (target[0] == '/') {
            abs = target;
         } else {
            char *dir;
            File_GetPathName(path, &dir, NULL);
            abs = dir[0] == '\0' ? Util_StrdupOrPanic(target)
                                 : Str_AsprintfOrPanic(NULL, "%s/%s", dir, target);
            free(dir);
            free(target);
         }
         int rc = Posix_Unlink(abs) == 0 ? 0 : errno;
         free(abs);
         /* ENOENT means the link dangles, so control goes on to remove the link itself. Any other
            result, success included, is final. */
         if (rc != ENOENT) {
            return rc;
         }
      } else if (errno != EINVAL) {
         return errno;
      }
   }
   return Posix_Unlink(path) == 0 ? 0 : errno;
}

int
File_Unlink(const char *path)
{
   return FileDeletion(path, TRUE) == 0 ? 0 : -1;
}

/* Removes the name itself: a link goes and its target stays. */
int
File_UnlinkNoFollow(const char *path)
{
   return FileDeletion(path, FALSE) == 0 ? 0 : -1;
}

/* A path that is already missing counts as success, which lets cleanup code call this without
   testing first. */
int
File_UnlinkIfExists(const char *path)
{
   int rc = FileDeletion(path, TRUE);
   return (rc == 0 || rc == ENOENT) ? 0 : -1;
}

Bool
File_IsSymLink(const char *path)
{
   struct stat st;
   /* lstat is needed because stat would follow the link and report the type of its target. */
   return Posix_Lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

Bool
File_IsCharDevice(const char *path)
{
   FileData d;
   return FileGetAttributes(path, &d) == 0 && d.fileType == FILE_TYPE_CHARDEVICE;
}

/* Returns a heap string, or NULL after appending a message for the user. A drive name causes a
   warning and has no effect on the result. */
char *
File_Cwd(const char *drive)
{
   if (drive != NULL && drive[0] != '\0') {
      Warning("FILE: %s: Drive letter %s on Linux?\n", "File_Cwd", drive);
   }
   size_t size = 1024;
   for (;;) {
      char *buf = Util_MallocOrPanic(size);
      if (getcwd(buf, size) != NULL) {
         char *res = Posix_DecodeAlloc(buf, strlen(buf));
         free(buf);
         return res;
      }
      free(buf);
      /* ERANGE says the buffer was too small, so the loop tries again with 1024 bytes more; other
         errors end it. */
      if (errno != ERANGE) {
         break;
      }
      size += 1024;
   }
   UtilMsg_Append("@&!*@*@(msg.filePosix.getcwd)Unable to retrieve the current working "
                  "directory: %s. Check if the directory has been deleted or unmounted.\n",
                  Err_ErrString());
   Warning("FILE: %s: getcwd() failed: %s\n", "File_Cwd", Err_ErrString());
   return NULL;
}

static char *
FileCollapseSlashes(const char *path)
{
   char *out = Util_MallocOrPanic(strlen(path) + 1);
   size_t o = 0;
   for (const char *p = path; *p; p++) {
      /* Compares with the last character written, not read, so a run of any length leaves one
         slash: "//a///b" becomes "/a/b". */
      if (*p == '/' && o > 0 && out[o - 1] == '/') {
         continue;
      }
      out[o++] = *p;
   }
   out[o] = '\0';
   return out;
}

/* A NULL or empty path stands for the working directory, and a relative one is placed below it.
   NULL comes back only when the working directory can't be read. */
char *
File_FullPath(const char *path)
{
   char *joined;
   if (path == NULL || path[0] == '\0') {
      joined = File_Cwd(NULL);
      if (joined == NULL) {
         return NULL;
      }
   } else if (path[0] == '/') {
      joined = Util_StrdupOrPanic(path);
   } else {
      char *cwd = File_Cwd(NULL);
      if (cwd == NULL) {
         return NULL;
      }
      joined = Str_AsprintfOrPanic(NULL, "%s/%s", cwd, path);
      free(cwd);
   }
   /* realpath fails for a path that doesn't exist yet, which is no error here, so errno is put
      back and the caller won't see a stray value. */
   int saved = errno;
   char *real = Posix_RealPath(joined);
   errno = saved;
   if (real != NULL) {
      free(joined);
      return real;
   }
   /* This fallback works on the text alone: links and ".." parts stay, so "/a//../b" becomes
      "/a/../b". */
   char *res = FileCollapseSlashes(joined);
   free(joined);
   return res;
}

/* The four pointers must be valid, since they are set to -1 before anything is checked. createTime
   stays -1 even on success, and a link yields its own times, not its target's. */
Bool
File_GetTimes(const char *path, int64 *createTime, int64 *accessTime, int64 *writeTime,
              int64 *attrChangeTime)
{
   struct stat st;
   *createTime = -1;
   *accessTime = -1;
   *writeTime = -1;
   *attrChangeTime = -1;
   if (Posix_Lstat(path, &st) != 0) {
      Log("FILE: %s: error stating file \"%s\": %s\n", "File_GetTimes", path, Err_ErrString());
      return FALSE;
   }
   *accessTime = TimeUtil_UnixToFileTime(st.st_atim.tv_sec, st.st_atim.tv_nsec);
   *writeTime = TimeUtil_UnixToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
   *attrChangeTime = TimeUtil_UnixToFileTime(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
   return TRUE;
}

/* createTime and attrChangeTime are ignored. An accessTime or writeTime of 0 or less leaves that
   stamp at its present value. */
Bool
File_SetTimes(const char *path, int64 createTime, int64 accessTime, int64 writeTime,
              int64 attrChangeTime)
{
   static const char fn[] = "File_SetTimes";
   (void)createTime;
   (void)attrChangeTime;
   if (!Posix_IsValidUTF8(path, strlen(path))) {
      Log("FILE: %s: failed to convert \"%s\" to current encoding\n", fn, path);
      return FALSE;
   }
   struct stat st;
   if (lstat(path, &st) != 0) {
      Log("FILE: %s: error stating file \"%s\": %s\n", fn, path, Err_ErrString());
      return FALSE;
   }
   /* utimes writes both stamps in one call, so each starts from its present value and is
      overwritten only if the caller gave a new one. Dividing by 1000 turns nanoseconds into
      microseconds and drops the rest: 1999 becomes 1. */
   struct timeval times[2];
   times[0].tv_sec = st.st_atim.tv_sec;
   times[0].tv_usec = st.st_atim.tv_nsec / 1000;
   times[1].tv_sec = st.st_mtim.tv_sec;
   times[1].tv_usec = st.st_mtim.tv_nsec / 1000;
   if (accessTime > 0) {
      struct timespec ts;
      TimeUtil_FileTimeToUnix(&ts, accessTime);
      times[0].tv_sec = ts.tv_sec;
      times[0].tv_usec = ts.tv_nsec / 1000;
   }
   if (writeTime > 0) {
      struct timespec ts;
      TimeUtil_FileTimeToUnix(&ts, writeTime);
      times[1].tv_sec = ts.tv_sec;
      times[1].tv_usec = ts.tv_nsec / 1000;
   }
   if (utimes(path, times) != 0) {
      Log("FILE: %s: utimes error on file \"%s\": %s\n", fn, path, Err_ErrString());
      return FALSE;
   }
   return TRUE;
}

Bool
File_SetFilePermissions(const char *path, int perms)
{
   if (Posix_Chmod(path, (mode_t)perms) != 0) {
      Log("FILE: %s: failed to change permissions on file \"%s\": %s\n",
          "File_SetFilePermissions", path, Err_ErrString());
      return FALSE;
   }
   return TRUE;
}

/* Replaces *canPath by its parent, freeing the old string, so it must point to a heap string.
   Returns TRUE, with nothing changed, once the path is "/": "/a/b" goes to "/a", then "/", then
   TRUE. Loops that climb use this as their stop signal. */
Bool
File_GetParent(char **canPath)
{
   if (strcmp(*canPath, "/") == 0) {
      return TRUE;
   }
   char *dir;
   File_GetPathName(*canPath, &dir, NULL);
   free(*canPath);
   if (dir[0] == '\0') {
      free(dir);
      dir = Util_StrdupOrPanic("/");
   }
   *canPath = dir;
   return FALSE;
}

/* Returns bytes, or -1 on failure. For a path that doesn't exist yet the nearest existing ancestor
   answers, unless doNotAscend is set. */
int64
File_GetFreeSpace(const char *path, Bool doNotAscend)
{
   char *full = File_FullPath(path);
   if (full == NULL) {
      return -1;
   }
   struct statfs sfs;
   for (;;) {
      if (Posix_Statfs(full, &sfs) == 0) {
         free(full);
         /* f_bavail counts the blocks open to ordinary users, without the reserved ones. The casts
            come before the product, as 4096 times 1000000 already overflows 32 bits. */
         return (int64)sfs.f_bsize * (int64)sfs.f_bavail;
      }
      /* The order matters: File_GetParent changes full, so it must run last, after the error and
         the flag have allowed a climb. */
      if (errno != ENOENT || doNotAscend || File_GetParent(&full)) {
         break;
      }
   }
   Warning("%s: Couldn't statfs %s\n", "File_GetFreeSpace", full);
   free(full);
   return -1;
}

int64
File_GetCapacity(const char *path)
{
   char *full = File_FullPath(path);
   struct statfs sfs;
   /* A NULL full skips the statfs call, and the free below then does nothing. */
   if (full == NULL || Posix_Statfs(full, &sfs) != 0) {
      Warning("FILE: %s: Couldn't statfs\n", "File_GetCapacity");
      free(full);
      return -1;
   }
   free(full);
   return (int64)sfs.f_bsize * (int64)sfs.f_blocks;
}

/* File systems whose contents live on another machine. */
static Bool
FileIsRemoteType(long type)
{
   /* Unsigned comparison lets values such as 0xFF534D42 match even where long has 32 bits and the
      type would read as negative. */
   switch ((unsigned long)type) {
   case FS_MAGIC_NFS:
   case 0xFF534D42: /* cifs */
   case 0xFE534D42: /* smb2/smb3 */
   case 0x517B:     /* smb */
   case 0x01021997: /* 9p */
   case 0x00C36400: /* ceph */
   case 0x5346414F: /* afs */
   case 0x6B414653: /* kafs */
      return TRUE;
   default:
      return FALSE;
   }
}

#define FS_MAGIC_FUSE 0x65735546

/* The mountinfo line of the mount whose device number is dev: its source and type. */
Bool
FileMountInfoByDev(dev_t dev, char **source, char **fsType)
{
   /* Reading through /proc/self shows the mounts as this process sees them, in its own mount
      namespace. */
   FILE *f = fopen("/proc/self/mountinfo", "re");
   if (f == NULL) {
      return FALSE;
   }
   char line[4096];
   Bool found = FALSE;
   unsigned maj = major(dev);
   unsigned min = minor(dev);
   while (!found && fgets(line, sizeof line, f) != NULL) {
      unsigned a;
      unsigned b;
      /* Skips the mount and parent IDs and reads major:minor. The line "25 1 8:2 / / rw shared:1 -
         ext4 /dev/sda2 rw" gives 8 and 2. */
      if (sscanf(line, "%*d %*d %u:%u", &a, &b) != 2 || a != maj || b != min) {
         continue;
      }
      /* The number of optional fields before the lone dash varies, so the dash is searched for and
         not counted to. In the example, the text after it yields type "ext4" and source
         "/dev/sda2". */
      char *sep = strstr(line, " - ");
      if (sep == NULL) {
         continue;
      }
      char type[256];
      char src[2048];
      if (sscanf(sep + 3, "%255s %2047s", type, src) == 2) {
         /* The outputs are written only on a match, which is why callers set their pointers to
            NULL beforehand. */
         if (source != NULL) {
            *source = Util_StrdupOrPanic(src);
         }
         if (fsType != NULL) {
            *fsType = Util_StrdupOrPanic(type);
         }
         found = TRUE;
      }
   }
   fclose(f);
   return found;
}

Bool
File_IsRemote(const char *path)
{
   struct statfs sfs;
   if (Posix_Statfs(path, &sfs) != 0) {
      Log("FILE: %s: statfs(%s) failed: %s\n", "File_IsRemote", path, Err_ErrString());
      /* A path that can't be queried is reported as remote. */
      return TRUE;
   }
   if (FileIsRemoteType(sfs.f_type)) {
      return TRUE;
   }
   /* FUSE file systems share one magic number whether their data is local or not, so the type name
      from the mount table has to decide. */
   if ((unsigned long)sfs.f_type == FS_MAGIC_FUSE) {
      struct stat st;
      char *type = NULL;
      Bool remote = FALSE;
      if (Posix_Stat(path, &st) == 0 && FileMountInfoByDev(st.st_dev, NULL, &type)) {
         remote = strcmp(type, "fuse.sshfs") == 0;
      }
      free(type);
      return remote;
   }
   return FALSE;
}

/* Returns the mount source of the file system holding the path, as a heap string, or NULL. A
   missing path is answered by its nearest existing ancestor. */
char *
File_GetFileSystemID(const char *path)
{
   char *p = File_FullPath(path);
   if (p == NULL) {
      return NULL;
   }
   struct stat st;
   while (Posix_Stat(p, &st) != 0) {
      if (File_GetParent(&p)) {
         if (Posix_Stat(p, &st) != 0) {
            free(p);
            return NULL;
         }
         break;
      }
   }
   free(p);
   char *src = NULL;
   if (!FileMountInfoByDev(st.st_dev, &src, NULL)) {
      return NULL;
   }
   return src;
}

char *
File_GetMountDevice(const char *path)
{
   return File_GetFileSystemID(path);
}

/* Equal strings count as the same file without touching the disk, even if nothing exists there.
   Otherwise both paths must be readable by stat and statfs, or the answer is FALSE. */
Bool
File_IsSameFile(const char *path1, const char *path2)
{
   if (strcmp(path1, path2) == 0) {
      return TRUE;
   }
   struct stat st1;
   struct stat st2;
   if (Posix_Stat(path1, &st1) != 0 || Posix_Stat(path2, &st2) != 0) {
      return FALSE;
   }
   if (st1.st_ino != st2.st_ino || st1.st_dev != st2.st_dev) {
      return FALSE;
   }
   struct statfs s1;
   struct statfs s2;
   if (Posix_Statfs(path1, &s1) != 0 || Posix_Statfs(path2, &s2) != 0) {
      return FALSE;
   }
   /* Device and inode settle the matter on local file systems. If either side is remote, more
      attributes must agree as well; time stamps are left out of that comparison. */
   if (!FileIsRemoteType(s1.f_type) && !FileIsRemoteType(s2.f_type)) {
      return TRUE;
   }
   return st1.st_mode == st2.st_mode && st1.st_nlink == st2.st_nlink &&
          st1.st_uid == st2.st_uid && st1.st_gid == st2.st_gid && st1.st_rdev == st2.st_rdev &&
          st1.st_size == st2.st_size && st1.st_blocks == st2.st_blocks &&
          st1.st_blksize == st2.st_blksize;
}

/* Moves newFile over oldFile, so afterwards the content of newFile is found under the oldFile
   name. On success errno is cleared. */
Bool
File_Replace(const char *oldFile, const char *newFile)
{
   if (newFile == NULL || oldFile == NULL) {
      errno = EFAULT;
      return FALSE;
   }
   if (!Posix_IsValidUTF8(newFile, strlen(newFile))) {
      UtilMsg_Append("@&!*@*@(msg.filePosix.replaceConversionFailed)Failed to convert file "
                     "path \"%s\" to current encoding\n",
                     newFile);
      errno = EINVAL;
      return FALSE;
   }
   if (!Posix_IsValidUTF8(oldFile, strlen(oldFile))) {
      UtilMsg_Append("@&!*@*@(msg.filePosix.replaceConversionFailed)Failed to convert file "
                     "path \"%s\" to current encoding\n",
                     oldFile);
      errno = EINVAL;
      return FALSE;
   }
   struct stat st;
   /* The mode is copied before the rename, so the new content never appears under the old name
      with other permissions. If oldFile can't be examined, for example because it doesn't exist,
      newFile keeps its own mode. */
   if (stat(oldFile, &st) == 0 && chmod(newFile, st.st_mode & 07777) != 0) {
      UtilMsg_Append("@&!*@*@(msg.filePosix.replaceChmodFailed)Failed to duplicate file "
                     "permissions from \"%s\" to \"%s\": %s\n",
                     oldFile, newFile, Err_ErrString());
      return FALSE;
   }
   if (rename(newFile, oldFile) != 0) {
      UtilMsg_Append("@&!*@*@(msg.filePosix.replaceRenameFailed)Failed to rename \"%s\" to "
                     "\"%s\": %s\n",
                     newFile, oldFile, Err_ErrString());
      return FALSE;
   }
   errno = 0;
   return TRUE;
}

/* Tests against a real open file: the given one if it is regular, else a temporary one in the
   folder. With getMax set, size is an output; otherwise it holds the size to test and is left
   alone. */
static Bool
FileGetMaxOrSupportsFileSize(const char *path, uint64 *size, Bool getMax)
{
   char *full = File_FullPath(path);
   if (full == NULL) {
      Log("FILE: %s: Error acquiring full path for path: %s.\n",
          "FileGetMaxOrSupportsFileSize", path);
      return FALSE;
   }
   FileIOHandle fd;
   FileIO_Invalidate(&fd);
   char *temp = NULL;
   struct stat st;
   Bool ok;
   if (Posix_Stat(full, &st) == 0 && S_ISREG(st.st_mode)) {
      ok = FileIO_Open(&fd, full, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) ==
           FILEIO_RESULT_SUCCESS;
   } else {
      char *dir;
      if (Posix_Stat(full, &st) == 0 && S_ISDIR(st.st_mode)) {
         dir = Util_StrdupOrPanic(full);
      } else {
         File_GetPathName(full, &dir, NULL);
      }
      /* The tag is an absolute path, so File_MakeTemp creates the file in this very folder and not
         in the safe temporary directory. */
      char *tag = File_PathJoin(dir, "/.krBigFileTest");
      int posix = File_MakeTemp(tag, &temp);
      free(tag);
      if (posix < 0) {
         Log("FILE: %s: Failed to create temporary file in dir: %s\n",
             "FilePosixCreateTestGetMaxOrSupportsFileSize", dir);
         free(dir);
         free(full);
         return FALSE;
      }
      free(dir);
      fd = FileIO_CreateFDPosix(posix, O_RDWR);
      ok = TRUE;
   }
   free(full);
   if (!ok) {
      return FALSE;
   }
   if (getMax) {
      uint64 value = 0;
      /* Builds the largest accepted size from the top bit down, keeping each bit that still
         passes. With a limit of 10, 8 passes, 12 fails, 10 passes and 11 fails, leaving 10.
         Starting at bit 62 keeps trials within a signed 64-bit offset. */
      for (int bit = 62; bit >= 0; bit--) {
         uint64 trial = value | (1ull << bit);
         if (FileIO_SupportsFileSize(&fd, trial)) {
            value = trial;
         }
      }
      *size = value;
      ok = TRUE;
   } else {
      ok = FileIO_SupportsFileSize(&fd, *size);
   }
   FileIO_Close(&fd);
   /* temp is set only when a test file was created, so a file that belonged to the caller is never
      unlinked. */
   if (temp != NULL) {
      Posix_Unlink(temp);
      free(temp);
   }
   return ok;
}

/* Equals 2 to the power 46, or 64 TiB. */
#define FILE_MAX_SIZE_CAP 0x400000000000ull

Bool
File_GetMaxFileSize(const char *path, uint64 *maxFileSize)
{
   if (maxFileSize == NULL) {
      Log("FILE: %s: maxFileSize passed as NULL.\n", "File_GetMaxFileSize");
      return FALSE;
   }
   if (!FileGetMaxOrSupportsFileSize(path, maxFileSize, TRUE)) {
      return FALSE;
   }
   if (*maxFileSize > FILE_MAX_SIZE_CAP) {
      *maxFileSize = FILE_MAX_SIZE_CAP;
   }
   return TRUE;
}

Bool
File_SupportsFileSize(const char *path, uint64 fileSize)
{
   /* Sizes below 2 GiB are accepted and sizes above the cap refused without any file access; only
      those between need the probe. */
   if (fileSize < 0x80000000ull) {
      return TRUE;
   }
   if (fileSize > FILE_MAX_SIZE_CAP) {
      return FALSE;
   }
   return FileGetMaxOrSupportsFileSize(path, &fileSize, FALSE);
}

void
File_FreeList(char **ids, int count)
{
   if (ids == NULL) {
      return;
   }
   for (int i = 0; i < count; i++) {
      free(ids[i]);
   }
   free(ids);
}

/* Returns the number of entries without "." and "..", or -1 with errno set. With ids NULL it only
   counts; otherwise release the list with File_FreeList. An empty folder gives 0 and a NULL list. */
int
File_ListDirectory(const char *path, char ***ids)
{
   if (ids != NULL) {
      *ids = NULL;
   }
   DIR *dir = Posix_OpenDir(path);
   if (dir == NULL) {
      return -1;
   }
   size_t count = 0;
   size_t cap = 0;
   char **names = NULL;
   for (;;) {
      /* readdir returns NULL both at the end and on error, so errno must be zero before each call
         to tell the two apart. */
      errno = 0;
      struct dirent *e = readdir(dir);
      if (e == NULL) {
         break;
      }
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
         continue;
      }
      if (ids != NULL) {
         if (count == cap) {
            /* Capacity goes 16, 32, 64 and so on, which keeps reallocations few in large folders. */
            cap = cap ? cap * 2 : 16;
            names = Util_ReallocOrPanic(names, cap * sizeof *names);
         }
         size_t len = strlen(e->d_name);
         if (Posix_IsValidUTF8(e->d_name, len)) {
            names[count] = Util_StrdupOrPanic(e->d_name);
         } else {
            Warning("%s: file '%s' in directory '%s' cannot be converted to UTF8\n",
                    "File_ListDirectory", e->d_name, path);
            /* A name that isn't valid UTF-8 still takes a slot, filled with a fixed placeholder,
               so the count matches the folder; such an entry can't be opened by its listed name. */
            names[count] = Util_StrdupOrPanic("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
         }
      }
      count++;
   }
   /* Saved at once, because closedir and free may change errno. */
   int err = errno;
   closedir(dir);
   if (err != 0) {
      File_FreeList(names, (int)count);
      errno = err;
      return -1;
   }
   if (ids != NULL) {
      *ids = names;
   }
   return (int)count;
}

struct WalkDirContext {
   FTS *fts;
};

/* Returns NULL with errno set on failure. A context that was returned must go to
   File_WalkDirectoryEnd, even if the walk stops early. */
WalkDirContext *
File_WalkDirectoryStart(const char *path)
{
   if (!Posix_IsValidUTF8(path, strlen(path))) {
      errno = EINVAL;
      return NULL;
   }
   char *paths[2] = {(char *)path, NULL};
   /* The walk follows links and leaves the process's working directory alone. FTS_NOSTAT lets fts
      skip stat calls, as the walk hands out names and no attributes. */
   FTS *fts = fts_open(paths, FTS_LOGICAL | FTS_NOCHDIR | FTS_NOSTAT, NULL);
   if (fts == NULL) {
      return NULL;
   }
   WalkDirContext *ctx = Util_MallocOrPanic(sizeof *ctx);
   ctx->fts = fts;
   return ctx;
}

Bool
File_WalkDirectoryNext(WalkDirContext *ctx, char **path)
{
   for (;;) {
      FTSENT *e = fts_read(ctx->fts);
      if (e == NULL) {
         return FALSE;
      }
      /* Folders are reported on the way down; FTS_DP is the second visit on the way up and would
         list them twice. Entries that can't be read or examined are passed over without ending the
         walk. */
      switch (e->fts_info) {
      case FTS_DNR:
      case FTS_DP:
      case FTS_ERR:
      case FTS_NS:
         continue;
      default:
         break;
      }
      /* fts reuses its path buffer on the next read, so the caller gets a separate string. */
      if (path != NULL) {
         *path = Posix_DecodeAlloc(e->fts_path, strlen(e->fts_path));
      }
      return TRUE;
   }
}

void
File_WalkDirectoryEnd(WalkDirContext *ctx)
{
   if (ctx == NULL) {
      return;
   }
   if (fts_close(ctx->fts) != 0) {
      Log("FILE: %s: failed to close fts: %p\n", "File_WalkDirectoryEnd", (void *)ctx->fts);
   }
   free(ctx);
}

static Bool
FileIsGroupsMember(gid_t gid)
{
   int n = getgroups(0, NULL);
   if (n < 0) {
      Warning("FILE: %s: Couldn't getgroups\n", "FileIsGroupsMember");
      return FALSE;
   }
   /* The extra element keeps the request above zero bytes when there are no supplementary groups,
      since malloc(0) may return NULL and look like a failure. */
   gid_t *groups = malloc(((size_t)n + 1) * sizeof *groups);
   if (groups == NULL) {
      Warning("FILE: %s: Couldn't realloc\n", "FileIsGroupsMember");
      return FALSE;
   }
   n = getgroups(n, groups);
   if (n < 0) {
      Warning("FILE: %s: Couldn't getgroups\n", "FileIsGroupsMember");
      free(groups);
      return FALSE;
   }
   /* POSIX leaves open whether getgroups includes the effective group, so that one is checked
      separately. */
   Bool member = getegid() == gid;
   for (int i = 0; i < n && !member; i++) {
      member = groups[i] == gid;
   }
   free(groups);
   return member;
}

/* Creating entries needs both write and search permission. As in the kernel, one class alone
   decides: an owner facing mode 0077 is refused although group and others have the bits. The
   superuser passes for any directory. */
Bool
FileIsWritableDir(const char *path)
{
   FileData d;
   if (FileGetAttributes(path, &d) != 0 || d.fileType != FILE_TYPE_DIRECTORY) {
      return FALSE;
   }
   uid_t euid = geteuid();
   if (euid == 0) {
      return TRUE;
   }
   if (d.fileOwner == euid) {
      return (d.fileMode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR);
   }
   if (FileIsGroupsMember(d.fileGroup)) {
      return (d.fileMode & (S_IWGRP | S_IXGRP)) == (S_IWGRP | S_IXGRP);
   }
   return (d.fileMode & (S_IWOTH | S_IXOTH)) == (S_IWOTH | S_IXOTH);
}

Bool
File_AddExecutePermission(const char *path)
{
   struct stat st;
   if (Posix_Stat(path, &st) != 0) {
      return FALSE;
   }
   mode_t mode = st.st_mode & 07777;
   /* Gives the owner full access, and group and others execute where they can read, by shifting
      each read bit two places onto execute: 0644 becomes 0755 and 0640 becomes 0750. If nothing
      would change, chmod is skipped. */
   mode_t want = mode | 0700 | ((mode >> 2) & 011);
   return want == mode || Posix_Chmod(path, want) == 0;
}

/* Opens the file to measure it, so a file the caller may not read gives -1 just as a missing one
   does. */
int64
File_GetSize(const char *path)
{
   if (path == NULL) {
      return -1;
   }
   FileIOHandle fd;
   if (FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) != FILEIO_RESULT_SUCCESS) {
      return -1;
   }
   int64 size = FileIO_GetSize(&fd);
   FileIO_Close(&fd);
   return size;
}
