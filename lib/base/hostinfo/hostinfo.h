/*
 * Host information: clocks, the operating-system names and version, facts
 * about processors and memory, the current user, the running program, and
 * two process-control routines (running a program with a clean process
 * state, starting a daemon with a PID file).
 */
#ifndef LMR_BASE_HOSTINFO_H
#define LMR_BASE_HOSTINFO_H

#include "basetypes.h"

LMR_BASE_BEGIN_C

/* Microseconds since 1970. */
void Hostinfo_GetTimeOfDay(int64 *time);
/* The monotonic system timer in nanoseconds / microseconds. */
uint64 Hostinfo_SystemTimerNS(void);
uint64 Hostinfo_SystemTimerUS(void);

/* "NAME VERSION_ID (BUILD) sysname release" from /etc/os-release and
 * uname, or "sysname release" without the file; a new text, NULL when
 * uname fails. */
char *Hostinfo_OSFullName(void);
/* "linux" and the kernel's major version, "-64" on a 64-bit kernel; a new
 * text, NULL when uname fails. */
char *Hostinfo_OSShortName(void);
/* The kernel release's numbers: 2 to 4 numeric parts ("6.8",
 * "6.1.0-18-amd64"); FALSE and zeros for any other text. */
Bool Hostinfo_ParseOSRelease(const char *release, int32 version[4]);
/* The full name from an os-release text and the uname facts. */
char *Hostinfo_MakeOSFullName(const char *osRelease, const char *sysname, const char *release);

/* The kernel release's numbers 0 to 3 (0 for any other index) and the
 * release text itself (kept by the module). */
int32 Hostinfo_OSVersion(int i);
const char *Hostinfo_OSVersionString(void);

/* 32 or 64 from the machine name, -1 when it tells neither. */
int Hostinfo_GetSystemBitness(void);
/* Processors online, -1 on failure. */
int32 Hostinfo_NumCPUs(void);
Bool Hostinfo_IsMultiProcessor(void);
/* Logical processors, cores and threads per core from the kernel's topology;
 * without it each processor counts as a core. Always TRUE. */
Bool Hostinfo_GetCpuTopology(uint32 *logical, uint32 *cores, uint32 *threadsPerCore);
/* The highest maximum frequency of the online processors; FALSE when the
 * kernel tells none. */
Bool Hostinfo_GetCpuMaxMHz(Bool unused, uint32 *mhz);
/* New texts: the processor's brand ("model name" of /proc/cpuinfo) and the
 * machine's model (DMI product name); NULL when unknown. */
char *Hostinfo_GetCpuBrandString(void);
char *Hostinfo_GetHardwareModel(void);
/* In 4096-byte pages: minimum 128, maximum the memory size, current the free
 * memory. */
Bool Hostinfo_GetMemoryInfoInPages(uint64 *minSize, uint64 *maxSize, uint64 *currentSize);
/* The object size of the kernel slab cache of that name (/proc/slabinfo,
 * readable by root only); 0 when unknown. */
uint32 Hostinfo_GetKernelZoneElemSize(const char *name);

/* The same facts from recorded texts and folders (a copy of
 * /sys/devices/system/cpu, /proc/cpuinfo, /proc/meminfo, /proc/slabinfo). */
Bool Hostinfo_CpuTopologyFrom(const char *cpuDir, uint32 *logical, uint32 *cores,
                              uint32 *threadsPerCore);
Bool Hostinfo_CpuMaxMHzFrom(const char *cpuDir, uint32 *mhz);
char *Hostinfo_CpuBrandFrom(const char *cpuinfo);
Bool Hostinfo_MemoryInfoFrom(const char *meminfo, uint64 *minSize, uint64 *maxSize,
                             uint64 *currentSize);
uint32 Hostinfo_ZoneElemSizeFrom(const char *slabinfo, const char *name);

/* The host name, looked up once; the module keeps it. */
const char *Hostinfo_NameGet(void);
/* A new text: the real user's login name, else $USER; NULL when neither. */
char *Hostinfo_GetUser(void);
/* The 1-minute load average times 100. */
Bool Hostinfo_GetLoadAverage(uint32 *avg);
void Hostinfo_LogLoadAverage(void);
/* Logs the process's memory figures from /proc/self/statm. */
void Hostinfo_LogMemUsage(void);

#define HGMP_PRIVILEGE 0
#define HGMP_NO_PRIVILEGE 1
/* The running program's path (a new text); NULL for another privilege value. */
char *Hostinfo_GetModulePath(uint32 priv);
/* The path of the program or shared library that holds the address. */
char *Hostinfo_GetImagePathForAddress(const void *addr);
/* 1 when the process exists, 0 when it does not, 2 when that cannot be told. */
int Hostinfo_ProcessExists(int pid);

/* In a new child: stops the interval timers, gives signals 1 to 32 their
 * default action, closes every descriptor from 3 up that is not kept and
 * raises the address-space limit to its maximum. Safe after fork. */
void Hostinfo_ResetProcessState(const int *keepFds, size_t numKeepFds);
/* Runs the program (searched in PATH) with the arguments in a child with a
 * reset process state. 1 for no path, -1 when the texts do not convert or
 * fork fails; without waiting 0; with waiting the child's wait status. */
int Hostinfo_Execute(const char *path, char *const *args, Bool wait, const int *keepFds,
                     size_t numKeepFds);

#define HOSTINFO_DAEMONIZE_NOCHDIR 0x1 /* keep the current folder */
#define HOSTINFO_DAEMONIZE_NOCLOSE 0x2 /* keep the session and standard streams */
#define HOSTINFO_DAEMONIZE_EXIT 0x4    /* the caller exits once the daemon runs */
#define HOSTINFO_DAEMONIZE_LOCKPID 0x8 /* the daemon holds the PID file locked */
/* Starts the program at path as a daemon; with a PID file (a plain file,
 * never reached through a link) the daemon's process id is written to it.
 * TRUE once the program runs; FALSE with errno when it does not (the PID
 * file is then removed, unless it could not be opened or was locked). */
Bool Hostinfo_Daemonize(const char *path, char *const *args, uint32 flags, const char *pidPath,
                        const int *keepFds, size_t numKeepFds);

LMR_BASE_END_C

#endif
