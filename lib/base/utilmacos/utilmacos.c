/*
 * Disk and session helpers over sysfs, the udev database, the mount table,
 * the locale environment (read through ICU) and the C library's message
 * catalogs. Log lines carry "UtilMacOS: " (or "LOCALE: ").
 */

#include "utilmacos/utilmacos.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uloc.h>

#include "codeset/codeset.h"
#include "log/log.h"
#include "misc/misc.h"
#include "str/str.h"

/* The kernel states "size" and "start" in units of 512 bytes whatever the disk's logical block
   size, so both are scaled by this. */
#define UTILMACOS_SECTOR 512
#define UTILMACOS_ATTR_MAX (64 * 1024)

/* Owned copies that replace the standard places once UtilMacOS_SetSystemRoots has run; while NULL,
   the getters below give the fixed paths. */
static char *utilMacOSSysRoot;
static char *utilMacOSUdevDir;
static char *utilMacOSMountInfo;

static const char *
SysRoot(void)
{
   return utilMacOSSysRoot != NULL ? utilMacOSSysRoot : "/sys";
}

static const char *
UdevDir(void)
{
   return utilMacOSUdevDir != NULL ? utilMacOSUdevDir : "/run/udev/data";
}

static const char *
MountInfo(void)
{
   return utilMacOSMountInfo != NULL ? utilMacOSMountInfo : "/proc/self/mountinfo";
}

/* Frees the old roots before copying the new ones, so an argument must not point into a root set
   earlier. There is no lock: call it while no query is running. Devices already opened keep their
   old paths. */
void
UtilMacOS_SetSystemRoots(const char *sysRoot, const char *udevDataDir, const char *mountInfo)
{
   free(utilMacOSSysRoot);
   free(utilMacOSUdevDir);
   free(utilMacOSMountInfo);
   utilMacOSSysRoot = Util_StrdupOrPanic(sysRoot);
   utilMacOSUdevDir = Util_StrdupOrPanic(udevDataDir);
   utilMacOSMountInfo = Util_StrdupOrPanic(mountInfo);
}

/* Removes one leading "/dev/", so "/dev/sda1" gives "sda1". A name without it is copied too, so
   the caller frees the result either way. */
char *
UtilMacOS_StripDevPrefix(const char *name)
{
   if (name == NULL) {
      return NULL;
   }
   return Util_StrdupOrPanic(strncmp(name, "/dev/", 5) == 0 ? name + 5 : name);
}

/* Shifts the text left rather than returning a later address, so the result is still the start of
   the allocation and callers can pass it to free. */
static char *
TrimInPlace(char *s)
{
   size_t len;

   while (isspace((unsigned char)*s)) {
      /* strlen(s) bytes from s + 1 are the remaining characters and the NUL. */
      memmove(s, s + 1, strlen(s));
   }
   len = strlen(s);
   while (len > 0 && isspace((unsigned char)s[len - 1])) {
      s[--len] = '\0';
   }
   return s;
}

/* ---- devices ---- */

struct UtilMacOSDevice {
   /* Absolute directory of the device in sysfs. Code below takes what follows its last slash as
      the kernel name. */
   char *syspath;
   char **props; /* "KEY=VALUE"; later entries win */
   size_t count;
};

/* Stores a copy owned by the device. Lines without '=' are dropped, so DeviceValue can rely on a
   separator being there. */
static void
AddProp(UtilMacOSDevice *dev, const char *line, size_t len)
{
   if (memchr(line, '=', len) == NULL) {
      return;
   }
   dev->props = Util_ReallocOrPanic(dev->props, (dev->count + 1) * sizeof *dev->props);
   dev->props[dev->count++] = Util_StrndupOrPanic(line, len);
}

/* Reads the kernel's uevent file first and the udev record second. The order matters: DeviceValue
   searches from the end, so udev's value wins over the kernel's for the same key. Either file may
   be missing, which just leaves fewer properties. */
static void
LoadProps(UtilMacOSDevice *dev)
{
   char path[PATH_MAX];
   char *text;
   const char *major = NULL;
   const char *minor = NULL;
   char id[PATH_MAX];

   Str_Snprintf(path, sizeof path, "%s/uevent", dev->syspath);
   text = Util_ReadSmallFile(path, UTILMACOS_ATTR_MAX, NULL);
   if (text != NULL) {
      for (char *line = text; *line != '\0';) {
         char *end = strchr(line, '\n');
         size_t len = end != NULL ? (size_t)(end - line) : strlen(line);

         AddProp(dev, line, len);
         if (strncmp(line, "MAJOR=", 6) == 0) {
            /* Points into text. The line feed after the number is turned into a NUL further down,
               which ends it there, and text must stay allocated until the id is built. */
            major = line + 6;
         } else if (strncmp(line, "MINOR=", 6) == 0) {
            minor = line + 6;
         }
         if (end == NULL) {
            break;
         }
         *end = '\0';
         line = end + 1;
      }
   }

   /* The udev database names a device by its number, or by subsystem and
    * name when it has none. */
   id[0] = '\0';
   /* A block device with MAJOR=8 and MINOR=1 has the record "b8:1"; numbered devices of other
      subsystems start with "c". Without a number the id looks like "+usb:1-2". */
   if (major != NULL && minor != NULL) {
      char link[PATH_MAX];
      ssize_t n;
      const char *kind = "c";

      Str_Snprintf(path, sizeof path, "%s/subsystem", dev->syspath);
      /* readlink writes no NUL, so one byte is held back for it. */
      n = readlink(path, link, sizeof link - 1);
      if (n > 0) {
         link[n] = '\0';
         /* The link leads to the subsystem's directory, and its last component is the subsystem's
            name. */
         if (strcmp(strrchr(link, '/') != NULL ? strrchr(link, '/') + 1 : link, "block") == 0) {
            kind = "b";
         }
      }
      Str_Snprintf(id, sizeof id, "%s%s:%s", kind, major, minor);
   } else {
      char link[PATH_MAX];
      ssize_t n;

      Str_Snprintf(path, sizeof path, "%s/subsystem", dev->syspath);
      n = readlink(path, link, sizeof link - 1);
      if (n > 0) {
         const char *sub;

         link[n] = '\0';
         sub = strrchr(link, '/') != NULL ? strrchr(link, '/') + 1 : link;
         Str_Snprintf(id, sizeof id, "+%s:%s", sub, strrchr(dev->syspath, '/') + 1);
      }
   }
   if (id[0] != '\0') {
      char *db;

      Str_Snprintf(path, sizeof path, "%s/%s", UdevDir(), id);
      db = Util_ReadSmallFile(path, UTILMACOS_ATTR_MAX, NULL);
      if (db != NULL) {
         for (char *line = db; *line != '\0';) {
            char *end = strchr(line, '\n');
            size_t len = end != NULL ? (size_t)(end - line) : strlen(line);

            /* Only "E:" lines of the record hold properties; links, tags and the like use other
               letters. The prefix is cut off before storing. */
            if (len > 2 && line[0] == 'E' && line[1] == ':') {
               AddProp(dev, line + 2, len - 2);
            }
            if (end == NULL) {
               break;
            }
            line = end + 1;
         }
         free(db);
      }
   }
   free(text);
}

/* Doesn't check that the directory exists: an unreadable one still gives a device, with no
   properties. The caller releases it. */
