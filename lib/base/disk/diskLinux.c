/*
 * Disks on Linux: sysfs and the udev database for device facts, mountinfo
 * for mount points, UDisks2 over D-Bus for mounting, unmounting and
 * ejecting, and dpkg's checksums for the library check.
 */
#include "disk/disk.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <gio/gio.h>
#include <limits.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "file/file.h"
#include "id/id.h"
#include "log/log.h"
#include "misc/misc.h"
#include "msg/msg.h"
#include "posix/posix.h"
#include "str/str.h"

/* Three process-wide settings, each an owned copy or NULL for the built-in default. The setters
   free the old text and no lock guards it, so a setter must not run while another thread is using
   these functions. */
static char *diskRoot;
static char *diskDpkgDir;
static char *diskRequirement;

void
Disk_SetRootForTest(const char *root)
{
   free(diskRoot);
   diskRoot = root != NULL ? Util_StrdupOrPanic(root) : NULL;
}

void
Disk_SetDpkgInfoDirForTest(const char *dir)
{
   free(diskDpkgDir);
   diskDpkgDir = dir != NULL ? Util_StrdupOrPanic(dir) : NULL;
}

void
FileMacos_SetDesignatedRequirement(const char *requirement)
{
   free(diskRequirement);
   diskRequirement = requirement != NULL ? Util_StrdupOrPanic(requirement) : NULL;
}

/* The text appears only in the log messages of FileMacOSValidateDesReq; no check evaluates it. */
static const char *
DiskRequirement(void)
{
   return diskRequirement != NULL
             ? diskRequirement
             : "anchor apple generic and anchor trusted and cert leaf[subject.CN] = *Corvane*";
}

/* Each sysfs, udev and mountinfo path is built here, so that the test root applies to all of them.
   With root /tmp/t and name sda the result is /tmp/t/sys/class/block/sda. fmt must take exactly
   one string, which is why fixed paths are passed as the argument of "%s". The caller frees the
   result. */
static char *
DiskPath(const char *fmt, const char *arg)
{
   char *rel = Str_AsprintfOrPanic(NULL, fmt, arg);
   char *full = Str_AsprintfOrPanic(NULL, "%s%s", diskRoot != NULL ? diskRoot : "", rel);
   free(rel);
   return full;
}

/* A sysfs attribute without its trailing newline, or NULL. */
static char *
DiskReadText(const char *path)
{
   FILE *f = fopen(path, "re");
   if (f == NULL) {
      return NULL;
   }
   char buf[4096];
   /* One read of at most 4095 bytes; longer content is cut. An empty file gives an empty text and
      not NULL, and DiskIsPartition depends on that difference, since it tests only for existence. */
   size_t n = fread(buf, 1, sizeof buf - 1, f);
   fclose(f);
   buf[n] = '\0';
   while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == ' ')) {
      buf[--n] = '\0';
   }
   return Util_StrdupOrPanic(buf);
}

/* attr may itself hold a slash, as in loop/backing_file. NULL means that the device or the
   attribute does not exist or cannot be opened. */
static char *
DiskAttr(const char *name, const char *attr)
{
   char *dir = DiskPath("/sys/class/block/%s", name);
   char *path = Str_AsprintfOrPanic(NULL, "%s/%s", dir, attr);
   char *v = DiskReadText(path);
   free(dir);
   free(path);
   return v;
}

/* Returns a pointer into the argument, so the result lives only as long as the caller's text and
   must not be freed. */
static const char *
DiskStripDev(const char *name)
{
   return strncmp(name, "/dev/", 5) == 0 ? name + 5 : name;
}

/* Names are pasted into sysfs paths, so a slash or a leading dot, which could lead out of the
   block folder, is refused. Public functions that take a device name call this before any lookup. */
static Bool
DiskValidName(const char *name)
{
   if (name[0] == '\0' || name[0] == '.' || strchr(name, '/') != NULL) {
      return FALSE;
   }
   return TRUE;
}

/* The kernel creates the "partition" attribute for partitions only, so its presence decides and
   its content is ignored. */
static Bool
DiskIsPartition(const char *name)
{
   char *p = DiskAttr(name, "partition");
   Bool yes = p != NULL;
   free(p);
   return yes;
}

/* The whole disk a partition belongs to (its parent in sysfs), or the name itself. */
static char *
DiskWholeOf(const char *name)
{
   if (!DiskIsPartition(name)) {
      return Util_StrdupOrPanic(name);
   }
   char *link = DiskPath("/sys/class/block/%s", name);
   char *real = realpath(link, NULL);
   free(link);
   if (real == NULL) {
      return NULL;
   }
   /* The resolved path of a partition ends in its disk and then itself, as in .../block/sda/sda1.
      Cutting the last part leaves .../block/sda, whose last part is the disk. */
   char *slash = strrchr(real, '/');
   if (slash != NULL) {
      *slash = '\0';
   }
   slash = strrchr(real, '/');
   char *whole = Util_StrdupOrPanic(slash != NULL ? slash + 1 : real);
   free(real);
   return whole;
}

/* The block device name of a device number, or NULL. */
static char *
DiskNameOfDev(dev_t dev)
{
   /* Device 8:1 is looked up as /sys/dev/block/8:1, a link whose target ends in the kernel name,
      such as sda1. File systems without a block device of their own, such as tmpfs, have no entry
      there and give NULL. */
   char num[32];
   snprintf(num, sizeof num, "%u:%u", major(dev), minor(dev));
   char *link = DiskPath("/sys/dev/block/%s", num);
   char *real = realpath(link, NULL);
   free(link);
   if (real == NULL) {
      return NULL;
   }
   char *slash = strrchr(real, '/');
   char *name = Util_StrdupOrPanic(slash != NULL ? slash + 1 : real);
   free(real);
   return name;
}

