/*
 * Host facts: the kernel version, processors, memory, kernel slab sizes, the
 * current user, load average and the running program's path. Everything is
 * read from uname, sysconf, /proc and /sys; the readers of those files take
 * the file's text or folder so that they can be tried on recorded copies.
 */

#include "hostinfo/hostinfo.h"

#include <ctype.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <pwd.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "log/log.h"
#include "misc/misc.h"
#include "panic/panic.h"
#include "random/random.h"
#include "str/str.h"

/* Turns small kernel text files and system calls into numbers and strings. The functions ending in
   From hold the parsing rules, and their partners feed them the live /proc or /sys source. The
   processor queries expand the online list and run a callback for each processor over one walk
   record, which gathers distinct cores or the highest frequency. The kernel version and host name
   are built on first use, published by compare-and-swap and then kept, so callers must not free
   those; the char * results are new texts that the caller owns. */
#define HOSTINFO_CPU_DIR "/sys/devices/system/cpu"
#define HOSTINFO_PAGE_SIZE 4096
#define HOSTINFO_MIN_PAGES 128

typedef struct HostinfoOSVersion {
   int32 version[4];
   char release[256];
} HostinfoOSVersion;

/* Both pointers go from NULL to a value once and are not replaced, so what callers were given
   stays valid. */
static _Atomic(HostinfoOSVersion *) hostinfoOSVersion;
static _Atomic(char *) hostinfoCachedName;

/* A copy of the text without leading and trailing white space; NULL for
 * NULL or an empty result. */
static char *
HostinfoTrimmedCopy(const char *s, size_t len)
{
   while (len > 0 && isspace((unsigned char)*s)) {
      s++;
      len--;
   }
   while (len > 0 && isspace((unsigned char)s[len - 1])) {
      len--;
   }
   return len == 0 ? NULL : Util_StrndupOrPanic(s, len);
}

/* One unsigned decimal number from a small file. */
static Bool
HostinfoReadNumber(const char *path, uint64 *value)
{
   char *text = Util_ReadSmallFile(path, 64, NULL);
   char *end;
   Bool ok;

   if (text == NULL) {
      return FALSE;
   }
   /* strtoull reports overflow only through errno, so it is cleared first. The function also
      accepts a minus sign and wraps the number, hence the separate test on the first character. */
   errno = 0;
   *value = strtoull(text, &end, 10);
   ok = errno == 0 && end != text && (*end == '\0' || isspace((unsigned char)*end)) &&
        text[0] != '-';
   free(text);
   return ok;
}

static void
HostinfoOSVersionInit(void)
{
   HostinfoOSVersion *v;
   HostinfoOSVersion *expected = NULL;
   struct utsname un;

   if (atomic_load(&hostinfoOSVersion) != NULL) {
      return;
   }
   v = Util_CallocOrPanic(1, sizeof *v);
   /* A failed uname still publishes the zeroed record, so later calls return 0 and an empty
      release without trying again. */
   if (uname(&un) < 0) {
      Warning("%s: unable to get host OS version (uname): %s\n", "HostinfoOSVersionInit",
              strerror(errno));
   } else {
      Str_Strcpy(v->release, un.release, sizeof v->release);
      if (!Hostinfo_ParseOSRelease(un.release, v->version)) {
         Warning("%s: unable to parse host OS version string: %s\n", "HostinfoOSVersionInit",
                 un.release);
      }
   }
   /* Threads may build the record at the same time; the first to store it wins and the others free
      theirs. */
   if (!atomic_compare_exchange_strong(&hostinfoOSVersion, &expected, v)) {
      free(v);
   }
}

int32
Hostinfo_OSVersion(int i)
{
   HostinfoOSVersionInit();
   return i >= 0 && i < 4 ? atomic_load(&hostinfoOSVersion)->version[i] : 0;
}

const char *
Hostinfo_OSVersionString(void)
{
   HostinfoOSVersionInit();
   return atomic_load(&hostinfoOSVersion)->release;
}

int
Hostinfo_GetSystemBitness(void)
{
   struct utsname un;
   const char *m;

   if (uname(&un) < 0) {
      return -1;
   }
   m = un.machine;
   /* Matches i386 to i686. The tests run left to right, so m + 2 is reached only when two
      characters are known to be there. */
   if (m[0] == 'i' && m[1] >= '3' && m[1] <= '6' && strcmp(m + 2, "86") == 0) {
      return 32;
   }
   /* Covers names such as x86_64 and aarch64; a name like armv7l matches neither test and gives
      -1. */
   if (strstr(m, "64") != NULL) {
      return 64;
   }
   return -1;
}

