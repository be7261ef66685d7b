/*
 * Scatter-gather I/O vectors and the stream line reader.
 */
#include "iovector/iovector.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "misc/misc.h"
#include "panic/panic.h"

/* Copies bytes between flat buffers and lists of memory segments, cuts runs of sectors off a
   request, and reads text lines from a stdio stream. A vector owns at most its entry array, not
   the data, so duplicates and split pieces point at the same memory. The offset-based copies use
   IOVFind to turn a byte offset into an entry and a position within it, and IOVector_CopyOverlap
   builds on them. A vector whose first entry has the marker base and length 0 stands for zeros
   with no memory behind it, so the split handles it before touching entries. */
static Bool
IOVIsZeroVector(const IOVector *v)
{
   return v->numEntries > 0 && v->entries[0].base == IOVECTOR_ZERO_BASE &&
          v->entries[0].length == 0;
}

/* Header and entries share one zeroed block, with the entries right behind the struct.
   allocEntries stays NULL, which tells IOVector_Free that there is no separate array. */
IOVector *
IOVector_Allocate(uint32 numEntries)
{
   IOVector *v = Util_CallocOrPanic(1, sizeof *v + (size_t)numEntries * sizeof(IOVectorEntry));
   v->entries = (IOVectorEntry *)(v + 1);
   v->numEntries = numEntries;
   return v;
}

void
IOVector_Free(IOVector *v)
{
   if (v == NULL) {
      return;
   }
   /* entries itself is not freed: it may point into v's own block, and IOVector_Split moves it
      forward. free(NULL) does nothing, which covers vectors with inline entries. */
   free(v->allocEntries);
   free(v);
}

IOVector *
IOVector_Duplicate(const IOVector *v)
{
   IOVector *d = IOVector_Allocate(v->numEntries);
   /* Saved because the struct copy below overwrites the pointer to the new vector's own array. */
   IOVectorEntry *entries = d->entries;
   *d = *v;
   d->entries = entries;
   /* Without this reset both vectors would free the same array. */
   d->allocEntries = NULL;
   if (v->numEntries > 0) {
      memcpy(entries, v->entries, v->numEntries * sizeof *entries);
   }
   return d;
}

/* Duplicates without allocating when the entries fit into storage, which must then outlive out.
   With a capacity of 4, a vector of 3 entries uses storage, while one of 5 gets a heap array
   recorded in allocEntries for the owner of out to free. */
void
IOVector_DuplicateInto(const IOVector *v, uint32 capacity, IOVectorEntry *storage,
                       IOVector *out)
{
   *out = *v;
   out->allocEntries = NULL;
   if (v->numEntries <= capacity) {
      out->entries = storage;
   } else {
      out->allocEntries = Util_MallocOrPanic(v->numEntries * sizeof(IOVectorEntry));
      out->entries = out->allocEntries;
   }
   if (v->numEntries > 0) {
      memcpy(out->entries, v->entries, v->numEntries * sizeof(IOVectorEntry));
   }
}

/* Nothing is allocated: v refers to the caller's entry, which must live as long as v. 8 sectors of
   512 bytes give a length of 4096. */
uint64
IOVector_InitSingle(IOVector *v, IOVectorEntry *entry, uint64 startSector, uint64 numSectors,
                    uint32 sectorSize, void *buffer, Bool read)
{
   uint64 bytes = numSectors * sectorSize;
   entry->base = buffer;
   entry->length = bytes;
   v->startSector = startSector;
   v->numSectors = numSectors;
   v->numBytes = bytes;
   v->numEntries = 1;
   v->read = read;
   v->entries = entry;
   v->allocEntries = NULL;
   return bytes;
}

/* Clears numBytes bytes rather than whole entries: with numBytes 1000 and two entries of 600, the
   second has 400 bytes cleared. The entries must hold at least numBytes, or the VERIFY fails. */
void
IOVector_Zero(const IOVector *v)
{
   uint64 left = v->numBytes;
   uint32 i = 0;
   while (left > 0) {
      VERIFY(i < v->numEntries);
      uint64 n = v->entries[i].length < left ? v->entries[i].length : left;
      if (n > 0) {
         memset(v->entries[i].base, 0, n);
      }
      left -= n;
      i++;
   }
}

/* Tests single bytes up to an 8-byte boundary, then whole words, then the tail. For an address
   ending in 5 and a length of 20 that is 3 bytes, 2 words and 1 byte. An empty range counts as
   zero. */