static char *
DiskNameOfFd(int fd)
{
   struct stat st;
   if (fstat(fd, &st) != 0) {
      return NULL;
   }
   /* st_dev is the device that holds the file. For an open device node this is therefore the file
      system the node lives in, not the device it stands for. */
   return DiskNameOfDev(st.st_dev);
}

/* A property of the device's udev database record ("E:KEY=VALUE" lines). */
static char *
DiskUdevProp(const char *name, const char *key)
{
   /* udev names its records by device type and number, so the "dev" attribute 8:1 leads to the
      record b8:1. */
   char *dev = DiskAttr(name, "dev");
   if (dev == NULL) {
      return NULL;
   }
   char *path = DiskPath("/run/udev/data/b%s", dev);
   free(dev);
   FILE *f = fopen(path, "re");
   free(path);
   if (f == NULL) {
      return NULL;
   }
   char line[4096];
   char *value = NULL;
   size_t klen = strlen(key);
   while (value == NULL && fgets(line, sizeof line, f) != NULL) {
      /* The "=" must follow the key directly, or ID_MODEL would also match ID_MODEL_ENC. In
         E:ID_MODEL=X the key has 8 characters, so "=" is at index 10 and the value starts at 11.
         The first match wins. */
      if (strncmp(line, "E:", 2) == 0 && strncmp(line + 2, key, klen) == 0 &&
          line[2 + klen] == '=') {
         char *v = line + 3 + klen;
         v[strcspn(v, "\n")] = '\0';
         value = Util_StrdupOrPanic(v);
      }
   }
   fclose(f);
   return value;
}

/* The whole disk that holds the file open on fd, or NULL. */
static char *
DiskWholeOfFd(int fd)
{
   char *name = DiskNameOfFd(fd);
   if (name == NULL) {
      return NULL;
   }
   char *whole = DiskWholeOf(name);
   free(name);
   return whole;
}

Bool
FileMacos_IsOnExternalDevice(int fd)
{
   /* Works on the whole disk, because the bus path and the "removable" attribute are looked up
      there and not on the partition. An unknown device counts as not external. */
   char *whole = DiskWholeOfFd(fd);
   if (whole == NULL) {
      return FALSE;
   }
   char *link = DiskPath("/sys/class/block/%s", whole);
   char *real = realpath(link, NULL);
   free(link);
   /* The resolved sysfs path runs through the controllers the disk hangs on, so a USB disk has a
      part such as /usb1 in it. */
   Bool external = real != NULL && (strstr(real, "/usb") != NULL ||
                                    strstr(real, "/ieee1394") != NULL ||
                                    strstr(real, "/firewire") != NULL);
   free(real);
   char *removable = DiskAttr(whole, "removable");
   /* A removable medium counts as external whatever its bus, even when the path above could not be
      resolved. */
   if (removable != NULL && strcmp(removable, "1") == 0) {
      external = TRUE;
   }
   free(removable);
   free(whole);
   return external;
}

Bool
FileMacos_IsOnDiskImage(int fd)
{
   char *whole = DiskWholeOfFd(fd);
   if (whole == NULL) {
      return FALSE;
   }
   /* A loop device shows this attribute only while a file is attached. Since the whole disk is
      asked, a file on loop0p1 is judged by the backing file of loop0. */
   char *backing = DiskAttr(whole, "loop/backing_file");
   Bool image = strncmp(whole, "loop", 4) == 0 && backing != NULL && backing[0] != '\0';
   free(backing);
   free(whole);
   return image;
}

Bool
FileMacos_IsSliceDevice(const char *bsdDev)
{
   const char *name = DiskStripDev(bsdDev);
   return DiskValidName(name) && DiskIsPartition(name);
}

/* sysfs gives sizes in units of 512 bytes whatever the sector size of the disk, so 2048 becomes
   1048576 bytes. The result may be used only after TRUE: a missing attribute leaves it unset, and
   unreadable text leaves a meaningless number. */
static Bool
DiskSizeBytes(const char *name, long long *bytes)
{
   char *s = DiskAttr(name, "size");
   if (s == NULL) {
      return FALSE;
   }
   char *end = NULL;
   long long sectors = strtoll(s, &end, 10);
   Bool ok = end != s && *end == '\0' && sectors >= 0;
   free(s);
   *bytes = sectors * 512;
   return ok;
}

char *
FileMacos_DiskDeviceToDisplayName(const char *bsdDev)
{
   const char *name = DiskStripDev(bsdDev);
   long long size;
   if (!DiskValidName(name) || !DiskSizeBytes(name, &size)) {
      return NULL;
   }
   /* A partition's own name comes first. Without one, the model of its disk is used, still
      together with the size of the partition. When neither is known the answer is NULL, not a bare
      size. */
   char *media = DiskIsPartition(name) ? DiskUdevProp(name, "ID_PART_ENTRY_NAME") : NULL;
   if (media == NULL) {
      char *whole = DiskWholeOf(name);
      media = whole != NULL ? DiskUdevProp(whole, "ID_MODEL") : NULL;
      free(whole);
   }
   if (media == NULL) {
      return NULL;
   }
   char *sizeText = Msg_FormatSizeInBytes((uint64)size);
   char *res = Str_AsprintfOrPanic(NULL, "%s %s", sizeText, media);
   free(sizeText);
   free(media);
   return res;
}

