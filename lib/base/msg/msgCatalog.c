/*
 * The message catalog: a dictionary file per locale whose names are message
 * ids and whose values are the translated formats,
 * "<libdir>/messages/<locale>/<name>.krmsg", read as UTF-8 by default.
 * Catalogs are outside input: their formats are applied only to captured,
 * typed arguments (msg.c).
 */

#include "msg/msg.h"
#include "msg/msgInt.h"

#include <stdlib.h>
#include <string.h>

#include "dict/dictEnc.h"
#include "dict/dictFile.h"
#include "dict/dictionary.h"
#include "log/log.h"
#include "misc/misc.h"
#include "pref/pref.h"
#include "str/str.h"

/* Holds one process-wide translation dictionary and the name of its locale, which are replaced
   together under msgLock. Msg_SetLocaleEx builds a new dictionary and installs it only once it has
   loaded, while Msg_LoadMessageFile extends the current one or installs a first one. The lookup
   side takes no lock itself, so its caller must keep msgLock for as long as it uses the returned
   text. */
static Dictionary *msgCatalog;
static char *msgLocale;

Bool
MsgCatalogLoaded(void)
{
   return msgCatalog != NULL;
}

const char *
MsgCatalogLookup(const char *id)
{
   /* Serves as the default for Dictionary_Get, so an id the catalog lacks comes back as NULL. */
   const char *none = NULL;

   if (msgCatalog == NULL) {
      return NULL;
   }
   return *(char *const *)Dictionary_Get(msgCatalog, &none, DICT_STRING, id);
}

void
MsgCatalogFree(void)
{
   Dictionary_Free(msgCatalog);
   msgCatalog = NULL;
   free(msgLocale);
   msgLocale = NULL;
}

void
Msg_SetLocaleEx(const char *locale, const char *catalogName, const char *dir)
{
   char *libdir = NULL;
   char *path;
   Dictionary *catalog;
   MsgList *errors = NULL;

   Log("%s: HostLocale=%s UserLocale=%s\n", "Msg_SetLocaleEx", DictEnc_Name(DictEnc_Current()),
       locale != NULL ? locale : "NULL");
   if (locale == NULL) {
      MsgLock();
      MsgCatalogFree();
      MsgUnlock();
      return;
   }
   if (dir == NULL) {
      libdir = Preference_GetLibraryDirectory();
      if (libdir == NULL) {
         Warning("Cannot determine message file path for locale \"%s\".\n", locale);
         return;
      }
      dir = libdir;
   }
   /* For example, dir "/lib", locale "de" and catalogName "app" give "/lib/messages/de/app.krmsg". */
   path = Str_AsprintfOrPanic(NULL, "%s%smessages%s%s%s%s.%s", dir, "/", "/", locale, "/",
                              catalogName, "krmsg");
   free(libdir);
   catalog = Dictionary_Create();
   if (!Dictionary_LoadFileChecked(catalog, path, TRUE, DICT_ENC_UTF8, &errors)) {
      Msg_AppendMsgList(errors);
      MsgList_Free(errors);
      Msg_Reset(TRUE);
      /* The default texts are already English, so a locale starting with "en", such as "en_US",
         gets no warning here. */
      if (strncmp(locale, "en", 2) != 0) {
         Warning("Cannot load message dictionary \"%s\".\n", path);
      }
      Dictionary_Free(catalog);
      free(path);
      return;
   }
   MsgList_Free(errors);
   free(path);
   /* The file was read without the lock; only the swap needs it, because looked-up texts must stay
      valid while another thread holds msgLock. */
   MsgLock();
   Dictionary_Free(msgCatalog);
   msgCatalog = catalog;
   free(msgLocale);
   msgLocale = Util_StrdupOrPanic(locale);
   MsgUnlock();
}

void
Msg_SetLocale(const char *locale, const char *catalogName)
{
   Msg_SetLocaleEx(locale, catalogName, NULL);
}

/* The locale is recorded only when this file becomes the first catalog; otherwise its entries go
   into the present dictionary and msgLocale stays as it was. */
Bool
Msg_LoadMessageFile(const char *locale, const char *path)
{
   MsgList *errors = NULL;
   Bool ok;

   if (path == NULL) {
      return FALSE;
   }
   MsgLock();
   if (msgCatalog != NULL) {
      ok = Dictionary_LoadFileChecked(msgCatalog, path, FALSE, DICT_ENC_UTF8, &errors);
   } else {
      Dictionary *catalog = Dictionary_Create();
      ok = Dictionary_LoadFileChecked(catalog, path, TRUE, DICT_ENC_UTF8, &errors);
      if (ok) {
         msgCatalog = catalog;
         free(msgLocale);
         msgLocale = locale != NULL ? Util_StrdupOrPanic(locale) : NULL;
      } else {
         Dictionary_Free(catalog);
      }
   }
   MsgUnlock();
   if (!ok) {
      Msg_AppendMsgList(errors);
      Msg_Reset(TRUE);
      Warning("Cannot load message dictionary \"%s\".\n", path);
   }
   MsgList_Free(errors);
   return ok;
}

char *
Msg_GetLocale(void)
{
   char *copy;

   MsgLock();
   /* Copied under the lock because a locale change frees msgLocale; the caller owns the copy. */
   copy = msgLocale != NULL ? Util_StrdupOrPanic(msgLocale) : NULL;
   MsgUnlock();
   return copy;
}