int32
Hostinfo_NumCPUs(void)
{
   long n = sysconf(_SC_NPROCESSORS_ONLN);

   return n > 0 && n <= INT32_MAX ? (int32)n : -1;
}

Bool
Hostinfo_IsMultiProcessor(void)
{
   /* Counts configured processors, while Hostinfo_NumCPUs counts those online: with one of two
      switched off this is still TRUE although the other returns 1. */
   return sysconf(_SC_NPROCESSORS_CONF) > 1;
}

/* Calls fn for each processor number in a kernel CPU list ("0-3,8,10-11");
 * FALSE when the list does not read. */
static Bool
HostinfoForEachCpu(const char *list, void (*fn)(uint32 cpu, void *data), void *data)
{
   const char *p = list;

   while (*p != '\0' && !isspace((unsigned char)*p)) {
      char *end;
      unsigned long lo = strtoul(p, &end, 10);
      unsigned long hi = lo;

      /* The limit of 1048576 bounds the loop below, so a damaged list cannot make it run almost
         without end. */
      if (end == p || lo > 1u << 20) {
         return FALSE;
      }
      p = end;
      if (*p == '-') {
         hi = strtoul(p + 1, &end, 10);
         if (end == p + 1 || hi < lo || hi > 1u << 20) {
            return FALSE;
         }
         p = end;
      }
      /* "0-3,8,10-11" makes seven calls. Calls are made as the list is read, so some may already
         have happened when a later part returns FALSE. */
      for (unsigned long c = lo; c <= hi; c++) {
         fn((uint32)c, data);
      }
      if (*p == ',') {
         p++;
      } else if (*p != '\0' && !isspace((unsigned char)*p)) {
         return FALSE;
      }
   }
   /* An empty list also ends here without a call, so callers check for themselves that something
      was gathered. */
   return TRUE;
}

/* Core numbers can repeat between packages and dies, so only all three together identify a core. */
typedef struct HostinfoCoreId {
   int64 package, die, core;
} HostinfoCoreId;

/* Shared by both per-processor callbacks: the topology one fills logical and the cores array, the
   frequency one only maxKHz. The function that starts the walk frees cores. */
typedef struct HostinfoTopologyWalk {
   const char *cpuDir;
   uint32 logical;
   HostinfoCoreId *cores;
   size_t coreCount, coreRoom;
   uint64 maxKHz;
} HostinfoTopologyWalk;

/* Returns missing when the file cannot be read or does not start with a number, so the caller
   picks a fallback suited to each field. */
static int64
HostinfoTopologyNumber(const char *cpuDir, uint32 cpu, const char *name, int64 missing)
{
   char path[PATH_MAX];
   char *text;
   int64 v = missing;

   Str_Snprintf(path, sizeof path, "%s/cpu%u/topology/%s", cpuDir, cpu, name);
   text = Util_ReadSmallFile(path, 64, NULL);
   if (text != NULL) {
      char *end;
      long long n = strtoll(text, &end, 10);

      if (end != text) {
         v = n;
      }
      free(text);
   }
   return v;
}

static void
HostinfoTopologyCpu(uint32 cpu, void *data)
{
   HostinfoTopologyWalk *w = data;
   HostinfoCoreId id;

   w->logical++;
   id.package = HostinfoTopologyNumber(w->cpuDir, cpu, "physical_package_id", 0);
   id.die = HostinfoTopologyNumber(w->cpuDir, cpu, "die_id", 0);
   /* A processor that tells no core counts as a core of its own. */
   id.core = HostinfoTopologyNumber(w->cpuDir, cpu, "core_id", -1 - (int64)cpu);
   /* A second thread of a known core stops here, having raised only the logical count: eight
      processors with two threads per core leave four entries. */
   for (size_t i = 0; i < w->coreCount; i++) {
      if (w->cores[i].package == id.package && w->cores[i].die == id.die &&
          w->cores[i].core == id.core) {
         return;
      }
   }
   if (w->coreCount == w->coreRoom) {
      w->coreRoom = w->coreRoom == 0 ? 16 : w->coreRoom * 2;
      w->cores = Util_ReallocOrPanic(w->cores, w->coreRoom * sizeof w->cores[0]);
   }
   w->cores[w->coreCount++] = id;
}

static void
HostinfoMaxFreqCpu(uint32 cpu, void *data)
{
   HostinfoTopologyWalk *w = data;
   char path[PATH_MAX];
   uint64 khz;

   Str_Snprintf(path, sizeof path, "%s/cpu%u/cpufreq/cpuinfo_max_freq", w->cpuDir, cpu);
   /* A processor without a readable frequency is skipped and does not fail the walk. */
   if (HostinfoReadNumber(path, &khz) && khz > w->maxKHz) {
      w->maxKHz = khz;
   }
}

