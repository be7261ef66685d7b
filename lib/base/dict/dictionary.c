/*
 * The in-memory dictionary: entries in insertion order with a name table,
 * typed reads with defaults, writes, text conversions, merging, export and
 * the log dump.
 */

#include "dict/dictInt.h"

#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "log/log.h"
#include "misc/misc.h"
#include "panic/panic.h"
#include "str/str.h"

/* The name index starts with this many slots and doubles whenever it would
 * become more than half full. */
#define DICT_INDEX_MIN_SLOTS 64
/* Size of the stack buffer in which the printf-style functions at the end of this file build an
   entry name. */
#define DICT_NAME_SIZE 1024

/* Shared answers for defaults that are the zero of their type (or -1). */
static const Bool dictFalse = FALSE;
static const Bool dictTrue = TRUE;
/* The reader returns addresses of these constants instead of creating an entry. They outlive every
   dictionary, but callers must treat what they get as read-only. */
static const int32 dictZero32 = 0;
static const int32 dictMinusOne32 = -1;
static const double dictZeroDouble = 0.0;
static const int64 dictZero64 = 0;
/* A text value is read as a pointer to a char pointer, so a NULL default needs a real NULL pointer
   object whose address can be returned. */
static const char *const dictNullString = NULL;

#define DICT_CHECK(dict) ASSERT_BUG(4947, (dict) != NULL)

static void
DictCheckType(int type)
{
   /* Flags such as DICT_CLEAR and DICT_HEADER are masked off first. Only the upper bound is
      tested, so this relies on DICT_INT64 being the highest type value. */
   if ((type & DICT_TYPE_MASK) > DICT_INT64) {
      NOT_REACHED();
   }
}

/* The index exists from the start and is never empty of free slots, so lookups can run without
   checking for a missing table. Allocation failure panics, so the result is not NULL. */
Dictionary *
Dictionary_Create(void)
{
   Dictionary *dict = Util_CallocOrPanic(1, sizeof *dict);

   dict->slots = Util_CallocOrPanic(DICT_INDEX_MIN_SLOTS, sizeof *dict->slots);
   dict->slotMask = DICT_INDEX_MIN_SLOTS - 1;
   /* Zeroed memory would read as encoding value 0, so the "none set" state has to be stored
      explicitly. It also differs from -1, which stands for the current encoding. */
   dict->encoding = DICT_NO_ENCODING;
   return dict;
}

void
DictFreeValue(int32 type, DictValue *v)
{
   /* Only the text types own memory. For the others the union holds a number, and its bits must
      not be taken for a pointer. */
   if (type == DICT_ANY || type == DICT_STRING) {
      free(v->s);
      v->s = NULL;
   }
}

void
DictFreeEntryValue(DictEntry *e)
{
   /* A text carved out of an arena block is not a malloc result of its own, so passing it to free
      would corrupt the heap. The flag is dropped because the next value stored here will be a
      separate allocation. */
   if (e->valueInArena) {
      /* Released with the arena. */
      e->value.s = NULL;
      e->valueInArena = FALSE;
   } else {
      DictFreeValue(e->type, &e->value);
   }
}

/* Releases what the entry owns without unlinking it. The caller must already have taken it out of
   the index and the list, or be discarding both as Dictionary_Clear does. The name goes with the
   record, since it is stored in nameBuf. */
static void
DictFreeEntry(DictEntry *e)
{
   DictFreeEntryValue(e);
   free(e->textCache);
   if (!e->inArena) {
      free(e);
   }
}

/* With its header, a minimum block comes to 64 bytes less than 64 KiB. */
#define DICT_ARENA_MIN_BLOCK (64 * 1024 - sizeof(DictArenaBlock) - 64)
#define DICT_ARENA_MAX_BLOCK (4 * 1024 * 1024)

/* A new empty block of that many bytes, first in the arena and counted. */
static DictArenaBlock *
DictArenaAddBlock(Dictionary *dict, size_t bytes)
{
   DictArenaBlock *b = Util_MallocOrPanic(sizeof *b + bytes);

   b->next = dict->arena;
   b->size = bytes;
   b->used = 0;
   dict->arena = b;
   dict->arenaBytes += bytes;
   return b;
}

/* The memory is not zeroed, and a single piece cannot be freed: it lasts until DictArenaRelease.
   Callers therefore set every field themselves or clear the record first. */
void *
DictArenaAlloc(Dictionary *dict, size_t size)
{
   DictArenaBlock *b = dict->arena;
   void *p;

   /* Rounds up to a multiple of 8, for example 13 to 16, so that the next piece starts aligned for
      the records' pointers and 64-bit values. */
   size = (size + 7) & ~(size_t)7;
   if (b == NULL || b->size - b->used < size) {
      /* Each block as large as all before it, within bounds. */
      size_t blockSize = dict->arenaBytes;
      /* Sizing a block by the total so far makes the arena double: about 64K, 64K, 128K, 256K and
         so on, up to 4 MB a block. This keeps the number of blocks small for large dictionaries
         without wasting much on small ones. */
      if (blockSize < DICT_ARENA_MIN_BLOCK) {
         blockSize = DICT_ARENA_MIN_BLOCK;
      } else if (blockSize > DICT_ARENA_MAX_BLOCK) {
         blockSize = DICT_ARENA_MAX_BLOCK;
      }
      /* A request above the bounds still gets a block that holds it whole. Whatever was left in
         the previous block stays unused, because only the newest block is carved from. */
      if (blockSize < size) {
         blockSize = size;
      }
      b = DictArenaAddBlock(dict, blockSize);
   }
   p = b->data + b->used;
   b->used += size;
   return p;
}

/* Lets a loader that knows its total avoid several growing blocks. DictArenaAlloc rounds every
   piece up to 8 bytes, so the total given here must include that rounding for the pieces to fit
   into the one block. */
void
DictArenaReserve(Dictionary *dict, size_t bytes)
{
   DictArenaBlock *b = dict->arena;

   bytes = (bytes + 7) & ~(size_t)7;
   if (b != NULL && b->size - b->used >= bytes) {
      return;
   }
   if (bytes < DICT_ARENA_MIN_BLOCK) {
      bytes = DICT_ARENA_MIN_BLOCK;
   }
   /* One block for the whole load: what is not used of it is never touched. */
   DictArenaAddBlock(dict, bytes);
}

/* Every record, name, line text and value in the arena becomes invalid here, so no list or index
   may still be walked through them afterwards. */
static void
DictArenaRelease(Dictionary *dict)
{
   while (dict->arena != NULL) {
      DictArenaBlock *b = dict->arena;
      dict->arena = b->next;
      free(b);
   }
   /* The total also steers the size of the next block, so a cleared dictionary starts small again. */
   dict->arenaBytes = 0;
}

/*
 * The name index. Names are equal when they match with ASCII letters
 * compared without regard to case; the hash (FNV-1a over the bytes with
 * ASCII letters lowered) agrees with that.
 */
static inline unsigned char
DictFoldByte(unsigned char c)
{
   return c >= 'A' && c <= 'Z' ? (unsigned char)(c + ('a' - 'A')) : c;
}

/* The bytes of a word with their ASCII capitals lowered. */
static inline uint64
DictFoldWord(uint64 w)
{
   /* Folds eight bytes at once without branches. The top bits are cleared first so that no sum
      carries into the neighbouring byte. For 'A' (0x41), 0x41 + 0x3f = 0x80 sets the top bit; for
      'Z' (0x5a), 0x5a + 0x25 = 0x7f does not, while the next character, 0x5b, gives 0x80. */
   const uint64 ones = 0x0101010101010101ull;
   uint64 t = w & (0x7f * ones);
   uint64 atLeastA = t + (0x80 - 'A') * ones; /* top bit: t >= 'A' */
   uint64 beyondZ = t + (0x80 - 'Z' - 1) * ones; /* top bit: t > 'Z' */
   /* The ~w term leaves out bytes above 0x7f, whose low seven bits may look like a capital. UTF-8
      bytes thus stay unchanged, as they do in DictFoldByte. */
   uint64 capitals = atLeastA & ~beyondZ & ~w & (0x80 * ones);

   /* Each marked byte holds 0x80, and shifted right by two that is 0x20, the distance from a
      capital to its small letter. */
   return w | (capitals >> 2);
}