/* Undoes mountinfo's octal escapes (\040 for a blank). */
static void
DiskUnescapeMount(char *s)
{
   /* Works in place: four characters become one, so the write position never passes the read
      position. For \040 the digits give (0 << 6) | (4 << 3) | 0 = 32, a blank. */
   char *o = s;
   for (char *p = s; *p; p++) {
      if (p[0] == '\\' && p[1] >= '0' && p[1] <= '7' && p[2] >= '0' && p[2] <= '7' &&
          p[3] >= '0' && p[3] <= '7') {
         *o++ = (char)(((p[1] - '0') << 6) | ((p[2] - '0') << 3) | (p[3] - '0'));
         p += 3;
      } else {
         *o++ = *p;
      }
   }
   *o = '\0';
}

char *
FileMacos_DiskDevToVolumePath(const char *bsdDev)
{
   const char *name = DiskStripDev(bsdDev);
   if (!DiskValidName(name)) {
      return NULL;
   }
   char *dev = DiskAttr(name, "dev");
   if (dev == NULL) {
      return NULL;
   }
   char *path = DiskPath("%s", "/proc/self/mountinfo");
   FILE *f = fopen(path, "re");
   free(path);
   char *result = NULL;
   if (f != NULL) {
      char line[4096];
      while (result == NULL && fgets(line, sizeof line, f) != NULL) {
         char devNum[64];
         char point[4096];
         /* The fields of a mountinfo line are mount ID, parent ID, major:minor, root and mount
            point; the third and fifth are kept. The widths 63 and 4095 leave room for the final
            NUL. A device mounted several times gives its first listed mount point, one that is not
            mounted gives NULL. */
         if (sscanf(line, "%*d %*d %63s %*s %4095s", devNum, point) == 2 &&
             strcmp(devNum, dev) == 0) {
            DiskUnescapeMount(point);
            result = Posix_DecodeAlloc(point, strlen(point));
         }
      }
      fclose(f);
   }
   free(dev);
   return result;
}

/* --- identifiers ---------------------------------------------------------- */

typedef enum { DISK_TEXT, DISK_NUMBER, DISK_UUID } DiskKind;

/* partition tells whether the row describes a partition or its whole disk. Of the kinds, only
   DISK_UUID changes the handling: such values are compared in lower case. */
typedef struct {
   const char *name;
   Bool partition;
   DiskKind kind;
} DiskPropDef;

/* The row order is fixed by code elsewhere: DiskDescribe fills rows by number, and a bare UUID
   goes to row 6. It is also the order of properties in identifiers. The names are part of the
   identifier text, so renaming one makes identifiers already handed out lose that property. */
static const DiskPropDef diskProps[] = {
   {"diskModel", FALSE, DISK_TEXT},        {"diskSerialNumber", FALSE, DISK_TEXT},
   {"diskSize", FALSE, DISK_NUMBER},       {"diskVendor", FALSE, DISK_TEXT},
   {"partSize", TRUE, DISK_NUMBER},        {"partOffset", TRUE, DISK_NUMBER},
   {"partMediaUUID", TRUE, DISK_UUID},     {"partVolumeUUID", TRUE, DISK_UUID},
};
#define DISK_NUM_PROPS (sizeof diskProps / sizeof diskProps[0])

/* The description of a device: one value (or NULL) per table row. */
typedef struct {
   /* Each entry is an allocated text owned by the description, or NULL when the device does not
      have the property. */
   char *values[DISK_NUM_PROPS];
} DiskDesc;

static void
DiskDescFree(DiskDesc *d)
{
   for (size_t i = 0; i < DISK_NUM_PROPS; i++) {
      free(d->values[i]);
      d->values[i] = NULL;
   }
}

/* Changes the text in place and returns the same pointer. NULL passes through, so a lookup that
   found nothing can be wrapped directly. */
static char *
DiskLower(char *s)
{
   for (char *p = s; p != NULL && *p; p++) {
      *p = (char)tolower((unsigned char)*p);
   }
   return s;
}

/* Fills the rows of the disk (partition FALSE) or of the partition. */
static void
DiskDescribe(const char *name, Bool partition, DiskDesc *d)
{
   long long n;
   /* Disk rows are 0 to 3 and partition rows 4 to 7, so both calls can fill one description
      without overwriting each other. Rows without a value are not touched, so the description must
      start zeroed. */
   if (!partition) {
      d->values[0] = DiskUdevProp(name, "ID_MODEL");
      d->values[1] = DiskUdevProp(name, "ID_SERIAL_SHORT");
      if (DiskSizeBytes(name, &n)) {
         d->values[2] = Str_AsprintfOrPanic(NULL, "%lld", n);
      }
      d->values[3] = DiskUdevProp(name, "ID_VENDOR");
   } else {
      if (DiskSizeBytes(name, &n)) {
         d->values[4] = Str_AsprintfOrPanic(NULL, "%lld", n);
      }
      char *start = DiskAttr(name, "start");
      if (start != NULL) {
         char *end = NULL;
         long long s = strtoll(start, &end, 10);
         if (end != start && *end == '\0') {
            /* The start is counted in 512-byte units too: 2048 is stored as 1048576. */
            d->values[5] = Str_AsprintfOrPanic(NULL, "%lld", s * 512);
         }
         free(start);
      }
      d->values[6] = DiskLower(DiskUdevProp(name, "ID_PART_ENTRY_UUID"));
      d->values[7] = DiskLower(DiskUdevProp(name, "ID_FS_UUID"));
   }
}

/* Percent, comma and equals sign have a meaning in identifiers, so A,B becomes A%2CB. The percent
   sign itself must be escaped, or DiskUnescapeValue could not restore the text exactly. */
