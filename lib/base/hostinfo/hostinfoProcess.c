/*
 * Process control: resetting a child's process state, running a program,
 * and starting a daemon with a PID file.
 *
 * A child forked from a threaded process may only make calls that are safe
 * after fork (no allocation, no locks, no log): the texts it needs are made
 * before the fork, and the daemon's children tell the caller what failed
 * through a pipe; the caller writes the log lines.
 */

#include "hostinfo/hostinfo.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "codeset/codeset.h"
#include "log/log.h"
#include "misc/misc.h"

/* TRUE when the text is well-formed UTF-8, the encoding of every path and
 * argument handed to the system. */
static Bool
HostinfoIsUtf8(const char *text)
{
   return CodeSet_IsValidUtf8(text, strlen(text));
}

/* A new copy of the path for the system; NULL when it is not UTF-8. */
static char *
HostinfoConvertPath(const char *path)
{
   return HostinfoIsUtf8(path) ? Util_StrdupOrPanic(path) : NULL;
}

/* A new NULL-terminated copy of the argument vector (the path alone when
 * there is none); NULL when an argument is not UTF-8. */
static char **
HostinfoConvertArgs(const char *path, char *const *args)
{
   size_t n = 0;
   char **copy;

   /* Calloc leaves the second slot NULL, which ends the vector. */
   if (args == NULL) {
      copy = Util_CallocOrPanic(2, sizeof *copy);
      copy[0] = Util_StrdupOrPanic(path);
      return copy;
   }
   /* This pass checks and counts before anything is allocated, so a bad argument can return at
      once with nothing to free. */
   while (args[n] != NULL) {
      if (!HostinfoIsUtf8(args[n])) {
         return NULL;
      }
      n++;
   }
   /* The extra zeroed slot is the terminator: three arguments take four slots and copy[3] stays
      NULL. Both exec and HostinfoFreeArgs stop there. */
   copy = Util_CallocOrPanic(n + 1, sizeof *copy);
   for (size_t i = 0; i < n; i++) {
      copy[i] = Util_StrdupOrPanic(args[i]);
   }
   return copy;
}

static void
HostinfoFreeArgs(char **args)
{
   if (args != NULL) {
      for (size_t i = 0; args[i] != NULL; i++) {
         free(args[i]);
      }
      free(args);
   }
}

/* Closes the descriptors lo..hi (inclusive). */
static void
HostinfoCloseRange(unsigned int lo, unsigned int hi)
{
#ifdef SYS_close_range
   /* The raw call needs no allocation or lock, so it suits a forked child. If the kernel refuses
      it, the loop below closes the descriptors one by one. */
   if (syscall(SYS_close_range, lo, hi, 0) == 0) {
      return;
   }
#endif
   /* The test fd >= lo ends the loop when hi is ~0u: after the largest value fd wraps to 0, and fd
      <= hi alone would hold forever. Closing a number that is not open just fails. */
   for (unsigned int fd = lo; fd <= hi && fd >= lo; fd++) {
      close((int)fd);
   }
}

/* Acts on the calling process itself, so it belongs in a child between fork and exec. The keep
   list may be unsorted and may hold duplicates or negative entries, which are skipped. Descriptors
   0 to 2 stay open whether listed or not. */
