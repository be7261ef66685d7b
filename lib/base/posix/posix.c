/*
 * POSIX calls over UTF-8 texts. Each wrapper checks its text arguments
 * (EINVAL and the failure value, without calling the system, when one is not
 * valid UTF-8), restores errno, calls the system and decodes any text that
 * comes back.
 */
#include "posix/posix.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "hashtable/hashtable.h"
#include "misc/misc.h"
#include "panic/panic.h"
#include "unicode/unicode.h"

/* Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. */
static size_t
PosixSeqLen(const unsigned char *s, size_t avail)
{
   unsigned char c = s[0];
   if (c < 0x80) {
      return 1;
   }
   size_t n;
   uint32 cp;
   /* Lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII. This
      is why the range check after the loop has no case for n == 2. */
   if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
   } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
   } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
   } else {
      return 0;
   }
   if (avail < n) {
      return 0;
   }
   for (size_t i = 1; i < n; i++) {
      if ((s[i] & 0xC0) != 0x80) {
         return 0;
      }
      cp = (cp << 6) | (s[i] & 0x3F);
   }
   /* The lead byte alone cannot rule these out. ED A0 80 is well formed bit by bit but decodes to
      0xD800, a surrogate, and F4 90 80 80 decodes to 0x110000, one past the last code point. */
   if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
       (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return 0;
   }
   return n;
}

/* Steps from sequence to sequence and stops at the first bad one. A length of zero is valid, and a
   NUL byte inside len counts as an ordinary one-byte character. */
Bool
Posix_IsValidUTF8(const char *text, size_t len)
{
   const unsigned char *s = (const unsigned char *)text;
   size_t i = 0;
   while (i < len) {
      size_t n = PosixSeqLen(s + i, len - i);
      if (n == 0) {
         return FALSE;
      }
      i += n;
   }
   return TRUE;
}

/* The length is passed on explicitly, so bytes needs no terminator; Posix_ReadLink relies on this.
   The result is a new allocation that the caller frees. */
char *
Posix_DecodeAlloc(const char *bytes, size_t len)
{
   /* Invalid sequences become U+FFFD: a bad name from the system never ends the process. */
   char *text = Unicode_AllocWithLength(bytes, (ssize_t)len, STRING_ENCODING_DEFAULT);
   ASSERT_MEM_ALLOC(text);
   return text;
}

/* Step 1-2 of the pattern: a given argument must convert. */
/*
 * The current encoding is UTF-8 (the code-set module's), so converting an
 * argument is the identity once it is checked; in another encoding an
 * argument must be representable in it.
 */
static inline Bool
PosixArgOK(const char *arg)
{
   /* NULL passes, because for some calls it is a legal argument. The wrapped function then deals
      with it. */
   if (arg == NULL) {
      return TRUE;
   }
   int saved = errno;
   Bool ok = Posix_IsValidUTF8(arg, strlen(arg));
   if (ok && Unicode_GetCurrentEncoding() != STRING_ENCODING_UTF8) {
      ok = Unicode_CanConvertTo(arg, STRING_ENCODING_DEFAULT);
   }
   if (!ok) {
      errno = EINVAL;
      return FALSE;
   }
   /* On success errno is put back as it was on entry, so the check leaves no trace. Posix_Perror
      and Posix_Pathconf depend on this. */
   errno = saved;
   return TRUE;
}

/* Checks a NULL-terminated vector such as argv or envp, stopping at the first bad entry with errno
   already set to EINVAL. A NULL list passes, like a NULL text. */
static Bool
PosixListOK(char *const list[])
{
   if (list == NULL) {
      return TRUE;
   }
   for (size_t i = 0; list[i] != NULL; i++) {
      if (!PosixArgOK(list[i])) {
         return FALSE;
      }
   }
   return TRUE;
}

/* Returns from the enclosing function with fail when the text is rejected, so use it before
   anything that would need releasing. The do/while form makes it act as a single statement. */
