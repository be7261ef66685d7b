/*
 * Disk and session helpers that the library's disk and file code asks of
 * the system: typed reads of a block device's properties, interconnect,
 * medium, partition offset, a description of a disk or partition, whole
 * disks and their partitions, disk images (loop devices) backed by a file on
 * a network file system, the user's language and locale, localized error
 * texts, the folder for virtual machines and the launcher-argument test.
 *
 * Devices are named as the kernel names block devices ("sda", "nvme0n1p2",
 * "loop3"), with or without "/dev/". Their properties are the udev
 * properties (the device's uevent and, when udev runs, its database entry)
 * and the sysfs attributes of /sys/class/block/<name>.
 */
#ifndef LMR_BASE_UTILMACOS_H
#define LMR_BASE_UTILMACOS_H

#include "basetypes.h"

LMR_BASE_BEGIN_C

/* Where the module reads the system: the sysfs root ("/sys"), the udev
 * database ("/run/udev/data") and the mount table ("/proc/self/mountinfo").
 * NULL restores a default; meant for recorded copies in tests, set before
 * any other call. */
void UtilMacOS_SetSystemRoots(const char *sysRoot, const char *udevDataDir,
                              const char *mountInfo);

/* A new copy of the name without a leading "/dev/". */
char *UtilMacOS_StripDevPrefix(const char *name);

/* A block device, or one of its parents up the sysfs device tree. */
typedef struct UtilMacOSDevice UtilMacOSDevice;

/* The block device of that name; NULL with a log line when there is none. */
UtilMacOSDevice *UtilMacOS_MediaService(const char *name);
/* The next parent that is a device (NULL at the top); a new object. */
UtilMacOSDevice *UtilMacOS_DeviceParent(const UtilMacOSDevice *dev);
/* The device's sysfs path (kept by the object). */
const char *UtilMacOS_DevicePath(const UtilMacOSDevice *dev);
void UtilMacOS_Release(UtilMacOSDevice *dev);

/* Typed reads of a property: a udev property of that key, else the sysfs
 * attribute (a relative path such as "queue/rotational"). An absent
 * property gives the failure value silently; one of the wrong type logs. */
typedef enum {
   UTILMACOS_NUMBER_INT32,
   UTILMACOS_NUMBER_UINT32,
   UTILMACOS_NUMBER_INT64,
   UTILMACOS_NUMBER_UINT64,
} UtilMacOSNumberType;

/* A new UTF-8 text, NULL when absent or not UTF-8. */
char *UtilMacOS_RegistryCString(const UtilMacOSDevice *entry, const char *key);
/* TRUE when the value is a decimal number that the type holds exactly. */
Bool UtilMacOS_RegistryNumber(const UtilMacOSDevice *entry, const char *key,
                              UtilMacOSNumberType type, void *out);
/* "1" or "0" (also "true" or "false"). */
Bool UtilMacOS_RegistryBool(const UtilMacOSDevice *entry, const char *key, Bool *out);
/* The raw bytes (new memory, NUL-terminated beyond size). */
void *UtilMacOS_RegistryData(const UtilMacOSDevice *entry, const char *key, size_t *size);

/* New texts: the bus (ID_BUS) found walking up from the device; the medium,
 * "Rotational" or "Solid State"; NULL when unknown. */
char *UtilMacOS_DiskInterconnect(const char *name);
char *UtilMacOS_DiskMediumType(const char *name);
/* A partition's first byte on its disk; 0 for a whole disk or on failure. */
uint64 UtilMacOS_PartitionBase(const char *name);