void
Hostinfo_ResetProcessState(const int *keepFds, size_t numKeepFds)
{
   struct itimerval it;
   struct sigaction sa;
   struct rlimit rl;
   unsigned int top;
   unsigned int lo = 3;

   memset(&it, 0, sizeof it);
   /* A zero value disarms a timer. Armed interval timers survive an exec and would otherwise
      signal the new program. */
   setitimer(ITIMER_REAL, &it, NULL);
   setitimer(ITIMER_VIRTUAL, &it, NULL);
   setitimer(ITIMER_PROF, &it, NULL);

   memset(&sa, 0, sizeof sa);
   sa.sa_handler = SIG_DFL;
   sigfillset(&sa.sa_mask);
   sa.sa_flags = SA_RESTART;
   /* Exec resets caught signals by itself but keeps ignored ones ignored, hence the explicit
      default. The calls for SIGKILL and SIGSTOP fail, and that result is ignored. The signal mask
      is not changed here. */
   for (int sig = 1; sig <= 32; sig++) {
      sigaction(sig, &sa, NULL);
   }

   /* Every descriptor from 3 up that is not kept; the kept ones split the
    * range, found without allocating. */
   top = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
               rl.rlim_cur > 0 && rl.rlim_cur <= 1u << 30
            ? (unsigned int)rl.rlim_cur - 1
            : ~0u;
   /* Each round finds the lowest kept descriptor at or above lo and closes the gap before it. With
      {7, 4, 7} kept and top 1023: close 3..3, lo becomes 5; close 5..6, lo becomes 8; nothing more
      is found, so close 8..1023 and stop. */
   for (;;) {
      unsigned int next = ~0u;
      Bool found = FALSE;

      for (size_t i = 0; i < numKeepFds; i++) {
         if (keepFds[i] >= 0 && (unsigned int)keepFds[i] >= lo && (unsigned int)keepFds[i] <= next) {
            next = (unsigned int)keepFds[i];
            found = TRUE;
         }
      }
      if (!found || next > top) {
         /* When top itself was kept, lo is already top + 1 and nothing remains to close. */
         if (lo <= top) {
            HostinfoCloseRange(lo, top);
         }
         break;
      }
      if (next > lo) {
         HostinfoCloseRange(lo, next - 1);
      }
      if (next == ~0u) {
         break;
      }
      lo = next + 1;
   }

   /* Limits pass through exec, so the soft address-space limit is raised to the hard one, which
      needs no privilege. */
   if (getrlimit(RLIMIT_AS, &rl) == 0) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_AS, &rl);
   }
}

/* Returns 1 for a NULL path and -1 with errno set when the conversion, the fork or the wait fails.
   Without wait it returns 0 once the child is forked, even if the exec then fails. With wait it
   returns the raw waitpid status, not the exit code: a program ending with 3 gives 768, a failed
   exec 127 * 256 = 32512. */
int
Hostinfo_Execute(const char *path, char *const *args, Bool wait, const int *keepFds,
                 size_t numKeepFds)
{
   char *file;
   char **argv;
   pid_t pid;
   int status;

   if (path == NULL) {
      return 1;
   }
   file = HostinfoConvertPath(path);
   /* A failed path leaves argv NULL as well, so the one test below covers both conversions. */
   argv = file != NULL ? HostinfoConvertArgs(file, args) : NULL;
   if (argv == NULL) {
      Warning("%s: Couldn't convert path or arguments of [%s] to default encoding.\n",
              "Hostinfo_Execute", path);
      free(file);
      errno = EINVAL;
      return -1;
   }
   pid = fork();
   if (pid == 0) {
      Hostinfo_ResetProcessState(keepFds, numKeepFds);
      execvp(file, argv);
      /* Not exit(), which would run the parent's exit handlers and flush its copied stdio buffers
         a second time. */
      _exit(127);
   }
   {
      /* The child has its own copy of this memory, so the parent can free at once. The error of a
         failed fork is kept across the frees. */
      int err = errno;

      free(file);
      HostinfoFreeArgs(argv);
      errno = err;
   }
   if (pid < 0) {
      return -1;
   }
   if (!wait) {
      return 0;
   }
   for (;;) {
      if (waitpid(pid, &status, 0) >= 0) {
         return status;
      }
      if (errno == EINTR) {
         continue;
      }
      /* ECHILD means the status is already gone, as when SIGCHLD is ignored and the kernel reaps
         children itself; this counts as success. */
      return errno == ECHILD ? 0 : -1;
   }
}

/* Where a daemon's start failed, as its child reports it. */
typedef enum {
   DAEMON_STEP_SETSID = 1,
   DAEMON_STEP_FORK2,
   DAEMON_STEP_CHDIR,
   DAEMON_STEP_STDIO,
   DAEMON_STEP_TRUNCATE,
   DAEMON_STEP_WRITE,
   DAEMON_STEP_FLUSH,
   DAEMON_STEP_EXEC,
} HostinfoDaemonStep;

/* Sent as raw bytes between forked copies of one process, so layout and byte order agree on both
   ends. */
typedef struct HostinfoDaemonReport {
   int32 error;
   int32 step;
} HostinfoDaemonReport;

/* In a child: reports the failure to the caller and ends. */
static void LMR_NORETURN
HostinfoDaemonFail(int pipeFd, HostinfoDaemonStep step, int err)
{
   HostinfoDaemonReport r = {err, step};
   const char *p = (const char *)&r;
   size_t left = sizeof r;

   while (left > 0) {
      ssize_t n = write(pipeFd, p, left);

      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         break;
      }
      p += n;
      left -= (size_t)n;
   }
   /* The exit status reaches the caller from the first child only. The second child's parent is
      not the caller, so there the report in the pipe is what counts. */
   _exit(1);
}