static char *
HostinfoOnlineList(const char *cpuDir)
{
   char path[PATH_MAX];

   Str_Snprintf(path, sizeof path, "%s/online", cpuDir);
   return Util_ReadSmallFile(path, 4096, NULL);
}

Bool
Hostinfo_CpuTopologyFrom(const char *cpuDir, uint32 *logical, uint32 *cores,
                         uint32 *threadsPerCore)
{
   HostinfoTopologyWalk w = {cpuDir, 0, NULL, 0, 0, 0};
   char *online = HostinfoOnlineList(cpuDir);
   /* The list must read to its end and yield at least one processor; a nonzero core count also
      keeps the division below from dividing by zero. */
   Bool ok = online != NULL && HostinfoForEachCpu(online, HostinfoTopologyCpu, &w) &&
             w.logical > 0 && w.coreCount > 0;

   free(online);
   /* The outputs are written only on success. Threads per core rounds up: 24 processors on 16
      cores give (24 + 15) / 16 = 2. */
   if (ok) {
      *logical = w.logical;
      *cores = (uint32)w.coreCount;
      *threadsPerCore = (w.logical + (uint32)w.coreCount - 1) / (uint32)w.coreCount;
   }
   /* Done on failure too, since the walk may have stored cores before the list turned out
      unreadable. */
   free(w.cores);
   return ok;
}

Bool
Hostinfo_GetCpuTopology(uint32 *logical, uint32 *cores, uint32 *threadsPerCore)
{
   /* Used only if the topology cannot be read; when this count fails as well, all three results
      become UINT32_MAX. */
   int32 n = Hostinfo_NumCPUs();

   if (Hostinfo_CpuTopologyFrom(HOSTINFO_CPU_DIR, logical, cores, threadsPerCore)) {
      return TRUE;
   }
   /* Without the topology each processor counts as a core. */
   *logical = n > 0 ? (uint32)n : UINT32_MAX;
   *cores = *logical;
   *threadsPerCore = n > 0 ? 1 : UINT32_MAX;
   return TRUE;
}

Bool
Hostinfo_CpuMaxMHzFrom(const char *cpuDir, uint32 *mhz)
{
   HostinfoTopologyWalk w = {cpuDir, 0, NULL, 0, 0, 0};
   char *online = HostinfoOnlineList(cpuDir);
   Bool ok = online != NULL && HostinfoForEachCpu(online, HostinfoMaxFreqCpu, &w) && w.maxKHz > 0;

   free(online);
   if (ok) {
      /* The kernel gives kHz, so 4700000 becomes 4700; a remainder is dropped. */
      uint64 m = w.maxKHz / 1000;

      *mhz = m > UINT32_MAX ? UINT32_MAX : (uint32)m;
   }
   return ok;
}

Bool
Hostinfo_GetCpuMaxMHz(Bool unused, uint32 *mhz)
{
   (void)unused;
   return Hostinfo_CpuMaxMHzFrom(HOSTINFO_CPU_DIR, mhz);
}

/* The value of the first "key : value" line of a /proc text. */
static char *
HostinfoProcValue(const char *text, const char *key)
{
   size_t keyLen = strlen(key);

   for (const char *line = text; line != NULL && *line != '\0';) {
      const char *end = strchr(line, '\n');
      size_t len = end != NULL ? (size_t)(end - line) : strlen(line);

      if (len > keyLen && strncmp(line, key, keyLen) == 0) {
         const char *p = line + keyLen;
         const char *stop = line + len;

         while (p < stop && (*p == ' ' || *p == '\t')) {
            p++;
         }
         /* Requiring the colon right after the blanks rejects longer keys: "model" would not match
            a "model name" line. An empty value gives NULL without looking at later lines. */
         if (p < stop && *p == ':') {
            p++;
            return HostinfoTrimmedCopy(p, (size_t)(stop - p));
         }
      }
      line = end != NULL ? end + 1 : NULL;
   }
   return NULL;
}

char *
Hostinfo_CpuBrandFrom(const char *cpuinfo)
{
   char *brand = HostinfoProcValue(cpuinfo, "model name");

   /* Keys are case-sensitive, so "Model" is a different line from the "model name" tried first. */
   return brand != NULL ? brand : HostinfoProcValue(cpuinfo, "Model");
}