static Bool
IOVBytesZero(const uint8 *p, uint64 len)
{
   while (len > 0 && ((uintptr_t)p & 7) != 0) {
      if (*p != 0) {
         return FALSE;
      }
      p++;
      len--;
   }
   while (len >= 8) {
      uint64 w;
      /* memcpy reads the word without breaking the aliasing rules of C. */
      memcpy(&w, p, 8);
      if (w != 0) {
         return FALSE;
      }
      p += 8;
      len -= 8;
   }
   while (len > 0) {
      if (*p != 0) {
         return FALSE;
      }
      p++;
      len--;
   }
   return TRUE;
}

/* Scans the full length of the entries, so bytes beyond numBytes count too. A vector without
   entries is zero. */
Bool
IOVector_IsZero(const IOVector *v)
{
   if (IOVIsZeroVector(v)) {
      return TRUE;
   }
   for (uint32 i = 0; i < v->numEntries; i++) {
      if (!IOVBytesZero(v->entries[i].base, v->entries[i].length)) {
         return FALSE;
      }
   }
   return TRUE;
}

/* Cuts the first numSectors off v and returns them as a new vector for the caller to free; v keeps
   the rest. numSectors must not exceed v->numSectors, since the subtractions are unsigned.
   Example: v starts at sector 100 with 16 sectors of 512 bytes in entries of 6144 and 2048.
   Splitting off 8 returns one entry of 4096 and leaves v at sector 108 with entries of 2048 and
   2048. */
IOVector *
IOVector_Split(IOVector *v, uint64 numSectors, uint32 sectorSize)
{
   uint64 bytes = numSectors * sectorSize;
   /* A zero vector has no lengths to divide, so both halves keep a marker entry and just the
      sector and byte counts change. */
   if (IOVIsZeroVector(v)) {
      IOVector *n = IOVector_Allocate(1);
      IOVectorEntry *e = n->entries;
      *n = *v;
      n->entries = e;
      n->allocEntries = NULL;
      n->numEntries = 1;
      e[0].base = IOVECTOR_ZERO_BASE;
      e[0].length = 0;
      n->numSectors = numSectors;
      n->numBytes = bytes;
      v->startSector += numSectors;
      v->numSectors -= numSectors;
      v->numBytes -= bytes;
      return n;
   }
   /* Taking everything cuts no entry. v stays allocated but empty, positioned just past its old
      end. */
   if (numSectors == v->numSectors) {
      IOVector *n = IOVector_Duplicate(v);
      v->startSector += numSectors;
      v->numSectors = 0;
      v->numBytes = 0;
      v->numEntries = 0;
      return n;
   }
   /* Count the entries the new vector needs. */
   uint64 covered = 0;
   uint32 whole = 0;
   /* An entry that ends exactly at the split point counts as whole, so v is not left with an empty
      remainder of it. */
   while (whole < v->numEntries && covered + v->entries[whole].length <= bytes) {
      covered += v->entries[whole].length;
      whole++;
   }
   Bool straddle = covered < bytes;
   uint32 count = whole + (straddle ? 1 : 0);
   IOVector *n = IOVector_Allocate(count);
   IOVectorEntry *e = n->entries;
   *n = *v;
   n->entries = e;
   n->allocEntries = NULL;
   n->numEntries = count;
   n->numSectors = numSectors;
   n->numBytes = bytes;
   if (whole > 0) {
      memcpy(e, v->entries, whole * sizeof *e);
   }
   /* The split point lies inside this entry: n gets the front, and v's entry is shortened in
      place. v's entry array must therefore be writable, even where the caller supplied it. */
   if (straddle) {
      VERIFY(whole < v->numEntries);
      uint64 part = bytes - covered;
      e[whole].base = v->entries[whole].base;
      e[whole].length = part;
      v->entries[whole].base = (uint8 *)v->entries[whole].base + part;
      v->entries[whole].length -= part;
   }
   /* Must follow the steps above, which index the old array. The consumed entries stay in their
      block until that is freed. */
   v->entries += whole;
   v->numEntries -= whole;
   v->startSector += numSectors;
   v->numSectors -= numSectors;
   v->numBytes -= bytes;
   return n;
}

/* Stops when size bytes are copied or the entries run out; in the second case the rest of buffer
   is left untouched. With entries of 300 and 300 and a size of 500, the second gives 200. */