static void
DiskAppendEscaped(DynamicBuffer *b, const char *v)
{
   for (const char *p = v; *p; p++) {
      if (*p == '%' || *p == ',' || *p == '=') {
         char esc[4];
         snprintf(esc, sizeof esc, "%%%02X", (unsigned char)*p);
         DynamicBuffer_Append(b, esc, 3);
      } else {
         DynamicBuffer_Append(b, p, 1);
      }
   }
}

/* The result is "@disk:" or "@partition:" and then name=value pairs joined by commas, such as
   @disk:diskModel=X,diskSize=1048576. It holds only properties and no device name, so it can still
   find the disk after the kernel has named it differently. The caller owns the text. */
char *
FileMacos_DiskDeviceToUniqueID(const char *devPath)
{
   /* The full "/dev/" form is required here, while the other functions also take a bare name. */
   if (devPath == NULL || strncmp(devPath, "/dev/", 5) != 0 || !DiskValidName(devPath + 5)) {
      return NULL;
   }
   const char *name = devPath + 5;
   /* Read only to learn whether the device exists; the value is not used. */
   char *dev = DiskAttr(name, "dev");
   if (dev == NULL) {
      return NULL;
   }
   free(dev);
   Bool partition = DiskIsPartition(name);
   char *whole = DiskWholeOf(name);
   if (whole == NULL) {
      return NULL;
   }
   DiskDesc desc = {{0}};
   /* A partition's identifier carries the properties of its disk as well, which narrows the later
      search to the right disk before partitions are compared. */
   DiskDescribe(whole, FALSE, &desc);
   if (partition) {
      DiskDescribe(name, TRUE, &desc);
   }
   free(whole);
   DynamicBuffer b;
   DynamicBuffer_Init(&b);
   const char *head = partition ? "@partition:" : "@disk:";
   DynamicBuffer_Append(&b, head, strlen(head));
   int pairs = 0;
   for (size_t i = 0; i < DISK_NUM_PROPS; i++) {
      if (desc.values[i] == NULL || (diskProps[i].partition && !partition)) {
         continue;
      }
      if (pairs++ > 0) {
         DynamicBuffer_Append(&b, ",", 1);
      }
      DynamicBuffer_Append(&b, diskProps[i].name, strlen(diskProps[i].name));
      DynamicBuffer_Append(&b, "=", 1);
      DiskAppendEscaped(&b, desc.values[i]);
   }
   DiskDescFree(&desc);
   /* Without any property the identifier could match nothing, so none is made. */
   if (pairs == 0) {
      DynamicBuffer_Destroy(&b);
      return NULL;
   }
   /* Appends the final NUL; the buffer then hands its memory over to the caller. */
   DynamicBuffer_Append(&b, "", 1);
   return DynamicBuffer_Detach(&b);
}

static Bool
DiskUnescapeValue(const char *in, char **out)
{
   /* Unescaping never lengthens a text, so the input length is enough. The output is set only on
      TRUE. If the text ends right after "%", the first digit test meets the NUL and nothing beyond
      it is read. */
   char *o = Util_MallocOrPanic(strlen(in) + 1);
   size_t k = 0;
   for (const char *p = in; *p; p++) {
      if (*p == '%') {
         if (!isxdigit((unsigned char)p[1]) || !isxdigit((unsigned char)p[2])) {
            free(o);
            return FALSE;
         }
         char hex[3] = {p[1], p[2], 0};
         o[k++] = (char)strtol(hex, NULL, 16);
         p += 2;
      } else {
         o[k++] = *p;
      }
   }
   o[k] = '\0';
   *out = o;
   return TRUE;
}

static Bool
DiskIsUuidText(const char *s)
{
   static const int groups[] = {8, 4, 4, 4, 12};
   const char *p = s;
   for (int g = 0; g < 5; g++) {
      /* A text that is too short stops here, because its NUL is not a hexadecimal digit. The
         groups make 8-4-4-4-12, with a dash after each but the last. */
      for (int i = 0; i < groups[g]; i++, p++) {
         if (!isxdigit((unsigned char)*p)) {
            return FALSE;
         }
      }
      if (g < 4 && *p++ != '-') {
         return FALSE;
      }
   }
   return *p == '\0';
}

/* Names of the whole disks, or of the partitions of one disk. */
static int
DiskList(const char *disk, char ***out)
{
   /* The caller owns the array and every name in it. A folder that cannot be opened gives NULL and
      0, the same as an empty one. */
   char **names = NULL;
   int count = 0;
   char *dir;
   if (disk == NULL) {
      dir = DiskPath("%s", "/sys/class/block");
   } else {
      char *link = DiskPath("/sys/class/block/%s", disk);
      dir = realpath(link, NULL);
      free(link);
      if (dir == NULL) {
         *out = NULL;
         return 0;
      }
   }
   DIR *d = opendir(dir);
   if (d != NULL) {
      struct dirent *e;
      while ((e = readdir(d)) != NULL) {
         if (e->d_name[0] == '.') {
            continue;
         }
         char *attrPath = Str_AsprintfOrPanic(NULL, "%s/%s/partition", dir, e->d_name);
         char *devPath = Str_AsprintfOrPanic(NULL, "%s/%s/dev", dir, e->d_name);
         Bool isPart = access(attrPath, F_OK) == 0;
         /* A disk's folder also holds subfolders that are not devices, such as queue; these have
            no "dev" attribute and are left out. */
         Bool isDev = access(devPath, F_OK) == 0;
         free(attrPath);
         free(devPath);
         /* /sys/class/block lists disks and partitions side by side, so sda stays and sda1 goes
            when no disk is given. Inside the folder of a disk it is the other way round. */
         if (isDev && isPart == (disk != NULL)) {
            names = Util_ReallocOrPanic(names, (size_t)(count + 1) * sizeof *names);
            names[count++] = Util_StrdupOrPanic(e->d_name);
         }
      }
      closedir(d);
   }
   free(dir);
   *out = names;
   return count;
}