/* The multiplication pushes differences towards the high bits. The shift brings them back down,
   which matters because a slot is chosen from the low bits of the hash. */
static inline uint64
DictHashMix(uint64 h, uint64 w)
{
   h = (h ^ w) * 0xff51afd7ed558ccdull;
   return h ^ (h >> 32);
}

/* Names that DictNamesEqual calls equal must hash alike, or lookups would miss them; both sides
   fold just the ASCII capitals. The value is for use in memory only, since the full words are
   loaded in the machine's byte order. */
uint32
DictNameHashN(const char *name, size_t len)
{
   /* The length goes into the start value because the last partial word is padded with zero bytes,
      which alone would not tell how long the name was. */
   uint64 h = 0x9e3779b97f4a7c15ull ^ len;
   uint64 w;

   while (len >= 8) {
      /* The name may start at any address, and memcpy reads a word from it without an alignment
         requirement. */
      memcpy(&w, name, 8);
      h = DictHashMix(h, DictFoldWord(w));
      name += 8;
      len -= 8;
   }
   if (len > 0) {
      const unsigned char *b = (const unsigned char *)name;
      w = 0;
      /* Builds the last word from one to seven bytes without reading past the end of the name,
         which need not be NUL-terminated here. */
      while (len > 0) {
         len--;
         w = (w << 8) | b[len];
      }
      h = DictHashMix(h, DictFoldWord(w));
   }
   h ^= h >> 29;
   h *= 0xc4ceb9fe1a85ec53ull;
   h ^= h >> 32;
   return (uint32)h;
}

uint32
DictNameHash(const char *name)
{
   return DictNameHashN(name, strlen(name));
}

static Bool
DictNamesEqual(const char *a, const char *b)
{
   const unsigned char *p = (const unsigned char *)a;
   const unsigned char *q = (const unsigned char *)b;

   /* When both strings end together the two NULs compare equal and the inner test ends the loop.
      If one ends earlier, its NUL differs from the other's byte and the loop stops there. */
   while (DictFoldByte(*p) == DictFoldByte(*q)) {
      if (*p == '\0') {
         return TRUE;
      }
      p++;
      q++;
   }
   return FALSE;
}

/* Stores without looking for an equal name, so the caller must know the name is new. At least one
   slot has to be free, or the probe would never end. */
static void
DictIndexPlace(DictSlot *slots, uint32 mask, DictEntry *e, uint32 hash)
{
   uint32 i = hash & mask;

   while (slots[i].entry != NULL) {
      i = (i + 1) & mask;
   }
   slots[i].entry = e;
   slots[i].hash = hash;
}

static void
DictIndexAdd(Dictionary *dict, DictEntry *e)
{
   /* Keeps at least half of the slots empty, which bounds the probe runs and guarantees that each
      search meets an empty slot. With 64 slots the 33rd entry triggers growth: 33 * 2 = 66 is more
      than 64, so the table becomes 128. */
   if ((uint64)(dict->slotsUsed + 1) * 2 > (uint64)dict->slotMask + 1) {
      uint32 oldCount = dict->slotMask + 1;
      uint32 newMask = oldCount * 2 - 1;
      DictSlot *bigger = Util_CallocOrPanic((size_t)newMask + 1, sizeof *bigger);
      uint32 i;

      for (i = 0; i < oldCount; i++) {
         if (dict->slots[i].entry != NULL) {
            /* A slot depends on the mask, so all entries are placed anew. The hash kept in the
               slot saves reading the entries themselves. */
            DictIndexPlace(bigger, newMask, dict->slots[i].entry, dict->slots[i].hash);
         }
      }
      free(dict->slots);
      dict->slots = bigger;
      dict->slotMask = newMask;
   }
   DictIndexPlace(dict->slots, dict->slotMask, e, e->hash);
   dict->slotsUsed++;
}

/* Avoids repeated doubling during a load whose size is known beforehand. It only enlarges the
   table and is not needed for correctness, as DictIndexAdd still grows it when necessary. */
void
DictIndexReserve(Dictionary *dict, uint32 entries)
{
   uint32 want = DICT_INDEX_MIN_SLOTS;
   DictSlot *bigger;
   uint32 i;

   /* Doubles until half of the slots suffice: for 100 entries 64 and 128 are too few, and 256 is
      taken because 256 / 2 = 128. The bound of 2^24 slots limits what a large count can make this
      allocate and keeps the doubling from overflowing. */
   while (want < (1u << 24) && want / 2 < entries) {
      want *= 2;
   }
   if (want <= dict->slotMask + 1) {
      return;
   }
   bigger = Util_CallocOrPanic(want, sizeof *bigger);
   for (i = 0; i <= dict->slotMask; i++) {
      if (dict->slots[i].entry != NULL) {
         DictIndexPlace(bigger, want - 1, dict->slots[i].entry, dict->slots[i].hash);
      }
   }
   free(dict->slots);
   dict->slots = bigger;
   dict->slotMask = want - 1;
}

/* Takes e out of the index, moving back the entries probed past it. */
static void
DictIndexRemove(Dictionary *dict, DictEntry *e)
{
   uint32 mask = dict->slotMask;
   uint32 i = e->hash & mask;
   uint32 j;

   /* Compares entry pointers, not names. An entry that is not in the index leads to an empty slot,
      and nothing changes. */
   while (dict->slots[i].entry != e) {
      if (dict->slots[i].entry == NULL) {
         return;
      }
      i = (i + 1) & mask;
   }
   /* Simply emptying the slot would cut the probe run, and entries behind it could no longer be
      found. Suppose slots 5, 6 and 7 hold entries with homes 5, 5 and 7. Removing the first moves
      the second from 6 to 5, the third stays, and slot 6 ends up empty. */
   for (j = (i + 1) & mask; dict->slots[j].entry != NULL; j = (j + 1) & mask) {
      uint32 home = dict->slots[j].hash & mask;
      /* An entry whose home lies cyclically in (i, j] stays where it is. */
      Bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      /* When the run wraps, say with the gap at 62 and j at 1, homes 63, 0 and 1 stay, while an
         entry with home 62 must move, since its search would stop at the gap. */
      if (!stays) {
         dict->slots[i] = dict->slots[j];
         i = j;
      }
   }
   dict->slots[i].entry = NULL;
   dict->slotsUsed--;
}

DictEntry *
DictFindHashed(Dictionary *dict, const char *name, uint32 hash)
{
   uint32 mask = dict->slotMask;
   uint32 i;

   for (i = hash & mask; dict->slots[i].entry != NULL; i = (i + 1) & mask) {
      /* Comparing the full hashes first spares most string comparisons, because different names
         can share a slot run without sharing the hash. */
      if (dict->slots[i].hash == hash && DictNamesEqual(dict->slots[i].entry->name, name)) {
         return dict->slots[i].entry;
      }
   }
   return NULL;
}

/* A NULL name is treated as not found. The search ignores visibility, so it also returns clear
   entries that plain reads of an unlocked dictionary must not see. */
DictEntry *
DictFind(Dictionary *dict, const char *name)
{
   return name != NULL ? DictFindHashed(dict, name, DictNameHash(name)) : NULL;
}

/* The open key safe alone marks an encrypted dictionary as unlocked; the visibility and merge
   rules below depend on this. */
Bool
DictIsUnlocked(const Dictionary *dict)
{
   return dict->keySafe != NULL;
}

/* Clear entries of an unlocked encrypted dictionary hide from plain reads. */
static Bool
DictVisible(const Dictionary *dict, const DictEntry *e, int type)
{
   return !(DictIsUnlocked(dict) && e->clear && !(type & DICT_CLEAR));
}

/* For plain queries. Code that changes or removes entries uses DictFind instead, because names are
   unique across hidden and visible entries. */
static DictEntry *
DictFindVisible(Dictionary *dict, const char *name, int type)
{
   DictEntry *e = DictFind(dict, name);

   return e != NULL && DictVisible(dict, e, type) ? e : NULL;
}

DictEntry *
DictAddEntryN(Dictionary *dict, const char *name, size_t nameLen, int32 type, DictValue value)
{
   return DictAddEntryHashed(dict, name, nameLen, DictNameHashN(name, nameLen), type, value);
}

