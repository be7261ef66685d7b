/*
 * Disks that hold files: whether a file lives on an external device or on a
 * disk image, stable identifiers for disks and partitions and the way back
 * to a device, display names and mount points, mounting, unmounting and
 * ejecting (through UDisks2), and the check of library files copied into the
 * safe temporary folder before they are loaded.
 *
 * Device facts come from sysfs and the udev database; tests point both at a
 * recorded tree with Disk_SetRootForTest.
 */
#ifndef LMR_BASE_DISK_H
#define LMR_BASE_DISK_H

#include "basetypes.h"

LMR_BASE_BEGIN_C

Bool FileMacos_IsOnExternalDevice(int fd);
Bool FileMacos_IsOnDiskImage(int fd);
Bool FileMacos_IsSliceDevice(const char *bsdDev);
char *FileMacos_DiskDeviceToDisplayName(const char *bsdDev);
char *FileMacos_DiskDevToVolumePath(const char *bsdDev);
char *FileMacos_DiskDeviceToUniqueID(const char *devPath);
char *FileMacos_UniqueIDToDiskDevice(const char *identifier);
/* 0 unmounted, 1 was not mounted, 2 failure (also when there is no UDisks2). */
int FileMacos_UnmountDev(const char *bsdDev, Bool wholeDev, Bool eject, Bool asProcessIdentity);
void FileMacos_MountDevAsyncNoResult(const char *bsdDev, Bool asProcessIdentity);
Bool FileMacOSValidateDesReq(const char *srcDir, const char *const *names, int count,
                             char **dirOut);

/* The requirement text of the library check (a setting: logged, not enforced). */
void FileMacos_SetDesignatedRequirement(const char *requirement);

/* Tests: the root under which "/sys", "/run/udev/data" and "/proc/self/mountinfo" are read. */
void Disk_SetRootForTest(const char *root);
/* Tests: the dpkg database folder of the library check (default "/var/lib/dpkg/info"). */
void Disk_SetDpkgInfoDirForTest(const char *dir);

LMR_BASE_END_C

#endif