#define CHECK1(a, fail)                                                                      \
   do {                                                                                      \
      if (!PosixArgOK(a)) {                                                                  \
         return fail;                                                                        \
      }                                                                                      \
   } while (0)

int
Posix_Open(const char *path, int flags, ...)
{
   mode_t mode = 0;
   /* The third argument may be read only when the flags promise it; fetching an absent variadic
      argument is undefined. It is read as int because a narrower mode_t is promoted when passed
      through the ellipsis. */
   if (flags & O_CREAT) {
      va_list ap;
      va_start(ap, flags);
      mode = (mode_t)va_arg(ap, int);
      va_end(ap);
   }
   CHECK1(path, -1);
   return open(path, flags, mode);
}

int
Posix_Creat(const char *path, mode_t mode)
{
   return Posix_Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

FILE *
Posix_Fopen(const char *path, const char *mode)
{
   CHECK1(path, NULL);
   return fopen(path, mode);
}

FILE *
Posix_Freopen(const char *path, const char *mode, FILE *stream)
{
   /* A NULL path gets through, which freopen takes as a request to change the mode of the stream
      already open. With an invalid path freopen is not reached, so the stream stays open, whereas
      a failing freopen closes it. */
   CHECK1(path, NULL);
   return freopen(path, mode, stream);
}

FILE *
Posix_Popen(const char *command, const char *mode)
{
   CHECK1(command, NULL);
   return popen(command, mode);
}

int
Posix_Stat(const char *path, struct stat *st)
{
   CHECK1(path, -1);
   return stat(path, st);
}

int
Posix_Lstat(const char *path, struct stat *st)
{
   CHECK1(path, -1);
   return lstat(path, st);
}

int
Posix_Statfs(const char *path, struct statfs *st)
{
   CHECK1(path, -1);
   return statfs(path, st);
}

int
Posix_Chmod(const char *path, mode_t mode)
{
   CHECK1(path, -1);
   return chmod(path, mode);
}

int
Posix_Chown(const char *path, uid_t owner, gid_t group)
{
   CHECK1(path, -1);
   return chown(path, owner, group);
}

int
Posix_Lchown(const char *path, uid_t owner, gid_t group)
{
   CHECK1(path, -1);
   return lchown(path, owner, group);
}

int
Posix_Rename(const char *from, const char *to)
{
   /* Both names are checked before the system is called, so a bad second name leaves the file
      system untouched. */
   CHECK1(from, -1);
   CHECK1(to, -1);
   return rename(from, to);
}

int
Posix_Link(const char *from, const char *to)
{
   CHECK1(from, -1);
   CHECK1(to, -1);
   return link(from, to);
}

int
Posix_Symlink(const char *target, const char *path)
{
   CHECK1(target, -1);
   CHECK1(path, -1);
   return symlink(target, path);
}

int
Posix_Unlink(const char *path)
{
   CHECK1(path, -1);
   return unlink(path);
}

int
Posix_Rmdir(const char *path)
{
   CHECK1(path, -1);
   return rmdir(path);
}

int
Posix_Mkdir(const char *path, mode_t mode)
{
   CHECK1(path, -1);
   return mkdir(path, mode);
}

int
Posix_Chdir(const char *path)
{
   CHECK1(path, -1);
   return chdir(path);
}

int
Posix_Access(const char *path, int mode)
{
   CHECK1(path, -1);
   return access(path, mode);
}

int
Posix_EuidAccess(const char *path, int mode)
{
   (void)path;
   (void)mode;
   errno = ENOSYS;
   return -1;
}

int
Posix_Utime(const char *path, const struct utimbuf *times)
{
   CHECK1(path, -1);
   return utime(path, times);
}

int
Posix_Utimes(const char *path, const struct timeval times[2])
{
   CHECK1(path, -1);
   return utimes(path, times);
}

long
Posix_Pathconf(const char *path, int name)
{
   /* pathconf also returns -1 for a limit that does not exist, leaving errno alone. A caller can
      set errno to 0 first and tell the cases apart, since a passed check preserves it. */
   CHECK1(path, -1);
   return pathconf(path, name);
}

int
Posix_Mknod(const char *path, mode_t mode, dev_t dev)
{
   CHECK1(path, -1);
   return mknod(path, mode, dev);
}

int
Posix_Mkfifo(const char *path, mode_t mode)
{
   CHECK1(path, -1);
   return mkfifo(path, mode);
}

int
Posix_Truncate(const char *path, off_t length)
{
   CHECK1(path, -1);
   return truncate(path, length);
}

DIR *
Posix_OpenDir(const char *path)
{
   CHECK1(path, NULL);
   return opendir(path);
}

void
Posix_Perror(const char *message)
{
   /* perror prints the text for the current errno, so the check must not disturb it. A rejected
      message prints nothing and leaves EINVAL in errno. */
   if (!PosixArgOK(message)) {
      return;
   }
   perror(message);
}

int
Posix_System(const char *command)
{
   CHECK1(command, -1);
   return system(command);
}

/* Turns a variadic argument list into a NULL-terminated array for the vector calls. Only the array
   is allocated and must be freed; the strings still belong to the caller. A NULL arg0 gives an
   array holding just the terminator. */
static char **
PosixCollectArgs(const char *arg0, va_list ap)
{
   size_t n = 0;
   size_t cap = 8;
   char **argv = Util_MallocOrPanic(cap * sizeof *argv);
   const char *a = arg0;
   while (a != NULL) {
      /* Keeps room for this argument and the closing NULL. With a capacity of 8, seven arguments
         fit; at n = 7 the test is 9 > 8 and the array doubles to 16. */
      if (n + 2 > cap) {
         cap *= 2;
         argv = Util_ReallocOrPanic(argv, cap * sizeof *argv);
      }
      argv[n++] = (char *)a;
      a = va_arg(ap, const char *);
   }
   argv[n] = NULL;
   return argv;
}

int
Posix_Execl(const char *path, const char *arg0, ...)
{
   va_list ap;
   va_start(ap, arg0);
   char **argv = PosixCollectArgs(arg0, ap);
   va_end(ap);
   /* Comes back only on failure, since a successful exec replaces the process. The array is then
      released with errno held aside, so the caller sees the reason for the failure and not a side
      effect of free. */
   int rc = Posix_Execv(path, argv);
   int saved = errno;
   free(argv);
   errno = saved;
   return rc;
}

int
Posix_Execlp(const char *file, const char *arg0, ...)
{
   va_list ap;
   va_start(ap, arg0);
   char **argv = PosixCollectArgs(arg0, ap);
   va_end(ap);
   int rc = Posix_Execvp(file, argv);
   int saved = errno;
   free(argv);
   errno = saved;
   return rc;
}

int
Posix_Execv(const char *path, char *const argv[])
{
   CHECK1(path, -1);
   if (!PosixListOK(argv)) {
      return -1;
   }
   return execv(path, argv);
}

int
Posix_Execvp(const char *file, char *const argv[])
{
   CHECK1(file, -1);
   if (!PosixListOK(argv)) {
      return -1;
   }
   return execvp(file, argv);
}

int
Posix_Execve(const char *path, char *const argv[], char *const envp[])
{
   CHECK1(path, -1);
   if (!PosixListOK(argv) || !PosixListOK(envp)) {
      return -1;
   }
   return execve(path, argv, envp);
}

/* The result is a separate allocation owned by the caller, not the stack buffer. */
char *
Posix_RealPath(const char *path)
{
   char buf[PATH_MAX > 1024 ? PATH_MAX : 1024];
   CHECK1(path, NULL);
   /* realpath writes up to PATH_MAX bytes, so the buffer holds that much. */
   if (realpath(path, buf) == NULL) {
      return NULL;
   }
   return Posix_DecodeAlloc(buf, strlen(buf));
}

char *
Posix_ReadLink(const char *path)
{
   CHECK1(path, NULL);
   size_t size = 2048;
   for (;;) {
      char *buf = Util_MallocOrPanic(size);
      ssize_t n = readlink(path, buf, size);
      if (n < 0) {
         int saved = errno;
         free(buf);
         errno = saved;
         return NULL;
      }
      /* readlink cuts off silently and adds no terminator, so a completely filled buffer may hold
         only part of the target. A target of 2047 bytes is accepted at once; one of 2048 fills the
         buffer and is read again with 3072. */
      if ((size_t)n < size) {
         char *res = Posix_DecodeAlloc(buf, (size_t)n);
         free(buf);
         return res;
      }
      free(buf);
      size += 1024;
   }
}

/* --- environment cache ------------------------------------------------- */

typedef struct {
   /* The text most recently returned for this name. */
   char *current;
   /* The text returned before current, kept for one more change so that a caller still holding it
      is not left with freed memory straight away. */
   char *previous;
} PosixEnvEntry;

/* Maps a variable name to its PosixEnvEntry. Posix_Getenv creates it on first use and adds to it;
   entries are not removed. */
static HashTable *volatile posixEnvTable;

/* Free callback given to the table. Entries are meant to last as long as the process, so being
   called at all is treated as a fatal error. */
static void
PosixEnvFree(void *data)
{
   (void)data;
   Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
}

/* Reads the live environment on every call and uses the cache only to own the decoded copy. The
   caller must not free the result. While the value stays the same, repeated calls return the same
   pointer and memory does not grow. */
const char *
Posix_Getenv(const char *name)
{
   CHECK1(name, NULL);
   const char *raw = getenv(name);
   if (raw == NULL) {
      return NULL;
   }
   char *value = Posix_DecodeAlloc(raw, strlen(raw));
   HashTable *ht = HashTable_AllocShared(&posixEnvTable, 128,
                                         HASH_STRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY,
                                         PosixEnvFree);
   PosixEnvEntry *entry = NULL;
   if (!HashTable_Find(ht, name, (void **)&entry)) {
      PosixEnvEntry *fresh = Util_CallocOrPanic(1, sizeof *fresh);
      /* Another thread may have added the name since the lookup. Whichever entry is in the table
         is used, and the losing one is freed. */
      entry = HashTable_FindOrAdd(ht, name, fresh);
      if (entry != fresh) {
         free(fresh);
      }
   }
   for (;;) {
      char *cur = __atomic_load_n(&entry->current, __ATOMIC_ACQUIRE);
      if (cur != NULL && strcmp(cur, value) == 0) {
         free(value);
         return cur;
      }
      /* Publishes the new text only if current is still what was compared; otherwise the loop
         reloads and compares again, with value still owned here. */
      if (__atomic_compare_exchange_n(&entry->current, &cur, value, FALSE, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
         /* The replaced text moves to previous and the one it pushes out is freed. For values A,
            B, C read in turn, the second read leaves current = B and previous = A, and the third
            frees A. */
         char *old = __atomic_exchange_n(&entry->previous, cur, __ATOMIC_ACQ_REL);
         free(old);
         return value;
      }
   }
}

/* putenv places the given string itself in the environment, so text must stay allocated and
   belongs to the environment from then on. */
int
Posix_Putenv(char *text)
{
   return putenv(text);
}

int
Posix_Setenv(const char *name, const char *value, int overwrite)
{
   CHECK1(name, -1);
   CHECK1(value, -1);
   return setenv(name, value, overwrite);
}

/* There is no return value, so a rejected name shows only as EINVAL in errno. A cached text for
   the name remains, but Posix_Getenv asks the environment first and returns NULL. */
void
Posix_Unsetenv(const char *name)
{
   if (!PosixArgOK(name)) {
      return;
   }
   unsetenv(name);
}

/* --- user and group database ------------------------------------------- */

static struct passwd posixPw;
/* Owns the texts that posixPw points to, in the order name, password, gecos, directory, shell. */
static char *posixPwText[5];

/* Deep-copies a system record into the one static record shared by the three non-reentrant passwd
   lookups. Each successful lookup frees the texts of the one before, so callers must copy what
   they want to keep. A NULL input returns NULL and leaves the earlier record intact. */
static struct passwd *
PosixCopyPasswd(struct passwd *pw)
{
   if (pw == NULL) {
      return NULL;
   }
   const char *fields[5] = {pw->pw_name, pw->pw_passwd, pw->pw_gecos, pw->pw_dir, pw->pw_shell};
   for (int i = 0; i < 5; i++) {
      free(posixPwText[i]);
      posixPwText[i] = fields[i] == NULL ? NULL : Posix_DecodeAlloc(fields[i], strlen(fields[i]));
   }
   posixPw.pw_uid = pw->pw_uid;
   posixPw.pw_gid = pw->pw_gid;
   posixPw.pw_name = posixPwText[0];
   posixPw.pw_passwd = posixPwText[1];
   posixPw.pw_gecos = posixPwText[2];
   posixPw.pw_dir = posixPwText[3];
   posixPw.pw_shell = posixPwText[4];
   return &posixPw;
}

struct passwd *
Posix_Getpwnam(const char *name)
{
   CHECK1(name, NULL);
   return PosixCopyPasswd(getpwnam(name));
}

struct passwd *
Posix_Getpwuid(uid_t uid)
{
   return PosixCopyPasswd(getpwuid(uid));
}

struct passwd *
Posix_Getpwent(void)
{
   return PosixCopyPasswd(getpwent());
}

/* Writes the decoded form of a text into the caller's buffer. */
static int
PosixPut(char **cursor, char *end, const char *text, char **slot)
{
   if (text == NULL) {
      *slot = NULL;
      return 0;
   }
   char *dec = Posix_DecodeAlloc(text, strlen(text));
   /* Measured after decoding, because the text can grow: U+FFFD takes three bytes in UTF-8 where a
      bad byte took one. The terminator counts, so "root" needs 5 bytes and gives ERANGE when 4 are
      left, with cursor and slot unchanged. */
   size_t len = strlen(dec) + 1;
   if ((size_t)(end - *cursor) < len) {
      free(dec);
      return ERANGE;
   }
   memcpy(*cursor, dec, len);
   free(dec);
   *slot = *cursor;
   *cursor += len;
   return 0;
}

/*
 * Looks the record up in a private buffer and writes the decoded text fields
 * into the caller's, so the caller's buffer never holds half-converted bytes.
 */
static int
PosixPwR(struct passwd *found, struct passwd *pw, char *buf, size_t size,
         struct passwd **result)
{
   char *cursor = buf;
   char *end = buf + size;
   /* Fields are gathered in a local copy, which also carries the numeric ids. The caller's pw is
      written only once all five texts fit, though buf may already be partly filled when ERANGE is
      returned. */
   struct passwd out = *found;
   int rc = 0;
   if ((rc = PosixPut(&cursor, end, found->pw_name, &out.pw_name)) != 0 ||
       (rc = PosixPut(&cursor, end, found->pw_passwd, &out.pw_passwd)) != 0 ||
       (rc = PosixPut(&cursor, end, found->pw_gecos, &out.pw_gecos)) != 0 ||
       (rc = PosixPut(&cursor, end, found->pw_dir, &out.pw_dir)) != 0 ||
       (rc = PosixPut(&cursor, end, found->pw_shell, &out.pw_shell)) != 0) {
      *result = NULL;
      return rc;
   }
   *pw = out;
   *result = pw;
   return 0;
}

static long
PosixDbBufSize(void)
{
   /* sysconf gives -1 when the system names no size, hence the fallback. The value is only a
      starting point, as the lookups grow their buffer. */
   long n = sysconf(_SC_GETPW_R_SIZE_MAX);
   return n > 0 ? n : 16384;
}

/* Reports errors through the return value, not errno. A name that does not exist returns 0 with
   *result NULL, so callers must test both. */
int
Posix_Getpwnam_r(const char *name, struct passwd *pw, char *buf, size_t size,
                 struct passwd **result)
{
   *result = NULL;
   if (name != NULL && !Posix_IsValidUTF8(name, strlen(name))) {
      return EINVAL;
   }
   size_t tmpSize = (size_t)PosixDbBufSize();
   for (;;) {
      char *tmp = Util_MallocOrPanic(tmpSize);
      struct passwd rec;
      struct passwd *found = NULL;
      int rc = getpwnam_r(name, &rec, tmp, tmpSize, &found);
      /* This ERANGE concerns the private buffer, so it is retried here and not passed on. Starting
         at 16384, the size doubles ten times to reach 1 << 24, where the error is finally
         returned. */
      if (rc == ERANGE && tmpSize < (1u << 24)) {
         free(tmp);
         tmpSize *= 2;
         continue;
      }
      if (rc == 0 && found != NULL) {
         /* An ERANGE from this step means the caller's buffer is too small, and it is returned
            without a retry. tmp must live until the copy is done, since the texts in found point
            into it. */
         rc = PosixPwR(found, pw, buf, size, result);
      }
      free(tmp);
      return rc;
   }
}

int
Posix_Getpwuid_r(uid_t uid, struct passwd *pw, char *buf, size_t size, struct passwd **result)
{
   *result = NULL;
   size_t tmpSize = (size_t)PosixDbBufSize();
   for (;;) {
      char *tmp = Util_MallocOrPanic(tmpSize);
      struct passwd rec;
      struct passwd *found = NULL;
      int rc = getpwuid_r(uid, &rec, tmp, tmpSize, &found);
      if (rc == ERANGE && tmpSize < (1u << 24)) {
         free(tmp);
         tmpSize *= 2;
         continue;
      }
      if (rc == 0 && found != NULL) {
         rc = PosixPwR(found, pw, buf, size, result);
      }
      free(tmp);
      return rc;
   }
}

static struct group posixGr;
static char *posixGrText[2];
/* NULL-terminated array of member names; both the array and its strings are owned here. */
static char **posixGrMem;

/* Works like PosixCopyPasswd for groups: the static record is rebuilt on each successful lookup,
   which invalidates the texts and member list returned earlier. A failed lookup leaves them alone. */
struct group *
Posix_Getgrnam(const char *name)
{
   CHECK1(name, NULL);
   struct group *gr = getgrnam(name);
   if (gr == NULL) {
      return NULL;
   }
   free(posixGrText[0]);
   free(posixGrText[1]);
   posixGrText[0] = gr->gr_name ? Posix_DecodeAlloc(gr->gr_name, strlen(gr->gr_name)) : NULL;
   posixGrText[1] =
      gr->gr_passwd ? Posix_DecodeAlloc(gr->gr_passwd, strlen(gr->gr_passwd)) : NULL;
   if (posixGrMem != NULL) {
      for (size_t i = 0; posixGrMem[i] != NULL; i++) {
         free(posixGrMem[i]);
      }
      free(posixGrMem);
   }
   size_t n = 0;
   while (gr->gr_mem != NULL && gr->gr_mem[n] != NULL) {
      n++;
   }
   /* The extra zeroed slot is the terminator that the freeing loop above relies on next time. A
      group without members still gets a one-slot array. */
   posixGrMem = Util_CallocOrPanic(n + 1, sizeof *posixGrMem);
   for (size_t i = 0; i < n; i++) {
      posixGrMem[i] = Posix_DecodeAlloc(gr->gr_mem[i], strlen(gr->gr_mem[i]));
   }
   posixGr.gr_gid = gr->gr_gid;
   posixGr.gr_name = posixGrText[0];
   posixGr.gr_passwd = posixGrText[1];
   posixGr.gr_mem = posixGrMem;
   return &posixGr;
}

int
Posix_Getgrnam_r(const char *name, struct group *gr, char *buf, size_t size,
                 struct group **result)
{
   *result = NULL;
   if (name != NULL && !Posix_IsValidUTF8(name, strlen(name))) {
      return EINVAL;
   }
   size_t tmpSize = 16384;
   for (;;) {
      char *tmp = Util_MallocOrPanic(tmpSize);
      struct group rec;
      struct group *found = NULL;
      int rc = getgrnam_r(name, &rec, tmp, tmpSize, &found);
      if (rc == ERANGE && tmpSize < (1u << 24)) {
         free(tmp);
         tmpSize *= 2;
         continue;
      }
      if (rc != 0 || found == NULL) {
         free(tmp);
         return rc;
      }
      size_t n = 0;
      while (found->gr_mem != NULL && found->gr_mem[n] != NULL) {
         n++;
      }
      /* The member pointer array goes first, aligned, the texts after it. */
      uintptr_t start = ((uintptr_t)buf + sizeof(char *) - 1) & ~(uintptr_t)(sizeof(char *) - 1);
      char *end = buf + size;
      size_t arrBytes = (n + 1) * sizeof(char *);
      /* The order of the tests matters: rounding up can carry start past end in a tiny buffer, and
         the unsigned subtraction would then wrap to a huge size. */
      if (start > (uintptr_t)end || (size_t)((uintptr_t)end - start) < arrBytes) {
         free(tmp);
         return ERANGE;
      }
      char **mem = (char **)start;
      /* With 8-byte pointers, buf at 0x1003 and two members, start is 0x1008, the array takes 24
         bytes and the texts begin at 0x1020. */
      char *cursor = (char *)start + arrBytes;
      struct group out = *found;
      rc = PosixPut(&cursor, end, found->gr_name, &out.gr_name);
      if (rc == 0) {
         rc = PosixPut(&cursor, end, found->gr_passwd, &out.gr_passwd);
      }
      for (size_t i = 0; rc == 0 && i < n; i++) {
         rc = PosixPut(&cursor, end, found->gr_mem[i], &mem[i]);
      }
      free(tmp);
      /* *result is still NULL from the top of the function and gr has not been written, so a
         caller whose buffer was too small can simply call again with a larger one. */
      if (rc != 0) {
         return rc;
      }
      mem[n] = NULL;
      out.gr_mem = mem;
      *gr = out;
      *result = gr;
      return 0;
   }
}

int
Posix_Getgrouplist(const char *user, gid_t group, gid_t *groups, int *ngroups)
{
   /* A user name that cannot be looked up is treated as having no supplementary groups, so the
      answer is the given base group alone. */
   if (user == NULL || !Posix_IsValidUTF8(user, strlen(user))) {
      /* Follows getgrouplist: when the array has no room, the needed count is stored and -1
         returned. */
      if (*ngroups < 1) {
         *ngroups = 1;
         return -1;
      }
      groups[0] = group;
      *ngroups = 1;
      return 1;
   }
   return getgrouplist(user, group, groups, ngroups);
}

char *
Posix_MkTemp(const char *templatePath)
{
   CHECK1(templatePath, NULL);
   /* mkstemp overwrites the trailing XXXXXX in place, so it works on a copy and the caller's
      template stays unchanged and may be a literal. */
   char *tmpl = Util_StrdupOrPanic(templatePath);
   int fd = mkstemp(tmpl);
   if (fd < 0) {
      int saved = errno;
      free(tmpl);
      errno = saved;
      return NULL;
   }
   /*
    * The file stays: removing it would hand the name to whoever creates it
    * next. The caller owns it now.
    */
   close(fd);
   char *res = Posix_DecodeAlloc(tmpl, strlen(tmpl));
   free(tmpl);
   return res;
}