static DictEntry *
DictLinkEntry(Dictionary *dict, DictEntry *e, const char *name, size_t nameLen, uint32 hash,
              int32 type, DictValue value);

/* Does not check for an existing entry of that name, so callers look it up first. The hash must be
   the one DictNameHashN gives for the same name. */
DictEntry *
DictAddEntryHashed(Dictionary *dict, const char *name, size_t nameLen, uint32 hash, int32 type,
                   DictValue value)
{
   /* The record and its name share one allocation, so a single free releases both. */
   DictEntry *e = Util_MallocOrPanic(sizeof *e + nameLen + 1);

   memset(e, 0, sizeof *e);
   return DictLinkEntry(dict, e, name, nameLen, hash, type, value);
}

DictEntry *
DictAddLoadedEntry(Dictionary *dict, const char *name, size_t nameLen, uint32 hash,
                   DictValue value)
{
   /* The record is the entry's only arena part besides its name. The value stays a text of its
      own, because valueInArena is left FALSE and the text will be freed with the entry. */
   DictEntry *e = DictArenaAlloc(dict, sizeof *e + nameLen + 1);

   memset(e, 0, sizeof *e);
   e->inArena = TRUE;
   return DictLinkEntry(dict, e, name, nameLen, hash, DICT_ANY, value);
}

static DictEntry *
DictLinkEntry(Dictionary *dict, DictEntry *e, const char *name, size_t nameLen, uint32 hash,
              int32 type, DictValue value)
{
   memcpy(e->nameBuf, name, nameLen);
   e->nameBuf[nameLen] = '\0';
   e->name = e->nameBuf;
   e->type = type;
   /* A text in value now belongs to the entry; the caller must not free it. */
   e->value = value;
   e->prev = dict->last;
   if (dict->last != NULL) {
      dict->last->next = e;
   } else {
      dict->first = e;
   }
   dict->last = e;
   dict->numEntries++;
   /* Has to be set before DictIndexAdd, which reads it from the entry. */
   e->hash = hash;
   DictIndexAdd(dict, e);
   return e;
}

DictEntry *
DictAddEntry(Dictionary *dict, const char *name, int32 type, DictValue value)
{
   return DictAddEntryN(dict, name, strlen(name), type, value);
}

/* Takes the line out of the list and releases it. The entry it defined stays in the dictionary,
   merely without a line. */
void
DictRemoveLine(Dictionary *dict, DictLine *line)
{
   if (line->prev != NULL) {
      line->prev->next = line->next;
   } else {
      dict->firstLine = line->next;
   }
   if (line->next != NULL) {
      line->next->prev = line->prev;
   } else {
      dict->lastLine = line->prev;
   }
   /* The link is cleared only if the entry still points to this line, so an entry that has
      meanwhile been tied to another line keeps that one. */
   if (line->entry != NULL && line->entry->line == line) {
      line->entry->line = NULL;
   }
   dict->lineBytes -= line->len + 1;
   /* Text and record are released separately: even a record in the arena may have been given a
      text of its own, which then needs its own free. */
   if (line->text != line->textBuf) {
      free(line->text);
   }
   if (!line->inArena) {
      free(line);
   }
}

/* Unlinks the entry everywhere before freeing it. Value pointers handed out earlier by the readers
   are invalid afterwards. */
void
DictRemoveEntry(Dictionary *dict, DictEntry *e)
{
   if (e->line != NULL) {
      DictRemoveLine(dict, e->line);
   }
   /* Must come before the entry is freed, because the index finds the slot through the entry's
      hash and address. */
   DictIndexRemove(dict, e);
   if (e->prev != NULL) {
      e->prev->next = e->next;
   } else {
      dict->first = e->next;
   }
   if (e->next != NULL) {
      e->next->prev = e->prev;
   } else {
      dict->last = e->prev;
   }
   dict->numEntries--;
   DictFreeEntry(e);
}

/*
 * Appends a line whose text and length are set as the last line, counts its
 * bytes and ties it to its entry, if any.
 */
static DictLine *
DictLinkAtEnd(Dictionary *dict, DictLine *l, DictEntry *entry)
{
   dict->lineBytes += l->len + 1;
   l->entry = entry;
   l->next = NULL;
   l->prev = dict->lastLine;
   if (dict->lastLine != NULL) {
      dict->lastLine->next = l;
   } else {
      dict->firstLine = l;
   }
   dict->lastLine = l;
   if (entry != NULL) {
      entry->line = l;
   }
   return l;
}

/* Takes over text, which must come from malloc, as DictRemoveLine will free it. The zeroed record
   leaves inArena FALSE, so the record itself is freed too. */
DictLine *
DictAppendLine(Dictionary *dict, char *text, DictEntry *entry)
{
   DictLine *l = Util_CallocOrPanic(1, sizeof *l);

   l->text = text;
   l->len = strlen(text);
   return DictLinkAtEnd(dict, l, entry);
}

static DictLine *
DictLinkLine(Dictionary *dict, DictLine *l, const char *text, size_t len, DictEntry *entry);

DictLine *
DictAppendLineCopy(Dictionary *dict, const char *text, size_t len, DictEntry *entry)
{
   return DictLinkLine(dict, DictArenaAlloc(dict, sizeof(DictLine) + len + 1), text, len, entry);
}

/* Fills in an arena line record and appends it. */
static DictLine *
DictLinkLine(Dictionary *dict, DictLine *l, const char *text, size_t len, DictEntry *entry)
{
   /* Arena memory holds arbitrary bytes, and nothing zeroes the line record. Between them this
      function and DictLinkAtEnd set every field, and a field added to DictLine must be set here as
      well. */
   l->inArena = TRUE;
   memcpy(l->textBuf, text, len);
   l->textBuf[len] = '\0';
   l->text = l->textBuf;
   l->len = len;
   return DictLinkAtEnd(dict, l, entry);
}

/* A single arena request instead of several allocations per loaded line. The lengths are explicit,
   so text, name and value may all point into a larger buffer without terminators. */
DictEntry *
DictAddLoadedLine(Dictionary *dict, const char *text, size_t len, const char *name,
                  size_t nameLen, uint32 hash, const char *value, size_t valueLen)
{
   /* Rounding the entry part to 8 keeps the line record behind it aligned. The value comes last,
      since plain characters need no alignment. */
   size_t entrySize = (sizeof(DictEntry) + nameLen + 1 + 7) & ~(size_t)7;
   size_t lineSize = (sizeof(DictLine) + len + 1 + 7) & ~(size_t)7;
   char *block = DictArenaAlloc(dict, entrySize + lineSize + valueLen + 1);
   DictEntry *e = (DictEntry *)block;
   char *valueText = block + entrySize + lineSize;
   DictValue v;

   memcpy(valueText, value, valueLen);
   valueText[valueLen] = '\0';
   v.s = valueText;
   memset(e, 0, sizeof *e);
   e->inArena = TRUE;
   /* Tells DictFreeEntryValue not to free the text when the value is later changed or given a
      type. */
   e->valueInArena = TRUE;
   DictLinkEntry(dict, e, name, nameLen, hash, DICT_ANY, v);
   DictLinkLine(dict, (DictLine *)(block + entrySize), text, len, e);
   return e;
}

/* Takes over text. The line defines no entry, so the zeroed entry and prev fields are already
   right for the new head of the list. */
DictLine *
DictInsertLineFirst(Dictionary *dict, char *text)
{
   DictLine *l = Util_CallocOrPanic(1, sizeof *l);

   l->text = text;
   l->len = strlen(text);
   dict->lineBytes += l->len + 1;
   l->next = dict->firstLine;
   if (dict->firstLine != NULL) {
      dict->firstLine->prev = l;
   } else {
      dict->lastLine = l;
   }
   dict->firstLine = l;
   return l;
}

void
DictClearLines(Dictionary *dict)
{
   while (dict->firstLine != NULL) {
      DictRemoveLine(dict, dict->firstLine);
   }
}