/*
 * A device stays when its description holds at least one of the wanted keys
 * and every wanted key it holds has an equal value.
 */
static Bool
DiskMatches(const char *name, Bool partition, const DiskDesc *want)
{
   DiskDesc have = {{0}};
   DiskDescribe(name, partition, &have);
   int held = 0;
   Bool ok = TRUE;
   for (size_t i = 0; i < DISK_NUM_PROPS; i++) {
      /* A property missing on either side neither helps nor hurts. If model and serial number are
         wanted and the device reports only the model, an equal model is enough. */
      if (want->values[i] == NULL || have.values[i] == NULL) {
         continue;
      }
      held++;
      if (strcmp(want->values[i], have.values[i]) != 0) {
         ok = FALSE;
      }
   }
   DiskDescFree(&have);
   return ok && held > 0;
}

/* Works in three steps: parse the identifier into wanted values, keep the disks that fit, then
   search the partitions of those disks. A result is given only for exactly one match, since
   picking one of several could name the wrong device. The caller owns the returned "/dev/" path. */
char *
FileMacos_UniqueIDToDiskDevice(const char *identifier)
{
   if (identifier == NULL) {
      return NULL;
   }
   DiskDesc want = {{0}};
   Bool isDisk = FALSE;
   if (identifier[0] != '@') {
      if (!DiskIsUuidText(identifier)) {
         return NULL;
      }
      /* A bare UUID stands for partMediaUUID, row 6, in lower case like the values DiskDescribe
         reads. isDisk stays FALSE, so the partition search runs. */
      want.values[6] = DiskLower(Util_StrdupOrPanic(identifier));
   } else {
      const char *colon = strchr(identifier + 1, ':');
      if (colon == NULL) {
         Log("FILE: Missing identifier type in '%s'!\n", identifier);
         return NULL;
      }
      size_t tlen = (size_t)(colon - identifier - 1);
      /* The length is compared as well, so that neither a shorter nor a longer type name passes. */
      if (tlen == 4 && strncmp(identifier + 1, "disk", 4) == 0) {
         isDisk = TRUE;
      } else if (!(tlen == 9 && strncmp(identifier + 1, "partition", 9) == 0)) {
         char *type = Util_StrndupOrPanic(identifier + 1, tlen);
         Log("FILE: Unknown identifier type '%s'!\n", type);
         free(type);
         return NULL;
      }
      /* strtok_r writes into its text, so it gets a copy. Splitting at plain commas is right
         because a comma inside a value is written as %2C. */
      char *pairs = Util_StrdupOrPanic(colon + 1);
      char *save = NULL;
      int values = 0;
      for (char *pair = strtok_r(pairs, ",", &save); pair != NULL;
           pair = strtok_r(NULL, ",", &save)) {
         char *eq = strchr(pair, '=');
         if (eq == NULL) {
            Log("FILE: Could not parse device property '%s'!\n", pair);
            /* A pair that cannot be parsed is skipped and the rest still count; the lookup is
               given up only when no usable pair remains. */
            continue;
         }
         *eq = '\0';
         char *value = NULL;
         if (!DiskUnescapeValue(eq + 1, &value)) {
            Log("FILE: Could not unescape device property value '%s' = '%s'!\n", pair, eq + 1);
            continue;
         }
         for (size_t i = 0; i < DISK_NUM_PROPS; i++) {
            if (strcmp(diskProps[i].name, pair) == 0) {
               /* A repeated property replaces the earlier value, which must be freed first. */
               free(want.values[i]);
               want.values[i] = diskProps[i].kind == DISK_UUID ? DiskLower(value) : value;
               /* The table now owns the text, so the free below must see NULL. A property name not
                  in the table keeps its value here and is freed there, without a message. */
               value = NULL;
               values++;
               break;
            }
         }
         free(value);
      }
      free(pairs);
      if (values == 0) {
         DiskDescFree(&want);
         return NULL;
      }
   }
   Bool diskWanted = FALSE;
   Bool partWanted = FALSE;
   for (size_t i = 0; i < DISK_NUM_PROPS; i++) {
      if (want.values[i] != NULL) {
         if (diskProps[i].partition) {
            partWanted = TRUE;
         } else {
            diskWanted = TRUE;
         }
      }
   }
   char **disks = NULL;
   int numDisks = DiskList(NULL, &disks);
   char *result = NULL;
   int candidates = 0;
   char *only = NULL;
   for (int i = 0; i < numDisks; i++) {
      /* Without wanted disk properties a partition search has to look at every disk, while a disk
         search has nothing to match and keeps none. */
      Bool keep = diskWanted ? DiskMatches(disks[i], FALSE, &want) : !isDisk;
      if (keep) {
         /* Kept names move to the front of the same array. candidates is never larger than i, so
            no unread name is overwritten, and only the first candidates entries still own memory
            afterwards. */
         disks[candidates++] = disks[i];
      } else {
         free(disks[i]);
      }
   }
   if (isDisk) {
      if (candidates == 1) {
         result = Str_AsprintfOrPanic(NULL, "/dev/%s", disks[0]);
      } else if (candidates > 1) {
         Log("FILE: Found multiple matching disks, skipping all!\n");
      }
   } else if (partWanted) {
      /* The single match is counted across all remaining disks, so two equal partitions on
         different disks are ambiguous too. A partition identifier with disk properties only does
         not get here and gives NULL. */
      Bool multiple = FALSE;
      for (int i = 0; i < candidates && !multiple; i++) {
         char **parts = NULL;
         int numParts = DiskList(disks[i], &parts);
         for (int j = 0; j < numParts; j++) {
            /* After a second match the comparisons stop, but the loop goes on, because the
               remaining names still have to be freed. */
            if (!multiple && DiskMatches(parts[j], TRUE, &want)) {
               if (only != NULL) {
                  multiple = TRUE;
               } else {
                  only = Util_StrdupOrPanic(parts[j]);
               }
            }
            free(parts[j]);
         }
         free(parts);
      }
      if (multiple) {
         Log("FILE: Found multiple matching partitions, skipping all!\n");
      } else if (only != NULL) {
         result = Str_AsprintfOrPanic(NULL, "/dev/%s", only);
      }
   }
   for (int i = 0; i < candidates; i++) {
      free(disks[i]);
   }
   free(disks);
   free(only);
   DiskDescFree(&want);
   return result;
}