void
IOVector_Gather(const IOVectorEntry *entries, uint32 count, void *buffer, size_t size)
{
   ASSERT_BUG(29009, buffer != NULL || size == 0);
   size_t done = 0;
   for (uint32 i = 0; i < count && done < size; i++) {
      size_t n = entries[i].length;
      if (n > size - done) {
         n = size - done;
      }
      if (n > 0) {
         memcpy((uint8 *)buffer + done, entries[i].base, n);
      }
      done += n;
      VERIFY(done <= size);
   }
}

/* The reverse of IOVector_Gather. Bytes that do not fit into the entries are not copied, and no
   count is returned. */
void
IOVector_Scatter(const void *buffer, size_t size, const IOVectorEntry *entries, uint32 count)
{
   ASSERT_BUG(29009, buffer != NULL || size == 0);
   size_t done = 0;
   for (uint32 i = 0; i < count && done < size; i++) {
      size_t n = entries[i].length;
      if (n > size - done) {
         n = size - done;
      }
      ASSERT_BUG(33859, entries[i].base != NULL || n == 0);
      if (n > 0) {
         memcpy(entries[i].base, (const uint8 *)buffer + done, n);
      }
      done += n;
      VERIFY(done <= size);
   }
}

/* Finds the entry holding offset; FALSE (and the log line) when none does. */
static Bool
IOVFind(const IOVectorEntry *entries, uint32 count, size_t offset, uint32 *index,
        size_t *within, int line)
{
   size_t sum = 0;
   uint32 i;
   for (i = 0; i < count; i++) {
      /* The strict comparison puts an offset on a boundary into the next entry that has bytes.
         With lengths 512, 0 and 1024, offset 512 gives index 2 and within 0. An offset equal to
         the total is not found. */
      if (sum + entries[i].length > offset) {
         *index = i;
         *within = offset - sum;
         return TRUE;
      }
      sum += entries[i].length;
   }
   /* line is the caller's own line number, so the message shows which copy was given the bad
      offset. */
   Log("IOV: %s:%d i %d (of %d), offsets: entry %zu, iov %zu invalid iov offset\n", __FILE__,
       line, (int)i, (int)count, sum, offset);
   return FALSE;
}

/* Returns the bytes copied, fewer than size when the entries end first and 0 when offset lies at
   or past their end. */
size_t
IOVector_GatherFrom(const IOVectorEntry *entries, uint32 count, void *buffer, size_t size,
                    size_t offset)
{
   uint32 i;
   size_t within;
   if (!IOVFind(entries, count, offset, &i, &within, __LINE__)) {
      return 0;
   }
   ASSERT_BUG(29009, buffer != NULL || size == 0);
   size_t done = 0;
   /* within applies to the first entry alone and is then reset. With entries of 100 and 200,
      offset 80 and size 50, the copies are 20 and 30 bytes. */
   for (; i < count && done < size; i++, within = 0) {
      size_t avail = entries[i].length - within;
      if (avail == 0) {
         continue;
      }
      size_t n = avail < size - done ? avail : size - done;
      memcpy((uint8 *)buffer + done, (const uint8 *)entries[i].base + within, n);
      done += n;
   }
   return done;
}

size_t
IOVector_ScatterAt(const void *buffer, size_t size, const IOVectorEntry *entries, uint32 count,
                   size_t offset)
{
   uint32 i;
   size_t within;
   if (!IOVFind(entries, count, offset, &i, &within, __LINE__)) {
      return 0;
   }
   ASSERT_BUG(29009, buffer != NULL || size == 0);
   size_t done = 0;
   for (; i < count && done < size; i++, within = 0) {
      size_t avail = entries[i].length - within;
      if (avail == 0) {
         continue;
      }
      /* Checked after empty entries are skipped, so those may have a NULL base. */
      ASSERT_BUG(33859, entries[i].base != NULL);
      size_t n = avail < size - done ? avail : size - done;
      memcpy((uint8 *)entries[i].base + within, (const uint8 *)buffer + done, n);
      done += n;
   }
   return done;
}

/* Copies the sectors both vectors cover and returns the byte count; both must use the same sector
   size. With a shift of 9, a source of 8 sectors from 0 and a target of 8 from 4, start is 2048
   and end 4096, so 2048 bytes go from source offset 2048 to target offset 0. */