static void
DictFreeHiddenDefaults(Dictionary *dict)
{
   while (dict->hiddenDefaults != NULL) {
      DictDefaultCell *c = dict->hiddenDefaults;
      dict->hiddenDefaults = c->next;
      DictFreeValue(c->type, &c->value);
      free(c);
   }
}

/* Returns the dictionary to the empty state while keeping the struct and its possibly enlarged
   index for reuse. All value pointers obtained from it become invalid. NULL is accepted. */
void
Dictionary_Clear(Dictionary *dict)
{
   if (dict == NULL) {
      return;
   }
   /* Lines go first because removing one writes to the entry it defines, which must still exist. */
   DictClearLines(dict);
   /* The slots are emptied in one step, so the loop below can free entries without a costly index
      removal for each. */
   memset(dict->slots, 0, ((size_t)dict->slotMask + 1) * sizeof *dict->slots);
   dict->slotsUsed = 0;
   while (dict->first != NULL) {
      DictEntry *e = dict->first;
      dict->first = e->next;
      DictFreeEntry(e);
   }
   dict->last = NULL;
   dict->numEntries = 0;
   /* Only now, since the loops above still followed links inside arena records and freed what
      those records own outside the arena. */
   DictArenaRelease(dict);
   DictFreeHiddenDefaults(dict);
   DictDropEncryption(dict);
   dict->encoding = DICT_NO_ENCODING;
}

void
Dictionary_Free(Dictionary *dict)
{
   if (dict == NULL) {
      return;
   }
   Dictionary_Clear(dict);
   free(dict->slots);
   free(dict->fileName);
   free(dict);
}

/* ---------------------------------------------------------------------- */
/* Text conversions. */

static Bool
DictParseBoolWord(const char *text, Bool *value)
{
   static const char *const trueWords[] = {"true", "t", "yes", "y", "on"};
   static const char *const falseWords[] = {"false", "f", "no", "n", "off"};
   size_t i;

   if (text == NULL) {
      return FALSE;
   }
   /* An empty text counts as true, so a name given without a value switches a setting on. */
   if (text[0] == '\0' || strcmp(text, "1") == 0) {
      *value = TRUE;
      return TRUE;
   }
   if (strcmp(text, "0") == 0) {
      *value = FALSE;
      return TRUE;
   }
   /* One loop serves both lists, so they must keep the same number of words. On an unknown word
      the output is left untouched. */
   for (i = 0; i < sizeof trueWords / sizeof trueWords[0]; i++) {
      if (strcasecmp(text, trueWords[i]) == 0) {
         *value = TRUE;
         return TRUE;
      }
      if (strcasecmp(text, falseWords[i]) == 0) {
         *value = FALSE;
         return TRUE;
      }
   }
   return FALSE;
}

static const char *
DictTriWord(int32 t)
{
   return t == 1 ? "TRUE" : t == -1 ? "default" : "FALSE";
}

/*
 * Converts text to type. fallback (optional) is the value used when the
 * text is not valid; problems go to errors. The result is owned by the
 * caller (a copy for texts).
 */
static DictValue
DictConvert(const char *text, int type, const char *name, const DictValue *fallback,
            MsgList **errors)
{
   DictValue v;
   /* Messages print the text with %s, so a NULL text is replaced by a printable word. */
   const char *shown = text != NULL ? text : "(null)";

   memset(&v, 0, sizeof v);
   switch (type) {
   case DICT_ANY:
   case DICT_STRING:
      v.s = text != NULL ? Util_StrdupOrPanic(text) : NULL;
      break;
   case DICT_BOOL:
      if (!DictParseBoolWord(text, &v.b)) {
         v.b = fallback != NULL ? fallback->b : FALSE;
         MsgList_Append(errors,
                        MSGID(dictionary.notBoolean) "Value \"%s\" for variable \"%s\" is not a "
                                                     "valid boolean value. Using value \"%s\".\n",
                        shown, name, v.b ? "TRUE" : "FALSE");
      }
      break;
   case DICT_LONG: {
      char *end;
      long long n;
      if (text == NULL) {
         v.l = fallback != NULL ? fallback->l : 0;
         MsgList_Append(errors,
                        MSGID(dictionary.notInteger) "Value \"%s\" for variable \"%s\" is not a "
                                                     "valid integer value. Using value \"%d\".\n",
                        shown, name, v.l);
         break;
      }
      /* An empty text is 0 without a message; the check for text without digits below would
         otherwise report it. */
      if (text[0] == '\0') {
         v.l = 0;
         break;
      }
      errno = 0;
      /* Base 0 lets the text choose its base: "16", "0x10" and "020" all give 16. */
      n = strtoll(text, &end, 0);
      /* Unsigned 32-bit values are accepted beside signed ones, so "4294967295" is stored as -1.
         Range is tested before trailing characters, so an oversized number followed by letters is
         reported as too large. */
      if (errno == ERANGE || n < INT32_MIN || n > (long long)UINT32_MAX) {
         v.l = fallback != NULL ? fallback->l : (int32)(uint32)n;
         MsgList_Append(errors,
                        MSGID(dictionary.integerTooBig) "Value \"%s\" for variable \"%s\" is too "
                                                        "large. Using value \"%d\".\n",
                        shown, name, v.l);
      } else if (*end != '\0' || end == text) {
         /* Without a fallback the digits read so far count: "12abc" gives 12, and a text with no
            digits gives 0. */
         v.l = fallback != NULL ? fallback->l : (int32)(uint32)n;
         MsgList_Append(errors,
                        MSGID(dictionary.notInteger) "Value \"%s\" for variable \"%s\" is not a "
                                                     "valid integer value. Using value \"%d\".\n",
                        shown, name, v.l);
      } else {
         v.l = (int32)(uint32)n; /* above 2^31 - 1: stored modulo 2^32 */
      }
      break;
   }
   case DICT_DOUBLE: {
      char *end;
      /* Unlike the integer cases, a missing text takes the fallback here without adding a message. */
      if (text == NULL) {
         v.d = fallback != NULL ? fallback->d : 0.0;
         break;
      }
      v.d = strtod(text, &end);
      if (*end != '\0') {
         v.d = fallback != NULL ? fallback->d : v.d;
         MsgList_Append(errors,
                        MSGID(dictionary.notFloat) "Value \"%s\" for variable \"%s\" is not a "
                                                   "valid floating point value. Using value "
                                                   "\"%f\".\n",
                        shown, name, v.d);
      }
      break;
   }
   case DICT_TRISTATE: {
      Bool b;
      /* The stored numbers are 1 for true, 0 for false and -1 for the undecided state. A NULL text
         fails both tests and ends in the fallback branch. */
      if (DictParseBoolWord(text, &b)) {
         v.t = b ? 1 : 0;
      } else if (text != NULL && (strcasecmp(text, "default") == 0 ||
                                  strcasecmp(text, "dontcare") == 0 ||
                                  strcasecmp(text, "auto") == 0)) {
         v.t = -1;
      } else {
         v.t = fallback != NULL ? fallback->t : 0;
         MsgList_Append(errors,
                        MSGID(dictionary.notTristate) "Value \"%s\" for variable \"%s\" is not a "
                                                      "valid tristate value. Using value "
                                                      "\"%s\".\n",
                        shown, name, DictTriWord(v.t));
      }
      break;
   }
   case DICT_INT64: {
      char *end;
      unsigned long long n;
      if (text == NULL) {
         v.i64 = fallback != NULL ? fallback->i64 : 0;
         MsgList_Append(errors,
                        MSGID(dictionary.notInteger64) "Value \"%s\" for variable \"%s\" is not "
                                                       "a valid integer value. Using value "
                                                       "\"%lld\".\n",
                        shown, name, (long long)v.i64);
         break;
      }
      errno = 0;
      /* The unsigned conversion covers both ranges: "-5" wraps and comes back as -5 through the
         cast, and values above 2^63 - 1 are stored modulo 2^64. */
      n = strtoull(text, &end, 0);
      if (errno == ERANGE) {
         v.i64 = fallback != NULL ? fallback->i64 : (int64)n;
         MsgList_Append(errors,
                        MSGID(dictionary.integer64TooBig) "Value \"%s\" for variable \"%s\" is "
                                                          "too large. Using value \"%lld\".\n",
                        shown, name, (long long)v.i64);
      } else if (*end != '\0') {
         v.i64 = fallback != NULL ? fallback->i64 : (int64)n;
         MsgList_Append(errors,
                        MSGID(dictionary.notInteger64) "Value \"%s\" for variable \"%s\" is not "
                                                       "a valid integer value. Using value "
                                                       "\"%lld\".\n",
                        shown, name, (long long)v.i64);
      } else {
         v.i64 = (int64)n;
      }
      break;
   }
   default:
      NOT_REACHED();
   }
   return v;
}