static UtilMacOSDevice *
DeviceAt(const char *syspath)
{
   UtilMacOSDevice *dev = Util_CallocOrPanic(1, sizeof *dev);

   dev->syspath = Util_StrdupOrPanic(syspath);
   LoadProps(dev);
   return dev;
}

/* The device of a block device name, quietly NULL when there is none. */
static UtilMacOSDevice *
BlockDevice(const char *name)
{
   char *bare = UtilMacOS_StripDevPrefix(name);
   char path[PATH_MAX];
   char real[PATH_MAX];
   UtilMacOSDevice *dev = NULL;
   struct stat st;

   /* The name has to be a single entry of class/block. An empty name, one starting with a dot or
      one with a slash left after the prefix is cut, such as "mapper/x", gives NULL. */
   if (bare != NULL && bare[0] != '\0' && bare[0] != '.' && strchr(bare, '/') == NULL) {
      Str_Snprintf(path, sizeof path, "%s/class/block/%s", SysRoot(), bare);
      /* Entries of class/block are links. Resolving them gives the place in the device tree, which
         the parent walk and the virtual-device test need. */
      if (realpath(path, real) != NULL && stat(real, &st) == 0 && S_ISDIR(st.st_mode)) {
         dev = DeviceAt(real);
      }
   }
   free(bare);
   return dev;
}

/* Same lookup as BlockDevice, but a miss is logged. The scans over all devices use the quiet form. */
UtilMacOSDevice *
UtilMacOS_MediaService(const char *name)
{
   UtilMacOSDevice *dev = BlockDevice(name);

   if (dev == NULL) {
      Log("UtilMacOS: Didn't find any object with BSD Name=%s.\n", name != NULL ? name : "");
   }
   return dev;
}

/* Walks up the directory path and stops at the first ancestor that has a uevent file, stepping
   over plain directories such as "block". From ".../block/sda/sda1" it gives "sda". The result is
   a new device with its own release; NULL means the top was reached. */
UtilMacOSDevice *
UtilMacOS_DeviceParent(const UtilMacOSDevice *dev)
{
   char top[PATH_MAX];
   char path[PATH_MAX];
   char *slash;
   size_t topLen;

   if (dev == NULL) {
      return NULL;
   }
   /* Resolved like the device paths, since the two are compared as text. */
   Str_Snprintf(path, sizeof path, "%s/devices", SysRoot());
   if (realpath(path, top) == NULL) {
      return NULL;
   }
   topLen = strlen(top);
   Str_Strcpy(path, dev->syspath, sizeof path);
   for (;;) {
      char uevent[PATH_MAX];

      slash = strrchr(path, '/');
      if (slash == NULL) {
         return NULL;
      }
      *slash = '\0';
      /* Stops at the top directory itself as well as outside it. The slash test keeps a sibling
         whose name merely begins like the top from matching. */
      if (strlen(path) <= topLen || strncmp(path, top, topLen) != 0 || path[topLen] != '/') {
         return NULL;
      }
      Str_Snprintf(uevent, sizeof uevent, "%s/uevent", path);
      if (access(uevent, F_OK) == 0) {
         return DeviceAt(path);
      }
   }
}

/* The text belongs to the device and is gone after UtilMacOS_Release. */
const char *
UtilMacOS_DevicePath(const UtilMacOSDevice *dev)
{
   return dev != NULL ? dev->syspath : NULL;
}

void
UtilMacOS_Release(UtilMacOSDevice *dev)
{
   if (dev != NULL) {
      for (size_t i = 0; i < dev->count; i++) {
         free(dev->props[i]);
      }
      free(dev->props);
      free(dev->syspath);
      free(dev);
   }
}

/* A property's value: a udev property, else a sysfs attribute; new memory. */
static char *
DeviceValue(const UtilMacOSDevice *dev, const char *key, size_t *len)
{
   size_t keyLen;
   char path[PATH_MAX];

   if (dev == NULL || key == NULL || key[0] == '\0') {
      return NULL;
   }
   keyLen = strlen(key);
   /* Runs backwards so the entry added last is found first. The '=' test makes the whole key
      match: "ID_FS" doesn't find "ID_FS_UUID=...". */
   for (size_t i = dev->count; i-- > 0;) {
      if (strncmp(dev->props[i], key, keyLen) == 0 && dev->props[i][keyLen] == '=') {
         const char *v = dev->props[i] + keyLen + 1;

         if (len != NULL) {
            *len = strlen(v);
         }
         return Util_StrdupOrPanic(v);
      }
   }
   /* An attribute below the device, never above it. */
   if (key[0] == '/' || strcmp(key, "..") == 0 || strncmp(key, "../", 3) == 0 ||
       strstr(key, "/../") != NULL || (keyLen >= 3 && strcmp(key + keyLen - 3, "/..") == 0)) {
      return NULL;
   }
   /* A key may name a file in a subdirectory, so "queue/rotational" reads that file under the
      device. */
   Str_Snprintf(path, sizeof path, "%s/%s", dev->syspath, key);
   return Util_ReadSmallFile(path, UTILMACOS_ATTR_MAX, len);
}

/* A value as text: one trailing line feed dropped. */
static char *
DeviceText(const UtilMacOSDevice *dev, const char *key, size_t *lenOut)
{
   size_t len = 0;
   char *v = DeviceValue(dev, key, &len);

   /* Sysfs ends its texts with a line feed. Just one is taken off; callers that want no
      surrounding blanks trim the result themselves. */
   if (v != NULL && len > 0 && v[len - 1] == '\n') {
      v[--len] = '\0';
   }
   if (lenOut != NULL) {
      *lenOut = len;
   }
   return v;
}

/* Gives new text, or NULL. An absent key is silent; a value with a NUL inside or bytes that aren't
   UTF-8 is logged as a wrong type. */
char *
UtilMacOS_RegistryCString(const UtilMacOSDevice *entry, const char *key)
{
   size_t len = 0;
   char *v = DeviceText(entry, key, &len);

   if (v != NULL && (memchr(v, '\0', len) != NULL || !CodeSet_IsValidUtf8(v, len))) {
      Log("UtilMacOS: Expected string type for \"%s\" but didn't get it\n", key);
      free(v);
      return NULL;
   }
   return v;
}

/* Reads a decimal number with an optional sign and blanks around it. The out pointer must fit the
   given type and is written only when TRUE is returned. Malformed text is logged, while an absent
   key or a number outside the type's range just gives FALSE. */
