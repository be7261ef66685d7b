/*
 * Identity and privileges on Linux.
 *
 * Credentials are per thread in the kernel, but glibc's set*id wrappers
 * change every thread of the process; the raw system calls change the
 * calling thread only, which is what a root process that lets one thread run
 * as a user needs. The saved user id stays 0, so the thread can come back.
 *
 * Authorization goes to polkit on the system bus: the subject is this
 * process (its id, start time and user), or a client's, installed from its
 * external form by a helper.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "id/id.h"

#include <errno.h>
#include <gio/gio.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "log/log.h"
#include "misc/misc.h"
#include "panic/panic.h"

#define ID_AUTH_MAGIC 0x41524d4cu /* "LMRA" */

struct IdAuthRef {
   uint32 pid;
   int32 uid;
   uint64 startTime; /* clock ticks after boot, as /proc gives it */
};

/* The external form: 32 bytes in host order. */
typedef struct IdAuthExternal {
   uint32 magic;
   uint32 pid;
   int32 uid;
   uint32 reserved;
   uint64 startTime;
   uint64 reserved2;
} IdAuthExternal;

_Static_assert(sizeof(IdAuthExternal) == ID_AUTH_EXTERNAL_SIZE, "external form size");

static IdAuthRef *_Atomic idAuthRef;

static long
IdSetResUid(uid_t r, uid_t e, uid_t s)
{
   return syscall(SYS_setresuid, r, e, s);
}

static long
IdSetResGid(gid_t r, gid_t e, gid_t s)
{
   return syscall(SYS_setresgid, r, e, s);
}

uid_t
Id_EnterSuperUser(void)
{
   uid_t uid = geteuid();

   if (uid == (uid_t)-1) {
      NOT_IMPLEMENTED();
   }
   if (uid == 0) {
      return (uid_t)-1; /* already root */
   }
   /* Back to the process's own credentials: user first, for the right to
    * change the group. */
   if (IdSetResUid((uid_t)-1, 0, (uid_t)-1) != 0 || IdSetResGid((gid_t)-1, 0, (gid_t)-1) != 0) {
      Log("Failed to get super user privileges.\n");
   }
   return uid;
}

void
Id_LeaveSuperUser(uid_t uid)
{
   if (uid == (uid_t)-1 || uid == geteuid()) {
      return;
   }
   /* The group while still privileged, then the user; the saved user id
    * stays 0. */
   gid_t gid = getegid();
   if (IdSetResGid((gid_t)-1, gid, (gid_t)-1) != 0 || IdSetResUid((uid_t)-1, uid, 0) != 0) {
      Log("Failed to release super user privileges.\n");
   }
}

Bool
Id_IsSetIdProcess(void)
{
   return getauxval(AT_SECURE) != 0 || getuid() != geteuid() || getgid() != getegid();
}

int
Id_SetGid(gid_t gid)
{
   (void)gid;
   Warning("XXXMACOS: implement %s\n", "Id_SetGid");
   return -1;
}

int
Id_SetRESUid(uid_t uid, uid_t euid, uid_t suid)
{
   (void)uid;
   (void)euid;
   (void)suid;
   Warning("XXX: implement %s\n", "Id_SetRESUid");
   return -1;
}

int
Id_SetREUid(uid_t uid, uid_t euid)
{
   (void)uid;
   (void)euid;
   Warning("XXXMACOS: implement %s\n", "Id_SetREUid");
   return -1;
}

/* The process's start time, field 22 of /proc/<pid>/stat. */
static Bool
IdStartTime(pid_t pid, uint64 *startTime)
{
   char path[64], buf[1024];
   snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
   FILE *f = fopen(path, "re");
   if (f == NULL) {
      return FALSE;
   }
   size_t n = fread(buf, 1, sizeof buf - 1, f);
   fclose(f);
   buf[n] = '\0';
   /* The command name may hold blanks and parentheses: skip past its end. */
   char *p = strrchr(buf, ')');
   if (p == NULL) {
      return FALSE;
   }
   p++;
   for (int field = 3; field < 22; field++) {
      p = strchr(p + 1, ' ');
      if (p == NULL) {
         return FALSE;
      }
   }
   char *end;
   errno = 0;
   unsigned long long v = strtoull(p + 1, &end, 10);
   if (errno != 0 || end == p + 1) {
      return FALSE;
   }
   *startTime = v;
   return TRUE;
}

static IdAuthRef *
IdAuthInstall(IdAuthRef *ref)
{
   IdAuthRef *expected = NULL;
   if (!atomic_compare_exchange_strong(&idAuthRef, &expected, ref)) {
      free(ref);
      return expected;
   }
   return ref;
}