/* A copy of the value at p of the given type. */
static DictValue
DictValueFrom(const void *p, int type)
{
   DictValue v;

   memset(&v, 0, sizeof v);
   switch (type) {
   case DICT_ANY:
   case DICT_STRING: {
      const char *s = *(const char *const *)p;
      /* Texts are duplicated, so the result does not depend on the caller's memory and has to be
         released with DictFreeValue. */
      v.s = s != NULL ? Util_StrdupOrPanic(s) : NULL;
      break;
   }
   case DICT_BOOL:
      v.b = *(const Bool *)p;
      break;
   case DICT_LONG:
      v.l = *(const int32 *)p;
      break;
   case DICT_DOUBLE:
      v.d = *(const double *)p;
      break;
   case DICT_TRISTATE:
      v.t = *(const int32 *)p;
      break;
   case DICT_INT64:
      v.i64 = *(const int64 *)p;
      break;
   default:
      NOT_REACHED();
   }
   return v;
}

/* A value by pointer, without copying (for fallbacks). */
static DictValue
DictValuePeek(const void *p, int type)
{
   DictValue v;

   memset(&v, 0, sizeof v);
   if (type == DICT_ANY || type == DICT_STRING) {
      /* The text still belongs to the caller, so a value obtained this way must not be freed or
         stored in an entry. */
      v.s = *(char *const *)p;
   } else {
      v = DictValueFrom(p, type);
   }
   return v;
}

static Bool
DictValuesEqual(int type, const DictValue *a, const DictValue *b)
{
   switch (type) {
   case DICT_ANY:
   case DICT_STRING:
      /* Two NULL texts are equal, but NULL and an empty text are not. */
      if (a->s == NULL || b->s == NULL) {
         return a->s == b->s;
      }
      return strcmp(a->s, b->s) == 0;
   case DICT_BOOL:
      return a->b == b->b;
   case DICT_LONG:
      return a->l == b->l;
   case DICT_DOUBLE:
      /* Not-equal or unordered: a NaN always counts as a change. */
      return !(a->d != b->d || isunordered(a->d, b->d));
   case DICT_TRISTATE:
      return a->t == b->t;
   case DICT_INT64:
      return a->i64 == b->i64;
   default:
      NOT_REACHED();
   }
}

/* Gives an untyped entry a type by converting its text. */
static void
DictTypeEntry(DictEntry *e, int type, const DictValue *fallback, MsgList **errors)
{
   /* Converts before releasing the old value, because the conversion reads its text. The entry
      must still be untyped. The modified flag is left alone, so a read that merely gives an entry
      its type does not count as a change. */
   DictValue v = DictConvert(e->value.s, type, e->name, fallback, errors);

   DictFreeEntryValue(e);
   e->value = v;
   e->type = type;
}

/* ---------------------------------------------------------------------- */
/* Reading and writing. */

static Bool
DictIsSharedDefault(int type, const void *p)
{
   switch (type) {
   case DICT_BOOL:
      return TRUE;
   case DICT_ANY:
   case DICT_STRING:
      return *(const char *const *)p == NULL;
   case DICT_LONG:
   case DICT_TRISTATE:
      return *(const int32 *)p == 0 || *(const int32 *)p == -1;
   case DICT_DOUBLE:
      /* Negative zero compares equal to 0.0, but the shared constant would lose its sign, so it is
         stored as an ordinary default. */
      return *(const double *)p == 0.0 && !signbit(*(const double *)p);
   case DICT_INT64:
      return *(const int64 *)p == 0;
   default:
      NOT_REACHED();
   }
}

/* Only valid after DictIsSharedDefault has said yes for the same arguments: for numbers and texts
   it relies on that and does not check the value again. */
static const void *
DictSharedDefault(int type, const void *p)
{
   switch (type) {
   case DICT_BOOL:
      return *(const Bool *)p ? &dictTrue : &dictFalse;
   case DICT_ANY:
   case DICT_STRING:
      return &dictNullString;
   case DICT_LONG:
   case DICT_TRISTATE:
      return *(const int32 *)p == 0 ? &dictZero32 : &dictMinusOne32;
   case DICT_DOUBLE:
      return &dictZeroDouble;
   case DICT_INT64:
      return &dictZero64;
   default:
      NOT_REACHED();
   }
}

/* Returns the address of the value, not the value. The address may lie in an entry, a shared
   constant, a hidden cell or the caller's own default, so it should be read at once and never
   written or freed. Even this read can change the dictionary, by typing an entry or adding a
   default, so concurrent readers need outside locking. */
void *
Dictionary_GetChecked(Dictionary *dict, const void *pDefault, int type, const char *name,
                      MsgList **errors)
{
   int base = type & DICT_TYPE_MASK;
   DictEntry *e;

   DICT_CHECK(dict);
   DictCheckType(type);
   e = DictFind(dict, name);
   if (e == NULL || !DictVisible(dict, e, type)) {
      /* Defaults of 0, -1, NULL and any boolean leave no entry behind, so asking for an undefined
         name with them does not make it defined. */
      if (DictIsSharedDefault(base, pDefault)) {
         return (void *)DictSharedDefault(base, pDefault);
      }
      if (e != NULL) {
         /* The name belongs to a hidden clear entry: names stay unique, so
          * the default is answered from a cell of its own. */
         DictDefaultCell *c = Util_CallocOrPanic(1, sizeof *c);
         c->type = base;
         c->value = DictValueFrom(pDefault, base);
         /* The dictionary owns the cell and frees it when it is cleared, so the returned address
            stays valid until then. */
         c->next = dict->hiddenDefaults;
         dict->hiddenDefaults = c;
         return &c->value;
      }
      /* The default becomes an entry, and later reads find it before their own default matters.
         Reading a missing number with default 5 and then with default 7 gives 5 both times. */
      e = DictAddEntry(dict, name, base, DictValueFrom(pDefault, base));
      e->isDefault = TRUE;
      e->clear = (type & DICT_CLEAR) != 0;
      return &e->value;
   }
   if (e->type == DICT_ANY && base != DICT_ANY) {
      /* The conversion happens once, on the first typed read. An invalid text is then replaced in
         memory by the default, and the message is given only that time. */
      DictValue fallback = DictValuePeek(pDefault, base);
      DictTypeEntry(e, base, &fallback, errors);
   } else if (e->type != base && !(base == DICT_ANY && e->type == DICT_STRING)) {
      /* Another type: never reinterpreted. */
      return (void *)pDefault;
   }
   /* All members of the union start at the same address, so a pointer to it serves as a pointer to
      whichever type was asked for. */
   return &e->value;
}

void *
Dictionary_Get(Dictionary *dict, const void *pDefault, int type, const char *name)
{
   return Dictionary_GetChecked(dict, pDefault, type, name, NULL);
}