/* On FALSE errno is always set: a write of zero bytes sets none, so EIO stands in for it. */
static Bool
HostinfoWriteAll(int fd, const char *p, size_t len)
{
   while (len > 0) {
      ssize_t n = write(fd, p, len);

      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         if (n == 0) {
            errno = EIO;
         }
         return FALSE;
      }
      p += n;
      len -= (size_t)n;
   }
   return TRUE;
}

static void
HostinfoRedirect(int fd, int flags, int pipeFd)
{
   int nfd = open("/dev/null", flags | O_NOCTTY);

   if (nfd < 0) {
      HostinfoDaemonFail(pipeFd, DAEMON_STEP_STDIO, errno);
   }
   /* Open takes the lowest free number. If fd was closed before, the new descriptor may already be
      fd, and closing it would undo the redirection. */
   if (nfd != fd) {
      if (dup2(nfd, fd) < 0) {
         HostinfoDaemonFail(pipeFd, DAEMON_STEP_STDIO, errno);
      }
      close(nfd);
   }
}

/* The daemon itself, before it runs the program. */
static void LMR_NORETURN
HostinfoDaemonChild(const char *file, char **argv, uint32 flags, int pidFd, int pipeFd)
{
   /* This comes before the exec, so unless NOCHDIR is given a relative program path is looked up
      from the root directory. */
   if ((flags & HOSTINFO_DAEMONIZE_NOCHDIR) == 0 && chdir("/") < 0) {
      HostinfoDaemonFail(pipeFd, DAEMON_STEP_CHDIR, errno);
   }
   if ((flags & HOSTINFO_DAEMONIZE_NOCLOSE) == 0) {
      HostinfoRedirect(STDIN_FILENO, O_RDONLY, pipeFd);
      HostinfoRedirect(STDOUT_FILENO, O_WRONLY, pipeFd);
      HostinfoRedirect(STDERR_FILENO, O_WRONLY, pipeFd);
   }
   if (pidFd >= 0) {
      char text[32];
      char digits[24];
      long long pid = (long long)getpid();
      size_t nd = 0;
      size_t len = 0;

      /* The old content goes only now, after the caller has taken any lock, so a start refused by
         the lock leaves the running daemon's PID in place. */
      if (ftruncate(pidFd, 0) < 0) {
         HostinfoDaemonFail(pipeFd, DAEMON_STEP_TRUNCATE, errno);
      }
      /* Formatted by hand because the printf family is not safe after fork. Digits come out lowest
         first: 4071 is stored as 1, 7, 0, 4 and then reversed into "4071" and a newline. The do
         loop yields at least one digit. */
      do {
         digits[nd++] = (char)('0' + pid % 10);
         pid /= 10;
      } while (pid > 0);
      while (nd > 0) {
         text[len++] = digits[--nd];
      }
      text[len++] = '\n';
      if (lseek(pidFd, 0, SEEK_SET) < 0 || !HostinfoWriteAll(pidFd, text, len)) {
         HostinfoDaemonFail(pipeFd, DAEMON_STEP_WRITE, errno);
      }
      /* Flushed before the exec, so the PID file is complete by the time the caller sees the pipe
         close. */
      if (fsync(pidFd) < 0) {
         HostinfoDaemonFail(pipeFd, DAEMON_STEP_FLUSH, errno);
      }
      if ((flags & HOSTINFO_DAEMONIZE_LOCKPID) == 0) {
         close(pidFd);
      } else {
         /* The daemon holds the locked file open for its life. */
         fcntl(pidFd, F_SETFD, 0);
      }
   }
   /* On success this does not return, and the close-on-exec pipe end shuts, which tells the caller
      that the program started. */
   execv(file, argv);
   HostinfoDaemonFail(pipeFd, DAEMON_STEP_EXEC, errno);
}

/* Runs in the caller, where logging is allowed. The steps that print pidPath are reported only
   when a PID file was opened, so it is not NULL there. */