IdAuthRef *
Id_AuthGet(void)
{
   IdAuthRef *ref = atomic_load(&idAuthRef);
   if (ref != NULL) {
      return ref;
   }
   uint64 startTime;
   if (!IdStartTime(getpid(), &startTime)) {
      Warning("%s: AuthorizationCreate failed, error %d.\n", "IdAuthCreate", errno);
      return NULL;
   }
   ref = Util_CallocOrPanic(1, sizeof *ref);
   ref->pid = (uint32)getpid();
   /* The process's own user, also when this thread runs as another. */
   ref->uid = (int32)getuid();
   ref->startTime = startTime;
   return IdAuthInstall(ref);
}

void *
Id_AuthGetExternal(size_t *size)
{
   IdAuthRef *ref = Id_AuthGet();
   if (ref == NULL) {
      Warning("AuthorizationMakeExternalForm() failed.\n");
      return NULL;
   }
   IdAuthExternal *ext = calloc(1, sizeof *ext);
   if (ext == NULL) {
      Warning("Unable to allocate an AuthorizationExternalForm.\n");
      return NULL;
   }
   ext->magic = ID_AUTH_MAGIC;
   ext->pid = ref->pid;
   ext->uid = ref->uid;
   ext->startTime = ref->startTime;
   if (size != NULL) {
      *size = sizeof *ext;
   }
   return ext;
}

Bool
Id_AuthSet(const void *externalForm, size_t size)
{
   if (externalForm == NULL || size != ID_AUTH_EXTERNAL_SIZE) {
      Warning("%s: Invalid argument.\n", "Id_AuthSet");
      return FALSE;
   }
   IdAuthExternal ext;
   memcpy(&ext, externalForm, sizeof ext);
   if (ext.magic != ID_AUTH_MAGIC || ext.pid == 0) {
      Warning("AuthorizationCreateFromExternalForm failed.\n");
      return FALSE;
   }
   if (atomic_load(&idAuthRef) != NULL) {
      NOT_IMPLEMENTED();
   }
   IdAuthRef *ref = Util_CallocOrPanic(1, sizeof *ref);
   ref->pid = ext.pid;
   ref->uid = ext.uid;
   ref->startTime = ext.startTime;
   if (IdAuthInstall(ref) != ref) {
      NOT_IMPLEMENTED();
   }
   return TRUE;
}

Bool
Id_AuthCheck(const char *right, const char *prompt, Bool showUI)
{
   IdAuthRef *ref = Id_AuthGet();
   GError *error = NULL;
   Bool authorized = FALSE;

   if (ref == NULL || right == NULL) {
      return FALSE;
   }

   /* A connection of our own: the shared system-bus connection ends the
    * process when the bus goes away. */
   gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
   GDBusConnection *bus = NULL;
   if (address != NULL) {
      bus = g_dbus_connection_new_for_address_sync(
         address,
         G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
         NULL, NULL, &error);
      g_free(address);
   }
   if (bus == NULL) {
      Log("Id_AuthCheck: no system bus for the authorization of %s: %s\n", right,
          error != NULL ? error->message : "unknown error");
      g_clear_error(&error);
      return FALSE;
   }

   GVariantBuilder subject;
   g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
   g_variant_builder_add(&subject, "{sv}", "pid", g_variant_new_uint32(ref->pid));
   g_variant_builder_add(&subject, "{sv}", "start-time", g_variant_new_uint64(ref->startTime));
   g_variant_builder_add(&subject, "{sv}", "uid", g_variant_new_int32(ref->uid));
   GVariantBuilder details;
   g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
   if (prompt != NULL) {
      g_variant_builder_add(&details, "{ss}", "prompt", prompt);
   }
   guint32 flags = showUI ? 1 : 0; /* AllowUserInteraction */

   GVariant *reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
      "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization",
      g_variant_new("((sa{sv})sa{ss}us)", "unix-process", &subject, right, &details, flags, ""),
      G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, showUI ? G_MAXINT : -1, NULL, &error);
   if (reply == NULL) {
      Log("Id_AuthCheck: the authorization of %s could not be checked: %s\n", right,
          error != NULL ? error->message : "unknown error");
      g_clear_error(&error);
   } else {
      gboolean isAuthorized = FALSE, isChallenge = FALSE;
      g_variant_get(reply, "((bb@a{ss}))", &isAuthorized, &isChallenge, NULL);
      authorized = isAuthorized ? TRUE : FALSE;
      g_variant_unref(reply);
   }
   g_object_unref(bus);
   return authorized;
}