char *
Hostinfo_GetCpuBrandString(void)
{
   char *text = Util_ReadSmallFile("/proc/cpuinfo", 1 << 20, NULL);
   char *brand;

   if (text == NULL) {
      return NULL;
   }
   brand = Hostinfo_CpuBrandFrom(text);
   free(text);
   return brand;
}

char *
Hostinfo_GetHardwareModel(void)
{
   char *text = Util_ReadSmallFile("/sys/class/dmi/id/product_name", 1024, NULL);
   char *model;

   if (text == NULL) {
      return NULL;
   }
   model = HostinfoTrimmedCopy(text, strlen(text));
   free(text);
   return model;
}

/* A "Name: N kB" line of /proc/meminfo in bytes. */
static Bool
HostinfoMeminfoBytes(const char *meminfo, const char *key, uint64 *bytes)
{
   char *v = HostinfoProcValue(meminfo, key);
   char *end;
   unsigned long long n;
   Bool ok;

   if (v == NULL) {
      return FALSE;
   }
   errno = 0;
   n = strtoull(v, &end, 10);
   ok = errno == 0 && end != v && v[0] != '-';
   while (ok && *end == ' ') {
      end++;
   }
   /* The value was trimmed, so the unit must be the whole rest. Without a unit the number counts
      as bytes; any other ending is refused. */
   if (ok && strcmp(end, "kB") == 0) {
      /* The range is checked before multiplying; if the product would wrap, ok is already FALSE
         and n is not handed out. */
      ok = n <= UINT64_MAX / 1024;
      n *= 1024;
   } else if (ok && *end != '\0') {
      ok = FALSE;
   }
   free(v);
   if (ok) {
      *bytes = n;
   }
   return ok;
}

Bool
Hostinfo_MemoryInfoFrom(const char *meminfo, uint64 *minSize, uint64 *maxSize,
                        uint64 *currentSize)
{
   uint64 total;
   /* This local hides the library's free within the function, so nothing can be released by that
      name here. */
   uint64 free;

   *minSize = HOSTINFO_MIN_PAGES;
   /* The minimum has been set by now even if this fails; the other two outputs are written only
      when both lines read. A total of 16384000 kB becomes 4096000 pages. */
   if (meminfo == NULL || !HostinfoMeminfoBytes(meminfo, "MemFree", &free)) {
      Warning("%s: Failed to read the host's free memory (MemFree).\n",
              "Hostinfo_GetMemoryInfoInPages");
      return FALSE;
   }
   if (!HostinfoMeminfoBytes(meminfo, "MemTotal", &total)) {
      Warning("%s: Failed to read the host's memory size (MemTotal).\n",
              "Hostinfo_GetMemoryInfoInPages");
      return FALSE;
   }
   *currentSize = free / HOSTINFO_PAGE_SIZE;
   *maxSize = total / HOSTINFO_PAGE_SIZE;
   return TRUE;
}

Bool
Hostinfo_GetMemoryInfoInPages(uint64 *minSize, uint64 *maxSize, uint64 *currentSize)
{
   char *meminfo = Util_ReadSmallFile("/proc/meminfo", 1 << 16, NULL);
   /* A failed read arrives here as NULL, which the parser reports as FALSE, and free accepts NULL. */
   Bool ok = Hostinfo_MemoryInfoFrom(meminfo, minSize, maxSize, currentSize);

   free(meminfo);
   return ok;
}

uint32
Hostinfo_ZoneElemSizeFrom(const char *slabinfo, const char *name)
{
   size_t nameLen = strlen(name);

   for (const char *line = slabinfo; line != NULL && *line != '\0';) {
      const char *end = strchr(line, '\n');

      /* The blank after the name makes the match exact, so "kmalloc-6" does not pick up the
         "kmalloc-64" line. */
      if (strncmp(line, name, nameLen) == 0 && (line[nameLen] == ' ' || line[nameLen] == '\t')) {
         unsigned long active, total, size;

         /* The size is the third number after the name: "dentry 100 210 192" gives 192. The first
            line with the name decides, even if it does not parse. */
         if (sscanf(line + nameLen, "%lu %lu %lu", &active, &total, &size) == 3 &&
             size <= UINT32_MAX) {
            return (uint32)size;
         }
         return 0;
      }
      line = end != NULL ? end + 1 : NULL;
   }
   return 0;
}