/* Updates an entry with a value of a type; TRUE when the value changed. */
static void
DictUpdate(DictEntry *e, const void *pValue, int type, Bool forceModified, MsgList **errors)
{
   DictValue v;
   Bool changed;

   if (type == DICT_ANY) {
      if (e->type == DICT_ANY) {
         v = DictValueFrom(pValue, DICT_ANY);
      } else {
         /* Untyped text set on a typed entry does not change its type. Setting "0x10" on an
            integer entry stores 16. */
         v = DictConvert(*(const char *const *)pValue, e->type, e->name, NULL, errors);
      }
   } else {
      if (e->type == DICT_ANY) {
         /* Gives the old text the new type first, so that values and not spellings are compared:
            an entry read as "0x10" equals the integer 16. */
         DictTypeEntry(e, type, NULL, errors);
      } else if (e->type != type) {
         /* Set as another type: the entry takes the new type and value. */
         DictFreeEntryValue(e);
         memset(&e->value, 0, sizeof e->value);
         e->type = type;
         e->value = DictValueFrom(pValue, type);
         e->modified = TRUE;
         e->isDefault = FALSE;
         return;
      }
      v = DictValueFrom(pValue, type);
   }
   /* The new value is already a separate copy at this point, so a caller may pass a pointer into
      the entry's own text. */
   changed = !DictValuesEqual(e->type, &e->value, &v);
   if (changed) {
      DictFreeEntryValue(e);
      e->value = v;
      e->modified = TRUE;
   } else {
      /* The entry keeps its old value, so the unused copy has to be released here. */
      DictFreeValue(e->type, &v);
   }
   /* A value set explicitly is no longer a default, even if it happens to equal the default. */
   e->isDefault = FALSE;
   /* Callers that force the flag mark the entry as modified even when the same value is set again. */
   if (forceModified) {
      e->modified = TRUE;
   }
}

void
Dictionary_SetChecked(Dictionary *dict, const void *pValue, int type, const char *name,
                      MsgList **errors)
{
   int base = type & DICT_TYPE_MASK;
   Bool header = (type & DICT_HEADER) != 0;
   DictEntry *e;

   DICT_CHECK(dict);
   DictCheckType(type);
   /* Finds hidden clear entries too, so setting such a name updates the existing entry and does
      not create a second one. */
   e = DictFind(dict, name);
   if (e != NULL) {
      /* Header entries are not forced to modified: setting one to the value it already has leaves
         its flag as it was. Ordinary entries are always marked. */
      DictUpdate(e, pValue, base, !header, errors);
   } else {
      e = DictAddEntry(dict, name, base, DictValueFrom(pValue, base));
      e->modified = !header;
   }
   /* The flags are only ever switched on here. A later set without DICT_CLEAR or DICT_HEADER does
      not take them away. */
   if (type & DICT_CLEAR) {
      e->clear = TRUE;
   }
   if (header) {
      e->header = TRUE;
      dict->hasHeaders = TRUE;
   }
}

void
Dictionary_Set(Dictionary *dict, const void *pValue, int type, const char *name)
{
   Dictionary_SetChecked(dict, pValue, type, name, NULL);
}

/* A stored default counts as defined. After reading a missing integer with default 5 this returns
   TRUE, while Dictionary_NotSet still reports the name as not set. */
Bool
Dictionary_IsDefined(Dictionary *dict, const char *name)
{
   DICT_CHECK(dict);
   return DictFindVisible(dict, name, 0) != NULL;
}

Bool
Dictionary_NotSet(Dictionary *dict, const char *name)
{
   DictEntry *e;

   DICT_CHECK(dict);
   e = DictFindVisible(dict, name, 0);
   return e == NULL || e->isDefault;
}

/* Also removes entries that plain reads cannot see. The result only tells whether the name was
   there. */
Bool
Dictionary_Unset(Dictionary *dict, const char *name)
{
   DictEntry *e;

   DICT_CHECK(dict);
   e = DictFind(dict, name);
   if (e == NULL) {
      return FALSE;
   }
   DictRemoveEntry(dict, e);
   return TRUE;
}

void
Dictionary_UnsetPrefix(Dictionary *dict, const char *prefix)
{
   DictEntry *e;
   size_t n = strlen(prefix);

   DICT_CHECK(dict);
   for (e = dict->first; e != NULL;) {
      /* The successor is fetched first, because removal frees the entry. */
      DictEntry *next = e->next;
      if (strncasecmp(e->name, prefix, n) == 0) {
         DictRemoveEntry(dict, e);
      }
      e = next;
   }
}

/* Changes existing entries only and creates none. Entries of another type are skipped, and the
   prefix is matched with regard to case, unlike in Dictionary_UnsetPrefix. */
void
Dictionary_SetAll(Dictionary *dict, const char *prefix, int type, const void *pValue,
                  MsgList **errors)
{
   int base = type & DICT_TYPE_MASK;
   size_t n = strlen(prefix);
   DictEntry *e;

   DICT_CHECK(dict);
   DictCheckType(type);
   for (e = dict->first; e != NULL; e = e->next) {
      if (strncmp(e->name, prefix, n) == 0 && (e->type == DICT_ANY || e->type == base)) {
         DictUpdate(e, pValue, base, TRUE, errors);
      }
   }
}

static void
DictPair(Dictionary *dict, const char *pair, Bool add, MsgList **errors)
{
   /* Splits at the first '=', so "a=b=c" gives the name "a" and the value "b=c". Without '=' the
      whole text is the name and the value is empty, which reads as TRUE for a boolean and 0 for an
      integer. */
   const char *eq = strchr(pair, '=');
   char *name = eq != NULL ? Util_StrndupOrPanic(pair, (size_t)(eq - pair))
                           : Util_StrdupOrPanic(pair);
   const char *value = eq != NULL ? eq + 1 : "";
   DictEntry *e = DictFind(dict, name);

   if (e != NULL) {
      if (add) {
         /* Adding never overwrites: the existing value stays, and the caller learns of it only
            through the message. */
         MsgList_Append(errors,
                        MSGID(dictionary.alreadyDefined.string) "Variable \"%s\" is already "
                                                                "defined.\n",
                        name);
      } else {
         DictUpdate(e, &value, DICT_ANY, TRUE, errors);
      }
   } else {
      DictValue v;
      v.s = Util_StrdupOrPanic(value);
      e = DictAddEntry(dict, name, DICT_ANY, v);
      /* A pair that was added is not marked as modified, while one that was set is. */
      e->modified = !add;
   }
   /* Freed in either case, since an entry keeps its own copy of the name. */
   free(name);
}

void
Dictionary_SetFromPair(Dictionary *dict, const char *pair, MsgList **errors)
{
   DICT_CHECK(dict);
   DictPair(dict, pair, FALSE, errors);
}

void
Dictionary_AddFromPair(Dictionary *dict, const char *pair, MsgList **errors)
{
   DICT_CHECK(dict);
   DictPair(dict, pair, TRUE, errors);
}

/* The value of an entry as text, kept in its text cache for numbers. */
static const char *
DictEntryText(DictEntry *e)
{
   char buf[64];

   switch (e->type) {
   case DICT_ANY:
   case DICT_STRING:
      /* The stored text itself, not a copy, and it may be NULL. It is valid until the value
         changes or the entry goes. */
      return e->value.s;
   case DICT_BOOL:
      return e->value.b ? "true" : "false";
   case DICT_TRISTATE:
      return e->value.t == 1 ? "true" : e->value.t == -1 ? "default" : "false";
   case DICT_LONG:
      Str_Sprintf(buf, sizeof buf, "%d", e->value.l);
      break;
   case DICT_DOUBLE:
      /* Six significant digits, so 1234567.0 becomes "1.23457e+06". */
      Str_Sprintf(buf, sizeof buf, "%g", e->value.d);
      break;
   case DICT_INT64:
      Str_Sprintf(buf, sizeof buf, "%lld", (long long)e->value.i64);
      break;
   default:
      NOT_REACHED();
   }
   /* The cache is rebuilt on each call, so asking for the same numeric entry again invalidates the
      text returned before. */
   free(e->textCache);
   e->textCache = Util_StrdupOrPanic(buf);
   return e->textCache;
}

/* Gives NULL for a missing or hidden name. Unlike the typed readers it neither creates a default
   entry nor changes the entry's type. */
const char *
Dictionary_GetAsString(Dictionary *dict, const char *name)
{
   DictEntry *e;

   DICT_CHECK(dict);
   e = DictFindVisible(dict, name, 0);
   return e != NULL ? DictEntryText(e) : NULL;
}