/* --- UDisks2 --------------------------------------------------------------- */

static GDBusConnection *
DiskBus(void)
{
   /* Opens a private connection instead of GLib's shared one, because the callers close it when
      done and the shared one must stay open for other users. The second call runs only if the
      first succeeded, so error is still NULL when it is reused. */
   GError *error = NULL;
   gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
   GDBusConnection *bus = NULL;
   if (address != NULL) {
      bus = g_dbus_connection_new_for_address_sync(
         address,
         G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
         NULL, NULL, &error);
      g_free(address);
   }
   g_clear_error(&error);
   return bus;
}

/* UDisks2's object path of a block device (bytes other than [A-Za-z0-9] as _xx). */
static char *
DiskObjectPath(const char *name)
{
   /* The underscore starts an escape, so it is escaped as well: dm-0 becomes dm_2d0 and a_b
      becomes a_5fb. */
   DynamicBuffer b;
   DynamicBuffer_Init(&b);
   const char *head = "/org/freedesktop/UDisks2/block_devices/";
   DynamicBuffer_Append(&b, head, strlen(head));
   for (const char *p = name; *p; p++) {
      if (isalnum((unsigned char)*p)) {
         DynamicBuffer_Append(&b, p, 1);
      } else {
         char esc[4];
         snprintf(esc, sizeof esc, "_%02x", (unsigned char)*p);
         DynamicBuffer_Append(&b, esc, 3);
      }
   }
   DynamicBuffer_Append(&b, "", 1);
   return DynamicBuffer_Detach(&b);
}

static GVariant *
DiskCall(GDBusConnection *bus, const char *path, const char *iface, const char *method,
         GVariant *args, const GVariantType *reply, GError **error)
{
   /* Blocks for at most 30000 milliseconds. The caller must unref a reply; NULL means failure,
      with the reason in error. The call takes over args when they are fresh, floating values. */
   return g_dbus_connection_call_sync(bus, "org.freedesktop.UDisks2", path, iface, method, args,
                                      reply, G_DBUS_CALL_FLAGS_NONE, 30000, NULL, error);
}

static GVariant *
DiskNoOptions(void)
{
   /* An empty option dictionary, which these UDisks2 methods expect as their argument. Each call
      consumes the value, so a new one is made every time. */
   return g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), NULL, 0));
}

/* 0 unmounted, 1 not mounted, 2 failure. */
static int
DiskUnmountOne(GDBusConnection *bus, const char *name)
{
   char *path = DiskObjectPath(name);
   GError *error = NULL;
   GVariant *r = DiskCall(bus, path, "org.freedesktop.UDisks2.Filesystem", "Unmount",
                          DiskNoOptions(), NULL, &error);
   free(path);
   if (r != NULL) {
      g_variant_unref(r);
      return 0;
   }
   int result = 2;
   /* Only the remote error name tells "not mounted" from a real failure. A local error such as a
      timeout has no remote name and gives NULL, hence the test before the comparison. */
   gchar *remote = g_dbus_error_get_remote_error(error);
   if (remote != NULL && strcmp(remote, "org.freedesktop.UDisks2.Error.NotMounted") == 0) {
      result = 1;
   } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      Log("FILE: Timeout while waiting for the DA callback.\n");
   } else {
      Log("FILE: DA reported failure to unmount %s: %08X.\n", name, (unsigned)error->code);
   }
   g_free(remote);
   g_clear_error(&error);
   return result;
}

/* The order is connect, raise privileges if asked, unmount, eject if asked, drop privileges and
   close. The return value tells of the unmounting only: a failed eject is logged and does not
   change it. */