Bool
UtilMacOS_RegistryNumber(const UtilMacOSDevice *entry, const char *key, UtilMacOSNumberType type,
                         void *out)
{
   char *v = DeviceText(entry, key, NULL);
   const char *p;
   Bool negative = FALSE;
   uint64 magnitude = 0;
   Bool ok = TRUE;

   if (v == NULL) {
      return FALSE;
   }
   p = TrimInPlace(v);
   if (*p == '-' || *p == '+') {
      negative = *p == '-';
      p++;
   }
   /* At least one digit is needed, which rejects an empty value and a lone sign. */
   if (!isdigit((unsigned char)*p)) {
      ok = FALSE;
   }
   for (; ok && *p != '\0'; p++) {
      if (!isdigit((unsigned char)*p)) {
         ok = FALSE;
      } else if (magnitude > (UINT64_MAX - (uint64)(*p - '0')) / 10) {
         /* UINT64_MAX serves as the mark for overflow, so the range tests below refuse it for each
            type. The remaining digits are skipped, not the rest of the text, so a stray letter
            after them still counts as malformed. */
         magnitude = UINT64_MAX; /* too large for any type */
         while (isdigit((unsigned char)p[1])) {
            p++;
         }
      } else {
         magnitude = magnitude * 10 + (uint64)(*p - '0');
      }
   }
   free(v);
   if (!ok) {
      Log("UtilMacOS: Expected number type for \"%s\" but didn't get it\n", key);
      return FALSE;
   }
   switch (type) {
   case UTILMACOS_NUMBER_INT32:
      /* The negative side reaches one further: -2147483648 is accepted, 2147483648 is not. The
         sign is applied by unsigned subtraction, which can't overflow. */
      if (negative ? magnitude > (uint64)INT32_MAX + 1 : magnitude > INT32_MAX) {
         return FALSE;
      }
      *(int32 *)out = negative ? (int32)(0 - magnitude) : (int32)magnitude;
      return TRUE;
   case UTILMACOS_NUMBER_UINT32:
      /* For unsigned types a minus sign is accepted only in front of zero. */
      if ((negative && magnitude != 0) || magnitude > UINT32_MAX) {
         return FALSE;
      }
      *(uint32 *)out = (uint32)magnitude;
      return TRUE;
   case UTILMACOS_NUMBER_INT64:
      if (negative ? magnitude > (uint64)INT64_MAX + 1 : magnitude > INT64_MAX) {
         return FALSE;
      }
      *(int64 *)out = negative ? (int64)(0 - magnitude) : (int64)magnitude;
      return TRUE;
   case UTILMACOS_NUMBER_UINT64:
      /* The overflow mark is refused here too, so the largest number that can be returned is
         UINT64_MAX - 1. */
      if ((negative && magnitude != 0) || magnitude == UINT64_MAX) {
         return FALSE;
      }
      *(uint64 *)out = magnitude;
      return TRUE;
   }
   return FALSE;
}

/* Accepts exactly 1, true, 0 and false after trimming. On FALSE the out value is left as it was,
   which callers use to keep a default. */
Bool
UtilMacOS_RegistryBool(const UtilMacOSDevice *entry, const char *key, Bool *out)
{
   char *v = DeviceText(entry, key, NULL);
   Bool ok = TRUE;

   if (v == NULL) {
      return FALSE;
   }
   TrimInPlace(v);
   if (strcmp(v, "1") == 0 || strcmp(v, "true") == 0) {
      *out = TRUE;
   } else if (strcmp(v, "0") == 0 || strcmp(v, "false") == 0) {
      *out = FALSE;
   } else {
      Log("UtilMacOS: Expected bool type for \"%s\" but didn't get it\n", key);
      ok = FALSE;
   }
   free(v);
   return ok;
}

/* Returns the bytes as stored, with a final line feed if there is one, so their number comes from
   size and not from strlen. Size is left alone when the key is absent. */
void *
UtilMacOS_RegistryData(const UtilMacOSDevice *entry, const char *key, size_t *size)
{
   size_t len = 0;
   char *v = DeviceValue(entry, key, &len);

   if (v != NULL && size != NULL) {
      *size = len;
   }
   return v;
}

/* ---- disk queries ---- */

static Bool
IsPartition(const UtilMacOSDevice *dev)
{
   char path[PATH_MAX];

   /* The kernel gives this attribute to partitions and not to whole disks. */
   Str_Snprintf(path, sizeof path, "%s/partition", dev->syspath);
   return access(path, F_OK) == 0;
}

static Bool
IsVirtual(const UtilMacOSDevice *dev)
{
   char path[PATH_MAX];
   char top[PATH_MAX];
   size_t len;

   Str_Snprintf(path, sizeof path, "%s/devices/virtual", SysRoot());
   if (realpath(path, top) == NULL) {
      return FALSE;
   }
   /* Both paths are resolved, so a prefix test is enough; the slash after the prefix makes sure
      the device lies below the directory. */
   len = strlen(top);
   return strncmp(dev->syspath, top, len) == 0 && dev->syspath[len] == '/';
}

/* The first text of the key on the device or a parent. */
static char *
SearchUp(const UtilMacOSDevice *start, const char *key)
{
   /* Holds the parent opened by this loop, if there is one. The starting device belongs to the
      caller and must not be released here, hence the separate pointer for the current position. */
   UtilMacOSDevice *dev = NULL;
   const UtilMacOSDevice *at = start;
   char *v = NULL;

   while (at != NULL) {
      UtilMacOSDevice *next;

      v = DeviceText(at, key, NULL);
      /* An empty value counts as absent and the search goes on upwards. */
      if (v != NULL && v[0] != '\0') {
         break;
      }
      free(v);
      v = NULL;
      /* The parent has to be opened before the current device is released, because its path is
         derived from the current one's. */
      next = UtilMacOS_DeviceParent(at);
      UtilMacOS_Release(dev);
      dev = next;
      at = dev;
   }
   UtilMacOS_Release(dev);
   return v;
}

char *
UtilMacOS_DiskInterconnect(const char *name)
{
   UtilMacOSDevice *dev = UtilMacOS_MediaService(name);
   char *bus;

   if (dev == NULL) {
      return NULL;
   }
   /* udev may record the bus on a parent, so the search climbs until it finds one. The result is a
      text such as "usb" for the caller to free, or NULL. */
   bus = SearchUp(dev, "ID_BUS");
   UtilMacOS_Release(dev);
   return bus;
}

char *
UtilMacOS_DiskMediumType(const char *name)
{
   UtilMacOSDevice *dev = UtilMacOS_MediaService(name);
   char *rotational;
   char *medium = NULL;

   if (dev == NULL) {
      return NULL;
   }
   /* The queue directory belongs to the whole disk, so for a partition the search moves up and
      reads the disk's value. Anything but 1 or 0 leaves the medium unknown and gives NULL. */
   rotational = SearchUp(dev, "queue/rotational");
   if (rotational != NULL) {
      TrimInPlace(rotational);
      if (strcmp(rotational, "1") == 0) {
         medium = Util_StrdupOrPanic("Rotational");
      } else if (strcmp(rotational, "0") == 0) {
         medium = Util_StrdupOrPanic("Solid State");
      }
      free(rotational);
   }
   UtilMacOS_Release(dev);
   return medium;
}

/* Offset of a partition in bytes: a start of 2048 sectors gives 1048576. Whole disks give 0, and
   so do failures, which are logged. */
static uint64
PartitionBaseOf(const UtilMacOSDevice *dev)
{
   uint64 start = 0;
   char path[PATH_MAX];

   if (!IsPartition(dev)) {
      return 0;
   }
   Str_Snprintf(path, sizeof path, "%s/start", dev->syspath);
   /* Tested ahead of the read so that the log can carry the system's error number; a file that
      opens but holds no usable number is logged as EINVAL below. */
   if (access(path, R_OK) != 0) {
      Log("UtilMacOS: Unable to open \"%s\": %d.\n", path, errno);
      return 0;
   }
   /* The second test keeps the multiplication from wrapping around. */
   if (!UtilMacOS_RegistryNumber(dev, "start", UTILMACOS_NUMBER_UINT64, &start) ||
       start > UINT64_MAX / UTILMACOS_SECTOR) {
      Log("UtilMacOS: Unable to retrieve the base of \"%s\": %d.\n", path, EINVAL);
      return 0;
   }
   return start * UTILMACOS_SECTOR;
}