void
Dictionary_Merge(Dictionary *target, Dictionary *source, MsgList **errors)
{
   DictEntry *s;
   Bool targetUnlocked = DictIsUnlocked(target);
   Bool sourceUnlocked = DictIsUnlocked(source);

   DICT_CHECK(target);
   DICT_CHECK(source);
   for (s = source->first; s != NULL; s = s->next) {
      DictEntry *t = DictFind(target, s->name);
      if (t != NULL) {
         /* An untyped side takes the type of the other, so both can be compared as values. This
            may also change entries of the source, though not their modified flags. */
         if (t->type == DICT_ANY && s->type != DICT_ANY) {
            DictTypeEntry(t, s->type, NULL, errors);
         } else if (s->type == DICT_ANY && t->type != DICT_ANY) {
            DictTypeEntry(s, t->type, NULL, errors);
         }
         if (t->type != s->type) {
            Warning("type mismatch updating %s -- not changing\n", s->name);
            continue;
         }
         /* Keeps the private part of an unlocked target apart from clear data. There, a private
            entry is updated only from a private entry of an unlocked source, while a clear entry
            may be updated from anywhere. A target that is not unlocked takes everything. */
         if (!targetUnlocked || t->clear || (sourceUnlocked && !s->clear)) {
            DictUpdate(t, &s->value, s->type, TRUE, errors);
         }
      } else if (!targetUnlocked || (sourceUnlocked && !s->clear)) {
         t = DictAddEntry(target, s->name, s->type, DictValueFrom(&s->value, s->type));
         t->modified = TRUE;
      }
   }
}

/* The index passed to the callback counts delivered entries, so skipped defaults leave no gaps.
   The link to the next entry is read after the callback returns, so the callback must not remove
   the current one. Clear entries are delivered as well, whatever the lock state. */
int
Dictionary_Iterate(Dictionary *dict, DictionaryIterateFn callback, void *clientData,
                   Bool includeDefaults)
{
   DictEntry *e;
   int index = 0;

   DICT_CHECK(dict);
   for (e = dict->first; e != NULL; e = e->next) {
      if (e->isDefault && !includeDefaults) {
         continue;
      }
      callback(e->name, DictEntryText(e), index, clientData);
      index++;
   }
   return index;
}

int32
Dictionary_GetNumEntries(const Dictionary *dict)
{
   DICT_CHECK(dict);
   return dict->numEntries;
}

/* Writes each entry as its name with NUL, then a marker byte: 0 followed by the text with NUL, or
   1 when the text is NULL. An entry a with value x thus takes five bytes: 'a', 0, 0, 'x', 0. With
   nothing to export the caller gets NULL and size 0. */
static void
DictExport(Dictionary *dict, Bool modifiedOnly, char **buf, size_t *size)
{
   DynamicBuffer b;
   DictEntry *e;

   DICT_CHECK(dict);
   DynamicBuffer_Init(&b);
   for (e = dict->first; e != NULL; e = e->next) {
      const char *text;
      /* Only unmodified defaults are left out; loaded entries are exported even if nobody changed
         them. */
      if (modifiedOnly && !(e->modified || !e->isDefault)) {
         continue;
      }
      text = DictEntryText(e);
      DynamicBuffer_SafeAppendHere(&b, e->name, strlen(e->name) + 1);
      if (text == NULL) {
         DynamicBuffer_SafeAppendHere(&b, "\1", 1);
      } else {
         DynamicBuffer_SafeAppendHere(&b, "\0", 1);
         DynamicBuffer_SafeAppendHere(&b, text, strlen(text) + 1);
      }
   }
   *size = (size_t)b.size;
   *buf = b.size > 0 ? DynamicBuffer_Detach(&b) : NULL;
   DynamicBuffer_Destroy(&b);
}

void
Dictionary_ExportPairs(Dictionary *dict, char **buf, size_t *size)
{
   DictExport(dict, FALSE, buf, size);
}

void
Dictionary_ExportModifiedPairs(Dictionary *dict, char **buf, size_t *size)
{
   DictExport(dict, TRUE, buf, size);
}

/* Looks at the flags of the entries still present, so removing an entry does not show up here. */
Bool
Dictionary_IsModified(const Dictionary *dict)
{
   const DictEntry *e;

   DICT_CHECK(dict);
   for (e = dict->first; e != NULL; e = e->next) {
      if (e->modified) {
         return TRUE;
      }
   }
   return FALSE;
}

/* Turns a stored default into an ordinary modified entry without changing its value. An unknown
   name is ignored. */
void
Dictionary_Touch(Dictionary *dict, const char *name)
{
   DictEntry *e;

   DICT_CHECK(dict);
   e = DictFind(dict, name);
   if (e != NULL) {
      e->modified = TRUE;
      e->isDefault = FALSE;
   }
}

/* Names whose values the log never shows. */
static Bool
DictIsSecretName(const char *name)
{
   size_t n = strlen(name);
   static const char *const secretParts[] = {"password", "secret"};
   size_t i;

   /* Decides by the name alone, ignoring case. The first three must match whole. */
   if (strcasecmp(name, "dataFileKey") == 0 || strcasecmp(name, "ancestorDataFileKeys") == 0 ||
       strcasecmp(name, "annotation") == 0) {
      return TRUE;
   }
   /* The length test asks for at least one character before the suffix: "a.key" matches, ".key"
      alone does not. */
   if (n >= 5 && strcasecmp(name + n - 4, ".key") == 0) {
      return TRUE;
   }
   for (i = 0; i < sizeof secretParts / sizeof secretParts[0]; i++) {
      if (strcasestr(name, secretParts[i]) != NULL) {
         return TRUE;
      }
   }
   return FALSE;
}

void
Dictionary_Log(Dictionary *dict)
{
   DictEntry *e;

   DICT_CHECK(dict);
   for (e = dict->first; e != NULL; e = e->next) {
      if (e->isDefault) {
         continue;
      }
      /* Tested before the type switch, so that the value of such an entry never reaches the log
         call. */
      if (DictIsSecretName(e->name)) {
         Log("DICT %25s = <not printed>\n", e->name);
         continue;
      }
      switch (e->type) {
      case DICT_ANY:
      case DICT_STRING:
         Log("DICT %25s = \"%s\"\n", e->name, e->value.s);
         break;
      case DICT_BOOL:
         Log("DICT %25s = \"%s\"\n", e->name, e->value.b ? "TRUE" : "FALSE");
         break;
      case DICT_LONG:
         Log("DICT %25s = \"%i\"\n", e->name, e->value.l);
         break;
      case DICT_TRISTATE:
         /* Shows the stored number, 1, 0 or -1, not the word used by the text conversion. */
         Log("DICT %25s = \"%i\"\n", e->name, e->value.t);
         break;
      case DICT_DOUBLE:
         Log("DICT %25s = \"%g\"\n", e->name, e->value.d);
         break;
      case DICT_INT64:
         Log("DICT %25s = \"%lld\"\n", e->name, (long long)e->value.i64);
         break;
      default:
         Log("DICT %25s = <unknown parameter type>\n", e->name);
         break;
      }
   }
}

int32
Dictionary_GetEncoding(const Dictionary *dict)
{
   DICT_CHECK(dict);
   return dict->encoding;
}

/* Only records the value; no text in the dictionary is converted. */
void
Dictionary_SetEncodingValue(Dictionary *dict, int32 encoding)
{
   DICT_CHECK(dict);
   dict->encoding = encoding;
}

/* Returns the spelling from choices, not the stored one, so callers can rely on it whatever case
   the user wrote. That pointer lives as long as the choices do. The list must end with NULL. */
const char *
Dictionary_GetStringEnumChecked(Dictionary *dict, const char *defaultValue,
                                const char *const *choices, const char *name, MsgList **errors)
{
   const char *value = *(char **)Dictionary_GetChecked(dict, &defaultValue, DICT_STRING, name,
                                                        errors);
   size_t i;

   if (value == NULL) {
      return NULL;
   }
   for (i = 0; choices[i] != NULL; i++) {
      if (strcasecmp(value, choices[i]) == 0) {
         return choices[i];
      }
   }
   /* An empty value quietly means the default; any other unknown text is reported. */
   if (value[0] != '\0') {
      if (defaultValue != NULL) {
         MsgList_Append(errors,
                        MSGID(dictionary.notEnum) "Value \"%s\" for variable \"%s\" is not a "
                                                  "valid value. Using value \"%s\".\n",
                        value, name, defaultValue);
      } else {
         MsgList_Append(errors,
                        MSGID(dictionary.notEnumAndNoDefault) "Value \"%s\" for variable \"%s\" "
                                                              "is not a valid value.\n",
                        value, name);
      }
   }
   return defaultValue;
}

