/*
 * A program the process-control tests run: "exit N" ends with status N;
 * "report FILE [wait]" writes what it finds about its own process state to
 * FILE (atomically, by rename) and, with "wait", stays until it is killed
 * (at most two minutes).
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Passing no new action makes sigaction a pure query, so asking does not alter what is reported. */
static const char *
Disposition(int sig)
{
   struct sigaction sa;

   if (sigaction(sig, NULL, &sa) != 0) {
      return "unknown";
   }
   return sa.sa_handler == SIG_DFL ? "default" : sa.sa_handler == SIG_IGN ? "ignore" : "handler";
}

int
main(int argc, char **argv)
{
   if (argc >= 3 && strcmp(argv[1], "exit") == 0) {
      return atoi(argv[2]);
   }
   if (argc >= 3 && strcmp(argv[1], "report") == 0) {
      char tmp[PATH_MAX];
      char cwd[PATH_MAX];
      char link[PATH_MAX];
      ssize_t n;
      FILE *f;
      DIR *d;
      struct dirent *e;

      snprintf(tmp, sizeof tmp, "%s.tmp", argv[2]);
      f = fopen(tmp, "w");
      if (f == NULL) {
         return 2;
      }
      fprintf(f, "pid=%d\nppid=%d\nsid=%d\npgid=%d\n", (int)getpid(), (int)getppid(),
              (int)getsid(0), (int)getpgid(0));
      fprintf(f, "cwd=%s\n", getcwd(cwd, sizeof cwd) != NULL ? cwd : "?");
      /* readlink adds no terminator, so one byte is held back for it, and a failed call, -1,
         leaves an empty text. */
      n = readlink("/proc/self/fd/0", link, sizeof link - 1);
      link[n > 0 ? n : 0] = '\0';
      fprintf(f, "stdin=%s\n", link);
      /* An ignored signal stays ignored across exec, so these lines show whether the starting
         process reset it. */
      fprintf(f, "sigusr1=%s\nsigpipe=%s\n", Disposition(SIGUSR1), Disposition(SIGPIPE));
      fprintf(f, "argc=%d\n", argc);
      fprintf(f, "fds=");
      d = opendir("/proc/self/fd");
      while (d != NULL && (e = readdir(d)) != NULL) {
         char path[64];
         int fd = atoi(e->d_name);

         /* Leaves out the dot entries, the three standard streams and the two descriptors opened
            here, so what remains was inherited. */
         if (e->d_name[0] == '.' || fd < 3 || fd == dirfd(d) || fd == fileno(f)) {
            continue;
         }
         snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
         n = readlink(path, link, sizeof link - 1);
         link[n > 0 ? n : 0] = '\0';
         /* One entry looks like "5:/dev/null;", and the tests search for that form. */
         fprintf(f, "%d:%s;", fd, link);
      }
      if (d != NULL) {
         closedir(d);
      }
      fprintf(f, "\n");
      /* Closing flushes the text before the rename, so whoever sees the final name finds a
         complete report. */
      fclose(f);
      rename(tmp, argv[2]);
      if (argc >= 4 && strcmp(argv[3], "wait") == 0) {
         for (int i = 0; i < 120; i++) {
            sleep(1);
         }
      }
      return 0;
   }
   /* Unusable arguments get their own status, apart from 2 for a report that cannot be opened. */
   return 3;
}