uint32
Hostinfo_GetKernelZoneElemSize(const char *name)
{
   char *slabinfo;
   uint32 size;

   if (name == NULL || name[0] == '\0') {
      return 0;
   }
   slabinfo = Util_ReadSmallFile("/proc/slabinfo", 1 << 22, NULL);
   if (slabinfo == NULL) {
      /* Only root may read the slab list. */
      if (errno != EACCES && errno != EPERM) {
         Warning("%s: reading /proc/slabinfo failed %u.\n", "Hostinfo_GetKernelZoneElemSize",
                 (unsigned)errno);
      }
      return 0;
   }
   size = Hostinfo_ZoneElemSizeFrom(slabinfo, name);
   free(slabinfo);
   return size;
}

const char *
Hostinfo_NameGet(void)
{
   char *name = atomic_load(&hostinfoCachedName);
   char *expected = NULL;

   if (name != NULL) {
      return name;
   }
   name = Hostinfo_HostName();
   /* A failure is not remembered, so the next call looks the name up again. */
   if (name == NULL) {
      return NULL;
   }
   /* A thread that comes second frees its copy and returns the stored one, so all callers share
      one pointer. */
   if (!atomic_compare_exchange_strong(&hostinfoCachedName, &expected, name)) {
      free(name);
      name = expected;
   }
   return name;
}

char *
Hostinfo_GetUser(void)
{
   char buffer[1024];
   struct passwd pw;
   struct passwd *result = NULL;
   const char *env;

   /* The name points into the local buffer, so it is copied before returning. An entry too large
      for the 1024 bytes makes the lookup fail and leads to $USER. */
   if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &result) == 0 && result != NULL &&
       result->pw_name != NULL) {
      return Util_StrdupOrPanic(result->pw_name);
   }
   env = getenv("USER");
   return env != NULL ? Util_StrdupOrPanic(env) : NULL;
}

Bool
Hostinfo_GetLoadAverage(uint32 *avg)
{
   double l[3];

   /* All three averages must be available although only the first is used; a load of 1.25 is
      returned as 125, with further digits cut off. */
   if (getloadavg(l, 3) != 3) {
      return FALSE;
   }
   *avg = (uint32)(l[0] * 100);
   return TRUE;
}

void
Hostinfo_LogLoadAverage(void)
{
   double l[3];

   if (getloadavg(l, 3) == 3) {
      Log("LOADAVG: %.2f %.2f %.2f\n", l[0], l[1], l[2]);
   }
}

void
Hostinfo_LogMemUsage(void)
{
   char *statm = Util_ReadSmallFile("/proc/self/statm", 127, NULL);
   int v[7];

   if (statm == NULL) {
      return;
   }
   /* The figures are counted in pages, and nothing is logged unless all seven are read. */
   if (sscanf(statm, "%d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) ==
       7) {
      Log("RUSAGE size=%d resident=%d share=%d trs=%d lrs=%d drs=%d dt=%d\n", v[0], v[1], v[2],
          v[3], v[4], v[5], v[6]);
   }
   free(statm);
}

char *
Hostinfo_GetModulePath(uint32 priv)
{
   char path[PATH_MAX];
   ssize_t n;

   if (priv != HGMP_PRIVILEGE && priv != HGMP_NO_PRIVILEGE) {
      Warning("%s: invalid privilege parameter\n", "Hostinfo_GetModulePath");
      return NULL;
   }
   n = readlink("/proc/self/exe", path, sizeof path);
   /* readlink adds no terminator and cuts long paths silently, so a result that fills the buffer
      is treated as a failure and the copy below uses n as its length. */
   if (n <= 0 || (size_t)n >= sizeof path) {
      Warning("HOSTINFO: %s: readlink of /proc/self/exe failed.\n", "Hostinfo_GetModulePath");
      return NULL;
   }
   return Util_StrndupOrPanic(path, (size_t)n);
}

char *
Hostinfo_GetImagePathForAddress(const void *addr)
{
   Dl_info info;
   struct link_map *map = NULL;

   if (addr == NULL || dladdr1(addr, &info, (void **)&map, RTLD_DL_LINKMAP) == 0 ||
       map == NULL) {
      return NULL;
   }
   /* The main program's entry has no name of its own. */
   if (map->l_name == NULL || map->l_name[0] == '\0') {
      return Hostinfo_GetModulePath(HGMP_NO_PRIVILEGE);
   }
   return Util_StrdupOrPanic(map->l_name);
}

/* Signal 0 is not delivered; kill only checks whether it could be. The id should be positive,
   because kill takes zero and negative values as process groups. */
int
Hostinfo_ProcessExists(int pid)
{
   if (kill(pid, 0) == 0) {
      return 1;
   }
   /* EPERM means the process is there but may not be signalled by this user, so it counts as
      existing. */
   return errno == EPERM ? 1 : errno == ESRCH ? 0 : 2;
}