uint64
UtilMacOS_PartitionBase(const char *name)
{
   UtilMacOSDevice *dev = BlockDevice(name);
   uint64 base;

   if (dev == NULL) {
      char path[PATH_MAX];

      /* No device was found, so the path is put together from the name just for the log line. */
      Str_Snprintf(path, sizeof path, "%s/class/block/%s/start", SysRoot(),
                   name != NULL ? name : "");
      Log("UtilMacOS: Unable to open \"%s\": %d.\n", path, ENOENT);
      return 0;
   }
   base = PartitionBaseOf(dev);
   UtilMacOS_Release(dev);
   return base;
}

/* ---- the mount table ---- */

typedef struct MountEntry {
   /* Number of the mounted device; compared with a device's MAJOR and MINOR to find where it is
      mounted. */
   unsigned major, minor;
   char *point;
   char *fstype;
} MountEntry;

/* Undoes the table's octal escapes (\040 and the like) in place. */
static void
UnescapeMount(char *s)
{
   char *out = s;

   for (char *p = s; *p != '\0'; p++) {
      /* The first digit stops at 3 so that the value fits a byte. For \040 the sum is 0 + 32 + 0,
         a space. The output is never longer than the input, so one buffer is enough. */
      if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' &&
          p[3] >= '0' && p[3] <= '7') {
         *out++ = (char)(((p[1] - '0') << 6) | ((p[2] - '0') << 3) | (p[3] - '0'));
         /* Skips the three digits; the loop's own step then passes the last of them. */
         p += 3;
      } else {
         *out++ = *p;
      }
   }
   *out = '\0';
}

/* Takes the device number, mount point and file system type from each line of the form "36 35 8:1
   / /mnt rw - ext4 /dev/sda1 rw". Lines that don't read this way are skipped. NULL means the table
   couldn't be read, while a readable table without usable lines gives an empty list that is still
   not NULL. */
static MountEntry *
ReadMounts(size_t *count)
{
   char *text = Util_ReadSmallFile(MountInfo(), 1 << 22, NULL);
   MountEntry *list = NULL;
   size_t n = 0;

   *count = 0;
   if (text == NULL) {
      return NULL;
   }
   for (char *line = text; *line != '\0';) {
      char *end = strchr(line, '\n');
      char *fields[8];
      int nf = 0;
      char *save = NULL;
      char *dash;

      if (end != NULL) {
         *end = '\0';
      }
      /* The number of optional fields before the separator varies, so the type can't be found by
         counting from the left. Blanks inside paths are written as \040 and can't be mistaken for
         it. */
      dash = strstr(line, " - ");
      if (dash != NULL) {
         char *fstype;
         unsigned major, minor;

         *dash = '\0';
         for (char *f = strtok_r(line, " ", &save); f != NULL && nf < 8;
              f = strtok_r(NULL, " ", &save)) {
            fields[nf++] = f;
         }
         fstype = strtok_r(dash + 3, " ", &save);
         if (nf >= 5 && fstype != NULL && sscanf(fields[2], "%u:%u", &major, &minor) == 2) {
            list = Util_ReallocOrPanic(list, (n + 1) * sizeof *list);
            list[n].major = major;
            list[n].minor = minor;
            list[n].point = Util_StrdupOrPanic(fields[4]);
            /* Must come after the line has been split, since unescaping can put blanks into the
               path. */
            UnescapeMount(list[n].point);
            list[n].fstype = Util_StrdupOrPanic(fstype);
            n++;
         }
      }
      if (end == NULL) {
         break;
      }
      line = end + 1;
   }
   free(text);
   *count = n;
   /* Gives an empty table a real address so callers can tell it from a failed read. */
   if (list == NULL) {
      list = Util_CallocOrPanic(1, sizeof *list);
   }
   return list;
}

static void
FreeMounts(MountEntry *list, size_t count)
{
   for (size_t i = 0; i < count; i++) {
      free(list[i].point);
      free(list[i].fstype);
   }
   free(list);
}

/* Sets both numbers or neither. Devices without a number, such as buses, give FALSE. */
static Bool
DeviceNumber(const UtilMacOSDevice *dev, unsigned *major, unsigned *minor)
{
   uint32 ma, mi;

   if (UtilMacOS_RegistryNumber(dev, "MAJOR", UTILMACOS_NUMBER_UINT32, &ma) &&
       UtilMacOS_RegistryNumber(dev, "MINOR", UTILMACOS_NUMBER_UINT32, &mi)) {
      *major = ma;
      *minor = mi;
      return TRUE;
   }
   return FALSE;
}

/* The mount whose point holds the path (the longest such point). */
static const MountEntry *
MountOfPath(const MountEntry *list, size_t count, const char *path)
{
   const MountEntry *best = NULL;
   size_t bestLen = 0;

   for (size_t i = 0; i < count; i++) {
      size_t len = strlen(list[i].point);

      /* The root holds any path but counts as length 0, so another matching mount point beats it. */
      if (strcmp(list[i].point, "/") == 0) {
         len = 0;
      } else if (strncmp(path, list[i].point, len) != 0 || (path[len] != '/' && path[len] != '\0')) {
         continue;
      }
      /* On equal length the later entry wins, because a file system mounted over the same point
         hides the earlier one. */
      if (best == NULL || len >= bestLen) {
         best = &list[i];
         bestLen = len;
      }
   }
   return best;
}

static Bool
IsNetworkFileSystem(const char *fstype)
{
   /* Compared whole with the table's type field. FUSE file systems carry their subtype there, so a
      plain "fuse" doesn't count as a network one. */
   static const char *const kinds[] = {
      "nfs",    "nfs4",     "cifs",      "smb3",       "smbfs",       "ncpfs",
      "ceph",   "afs",      "9p",        "coda",       "glusterfs",   "lustre",
      "davfs",  "fuse.sshfs", "fuse.rclone", "fuse.s3fs", "fuse.gcsfuse", "fuse.glusterfs",
      "fuse.davfs2",
   };

   for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; i++) {
      if (strcmp(fstype, kinds[i]) == 0) {
         return TRUE;
      }
   }
   return FALSE;
}

/* ---- descriptions ---- */

static void
DescAdd(UtilMacOSDescription *d, const char *key, UtilMacOSValueType type, char *text,
        int64 number, Bool flag)
{
   /* Takes over text, which UtilMacOS_FreeDescription later frees, and copies key. A text entry
      without text is left out, so callers can pass a lookup's result straight in without testing
      it. */
   UtilMacOSDescEntry *e;

   if (type == UTILMACOS_VALUE_TEXT && text == NULL) {
      return;
   }
   d->entries = Util_ReallocOrPanic(d->entries, (d->count + 1) * sizeof *d->entries);
   e = &d->entries[d->count++];
   e->key = Util_StrdupOrPanic(key);
   e->type = type;
   e->text = text;
   e->number = number;
   e->flag = flag;
}

/* A text property, trimmed; NULL when absent, empty or not UTF-8. */
static char *
TextOf(const UtilMacOSDevice *dev, const char *key)
{
   char *v;

   if (dev == NULL) {
      return NULL;
   }
   v = UtilMacOS_RegistryCString(dev, key);
   /* The trimmed pointer is still v itself, so freeing v is right after trimming. */
   if (v != NULL && TrimInPlace(v)[0] == '\0') {
      free(v);
      v = NULL;
   }
   return v;
}