int
FileMacos_UnmountDev(const char *bsdDev, Bool wholeDev, Bool eject, Bool asProcessIdentity)
{
   const char *name = DiskStripDev(bsdDev);
   if (!DiskValidName(name)) {
      return 2;
   }
   GDBusConnection *bus = DiskBus();
   if (bus == NULL) {
      Log("FILE: Failed to create a DA session.\n");
      return 2;
   }
   uid_t uid = (uid_t)-1;
   if (asProcessIdentity) {
      /* From here to Id_LeaveSuperUser there must be no return, or the process would keep the
         raised identity. */
      uid = Id_EnterSuperUser();
   }
   int result;
   /* wholeDev has an effect only for a whole disk; given a partition, just that partition is
      unmounted. */
   if (wholeDev && !DiskIsPartition(name)) {
      /* Every mounted volume of the disk, then the disk itself. */
      char **parts = NULL;
      int n = DiskList(name, &parts);
      result = 1;
      for (int i = 0; i < n; i++) {
         int r = DiskUnmountOne(bus, parts[i]);
         /* A failure sticks, and a success only lifts "was not mounted". Results 1, 0, 1 add up to
            0, while 0, 2, 0 add up to 2. */
         if (r == 2 || (r == 0 && result == 1)) {
            result = r;
         }
         free(parts[i]);
      }
      free(parts);
      int r = DiskUnmountOne(bus, name);
      if (r == 2 || (r == 0 && result == 1)) {
         result = r;
      }
   } else {
      result = DiskUnmountOne(bus, name);
   }
   /* Ejecting also goes ahead when nothing was mounted, but not after a failed unmount, when a
      volume may still be in use. */
   if (eject && result != 2) {
      char *whole = DiskWholeOf(name);
      char *path = DiskObjectPath(whole != NULL ? whole : name);
      free(whole);
      GError *error = NULL;
      /* Eject belongs to the drive object, not to the block device, so the drive's path is first
         read from the Drive property of the whole disk. */
      GVariant *drive = DiskCall(bus, path, "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.freedesktop.UDisks2.Block", "Drive"),
                                 G_VARIANT_TYPE("(v)"), &error);
      free(path);
      const char *drivePath = NULL;
      GVariant *inner = NULL;
      if (drive != NULL) {
         g_variant_get(drive, "(v)", &inner);
         if (g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)) {
            /* The text belongs to inner, so inner may be released only after the Eject call has
               used it. */
            drivePath = g_variant_get_string(inner, NULL);
         }
      }
      /* GLib wants an empty error for each new call, so the result of the property read is cleared
         before Eject. */
      g_clear_error(&error);
      /* UDisks2 gives the path "/" for a block device without a drive, such as a loop device. Then
         no call is made, and the message below shows -1 because there is no error to report. */
      GVariant *r = drivePath != NULL && strcmp(drivePath, "/") != 0
                       ? DiskCall(bus, drivePath, "org.freedesktop.UDisks2.Drive", "Eject",
                                  DiskNoOptions(), NULL, &error)
                       : NULL;
      if (r == NULL) {
         Log("FILE: DA reported failure to eject %s: %d.\n", name,
             error != NULL ? error->code : -1);
      } else {
         g_variant_unref(r);
      }
      g_clear_error(&error);
      if (inner != NULL) {
         g_variant_unref(inner);
      }
      if (drive != NULL) {
         g_variant_unref(drive);
      }
   }
   if (asProcessIdentity) {
      Id_LeaveSuperUser(uid);
   }
   g_dbus_connection_close_sync(bus, NULL, NULL);
   g_object_unref(bus);
   return result;
}

void
FileMacos_MountDevAsyncNoResult(const char *bsdDev, Bool asProcessIdentity)
{
   const char *name = DiskStripDev(bsdDev);
   if (!DiskValidName(name)) {
      return;
   }
   GDBusConnection *bus = DiskBus();
   if (bus == NULL) {
      Warning("%s: Unable to create session.\n", "FileMacos_MountDevAsyncNoResult");
      return;
   }
   uid_t uid = (uid_t)-1;
   if (asProcessIdentity) {
      uid = Id_EnterSuperUser();
   }
   char *path = DiskObjectPath(name);
   /* Asked for, not awaited: the message only has to leave. */
   g_dbus_connection_call(bus, "org.freedesktop.UDisks2", path,
                          "org.freedesktop.UDisks2.Filesystem", "Mount", DiskNoOptions(), NULL,
                          G_DBUS_CALL_FLAGS_NONE, -1, NULL, NULL, NULL);
   /* The call above only queues the message, and closing does not flush it, so without this line
      the request could be lost. */
   g_dbus_connection_flush_sync(bus, NULL, NULL);
   free(path);
   if (asProcessIdentity) {
      Id_LeaveSuperUser(uid);
   }
   g_dbus_connection_close_sync(bus, NULL, NULL);
   g_object_unref(bus);
}

/* --- the library check ----------------------------------------------------- */

/* Owned by root and not writable by others (group too, for the file itself). */
static Bool
DiskTrustedPath(const char *path, char **why)
{
   struct stat st;
   /* Lstat does not follow links, so a symbolic link is refused here; DiskCheckCopy therefore
      passes a resolved path. On each FALSE why holds a new text that the caller frees. */
   if (Posix_Lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
      *why = Str_AsprintfOrPanic(NULL, "'%s' is not a regular file", path);
      return FALSE;
   }
   if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      *why = Str_AsprintfOrPanic(NULL, "'%s' is not owned by root or is writable by others", path);
      return FALSE;
   }
   char *dir = Util_StrdupOrPanic(path);
   /* Each parent is checked up to the root, because whoever can write to a folder can replace what
      is in it. For /usr/lib/x.so these are /usr/lib, /usr and /. */
   for (;;) {
      char *slash = strrchr(dir, '/');
      if (slash == NULL) {
         break;
      }
      if (slash == dir) {
         /* Keeps the slash when only the root is left; cutting it would leave an empty path, which
            cannot be looked up. */
         slash[1] = '\0';
      } else {
         *slash = '\0';
      }
      if (Posix_Stat(dir, &st) != 0 || st.st_uid != 0 || (st.st_mode & S_IWOTH) != 0) {
         *why = Str_AsprintfOrPanic(NULL, "folder '%s' is not owned by root or is writable by "
                                          "others",
                                    dir);
         free(dir);
         return FALSE;
      }
      if (strcmp(dir, "/") == 0) {
         break;
      }
   }
   free(dir);
   return TRUE;
}

/* Fills out with 32 lower-case digits and a NUL, the form dpkg's lists use, and only when the
   answer is TRUE. Once a step fails, ok skips the later ones, but the cleanup still runs. */
