/*
 * The dictionary's records, shared by its in-memory, file and encryption
 * code.
 */
#ifndef LMR_BASE_DICTINT_H
#define LMR_BASE_DICTINT_H

#include "dict/dictionary.h"

LMR_BASE_BEGIN_C

#define DICT_NO_ENCODING (-2)

typedef struct DictLine DictLine;
typedef struct DictEntry DictEntry;

typedef union DictValue {
   char *s;
   Bool b;
   int32 l;
   double d;
   int32 t;
   int64 i64;
} DictValue;

/* One kept file line, in file order. */
struct DictLine {
   DictLine *prev;
   DictLine *next;
   char *text;       /* textBuf, or a text of its own */
   size_t len;       /* of text */
   DictEntry *entry; /* the entry the line defines, or NULL */
   Bool inArena;     /* the record lives in the dictionary's arena */
   char textBuf[];
};

struct DictEntry {
   DictEntry *next;
   DictEntry *prev;
   DictValue value;
   char *name;
   int32 type;
   Bool modified;
   uint32 writtenGen; /* the write that has produced this entry's line */
   Bool isDefault;
   Bool header;
   Bool clear;
   Bool inArena;      /* the record lives in the dictionary's arena */
   Bool valueInArena; /* the text value lives there too (until it changes) */
   uint32 hash; /* of the name, case ignored (the name index) */
   char *textCache;
   DictLine *line;
   char nameBuf[]; /* the name lives with the entry */
};

/* A slot of the name index: the entry (NULL: empty) and its name's hash. */
typedef struct DictSlot {
   DictEntry *entry;
   uint32 hash;
} DictSlot;

/*
 * A block of the dictionary's arena: the records, names, line texts and
 * values of loaded lines are carved out of these, one after the other, and
 * released together when the dictionary is cleared. A record removed before
 * then stays in its block; a value that changes gets its own allocation.
 */
typedef struct DictArenaBlock {
   struct DictArenaBlock *next;
   size_t size; /* of data */
   size_t used;
   char data[];
} DictArenaBlock;

/* A default answered for a name hidden by an unlocked encrypted part. */
typedef struct DictDefaultCell {
   struct DictDefaultCell *next;
   int32 type;
   DictValue value;
} DictDefaultCell;

struct Dictionary {
   DictEntry *first; /* the entry ring in insertion order */
   DictEntry *last;
   DictLine *firstLine; /* the line ring in file order */
   DictLine *lastLine;
   char *fileName;    /* while reading, for messages */
   int32 lineNumber;  /* while reading */
   DictSlot *slots;   /* name index: open addressing with linear probing */
   uint32 slotMask;   /* number of slots - 1 (a power of two) */
   uint32 slotsUsed;
   void *keySafe;     /* the open key safe, or NULL */
   void *key;         /* the dictionary key, or NULL */
   int32 numEntries;
   int32 encoding;    /* DICT_NO_ENCODING while none is set */
   DictDefaultCell *hiddenDefaults;
   Bool nonAsciiRead; /* while reading without an encoding: a value beyond ASCII came */
   size_t lineBytes;  /* of the kept lines, each with its newline */
   uint32 writeGen;   /* counts the writes; never 0 while one runs */
   Bool hasHeaders;   /* some entry has (or had) the header flag */
   DictArenaBlock *arena; /* the newest block first */
   size_t arenaBytes;     /* in all its blocks */
};

DictEntry *DictFind(Dictionary *dict, const char *name);
/* The hash of a name for the index (ASCII letters without regard to case). */
uint32 DictNameHash(const char *name);
uint32 DictNameHashN(const char *name, size_t len);
/* Makes room in the name index for that many entries in all. */
void DictIndexReserve(Dictionary *dict, uint32 entries);
/* DictFind and DictAddEntryN for a name whose hash is known. */
DictEntry *DictFindHashed(Dictionary *dict, const char *name, uint32 hash);
DictEntry *DictAddEntryHashed(Dictionary *dict, const char *name, size_t nameLen, uint32 hash,
                              int32 type, DictValue value);
/*
 * A loaded line that defines an entry with a plain value: entry, name, line
 * record, line text and value in one piece of the arena.
 */
DictEntry *DictAddLoadedLine(Dictionary *dict, const char *text, size_t len, const char *name,
                             size_t nameLen, uint32 hash, const char *value, size_t valueLen);
/* A new untyped entry at the end of the ring (the text is taken over). */
DictEntry *DictAddEntry(Dictionary *dict, const char *name, int32 type, DictValue value);
DictEntry *DictAddEntryN(Dictionary *dict, const char *name, size_t nameLen, int32 type,
                         DictValue value);
void DictRemoveEntry(Dictionary *dict, DictEntry *e);
void DictFreeValue(int32 type, DictValue *v);
/* Releases an entry's value (wherever it lives); the value is then unset. */
void DictFreeEntryValue(DictEntry *e);
/* Makes sure the arena's newest block has room for that many more bytes. */
void DictArenaReserve(Dictionary *dict, size_t bytes);
/* size bytes (8-aligned) from the dictionary's arena. */
void *DictArenaAlloc(Dictionary *dict, size_t size);
/* A loaded entry: record and name in the arena, the value its own text. */
DictEntry *DictAddLoadedEntry(Dictionary *dict, const char *name, size_t nameLen, uint32 hash,
                              DictValue value);
DictLine *DictAppendLine(Dictionary *dict, char *text, DictEntry *entry);
/* The same with a copy of len bytes of text kept in the line record (both
   in the dictionary's arena). */
DictLine *DictAppendLineCopy(Dictionary *dict, const char *text, size_t len, DictEntry *entry);
DictLine *DictInsertLineFirst(Dictionary *dict, char *text);
void DictRemoveLine(Dictionary *dict, DictLine *line);
void DictClearLines(Dictionary *dict);
/* Releases the key safe and the key through the crypto table. */
void DictDropEncryption(Dictionary *dict);
Bool DictIsUnlocked(const Dictionary *dict);
/* One read line into the dictionary (texts taken over): 0, 1 or 2. */
int DictionaryParseReadLine(Dictionary *dict, char *line, char *name, char *value,
                            MsgList **errors);
/* A text parsed line by line; FALSE on any problem. */
Bool DictParseText(Dictionary *dict, const char *text, size_t len, MsgList **errors);

LMR_BASE_END_C

#endif