uint64
IOVector_CopyOverlap(const IOVector *src, IOVector *dst, uint32 sectorShift)
{
   uint64 srcStart = src->startSector << sectorShift;
   uint64 dstStart = dst->startSector << sectorShift;
   uint64 srcEnd = srcStart + src->numBytes;
   uint64 dstEnd = dstStart + dst->numBytes;
   uint64 start = srcStart > dstStart ? srcStart : dstStart;
   uint64 end = srcEnd < dstEnd ? srcEnd : dstEnd;
   /* Ranges that merely touch have start equal to end and do not overlap. */
   if (start >= end) {
      Log("IOV: %s:%d iov [%llu:%llu] and [%llu:%llu] - no overlap!\n", __FILE__, __LINE__,
          (unsigned long long)src->startSector, (unsigned long long)src->numSectors,
          (unsigned long long)dst->startSector, (unsigned long long)dst->numSectors);
      return 0;
   }
   uint64 srcOff = start - srcStart;
   uint64 dstOff = start - dstStart;
   uint64 left = end - start;
   uint64 copied = 0;
   uint32 i;
   size_t within;
   if (!IOVFind(src->entries, src->numEntries, srcOff, &i, &within, __LINE__)) {
      return 0;
   }
   for (; i < src->numEntries && left > 0; i++, within = 0) {
      uint64 avail = src->entries[i].length - within;
      if (avail == 0) {
         continue;
      }
      uint64 n = avail < left ? avail : left;
      /* The target offset is looked up again for each source entry, so the two lists need not be
         divided alike. */
      size_t c = IOVector_ScatterAt((const uint8 *)src->entries[i].base + within, n,
                                    dst->entries, dst->numEntries, dstOff + copied);
      /* The target's entries ended before its numBytes did; what was copied so far is returned. */
      if (c == 0) {
         break;
      }
      copied += c;
      left -= c;
   }
   return copied;
}

void
IOV_Log(const IOVector *v)
{
   if (v == NULL) {
      Log("###### iov is NULL!! ######\n");
      return;
   }
   Log("###### dumping content of iov ######\n");
   Log("%s\n", v->read ? "READ" : "WRITE");
   Log("startSector = %lld\n", (long long)v->startSector);
   Log("numSectors = %lld\n", (long long)v->numSectors);
   Log("numBytes = %lld\n", (long long)v->numBytes);
   Log("numEntries = %d\n", (int)v->numEntries);
   for (uint32 i = 0; i < v->numEntries; i++) {
      Log("  entries[%d] = %p / %zu\n", (int)i, v->entries[i].base,
          (size_t)v->entries[i].length);
   }
}

/* Hands the caller a malloc'd line to free, without its terminator; for other results *line stays
   NULL. LF, CR and CR LF each end a line, and a maxLen of 0 means no limit. The text may hold NUL
   bytes, which length makes visible. */
int
Stream_ReadLine(FILE *stream, char **line, size_t maxLen, size_t *length)
{
   size_t cap = 128;
   size_t len = 0;
   char *buf = malloc(cap);
   *line = NULL;
   if (length != NULL) {
      *length = 0;
   }
   if (buf == NULL) {
      errno = ENOMEM;
      return STREAM_READLINE_ERROR;
   }
   Bool any = FALSE;
   for (;;) {
      int c = getc(stream);
      if (c == EOF) {
         if (ferror(stream)) {
            free(buf);
            return STREAM_READLINE_ERROR;
         }
         /* A last line without a terminator still counts as a line; EOF is reported when no
            character was read at all. */
         if (!any) {
            free(buf);
            return STREAM_READLINE_EOF;
         }
         break;
      }
      any = TRUE;
      if (c == '\n') {
         break;
      }
      if (c == '\r') {
         /* Looks one character past the CR to swallow the LF of a pair; any other character goes
            back for the next line. */
         int d = getc(stream);
         if (d != '\n' && d != EOF) {
            ungetc(d, stream);
         } else if (d == EOF && ferror(stream)) {
            free(buf);
            return STREAM_READLINE_ERROR;
         }
         break;
      }
      /* Tested after the terminators, so with a maxLen of 3 the line "abc" passes and "abcd"
         fails. The rest of a refused line stays in the stream. */
      if (maxLen != 0 && len >= maxLen) {
         free(buf);
         errno = E2BIG;
         return STREAM_READLINE_ERROR;
      }
      /* Keeps one byte for the final NUL: the first 128 bytes grow once 127 are used. */
      if (len + 1 >= cap) {
         size_t ncap = cap * 2;
         char *nb = realloc(buf, ncap);
         if (nb == NULL) {
            free(buf);
            errno = ENOMEM;
            return STREAM_READLINE_ERROR;
         }
         buf = nb;
         cap = ncap;
      }
      buf[len++] = (char)c;
   }
   buf[len] = '\0';
   *line = buf;
   if (length != NULL) {
      *length = len;
   }
   return STREAM_READLINE_OK;
}