/* ---------------------------------------------------------------------- */
/* Formatted names. */

#define DICT_FORMAT_NAME(buf, fmt)              \
   do {                                         \
      va_list ap_;                              \
      va_start(ap_, fmt);                       \
      Str_Vsnprintf(buf, sizeof buf, fmt, ap_); \
      va_end(ap_);                              \
   } while (0)

void
Dictionary_SetAnyFormatted(Dictionary *dict, const char *value, const char *fmt, ...)
{
   char name[DICT_NAME_SIZE];

   /* The macro uses va_start on fmt, so fmt has to be the last named parameter, and sizeof on
      name, so name must be an array and not a pointer. A new entry copies the name, so the stack
      buffer is enough. */
   DICT_FORMAT_NAME(name, fmt);
   Dictionary_Set(dict, &value, DICT_ANY, name);
}

void
Dictionary_SetStringFormatted(Dictionary *dict, const char *value, const char *fmt, ...)
{
   char name[DICT_NAME_SIZE];

   DICT_FORMAT_NAME(name, fmt);
   Dictionary_Set(dict, &value, DICT_STRING, name);
}

void
Dictionary_SetStringClearFormatted(Dictionary *dict, const char *value, const char *fmt, ...)
{
   char name[DICT_NAME_SIZE];

   DICT_FORMAT_NAME(name, fmt);
   /* The clear flag marks the entry as one that plain reads of an unlocked encrypted dictionary do
      not see; it has to be read back with a clear getter. */
   Dictionary_Set(dict, &value, DICT_STRING | DICT_CLEAR, name);
}

void
Dictionary_SetBoolFormatted(Dictionary *dict, Bool value, const char *fmt, ...)
{
   char name[DICT_NAME_SIZE];

   DICT_FORMAT_NAME(name, fmt);
   Dictionary_Set(dict, &value, DICT_BOOL, name);
}

void
Dictionary_SetBoolClearFormatted(Dictionary *dict, Bool value, const char *fmt, ...)
{
   char name[DICT_NAME_SIZE];

   DICT_FORMAT_NAME(name, fmt);
   Dictionary_Set(dict, &value, DICT_BOOL | DICT_CLEAR, name);
}

void
Dictionary_SetLongFormatted(Dictionary *dict, int32 value, const char *fmt, ...)
{
   char name[DICT_NAME_SIZE];

   DICT_FORMAT_NAME(name, fmt);
   Dictionary_Set(dict, &value, DICT_LONG, name);
}

void
Dictionary_SetLongClearFormatted(Dictionary *dict, int32 value, const char *fmt, ...)
{
   char name[DICT_NAME_SIZE];

   DICT_FORMAT_NAME(name, fmt);
   Dictionary_Set(dict, &value, DICT_LONG | DICT_CLEAR, name);
}

void
Dictionary_SetInt64Formatted(Dictionary *dict, int64 value, const char *fmt, ...)
{
   char name[DICT_NAME_SIZE];

   DICT_FORMAT_NAME(name, fmt);
   Dictionary_Set(dict, &value, DICT_INT64, name);
}

void
Dictionary_SetInt64ClearFormatted(Dictionary *dict, int64 value, const char *fmt, ...)
{
   char name[DICT_NAME_SIZE];

   DICT_FORMAT_NAME(name, fmt);
   Dictionary_Set(dict, &value, DICT_INT64 | DICT_CLEAR, name);
}

void
Dictionary_SetDoubleFormatted(Dictionary *dict, double value, const char *fmt, ...)
{
   char name[DICT_NAME_SIZE];

   DICT_FORMAT_NAME(name, fmt);
   Dictionary_Set(dict, &value, DICT_DOUBLE, name);
}

char *
Dictionary_GetStringCopy(Dictionary *dict, const char *defaultValue, const char *fmt, ...)
{
   char name[DICT_NAME_SIZE];
   const char *v;

   DICT_FORMAT_NAME(name, fmt);
   /* The result may be the address of the local parameter defaultValue, so it is read before the
      function returns. */
   v = *(char **)Dictionary_Get(dict, &defaultValue, DICT_STRING, name);
   /* The caller owns the copy and frees it. It stays valid when the entry is later changed or
      removed, which the stored text would not. */
   return v != NULL ? Util_StrdupOrPanic(v) : NULL;
}

char *
Dictionary_GetStringClearCopy(Dictionary *dict, const char *defaultValue, const char *fmt, ...)
{
   char name[DICT_NAME_SIZE];
   const char *v;

   DICT_FORMAT_NAME(name, fmt);
   /* With DICT_CLEAR the lookup also finds clear entries of an unlocked dictionary. If it has to
      store the default as a new entry, that entry is marked clear. */
   v = *(char **)Dictionary_Get(dict, &defaultValue, DICT_STRING | DICT_CLEAR, name);
   return v != NULL ? Util_StrdupOrPanic(v) : NULL;
}

Bool
Dictionary_GetBoolFormatted(Dictionary *dict, Bool defaultValue, const char *fmt, ...)
{
   char name[DICT_NAME_SIZE];

   DICT_FORMAT_NAME(name, fmt);
   /* Boolean defaults come from the shared constants, so this read never adds an entry for a
      missing name. */
   return *(Bool *)Dictionary_Get(dict, &defaultValue, DICT_BOOL, name);
}

Bool
Dictionary_GetBoolClearFormatted(Dictionary *dict, Bool defaultValue, const char *fmt, ...)
{
   char name[DICT_NAME_SIZE];

   DICT_FORMAT_NAME(name, fmt);
   return *(Bool *)Dictionary_Get(dict, &defaultValue, DICT_BOOL | DICT_CLEAR, name);
}

int32
Dictionary_GetLongFormatted(Dictionary *dict, int32 defaultValue, const char *fmt, ...)
{
   char name[DICT_NAME_SIZE];

   DICT_FORMAT_NAME(name, fmt);
   /* A default other than 0 or -1 is stored as a default entry when the name is missing. */
   return *(int32 *)Dictionary_Get(dict, &defaultValue, DICT_LONG, name);
}

int32
Dictionary_GetLongClearFormatted(Dictionary *dict, int32 defaultValue, const char *fmt, ...)
{
   char name[DICT_NAME_SIZE];

   DICT_FORMAT_NAME(name, fmt);
   return *(int32 *)Dictionary_Get(dict, &defaultValue, DICT_LONG | DICT_CLEAR, name);
}

int64
Dictionary_GetInt64Formatted(Dictionary *dict, int64 defaultValue, const char *fmt, ...)
{
   char name[DICT_NAME_SIZE];

   DICT_FORMAT_NAME(name, fmt);
   return *(int64 *)Dictionary_Get(dict, &defaultValue, DICT_INT64, name);
}

int64
Dictionary_GetInt64ClearFormatted(Dictionary *dict, int64 defaultValue, const char *fmt, ...)
{
   char name[DICT_NAME_SIZE];

   DICT_FORMAT_NAME(name, fmt);
   return *(int64 *)Dictionary_Get(dict, &defaultValue, DICT_INT64 | DICT_CLEAR, name);
}

double
Dictionary_GetDoubleFormatted(Dictionary *dict, double defaultValue, const char *fmt, ...)
{
   char name[DICT_NAME_SIZE];

   DICT_FORMAT_NAME(name, fmt);
   return *(double *)Dictionary_Get(dict, &defaultValue, DICT_DOUBLE, name);
}

char *
Dictionary_GetStringEnum(Dictionary *dict, const char *defaultValue, const char *const *choices,
                         const char *fmt, ...)
{
   char name[DICT_NAME_SIZE];
   const char *v;

   DICT_FORMAT_NAME(name, fmt);
   v = Dictionary_GetStringEnumChecked(dict, defaultValue, choices, name, NULL);
   /* The copy belongs to the caller, whether it comes from choices or from the default. */
   return v != NULL ? Util_StrdupOrPanic(v) : NULL;
}

Bool
Dictionary_UnsetFormatted(Dictionary *dict, const char *fmt, ...)
{
   char name[DICT_NAME_SIZE];

   DICT_FORMAT_NAME(name, fmt);
   return Dictionary_Unset(dict, name);
}