/* The second key is looked up only when the first gives no usable text. Callers put the sysfs
   attribute first and udev's property second. */
static char *
FirstTextOf(const UtilMacOSDevice *dev, const char *key1, const char *key2)
{
   char *v = TextOf(dev, key1);

   return v != NULL ? v : TextOf(dev, key2);
}

/* Collects what can be found and leaves out the rest, so a missing key means unknown. Partition
   and file system details come from the named device, hardware details from the disk that holds
   it. Returns NULL only when the name isn't a block device; otherwise the caller frees the result
   with UtilMacOS_FreeDescription. */
UtilMacOSDescription *
UtilMacOS_DiskDescription(const char *name)
{
   UtilMacOSDevice *dev = UtilMacOS_MediaService(name);
   UtilMacOSDevice *disk;
   UtilMacOSDescription *d;
   Bool partition;
   uint64 sectors;
   uint32 u;
   Bool flag;
   char *bus;
   unsigned major, minor;

   if (dev == NULL) {
      return NULL;
   }
   partition = IsPartition(dev);
   disk = partition ? UtilMacOS_DeviceParent(dev) : NULL;
   /* For a whole disk, or a partition whose parent can't be found, disk and dev are the same
      object. The end of the function depends on this to release it once. */
   if (disk == NULL) {
      disk = dev;
   }
   d = Util_CallocOrPanic(1, sizeof *d);

   DescAdd(d, UTILMACOS_KEY_MEDIA_BSD_NAME, UTILMACOS_VALUE_TEXT,
           Util_StrdupOrPanic(strrchr(dev->syspath, '/') + 1), 0, FALSE);
   DescAdd(d, UTILMACOS_KEY_MEDIA_WHOLE, UTILMACOS_VALUE_BOOL, NULL, 0, !partition);
   /* The limit keeps the size in bytes within int64; a larger one is left out rather than wrapped. */
   if (UtilMacOS_RegistryNumber(dev, "size", UTILMACOS_NUMBER_UINT64, &sectors) &&
       sectors <= (uint64)INT64_MAX / UTILMACOS_SECTOR) {
      DescAdd(d, UTILMACOS_KEY_MEDIA_SIZE, UTILMACOS_VALUE_NUMBER, NULL,
              (int64)(sectors * UTILMACOS_SECTOR), FALSE);
   }
   if (UtilMacOS_RegistryNumber(disk, "queue/logical_block_size", UTILMACOS_NUMBER_UINT32, &u)) {
      DescAdd(d, UTILMACOS_KEY_MEDIA_BLOCK_SIZE, UTILMACOS_VALUE_NUMBER, NULL, u, FALSE);
   }
   if (UtilMacOS_RegistryBool(disk, "removable", &flag)) {
      DescAdd(d, UTILMACOS_KEY_MEDIA_REMOVABLE, UTILMACOS_VALUE_BOOL, NULL, 0, flag);
   }
   /* The attribute says read-only and the entry says writable, hence the negation. */
   if (UtilMacOS_RegistryBool(dev, "ro", &flag)) {
      DescAdd(d, UTILMACOS_KEY_MEDIA_WRITABLE, UTILMACOS_VALUE_BOOL, NULL, 0, !flag);
   }
   /* A partition is named by its partition table entry, a whole disk by its model, so for disks
      this repeats the model entry. */
   DescAdd(d, UTILMACOS_KEY_MEDIA_NAME, UTILMACOS_VALUE_TEXT,
           partition ? TextOf(dev, "ID_PART_ENTRY_NAME") : FirstTextOf(disk, "device/model", "ID_MODEL"),
           0, FALSE);
   DescAdd(d, UTILMACOS_KEY_MEDIA_UUID, UTILMACOS_VALUE_TEXT,
           TextOf(dev, partition ? "ID_PART_ENTRY_UUID" : "ID_PART_TABLE_UUID"), 0, FALSE);
   DescAdd(d, UTILMACOS_KEY_VOLUME_UUID, UTILMACOS_VALUE_TEXT, TextOf(dev, "ID_FS_UUID"), 0, FALSE);
   DescAdd(d, UTILMACOS_KEY_VOLUME_NAME, UTILMACOS_VALUE_TEXT, TextOf(dev, "ID_FS_LABEL"), 0,
           FALSE);
   DescAdd(d, UTILMACOS_KEY_VOLUME_KIND, UTILMACOS_VALUE_TEXT, TextOf(dev, "ID_FS_TYPE"), 0, FALSE);
   if (DeviceNumber(dev, &major, &minor)) {
      size_t count;
      MountEntry *mounts = ReadMounts(&count);

      /* Stops at the first mount with the device's number; other places where it is mounted aren't
         listed. */
      for (size_t i = 0; mounts != NULL && i < count; i++) {
         if (mounts[i].major == major && mounts[i].minor == minor) {
            DescAdd(d, UTILMACOS_KEY_VOLUME_PATH, UTILMACOS_VALUE_TEXT,
                    Util_StrdupOrPanic(mounts[i].point), 0, FALSE);
            break;
         }
      }
      if (mounts != NULL) {
         FreeMounts(mounts, count);
      }
   }
   DescAdd(d, UTILMACOS_KEY_DEVICE_MODEL, UTILMACOS_VALUE_TEXT,
           FirstTextOf(disk, "device/model", "ID_MODEL"), 0, FALSE);
   DescAdd(d, UTILMACOS_KEY_DEVICE_VENDOR, UTILMACOS_VALUE_TEXT,
           FirstTextOf(disk, "device/vendor", "ID_VENDOR"), 0, FALSE);
   DescAdd(d, UTILMACOS_KEY_DEVICE_REVISION, UTILMACOS_VALUE_TEXT,
           FirstTextOf(disk, "device/rev", "ID_REVISION"), 0, FALSE);
   bus = SearchUp(disk, "ID_BUS");
   if (bus != NULL) {
      /* The entry gets its own copy because bus is still needed for the test below. */
      DescAdd(d, UTILMACOS_KEY_DEVICE_PROTOCOL, UTILMACOS_VALUE_TEXT, Util_StrdupOrPanic(bus), 0,
              FALSE);
   }
   /* Virtual devices (loop, RAM disks) are neither internal nor external. */
   if (!IsVirtual(disk)) {
      Bool removable = FALSE;
      Bool external = bus != NULL && (strcmp(bus, "usb") == 0 || strcmp(bus, "ieee1394") == 0);

      /* The result can be ignored: if the attribute is unreadable, removable stays FALSE and the
         bus alone decides. */
      UtilMacOS_RegistryBool(disk, "removable", &removable);
      DescAdd(d, UTILMACOS_KEY_DEVICE_INTERNAL, UTILMACOS_VALUE_BOOL, NULL, 0,
              !removable && !external);
   }
   free(bus);
   if (partition) {
      uint64 base = PartitionBaseOf(dev);

      /* Zero also stands for a failed lookup, so it gets no entry. */
      if (base != 0 && base <= INT64_MAX) {
         DescAdd(d, UTILMACOS_KEY_VOLUME_OFFSET, UTILMACOS_VALUE_NUMBER, NULL, (int64)base, FALSE);
      }
   } else {
      char *serial = TextOf(dev, "ID_SERIAL_SHORT");

      /* udev's short serial is preferred; the two sysfs attributes are tried only without it. */
      if (serial == NULL) {
         serial = FirstTextOf(dev, "device/serial", "serial");
      }
      DescAdd(d, UTILMACOS_KEY_SERIAL_NUMBER, UTILMACOS_VALUE_TEXT, serial, 0, FALSE);
   }
   if (disk != dev) {
      UtilMacOS_Release(disk);
   }
   UtilMacOS_Release(dev);
   return d;
}

