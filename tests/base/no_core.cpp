// Death tests end in the panic's core dump: keep those cores off the disk.
#include <sys/resource.h>

namespace {
struct NoCoreFiles {
   NoCoreFiles() {
      struct rlimit rl;
      if (getrlimit(RLIMIT_CORE, &rl) == 0) {
         rl.rlim_cur = 0;
         setrlimit(RLIMIT_CORE, &rl);
      }
   }
} noCoreFiles;
}  // namespace
