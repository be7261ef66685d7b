/*
 * The host name and the machine identity: a hash of the host name and the
 * hardware address of one network interface, computed once per process and
 * published by compare-and-swap. Host locks and host identifiers build on
 * it, so the interface choice is stable: of the non-loopback interfaces
 * with a non-zero 6-byte address, those backed by a device come first, then
 * the first by name.
 */

#include "random/random.h"

#include <errno.h>
#include <ifaddrs.h>
#include <limits.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "log/log.h"
#include "misc/misc.h"
#include "unicode/unicode.h"

char *
Hostinfo_HostName(void)
{
   struct utsname un;

   if (uname(&un) < 0 || un.nodename[0] == '\0') {
      return NULL;
   }
   /* The name is read as US-ASCII: any other byte becomes U+FFFD. */
   return Unicode_AllocWithLength(un.nodename, -1, STRING_ENCODING_US_ASCII);
}

static Bool
HostinfoQualifies(const HostinfoInterface *itf)
{
   static const uint8 zero[6];

   return itf->hasAddress && !itf->loopback && memcmp(itf->address, zero, 6) != 0;
}

uint64
Hostinfo_PickHardwareID(const HostinfoInterface *list, size_t count)
{
   const HostinfoInterface *best = NULL;
   uint64 id = 0;
   size_t k;

   for (k = 0; k < count; k++) {
      const HostinfoInterface *itf = &list[k];

      if (!HostinfoQualifies(itf)) {
         continue;
      }
      if (best == NULL || (itf->hasDevice && !best->hasDevice) ||
          (itf->hasDevice == best->hasDevice && strcmp(itf->name, best->name) < 0)) {
         best = itf;
      }
   }
   if (best != NULL) {
      /* The six address bytes in address order, then two zero bytes. */
      memcpy(&id, best->address, 6);
   }
   return id;
}

static Bool
HostinfoHasDevice(const char *name)
{
   char path[PATH_MAX];
   struct stat st;

   if (snprintf(path, sizeof path, "/sys/class/net/%s/device", name) >= (int)sizeof path) {
      return FALSE;
   }
   return lstat(path, &st) == 0;
}

static Bool
HostinfoObtainHardwareID(uint64 *id, int *error)
{
   struct ifaddrs *ifas;
   struct ifaddrs *ifa;
   HostinfoInterface *list;
   size_t count = 0;
   size_t k = 0;

   if (getifaddrs(&ifas) != 0) {
      *error = errno;
      Warning("%s getifaddrs failure: %s.\n", "ObtainHardwareID", Err_Errno2String(*error));
      return FALSE;
   }
   for (ifa = ifas; ifa != NULL; ifa = ifa->ifa_next) {
      count++;
   }
   list = Util_CallocOrPanic(count == 0 ? 1 : count, sizeof *list);
   for (ifa = ifas; ifa != NULL; ifa = ifa->ifa_next) {
      const struct sockaddr_ll *ll = (const struct sockaddr_ll *)ifa->ifa_addr;
      HostinfoInterface *itf;

      if (ll == NULL || ll->sll_family != AF_PACKET) {
         continue;
      }
      itf = &list[k++];
      itf->name = ifa->ifa_name;
      itf->loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0 || ll->sll_hatype == ARPHRD_LOOPBACK;
      itf->hasAddress = ll->sll_halen == 6;
      if (itf->hasAddress) {
         memcpy(itf->address, ll->sll_addr, 6);
      }
      itf->hasDevice = HostinfoHasDevice(ifa->ifa_name);
   }
   *id = Hostinfo_PickHardwareID(list, k);
   free(list);
   freeifaddrs(ifas);
   return TRUE;
}

/* The published values: 0 while not computed, else the value with a flag
 * bit above it (the hardware identity uses only its low six bytes). */
#define HOSTINFO_PUBLISHED (1ULL << 63)
static _Atomic uint64 hostNameHashSlot;
static _Atomic uint64 hardwareIDSlot;

/* Publishes value unless another thread did first; answers the value that
 * stands. */
static uint64
HostinfoPublish(_Atomic uint64 *slot, uint64 value)
{
   uint64 expected = 0;

   if (atomic_compare_exchange_strong(slot, &expected, value | HOSTINFO_PUBLISHED)) {
      return value;
   }
   return expected & ~HOSTINFO_PUBLISHED;
}

void
Hostinfo_MachineID(uint32 *hostNameHash, uint64 *hardwareID)
{
   uint64 published = atomic_load(&hostNameHashSlot);

   if (published == 0) {
      char *name = Hostinfo_HostName();
      uint32 h = 0;

      if (name == NULL) {
         Warning("%s Hostinfo_HostName failure; providing default.\n", "Hostinfo_MachineID");
      } else {
         const unsigned char *p;

         h = 5381;
         for (p = (const unsigned char *)name; *p != '\0'; p++) {
            h = h * 33 + *p;
         }
         free(name);
      }
      published = HostinfoPublish(&hostNameHashSlot, h);
   }
   *hostNameHash = (uint32)published;

   published = atomic_load(&hardwareIDSlot);
   if (published == 0) {
      uint64 id = 0;
      int error = 0;

      if (!HostinfoObtainHardwareID(&id, &error)) {
         Warning("%s ObtainHardwareID failure (%s); providing default.\n", "Hostinfo_MachineID",
                 Err_Errno2String(error));
         id = 0;
      }
      *hardwareID = HostinfoPublish(&hardwareIDSlot, id);
   } else {
      *hardwareID = published & ~HOSTINFO_PUBLISHED;
   }
}

char *
Util_CanonicalPath(const char *path)
{
   return realpath(path, NULL);
}

Bool
Util_EqualIgnoringCase(const char *a, const char *b)
{
   return strcasecmp(a, b) == 0;
}

Bool
Util_IsAbsolutePath(const char *path)
{
   return path != NULL && path[0] == '/';
}
