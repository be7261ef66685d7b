/*
 * Error texts that stay valid for the life of the process: each number's
 * text is made once and kept in two lock-free tables, number to record and
 * text address to record, so a text handed out can be recognised later.
 */

#include "misc/misc.h"

#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include "hashtable/hashtable.h"
#include "printf/printf.h"
#include "str/str.h"

#define ERR_TABLE_SIZE 2048
#define ERR_BUFFER_SIZE 2048

typedef struct {
   int number;
   char *text;
} ErrInfo;

static HashTable *volatile errNumTable;
static HashTable *volatile errPtrTable;

char *
ErrStrerror(int errorNumber, char *buf, size_t size)
{
   /* The GNU strerror_r answers a text that may not be in buf. */
   char *text = strerror_r(errorNumber, buf, size);

   if (text == NULL || strncmp(text, "Unknown error", 13) == 0) {
      Str_Snprintf(buf, size, "Unknown error %d", errorNumber);
      return buf;
   }
   if (text != buf) {
      Str_Snprintf(buf, size, "%s", text);
   }
   return buf;
}

const char *
Err_Errno2String(int errorNumber)
{
   int savedErrno = errno;
   HashTable *numTable;
   HashTable *ptrTable;
   ErrInfo *info;
   void *found;

   numTable = HashTable_AllocShared(&errNumTable, ERR_TABLE_SIZE,
                                    HASH_INT_KEY | HASH_FLAG_ATOMIC, NULL);
   ptrTable = HashTable_AllocShared(&errPtrTable, ERR_TABLE_SIZE,
                                    HASH_INT_KEY | HASH_FLAG_ATOMIC, NULL);

   if (HashTable_Find(numTable, (const void *)(intptr_t)errorNumber, &found)) {
      info = found;
   } else {
      char buf[ERR_BUFFER_SIZE];
      ErrInfo *made;
      size_t len;

      ErrStrerror(errorNumber, buf, sizeof buf);
      made = Util_MallocOrPanic(sizeof *made);
      made->number = errorNumber;
      made->text = Util_StrdupOrPanic(buf);
      len = strlen(made->text);
      made->text[BsdUtf8WholePrefix(made->text, len)] = '\0';
      info = HashTable_FindOrAdd(numTable, (const void *)(intptr_t)errorNumber, made);
      if (info != made) {
         free(made->text);
         free(made);
      }
   }
   HashTable_FindOrAdd(ptrTable, info->text, info);
   errno = savedErrno;
   return info->text;
}

const char *
Err_ErrString(void)
{
   return Err_Errno2String(errno);
}

int
Err_String2Errno(const char *text)
{
   HashTable *ptrTable = HashTable_AllocShared(&errPtrTable, ERR_TABLE_SIZE,
                                               HASH_INT_KEY | HASH_FLAG_ATOMIC, NULL);
   void *found;

   if (HashTable_Find(ptrTable, text, &found)) {
      return ((ErrInfo *)found)->number;
   }
   return -1;
}