static Bool
DiskMd5(const char *path, char out[33])
{
   FILE *f = fopen(path, "rbe");
   if (f == NULL) {
      return FALSE;
   }
   EVP_MD_CTX *ctx = EVP_MD_CTX_new();
   Bool ok = ctx != NULL && EVP_DigestInit_ex(ctx, EVP_md5(), NULL) == 1;
   char buf[65536];
   size_t n;
   while (ok && (n = fread(buf, 1, sizeof buf, f)) > 0) {
      ok = EVP_DigestUpdate(ctx, buf, n) == 1;
   }
   /* fread returns 0 for a read error as well as at the end, so without this test a partly read
      file would get a checksum. */
   ok = ok && !ferror(f);
   unsigned char md[EVP_MAX_MD_SIZE];
   unsigned int len = 0;
   ok = ok && EVP_DigestFinal_ex(ctx, md, &len) == 1 && len == 16;
   EVP_MD_CTX_free(ctx);
   fclose(f);
   if (ok) {
      for (int i = 0; i < 16; i++) {
         /* Each step writes two digits and a NUL that the next step overwrites. The last one
            starts at 30 and puts its NUL at 32, the end of the 33 bytes. */
         snprintf(out + 2 * i, 3, "%02x", md[i]);
      }
   }
   return ok;
}

/* The checksum dpkg recorded for a file (path without its leading '/'), or FALSE. */
static Bool
DiskDpkgSum(const char *path, char sum[33])
{
   const char *dirName = diskDpkgDir != NULL ? diskDpkgDir : "/var/lib/dpkg/info";
   DIR *d = opendir(dirName);
   if (d == NULL) {
      return FALSE;
   }
   /* dpkg lists paths without the leading slash, so it is dropped before comparing. */
   const char *rel = path[0] == '/' ? path + 1 : path;
   size_t relLen = strlen(rel);
   Bool found = FALSE;
   struct dirent *e;
   char line[8192];
   while (!found && (e = readdir(d)) != NULL) {
      size_t nl = strlen(e->d_name);
      /* The ending .md5sums has 8 characters; the length test keeps the pointer from going before
         the start of a shorter name. */
      if (nl < 8 || strcmp(e->d_name + nl - 8, ".md5sums") != 0) {
         continue;
      }
      char *file = Str_AsprintfOrPanic(NULL, "%s/%s", dirName, e->d_name);
      FILE *f = fopen(file, "re");
      free(file);
      if (f == NULL) {
         continue;
      }
      while (fgets(line, sizeof line, f) != NULL) {
         /* "<32 hex>  <path>\n" */
         size_t len = strcspn(line, "\n");
         /* The digits and two blanks take 34 characters, and the length must fit exactly, so a
            longer path with the same beginning does not match. For usr/lib/x.so, 12 characters,
            the line must have 46. */
         if (len == 34 + relLen && line[32] == ' ' && line[33] == ' ' &&
             memcmp(line + 34, rel, relLen) == 0) {
            memcpy(sum, line, 32);
            sum[32] = '\0';
            found = TRUE;
            break;
         }
      }
      fclose(f);
   }
   closedir(d);
   return found;
}

/*
 * Debian's libraries carry no signature the system checks, so the least
 * sound substitute: the source is a root-owned file nobody else may change,
 * in folders nobody else may change, and when dpkg knows it, the copy that
 * will be loaded matches dpkg's checksum.
 */
static Bool
DiskCheckCopy(const char *source, const char *copy, char **why)
{
   /* Libraries are often reached through links, while the ownership test and dpkg's list concern
      the real file, so the link is resolved first. */
   char *real = realpath(source, NULL);
   if (real == NULL) {
      *why = Str_AsprintfOrPanic(NULL, "'%s' cannot be resolved", source);
      return FALSE;
   }
   Bool ok = DiskTrustedPath(real, why);
   char want[33];
   if (ok && DiskDpkgSum(real, want)) {
      char have[33];
      if (!DiskMd5(copy, have) || strcmp(have, want) != 0) {
         *why = Str_AsprintfOrPanic(NULL, "the copy of '%s' does not match its package", real);
         ok = FALSE;
      }
   }
   free(real);
   return ok;
}

/* Copies each file and checks it before going on to the next, stopping at the first failure; files
   copied by then stay in the folder. On TRUE the caller owns the folder path in dirOut, on FALSE
   it is NULL. */
Bool
FileMacOSValidateDesReq(const char *srcDir, const char *const *names, int count, char **dirOut)
{
   static const char fn[] = "FileMacOSValidateDesReq";
   *dirOut = File_GetSafeTmpDir(FALSE);
   if (*dirOut == NULL) {
      return FALSE;
   }
   /* Without names the call just supplies the safe temporary folder. */
   if (count == 0) {
      return TRUE;
   }
   Bool ok = TRUE;
   for (int i = 0; i < count && ok; i++) {
      char *src = Str_AsprintfOrPanic(NULL, "%s/%s", srcDir, names[i]);
      char *dst = Str_AsprintfOrPanic(NULL, "%s/%s", *dirOut, names[i]);
      if (!File_Copy(src, dst, TRUE)) {
         Warning("FILE: File_Copy failed, from \"%s\" to \"%s\"\n", src, dst);
         ok = FALSE;
      } else {
         char *why = NULL;
         if (!DiskCheckCopy(src, dst, &why)) {
            Log("%s: check for file \"%s\" failed: %s\n", fn, dst, why ? why : "");
            Warning("FILE: Failed to validate designated requirements \"%s\" for file \"%s\"\n",
                    DiskRequirement(), dst);
            ok = FALSE;
         } else {
            Log("FILE: Validated designated requirements \"%s\" for file \"%s\"\n",
                DiskRequirement(), dst);
         }
         free(why);
      }
      free(src);
      free(dst);
   }
   if (!ok) {
      free(*dirOut);
      *dirOut = NULL;
   }
   return ok;
}