/* Keys of a disk description. */
#define UTILMACOS_KEY_MEDIA_BSD_NAME "MediaBSDName"
#define UTILMACOS_KEY_MEDIA_NAME "MediaName"
#define UTILMACOS_KEY_MEDIA_SIZE "MediaSize"
#define UTILMACOS_KEY_MEDIA_BLOCK_SIZE "MediaBlockSize"
#define UTILMACOS_KEY_MEDIA_WHOLE "MediaWhole"
#define UTILMACOS_KEY_MEDIA_REMOVABLE "MediaRemovable"
#define UTILMACOS_KEY_MEDIA_WRITABLE "MediaWritable"
#define UTILMACOS_KEY_MEDIA_UUID "MediaUUID"
#define UTILMACOS_KEY_VOLUME_UUID "VolumeUUID"
#define UTILMACOS_KEY_VOLUME_NAME "VolumeName"
#define UTILMACOS_KEY_VOLUME_KIND "VolumeKind"
#define UTILMACOS_KEY_VOLUME_PATH "VolumePath"
#define UTILMACOS_KEY_DEVICE_MODEL "DeviceModel"
#define UTILMACOS_KEY_DEVICE_VENDOR "DeviceVendor"
#define UTILMACOS_KEY_DEVICE_REVISION "DeviceRevision"
#define UTILMACOS_KEY_DEVICE_PROTOCOL "DeviceProtocol"
#define UTILMACOS_KEY_DEVICE_INTERNAL "DeviceInternal"
#define UTILMACOS_KEY_SERIAL_NUMBER "UMDeviceSerialNumber"
#define UTILMACOS_KEY_VOLUME_OFFSET "UMVolumeOffset"

typedef enum {
   UTILMACOS_VALUE_TEXT,
   UTILMACOS_VALUE_NUMBER,
   UTILMACOS_VALUE_BOOL,
} UtilMacOSValueType;

typedef struct UtilMacOSDescEntry {
   char *key;
   UtilMacOSValueType type;
   char *text;   /* UTILMACOS_VALUE_TEXT */
   int64 number; /* UTILMACOS_VALUE_NUMBER */
   Bool flag;    /* UTILMACOS_VALUE_BOOL */
} UtilMacOSDescEntry;

typedef struct UtilMacOSDescription {
   size_t count;
   UtilMacOSDescEntry *entries;
} UtilMacOSDescription;

/* The description of a disk or partition (keys above, each when known);
 * NULL when there is no such device. */
UtilMacOSDescription *UtilMacOS_DiskDescription(const char *name);
const UtilMacOSDescEntry *UtilMacOS_DescriptionGet(const UtilMacOSDescription *desc,
                                                    const char *key);
void UtilMacOS_FreeDescription(UtilMacOSDescription *desc);

/* With the name of a whole disk, its partitions in order; without, the
 * fixed whole disks (not removable, not virtual, not empty). A new
 * NULL-terminated list, NULL when nothing matches. */
char **UtilMacOS_WholeDisks(const char *name);
void UtilMacOS_FreeNames(char **names);

/* Disk images mounted from the network: loop devices (and their
 * partitions) whose backing file is on a network file system, with the
 * mount point of their volume; newest first. */
typedef struct RemoteDisk {
   char *bsdName;
   char *volumeName;
   int64 size;
   struct RemoteDisk *next;
} RemoteDisk;

RemoteDisk *UtilMacOS_RemoteDisks(void);
void UtilMacOS_FreeRemoteDisks(RemoteDisk *list);

/* New text: the user's documents folder (or "~") and "/Virtual Machines.localized". */
char *UtilMacOS_VirtualMachinesFolder(void);
/* TRUE for exactly one argument that begins with "-psn_". */
Bool UtilMacOS_IsLaunchedByFinder(int argc, const char *const *argv);

/* New texts: the user's language as a language tag ("de-DE") from
 * LANGUAGE, LC_ALL, LC_MESSAGES and LANG, and the current locale's canonical
 * identifier ("de_DE"); NULL with a warning when they do not read. */
char *UtilMacOS_UserLanguage(void);
char *UtilMacOS_UserLocale(void);
/* New text: the error's message in the user's language when it differs
 * from the C locale's; NULL otherwise. */
char *UtilMacOS_LocalizedErrnoText(int err);

LMR_BASE_END_C

#endif