/* Returns the first entry with the key. It belongs to the description and must not be used after
   that is freed. */
const UtilMacOSDescEntry *
UtilMacOS_DescriptionGet(const UtilMacOSDescription *desc, const char *key)
{
   if (desc == NULL || key == NULL) {
      return NULL;
   }
   for (size_t i = 0; i < desc->count; i++) {
      if (strcmp(desc->entries[i].key, key) == 0) {
         return &desc->entries[i];
      }
   }
   return NULL;
}

void
UtilMacOS_FreeDescription(UtilMacOSDescription *desc)
{
   if (desc != NULL) {
      for (size_t i = 0; i < desc->count; i++) {
         free(desc->entries[i].key);
         free(desc->entries[i].text);
      }
      free(desc->entries);
      free(desc);
   }
}

/* ---- disk lists ---- */

typedef struct NameList {
   /* From the first addition on, this array is closed by a NULL, so UtilMacOS_FreeNames needs no
      count. */
   char **names;
   /* Sort key of the name at the same index; the two arrays must be changed together. */
   int64 *order;
   size_t count;
} NameList;

static void
NameListAdd(NameList *l, const char *name, int64 order)
{
   /* Room for the new name and the closing NULL. */
   l->names = Util_ReallocOrPanic(l->names, (l->count + 2) * sizeof *l->names);
   l->order = Util_ReallocOrPanic(l->order, (l->count + 1) * sizeof *l->order);
   l->names[l->count] = Util_StrdupOrPanic(name);
   l->order[l->count] = order;
   l->count++;
   l->names[l->count] = NULL;
}

/* Sorts by order, then by name; returns the list or NULL when empty. */
static char **
NameListFinish(NameList *l)
{
   /* Insertion sort that swaps names and keys in step. With partition numbers as keys, "sda2"
      comes before "sda10", which a comparison of names alone would reverse. */
   for (size_t i = 1; i < l->count; i++) {
      for (size_t j = i; j > 0; j--) {
         int c = l->order[j - 1] != l->order[j] ? (l->order[j - 1] > l->order[j] ? 1 : -1)
                                                : strcmp(l->names[j - 1], l->names[j]);
         char *tn;
         int64 to;

         if (c <= 0) {
            break;
         }
         tn = l->names[j - 1];
         l->names[j - 1] = l->names[j];
         l->names[j] = tn;
         to = l->order[j - 1];
         l->order[j - 1] = l->order[j];
         l->order[j] = to;
      }
   }
   /* The keys are no longer needed; the names pass to the caller. */
   free(l->order);
   return l->names;
}

/* The entries of /sys/class/block, sorted. */
static char **
BlockNames(size_t *count)
{
   char path[PATH_MAX];
   DIR *dir;
   struct dirent *e;
   NameList l = {NULL, NULL, 0};

   *count = 0;
   Str_Snprintf(path, sizeof path, "%s/class/block", SysRoot());
   dir = opendir(path);
   if (dir == NULL) {
      return NULL;
   }
   while ((e = readdir(dir)) != NULL) {
      if (e->d_name[0] != '.') {
         NameListAdd(&l, e->d_name, 0);
      }
   }
   closedir(dir);
   *count = l.count;
   /* A directory without entries gives an array holding just the NULL, so that NULL is left to
      mean the directory couldn't be opened. */
   if (l.names == NULL) {
      free(l.order);
      return Util_CallocOrPanic(1, sizeof(char *));
   }
   return NameListFinish(&l);
}

/* Answers two questions. With a name it lists that disk's partitions in order of their numbers;
   with NULL it lists whole disks that look built in. NULL is returned when there is nothing to
   list, and other results are freed with UtilMacOS_FreeNames. */
char **
UtilMacOS_WholeDisks(const char *name)
{
   NameList l = {NULL, NULL, 0};

   if (name != NULL) {
      UtilMacOSDevice *disk = BlockDevice(name);
      DIR *dir;
      struct dirent *e;

      /* A partition has no partitions of its own. UtilMacOS_Release accepts the NULL of a failed
         lookup. */
      if (disk == NULL || IsPartition(disk)) {
         UtilMacOS_Release(disk);
         return NULL;
      }
      dir = opendir(disk->syspath);
      while (dir != NULL && (e = readdir(dir)) != NULL) {
         char path[PATH_MAX];
         UtilMacOSDevice *part;
         int64 number = 0;

         if (e->d_name[0] == '.') {
            continue;
         }
         Str_Snprintf(path, sizeof path, "%s/%s/partition", disk->syspath, e->d_name);
         /* The disk's directory also holds attributes and subdirectories such as "queue"; the
            partition file singles out the real partitions. */
         if (access(path, F_OK) != 0) {
            continue;
         }
         Str_Snprintf(path, sizeof path, "%s/%s", disk->syspath, e->d_name);
         part = DeviceAt(path);
         /* If the number can't be read it stays 0, which sorts the partition to the front. */
         UtilMacOS_RegistryNumber(part, "partition", UTILMACOS_NUMBER_INT64, &number);
         NameListAdd(&l, e->d_name, number);
         UtilMacOS_Release(part);
      }
      if (dir != NULL) {
         closedir(dir);
      }
      UtilMacOS_Release(disk);
   } else {
      size_t count;
      char **names = BlockNames(&count);

      for (size_t i = 0; i < count; i++) {
         UtilMacOSDevice *dev = BlockDevice(names[i]);
         Bool removable = TRUE;
         uint64 size = 0;
         char *bus;

         if (dev == NULL) {
            continue;
         }
         bus = SearchUp(dev, "ID_BUS");
         /* Each test must be answered: a disk whose removable flag or size can't be read is left
            out, as is one of size 0, for instance a drive without a medium. A missing bus is no
            reason to drop it, but USB and FireWire are. */
         if (!IsPartition(dev) && !IsVirtual(dev) &&
             UtilMacOS_RegistryBool(dev, "removable", &removable) && !removable &&
             UtilMacOS_RegistryNumber(dev, "size", UTILMACOS_NUMBER_UINT64, &size) && size > 0 &&
             (bus == NULL || (strcmp(bus, "usb") != 0 && strcmp(bus, "ieee1394") != 0))) {
            NameListAdd(&l, names[i], 0);
         }
         free(bus);
         UtilMacOS_Release(dev);
      }
      UtilMacOS_FreeNames(names);
   }
   if (l.count == 0) {
      free(l.names);
      free(l.order);
      return NULL;
   }
   return NameListFinish(&l);
}

void
UtilMacOS_FreeNames(char **names)
{
   if (names != NULL) {
      for (size_t i = 0; names[i] != NULL; i++) {
         free(names[i]);
      }
      free(names);
   }
}

/* The loop device a block device belongs to (itself or its disk), when its
 * backing file lies on a network file system. */
