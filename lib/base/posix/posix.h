/*
 * POSIX calls over UTF-8 texts: every path, name and command the library
 * hands to the system goes through these wrappers. Arguments are converted
 * to the current encoding before the call (an argument that cannot be
 * converted fails with EINVAL and the call is not made); texts that come back
 * are converted to UTF-8, invalid sequences replaced by U+FFFD. errno is what
 * the wrapped function left.
 */
#ifndef LMR_BASE_POSIX_H
#define LMR_BASE_POSIX_H

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/types.h>
#include <utime.h>

#include "basetypes.h"

LMR_BASE_BEGIN_C

int Posix_Open(const char *path, int flags, ...);
int Posix_Creat(const char *path, mode_t mode);
FILE *Posix_Fopen(const char *path, const char *mode);
FILE *Posix_Freopen(const char *path, const char *mode, FILE *stream);
FILE *Posix_Popen(const char *command, const char *mode);
int Posix_Stat(const char *path, struct stat *st);
int Posix_Lstat(const char *path, struct stat *st);
int Posix_Statfs(const char *path, struct statfs *st);
int Posix_Chmod(const char *path, mode_t mode);
int Posix_Chown(const char *path, uid_t owner, gid_t group);
int Posix_Lchown(const char *path, uid_t owner, gid_t group);
int Posix_Rename(const char *from, const char *to);
int Posix_Link(const char *from, const char *to);
int Posix_Symlink(const char *target, const char *path);
int Posix_Unlink(const char *path);
int Posix_Rmdir(const char *path);
int Posix_Mkdir(const char *path, mode_t mode);
int Posix_Chdir(const char *path);
int Posix_Access(const char *path, int mode);
int Posix_EuidAccess(const char *path, int mode);
int Posix_Utime(const char *path, const struct utimbuf *times);
int Posix_Utimes(const char *path, const struct timeval times[2]);
long Posix_Pathconf(const char *path, int name);
int Posix_Mknod(const char *path, mode_t mode, dev_t dev);
int Posix_Mkfifo(const char *path, mode_t mode);
int Posix_Truncate(const char *path, off_t length);
DIR *Posix_OpenDir(const char *path);
void Posix_Perror(const char *message);
int Posix_System(const char *command);
int Posix_Execl(const char *path, const char *arg0, ...);
int Posix_Execlp(const char *file, const char *arg0, ...);
int Posix_Execv(const char *path, char *const argv[]);
int Posix_Execvp(const char *file, char *const argv[]);
int Posix_Execve(const char *path, char *const argv[], char *const envp[]);
char *Posix_RealPath(const char *path);
char *Posix_ReadLink(const char *path);
const char *Posix_Getenv(const char *name);
int Posix_Putenv(char *text);
int Posix_Setenv(const char *name, const char *value, int overwrite);
void Posix_Unsetenv(const char *name);
struct passwd *Posix_Getpwnam(const char *name);
struct passwd *Posix_Getpwuid(uid_t uid);
struct passwd *Posix_Getpwent(void);
int Posix_Getpwnam_r(const char *name, struct passwd *pw, char *buf, size_t size,
                     struct passwd **result);
int Posix_Getpwuid_r(uid_t uid, struct passwd *pw, char *buf, size_t size,
                     struct passwd **result);
struct group *Posix_Getgrnam(const char *name);
int Posix_Getgrnam_r(const char *name, struct group *gr, char *buf, size_t size,
                     struct group **result);
int Posix_Getgrouplist(const char *user, gid_t group, gid_t *groups, int *ngroups);
char *Posix_MkTemp(const char *templatePath);

/*
 * The conversions themselves. The current encoding of this platform is
 * UTF-8, so a path goes to the system as it is once it is checked; texts from
 * the system are decoded with substitution.
 */
Bool Posix_IsValidUTF8(const char *text, size_t len);
char *Posix_DecodeAlloc(const char *bytes, size_t len);

LMR_BASE_END_C

#endif