static void
HostinfoLogDaemonStep(const HostinfoDaemonReport *r, const char *file, const char *pidPath)
{
   static const char fn[] = "Hostinfo_Daemonize";

   switch (r->step) {
   case DAEMON_STEP_SETSID:
      Warning("%s: Couldn't create new session, error %d.\n", fn, r->error);
      break;
   case DAEMON_STEP_FORK2:
      Warning("%s: Couldn't fork second child, error %d.\n", fn, r->error);
      break;
   case DAEMON_STEP_CHDIR:
      Warning("%s: Couldn't chdir to /, error %u.\n", fn, (unsigned)r->error);
      break;
   case DAEMON_STEP_STDIO:
      Warning("%s: Couldn't connect the standard streams to /dev/null, error %d.\n", fn,
              r->error);
      break;
   case DAEMON_STEP_TRUNCATE:
      Warning("%s: Couldn't truncate path [%s], error %d.\n", fn, pidPath, r->error);
      break;
   case DAEMON_STEP_WRITE:
      Warning("%s: Couldn't write PID to path [%s], error %d.\n", fn, pidPath, r->error);
      break;
   case DAEMON_STEP_FLUSH:
      Warning("%s: Couldn't flush PID to path [%s], error %d.\n", fn, pidPath, r->error);
      break;
   case DAEMON_STEP_EXEC:
      Warning("%s: Couldn't exec %s, error %d.\n", fn, file, r->error);
      break;
   default:
      break;
   }
}

/* Reads the child's report: the bytes read (0 at the end of the stream, -1
 * on an error). */
static ssize_t
HostinfoReadReport(int fd, HostinfoDaemonReport *r)
{
   char *p = (char *)r;
   size_t got = 0;

   /* A read may return less than a whole report, so it goes on until the report is full or every
      write end is closed. */
   while (got < sizeof *r) {
      ssize_t n = read(fd, p + got, sizeof *r - got);

      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         return got > 0 ? (ssize_t)got : -1;
      }
      if (n == 0) {
         break;
      }
      got += (size_t)n;
   }
   return (ssize_t)got;
}

/* Starts the program as a grandchild and returns TRUE once its exec has succeeded, or FALSE with
   errno set. With HOSTINFO_DAEMONIZE_EXIT, success ends the calling process instead of returning. */