static Bool
IsOnNetworkImage(const UtilMacOSDevice *dev, const MountEntry *mounts, size_t count)
{
   /* For a partition such as "loop0p1" the backing file is recorded at "loop0". Only this pointer
      is owned; loop borrows either it or the caller's device. */
   UtilMacOSDevice *disk = IsPartition(dev) ? UtilMacOS_DeviceParent(dev) : NULL;
   const UtilMacOSDevice *loop = disk != NULL ? disk : dev;
   char *backing;
   Bool remote = FALSE;

   backing = strncmp(strrchr(loop->syspath, '/') + 1, "loop", 4) == 0
                ? DeviceText(loop, "loop/backing_file", NULL)
                : NULL;
   if (backing != NULL && mounts != NULL) {
      size_t len = strlen(backing);
      const MountEntry *m;

      /* The kernel adds these 10 characters when the backing file has been removed. They are cut
         off so the path can be matched with a mount point. */
      if (len > 10 && strcmp(backing + len - 10, " (deleted)") == 0) {
         backing[len - 10] = '\0';
      }
      m = MountOfPath(mounts, count, backing);
      remote = m != NULL && IsNetworkFileSystem(m->fstype);
   }
   free(backing);
   UtilMacOS_Release(disk);
   return remote;
}

/* Finds mounted loop devices and their partitions whose image file lies on a network file system.
   Each is put at the head of the list, so the names come out in reverse order. NULL means none
   were found or the devices couldn't be listed. */
RemoteDisk *
UtilMacOS_RemoteDisks(void)
{
   size_t count;
   char **names = BlockNames(&count);
   size_t mountCount = 0;
   MountEntry *mounts;
   RemoteDisk *list = NULL;

   if (names == NULL) {
      Log("UtilMacOS: Didn't find any device: %#x\n", (unsigned)errno);
      return NULL;
   }
   mounts = ReadMounts(&mountCount);
   if (mounts == NULL) {
      Log("Failed to get contents of %s: %s", MountInfo(), strerror(errno));
   }
   for (size_t i = 0; i < count; i++) {
      UtilMacOSDevice *dev = BlockDevice(names[i]);
      unsigned major, minor;
      uint64 sectors = 0;
      const char *volume = NULL;

      /* The tests run from left to right, so nothing after the first touches a missing device. */
      if (dev == NULL || !DeviceNumber(dev, &major, &minor) ||
          !UtilMacOS_RegistryNumber(dev, "size", UTILMACOS_NUMBER_UINT64, &sectors) ||
          !IsOnNetworkImage(dev, mounts, mountCount)) {
         UtilMacOS_Release(dev);
         continue;
      }
      for (size_t m = 0; mounts != NULL && m < mountCount; m++) {
         if (mounts[m].major != major || mounts[m].minor != minor) {
            continue;
         }
         if (volume == NULL) {
            /* Borrowed from the mount list, which therefore has to outlive this loop; the list
               node gets a copy. */
            volume = mounts[m].point;
            Log("Found volume '%s' for dev %u,%u\n", volume, major, minor);
         } else {
            Log("Multiple volumes found for dev %u,%u. Ignoring '%s'\n", major, minor,
                mounts[m].point);
         }
      }
      if (volume == NULL) {
         Log("Found remote disk without volume, '%s'. Skipping\n", names[i]);
      } else {
         RemoteDisk *node = Util_CallocOrPanic(1, sizeof *node);

         node->bsdName = Util_StrdupOrPanic(names[i]);
         node->volumeName = Util_StrdupOrPanic(volume);
         /* A size too large for int64 is reported as the maximum instead of turning negative. */
         node->size = sectors <= (uint64)INT64_MAX / UTILMACOS_SECTOR
                         ? (int64)(sectors * UTILMACOS_SECTOR)
                         : INT64_MAX;
         node->next = list;
         list = node;
         Log("Found remote disk '%s', volume '%s'.\n", node->bsdName, node->volumeName);
      }
      UtilMacOS_Release(dev);
   }
   if (mounts != NULL) {
      FreeMounts(mounts, mountCount);
   }
   UtilMacOS_FreeNames(names);
   return list;
}

void
UtilMacOS_FreeRemoteDisks(RemoteDisk *list)
{
   while (list != NULL) {
      /* Read before the node is freed. */
      RemoteDisk *next = list->next;

      free(list->bsdName);
      free(list->volumeName);
      free(list);
      list = next;
   }
}

/* ---- the user's session ---- */