Bool
Hostinfo_Daemonize(const char *path, char *const *args, uint32 flags, const char *pidPath,
                   const int *keepFds, size_t numKeepFds)
{
   static const char fn[] = "Hostinfo_Daemonize";
   int pidFd = -1;
   int pipeFds[2] = {-1, -1};
   int *keep = NULL;
   size_t numKeep = 0;
   char *file = NULL;
   char **argv = NULL;
   int err = 0;
   pid_t child;
   int status;

   if (path == NULL) {
      errno = EINVAL;
      return FALSE;
   }
   if (pidPath != NULL) {
      struct stat st;

      /* Never through a link, never anything but a plain file: a FIFO
       * must not block the open, nor a device take the PID. */
      pidFd = open(pidPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                   0644);
      if (pidFd < 0) {
         err = errno;
         Warning("%s: Couldn't open PID path [%s], error %u.\n", fn, pidPath, (unsigned)err);
         errno = err;
         return FALSE;
      }
      if (fstat(pidFd, &st) < 0 || !S_ISREG(st.st_mode)) {
         Warning("%s: PID path [%s] is not a regular file, not daemonizing.\n", fn, pidPath);
         close(pidFd);
         errno = EINVAL;
         return FALSE;
      }
      fcntl(pidFd, F_SETFL, fcntl(pidFd, F_GETFL) & ~O_NONBLOCK);
      /* The lock belongs to the open file, which the forked children share, so the daemon still
         holds it after the caller closes its descriptor. This failure returns directly instead of
         going to out, where the PID file, here another holder's, would be unlinked. */
      if ((flags & HOSTINFO_DAEMONIZE_LOCKPID) != 0 && flock(pidFd, LOCK_EX | LOCK_NB) < 0) {
         err = errno;
         Warning("%s: Lock held on PID path [%s], error %u, not daemonizing.\n", fn, pidPath,
                 (unsigned)err);
         close(pidFd);
         errno = err;
         return FALSE;
      }
   }

   if (pipe2(pipeFds, O_CLOEXEC) < 0) {
      err = errno;
      Warning("%s: Couldn't create pipe, error %u.\n", fn, (unsigned)err);
      goto out;
   }
   /* Two extra slots, for the pipe's write end and the PID file. The read end is not listed, so
      the first child's reset closes it. */
   keep = Util_MallocOrPanic((numKeepFds + 2) * sizeof *keep);
   for (size_t i = 0; i < numKeepFds; i++) {
      keep[numKeep++] = keepFds[i];
   }
   keep[numKeep++] = pipeFds[1];
   if (pidFd >= 0) {
      keep[numKeep++] = pidFd;
   }
   file = HostinfoConvertPath(path);
   if (file == NULL) {
      Warning("%s: Couldn't convert path [%s] to default encoding.\n", fn, path);
      err = EINVAL;
      goto out;
   }
   argv = HostinfoConvertArgs(file, args);
   if (argv == NULL) {
      Warning("%s: Couldn't convert arguments to default encoding.\n", fn);
      err = EINVAL;
      goto out;
   }

   child = fork();
   if (child < 0) {
      err = errno;
      Warning("%s: Couldn't fork first child, error %u.\n", fn, (unsigned)err);
      goto out;
   }
   if (child == 0) {
      sigset_t all;
      pid_t second;

      Hostinfo_ResetProcessState(keep, numKeep);
      /* Blocked signals survive both fork and exec, so the mask is emptied for the daemon. */
      sigemptyset(&all);
      sigprocmask(SIG_SETMASK, &all, NULL);
      /* A freshly forked child does not lead a process group, which setsid requires. With NOCLOSE
         the daemon stays in the caller's session. */
      if ((flags & HOSTINFO_DAEMONIZE_NOCLOSE) == 0 && setsid() < 0) {
         HostinfoDaemonFail(pipeFds[1], DAEMON_STEP_SETSID, errno);
      }
      /* The second child is not a session leader after setsid, so opening a terminal cannot make
         it the daemon's controlling terminal. */
      second = fork();
      if (second < 0) {
         HostinfoDaemonFail(pipeFds[1], DAEMON_STEP_FORK2, errno);
      }
      if (second == 0) {
         HostinfoDaemonChild(file, argv, flags, pidFd, pipeFds[1]);
      }
      _exit(0);
   }

   /* The caller's own write end has to go first; while it is open, reading the report would never
      reach the end of the stream. */
   close(pipeFds[1]);
   pipeFds[1] = -1;
   while (waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) {
         err = errno;
         Warning("%s: Couldn't wait for child %d, error %u.\n", fn, (int)child, (unsigned)err);
         goto out;
      }
   }
   if (WIFSIGNALED(status)) {
      Warning("%s: Child %d exited with signal %d.\n", fn, (int)child, WTERMSIG(status));
      err = EINVAL;
   } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      HostinfoDaemonReport r;

      /* Here the first child failed, at setsid or the second fork. Its error number is logged,
         while the caller gets EINVAL. */
      if (HostinfoReadReport(pipeFds[0], &r) == (ssize_t)sizeof r) {
         HostinfoLogDaemonStep(&r, file, pidPath);
      }
      Warning("%s: Child %d exited with error %d.\n", fn, (int)child,
              WIFEXITED(status) ? WEXITSTATUS(status) : status);
      err = EINVAL;
   } else {
      HostinfoDaemonReport r;
      ssize_t n = HostinfoReadReport(pipeFds[0], &r);

      /* The end of the stream: the pipe closed when the program started. */
      if (n != 0) {
         /* A whole report comes from the second child, and its error becomes the caller's errno,
            such as ENOENT from a failed exec. A partial one becomes EIO. */
         if (n == (ssize_t)sizeof r) {
            HostinfoLogDaemonStep(&r, file, pidPath);
            err = r.error != 0 ? r.error : EINVAL;
         } else {
            err = n < 0 ? errno : EIO;
         }
         Warning("%s: Child could not exec %s, read %d, error %u.\n", fn, file, (int)n,
                 (unsigned)err);
      }
   }

out:
   if (pipeFds[0] >= 0) {
      close(pipeFds[0]);
   }
   if (pipeFds[1] >= 0) {
      close(pipeFds[1]);
   }
   free(keep);
   free(file);
   HostinfoFreeArgs(argv);
   if (err != 0) {
      if (pidFd >= 0) {
         /* Unlinked before the close, so that with LOCKPID this process still holds the lock while
            the name disappears. */
         unlink(pidPath);
         close(pidFd);
      }
      errno = err;
      return FALSE;
   }
   if ((flags & HOSTINFO_DAEMONIZE_EXIT) != 0) {
      exit(0);
   }
   if (pidFd >= 0) {
      close(pidFd);
   }
   return TRUE;
}