static Bool
IsDirectory(const char *path)
{
   struct stat st;

   return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* XDG_DOCUMENTS_DIR of user-dirs.dirs, with $HOME expanded. */
static char *
XdgDocuments(const char *home)
{
   const char *config = getenv("XDG_CONFIG_HOME");
   char path[PATH_MAX];
   char *text;
   char *result = NULL;

   /* A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask, and the default directory under
      home is used. */
   if (config != NULL && config[0] == '/') {
      Str_Snprintf(path, sizeof path, "%s/user-dirs.dirs", config);
   } else {
      Str_Snprintf(path, sizeof path, "%s/.config/user-dirs.dirs", home);
   }
   text = Util_ReadSmallFile(path, 1 << 16, NULL);
   if (text == NULL) {
      return NULL;
   }
   for (char *line = text; line != NULL && *line != '\0';) {
      char *end = strchr(line, '\n');

      if (end != NULL) {
         *end = '\0';
      }
      /* The compared text has 19 characters with its opening quote, so the value starts at line +
         19. The first such line settles the search, even if its value can't be used. */
      if (strncmp(line, "XDG_DOCUMENTS_DIR=\"", 19) == 0) {
         char *v = line + 19;
         char *q = strrchr(v, '"');

         if (q != NULL) {
            *q = '\0';
            /* With home "/home/u", "$HOME/Docs" becomes "/home/u/Docs". The test of the next
               character keeps "$HOMEX" from matching. Other values must be absolute, or the result
               is NULL. */
            if (strncmp(v, "$HOME", 5) == 0 && (v[5] == '/' || v[5] == '\0')) {
               result = Str_AsprintfOrPanic(NULL, "%s%s", home, v + 5);
            } else if (v[0] == '/') {
               result = Util_StrdupOrPanic(v);
            }
         }
         break;
      }
      line = end != NULL ? end + 1 : NULL;
   }
   free(text);
   return result;
}

char *
UtilMacOS_VirtualMachinesFolder(void)
{
   const char *home = getenv("HOME");
   char *docs = NULL;
   char *folder;

   /* Falls back on the password database when HOME is unset or relative. The directory found there
      lies in storage that another password lookup may overwrite, so it is used at once. */
   if (home == NULL || home[0] != '/') {
      struct passwd *pw = getpwuid(getuid());

      home = pw != NULL ? pw->pw_dir : NULL;
   }
   if (home != NULL) {
      docs = XdgDocuments(home);
      /* A configured folder counts only if it exists; otherwise Documents under home is tried in
         the same way. */
      if (docs != NULL && !IsDirectory(docs)) {
         free(docs);
         docs = NULL;
      }
      if (docs == NULL) {
         docs = Str_AsprintfOrPanic(NULL, "%s/Documents", home);
         if (!IsDirectory(docs)) {
            free(docs);
            docs = NULL;
         }
      }
   }
   /* With no usable folder the path starts with a literal "~", which is not expanded here. The
      folder itself is neither created nor tested. */
   folder = Str_AsprintfOrPanic(NULL, "%s/%s", docs != NULL ? docs : "~",
                                "Virtual Machines.localized");
   free(docs);
   return folder;
}

Bool
UtilMacOS_IsLaunchedByFinder(int argc, const char *const *argv)
{
   /* Matches exactly one argument that starts with this prefix; further arguments mean another
      kind of launch. */
   return argc == 2 && argv != NULL && argv[1] != NULL && strncmp(argv[1], "-psn_", 5) == 0;
}

/* The first set one of LC_ALL, LC_MESSAGES and LANG. */
static const char *
PosixLocaleName(void)
{
   /* Order of precedence for messages under POSIX. An empty variable counts as unset. */
   static const char *const vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

   for (size_t i = 0; i < sizeof vars / sizeof vars[0]; i++) {
      const char *v = getenv(vars[i]);

      if (v != NULL && v[0] != '\0') {
         return v;
      }
   }
   return NULL;
}

static Bool
IsCLocale(const char *name)
{
   /* No setting at all means the C locale as well. The last test covers forms such as "C.UTF-8". */
   return name == NULL || strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0 ||
          strncmp(name, "C.", 2) == 0;
}

/* A POSIX locale name (language[_territory][.codeset][@modifier]) as an ICU
 * identifier; FALSE when it does not read as one. */
static Bool
PosixToIcu(const char *posix, size_t posixLen, char *icu, size_t size)
{
   static const struct {
      const char *modifier;
      const char *script;
   } scripts[] = {{"latin", "Latn"}, {"cyrillic", "Cyrl"}, {"devanagari", "Deva"}};
   char lang[4] = "";
   char territory[4] = "";
   const char *script = NULL;
   const char *p = posix;
   const char *end = posix + posixLen;
   size_t n = 0;
   char raw[32];
   UErrorCode status = U_ZERO_ERROR;

   /* Takes at most three letters. A longer word leaves a letter at p, which the check after the
      loop rejects, so "english" fails while "en" and "en_US" pass. */
   while (p < end && isalpha((unsigned char)*p) && n < 3) {
      lang[n++] = (char)tolower((unsigned char)*p++);
   }
   lang[n] = '\0';
   if (n < 2 || (p < end && *p != '_' && *p != '.' && *p != '@')) {
      return FALSE;
   }
   if (p < end && *p == '_') {
      p++;
      n = 0;
      /* Digits are allowed for numeric regions such as 419. */
      while (p < end && isalnum((unsigned char)*p) && n < 3) {
         territory[n++] = (char)toupper((unsigned char)*p++);
      }
      territory[n] = '\0';
      if (n < 2 || (p < end && *p != '.' && *p != '@')) {
         return FALSE;
      }
   }
   /* The codeset has no place in the ICU identifier and is skipped. */
   while (p < end && *p != '@') {
      p++;
   }
   if (p < end && *p == '@') {
      size_t modLen = (size_t)(end - p - 1);

      /* Only modifiers that name a script change the result; others, such as "euro", are ignored. */
      for (size_t i = 0; i < sizeof scripts / sizeof scripts[0]; i++) {
         if (strlen(scripts[i].modifier) == modLen &&
             strncmp(p + 1, scripts[i].modifier, modLen) == 0) {
            script = scripts[i].script;
         }
      }
   }
   /* The script goes between language and territory: "sr_RS.UTF-8@latin" becomes "sr_Latn_RS". */
   Str_Snprintf(raw, sizeof raw, "%s%s%s%s%s", lang, script != NULL ? "_" : "",
                script != NULL ? script : "", territory[0] != '\0' ? "_" : "", territory);
   uloc_canonicalize(raw, icu, (int32_t)size, &status);
   /* ICU counts a result that fills the buffer without its NUL as a success, so that case needs
      its own test before icu is read as text. */
   return U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING && icu[0] != '\0';
}

/* Turns "en_US" into "en-US" as new text. "und", the tag for an undetermined language, is treated
   as no result. */
static char *
IcuToTag(const char *icu)
{
   char tag[ULOC_FULLNAME_CAPACITY];
   UErrorCode status = U_ZERO_ERROR;

   uloc_toLanguageTag(icu, tag, sizeof tag, TRUE, &status);
   if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || strcmp(tag, "und") == 0) {
      return NULL;
   }
   return Util_StrdupOrPanic(tag);
}

char *
UtilMacOS_UserLanguage(void)
{
   const char *posix = PosixLocaleName();
   const char *list = getenv("LANGUAGE");
   char icu[ULOC_FULLNAME_CAPACITY];
   char *tag = NULL;

   if (IsCLocale(posix)) {
      /* The C locale's messages are English; LANGUAGE does not apply. */
      return Util_StrdupOrPanic("en");
   }
   if (list != NULL) {
      /* LANGUAGE is a list by preference, such as "de:en". The first entry that converts ends the
         search; empty or unreadable ones are passed over. */
      for (const char *p = list; *p != '\0' && tag == NULL;) {
         const char *colon = strchr(p, ':');
         size_t len = colon != NULL ? (size_t)(colon - p) : strlen(p);

         if (len > 0 && PosixToIcu(p, len, icu, sizeof icu)) {
            tag = IcuToTag(icu);
         }
         p += len;
         if (*p == ':') {
            p++;
         }
      }
   }
   /* Reached when LANGUAGE is unset or has no usable entry; the locale's own name decides then. */
   if (tag == NULL && PosixToIcu(posix, strlen(posix), icu, sizeof icu)) {
      tag = IcuToTag(icu);
   }
   if (tag == NULL) {
      Warning("LOCALE: Couldn't get user language.\n");
   }
   return tag;
}

char *
UtilMacOS_UserLocale(void)
{
   const char *posix = PosixLocaleName();
   char icu[ULOC_FULLNAME_CAPACITY];

   if (IsCLocale(posix)) {
      UErrorCode status = U_ZERO_ERROR;

      /* Lets ICU choose the spelling of its POSIX locale; if that fails, the uncanonicalized name
         is returned. */
      uloc_canonicalize("en_US_POSIX", icu, sizeof icu, &status);
      return Util_StrdupOrPanic(U_SUCCESS(status) ? icu : "en_US_POSIX");
   }
   if (!PosixToIcu(posix, strlen(posix), icu, sizeof icu)) {
      Warning("LOCALE: Couldn't get user locale.\n");
      return NULL;
   }
   return Util_StrdupOrPanic(icu);
}

/* Returns the system's error text in the user's language as new memory, or NULL when there is no
   translation, so callers can fall back on their own wording. */
char *
UtilMacOS_LocalizedErrnoText(int err)
{
   /* The empty name reads the environment. Separate locale objects are used so that the
      process-wide locale isn't changed. */
   locale_t user = newlocale(LC_MESSAGES_MASK, "", (locale_t)0);
   locale_t c;
   char *text = NULL;

   if (user == (locale_t)0) {
      return NULL;
   }
   c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
   if (c != (locale_t)0) {
      /* Copied before the second strerror_l call, which may reuse the same buffer. */
      char *mine = Util_StrdupOrPanic(strerror_l(err, user));

      /* A text equal to the C locale's means that no translation was found. */
      if (strcmp(mine, strerror_l(err, c)) != 0 && CodeSet_IsValidUtf8(mine, strlen(mine))) {
         text = mine;
      } else {
         free(mine);
      }
      freelocale(c);
   }
   freelocale(user);
   return text;
}
