/*
 * Dictionary files: reading a file, a handle or a text into a dictionary
 * with its character encoding, writing it back with its comments, layout
 * and order, and replacing the file safely on disk.
 */

#include "dict/dictFile.h"
#include "dict/dictCryptoInt.h"
#include "dict/dictEnc.h"
#include "dict/dictInt.h"
#include "dict/dictll.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file/fileIO.h"
#include "iovector/iovector.h"
#include "log/log.h"
#include "misc/misc.h"
#include "panic/panic.h"
#include "posix/posix.h"
#include "random/random.h"
#include "str/str.h"
#include "util/util.h"

/* Loads dictionary text from files, handles and strings, and writes dictionaries back with their
   kept lines. The load routines cut input into lines and give each to DictParseLineSpan, which
   adds entries, keeps the raw line and obeys encoding lines; values end up as UTF-8 once the
   encoding is settled. Writing goes through Dictionary_WriteToBuffer, which reuses raw lines of
   unmodified entries, marshals the others and seals private ones when a key safe is held. The file
   itself is replaced through a synced temporary file. Problems are gathered in a message list that
   the unchecked variants post for the thread. */
#define DICT_MAX_DUPLICATES 100
/* Size of the first read buffer, which lives on the stack of DictionaryReadLines. Longer lines
   move the data to a heap buffer, so this is not a limit on line length. */
#define DICT_READ_BLOCK 16384

/* Names that set the encoding, compared without regard to case. DictIsEncodingName first rejects
   names by their ".encoding" ending, so a name added here without that ending would not be
   recognised. */
static const char *const dictEncodingNames[] = {
   ".encoding", "config.encoding", "preferences.encoding", "krlist.encoding",
   "snapshot.encoding", NULL,
};

/* Tests the ending before walking the table, because this runs for each setting read and most
   names fail at once. The name must be NUL-terminated as well as measured, since the table
   comparison uses strcasecmp. */
static Bool
DictIsEncodingName(const char *name, size_t len)
{
   static const char suffix[] = ".encoding";
   const char *tail;
   size_t i;

   /* Every one of them ends in ".encoding". */
   if (len < sizeof suffix - 1) {
      return FALSE;
   }
   /* For "config.encoding", 15 characters long, the 9-character ending starts at offset 6. */
   tail = name + len - (sizeof suffix - 1);
   for (i = 0; i < sizeof suffix - 1; i++) {
      /* Folds only A to Z, so the test does not depend on the locale. */
      char c = tail[i] >= 'A' && tail[i] <= 'Z' ? (char)(tail[i] + ('a' - 'A')) : tail[i];
      if (c != suffix[i]) {
         return FALSE;
      }
   }

   for (i = 0; dictEncodingNames[i] != NULL; i++) {
      if (strcasecmp(name, dictEncodingNames[i]) == 0) {
         return TRUE;
      }
   }
   return FALSE;
}

/* ---------------------------------------------------------------------- */
/* Messages with their file and line variants. */

static void
DictMsgBadInput(Dictionary *dict, const char *value, const char *name, int32 enc,
                MsgList **errors)
{
   /* The value failed validation and may hold unprintable bytes, so messages carry an escaped copy
      of it. */
   char *shown = DictEnc_Escape(value, strlen(value));
   const char *encName = DictEnc_Name(enc);

   if (dict->fileName == NULL) {
      MsgList_Append(errors,
                     MSGID(dictionary.badEncodedInputNoFile) "Value \"%s\" for variable \"%s\" "
                                                             "is not valid in encoding \"%s\".\n",
                     shown, name, encName);
   } else if (dict->lineNumber > 0) {
      MsgList_Append(errors,
                     MSGID(dictionary.badEncodedInput) "File \"%s\" line %d: Value \"%s\" for "
                                                       "variable \"%s\" is not valid in "
                                                       "encoding \"%s\".\n",
                     dict->fileName, dict->lineNumber, shown, name, encName);
   } else {
      MsgList_Append(errors,
                     MSGID(dictionary.badEncodedInputNoLine) "File \"%s\": Value \"%s\" for "
                                                             "variable \"%s\" is not valid in "
                                                             "encoding \"%s\".\n",
                     dict->fileName, shown, name, encName);
   }
   free(shown);
}

/*
 * Gives the dictionary an encoding: every text value must be valid in it;
 * they are then converted to UTF-8.
 */
/*
 * Sets the encoding of a dictionary that has none, checking (and, for
 * encodings other than UTF-8, converting) every text value. valuesAscii:
 * every text value is known to be plain ASCII, which UTF-8 takes as it is.
 */
static Bool
DictSetEncodingKnown(Dictionary *dict, int32 enc, Bool valuesAscii, MsgList **errors)
{
   DictEntry *e;

   /* Resolved first, so that "current encoding" (-1) compares equal to the real encoding it stands
      for. */
   enc = DictEnc_Resolve(enc);
   /* An encoding cannot be replaced here: asking for the same one succeeds without work, a
      different one is an error. Dictionary_ChangeEncoding is the routine that switches. */
   if (dict->encoding != DICT_NO_ENCODING) {
      if (dict->encoding == enc) {
         return TRUE;
      }
      if (dict->fileName == NULL) {
         MsgList_Append(errors,
                        MSGID(dictionary.hasEncodingNoFile) "The dictionary already has "
                                                            "encoding \"%s\".\n",
                        DictEnc_Name(dict->encoding));
      } else if (dict->lineNumber > 0) {
         MsgList_Append(errors,
                        MSGID(dictionary.hasEncoding) "File \"%s\" (line %d) already has "
                                                      "encoding \"%s\".\n",
                        dict->fileName, dict->lineNumber, DictEnc_Name(dict->encoding));
      } else {
         MsgList_Append(errors,
                        MSGID(dictionary.hasEncodingNoLine) "File \"%s\" already has encoding "
                                                            "\"%s\".\n",
                        dict->fileName, DictEnc_Name(dict->encoding));
      }
      return FALSE;
   }
   if (valuesAscii && enc == DICT_ENC_UTF8) {
      dict->encoding = enc;
      return TRUE;
   }
   /* Every text value is checked before any is converted. A bad value therefore leaves all values
      and the encoding as they were, which lets DictFinishEncoding try UTF-8 first and then fall
      back. */
   for (e = dict->first; e != NULL; e = e->next) {
      if ((e->type == DICT_ANY || e->type == DICT_STRING) && e->value.s != NULL &&
          !DictEnc_IsValid(enc, e->value.s, strlen(e->value.s))) {
         DictMsgBadInput(dict, e->value.s, e->name, enc, errors);
         return FALSE;
      }
   }
   if (enc != DICT_ENC_UTF8) {
      for (e = dict->first; e != NULL; e = e->next) {
         if ((e->type == DICT_ANY || e->type == DICT_STRING) && e->value.s != NULL) {
            char *u = DictEnc_ToUtf8(enc, e->value.s, strlen(e->value.s));
            /* The first pass accepted this same value in this encoding, so no invalid input is
               expected here. */
            ASSERT(u != NULL);
            DictFreeEntryValue(e);
            e->value.s = u;
         }
      }
   }
   /* Set last, after all values have become UTF-8; from now on values are taken to be UTF-8 in
      memory, and this field says how they are written. */
   dict->encoding = enc;
   return TRUE;
}

static Bool
DictSetEncoding(Dictionary *dict, int32 enc, MsgList **errors)
{
   return DictSetEncodingKnown(dict, enc, FALSE, errors);
}

static Bool
DictSetEncodingByName(Dictionary *dict, const char *encName, MsgList **errors)
{
   int32 enc = DictEnc_Lookup(encName);

   if (enc == DICT_ENC_UNKNOWN) {
      if (dict->fileName == NULL) {
         MsgList_Append(errors,
                        MSGID(dictionary.unknownEncodingNoFile) "Character encoding \"%s\" is "
                                                                "not supported.\n",
                        encName);
      } else if (dict->lineNumber > 0) {
         MsgList_Append(errors,
                        MSGID(dictionary.unknownEncoding) "File \"%s\" (line %d) specifies a "
                                                          "character encoding (%s) that is not "
                                                          "supported.\n",
                        dict->fileName, dict->lineNumber, encName);
      } else {
         MsgList_Append(errors,
                        MSGID(dictionary.unknownEncodingNoLine) "File \"%s\": Character "
                                                                "encoding \"%s\" is not "
                                                                "supported.\n",
                        dict->fileName, encName);
      }
      return FALSE;
   }
   return DictSetEncoding(dict, enc, errors);
}

/* ---------------------------------------------------------------------- */
/* Parsing lines into the dictionary. */

static Bool
DictIsCommentOrBlank(const char *line)
{
   while (*line == ' ' || *line == '\t') {
      line++;
   }
   return *line == '\0' || *line == '#';
}

/* A name of a line as a text: in buf when it fits, else new. */
/* Whether the len bytes are all plain ASCII (looked at a word at a time). */
static Bool
DictIsAscii(const char *bytes, size_t len)
{
   /* One bit per byte, the top one, which is clear in ASCII. All bytes are ORed together and the
      mask is applied once at the end. */
   const uint64 high = 0x8080808080808080ull;
   uint64 any = 0;
   uint64 w;
   size_t i = 0;

   for (; i + 8 <= len; i += 8) {
      /* Copied instead of read through a cast pointer, because a value can start at any address. */
      memcpy(&w, bytes + i, 8);
      any |= w;
   }
   for (; i < len; i++) {
      /* The remaining bytes, at most seven, are merged into the lowest byte of the word, which the
         mask also covers. */
      any |= (unsigned char)bytes[i];
   }
   return (any & high) == 0;
}

/*
 * Whether a value's len bytes have no "|" (no escapes), looked at a word at a
 * time; *ascii: whether they are all plain ASCII.
 */
static Bool
DictScanPlainValue(const char *bytes, size_t len, Bool *ascii)
{
   const uint64 ones = 0x0101010101010101ull;
   const uint64 high = 0x8080808080808080ull;
   uint64 any = 0;
   size_t i = 0;

   for (; i + 8 <= len; i += 8) {
      uint64 w;
      uint64 x;
      memcpy(&w, bytes + i, 8);
      /* Turns each "|" (0x7C) into a zero byte, so that the next test can look for zero. A zero
         byte minus one gives 0xFF, whose top bit is set, while the complement of the original zero
         has that bit set too. */
      x = w ^ ('|' * ones);
      if (((x - ones) & ~x) & high) {
         /* Maybe a "|": the bytes decide. */
         if (memchr(bytes + i, '|', 8) != NULL) {
            return FALSE;
         }
      }
      any |= w;
   }
   for (; i < len; i++) {
      /* Returning FALSE leaves *ascii unset, so callers may read it only after TRUE. */
      if (bytes[i] == '|') {
         return FALSE;
      }
      any |= (unsigned char)bytes[i];
   }
   *ascii = (any & high) == 0;
   return TRUE;
}

/* The first CR or NUL byte of the len bytes, or NULL (a word at a time). */
static const char *
DictFindCROrNUL(const char *bytes, size_t len)
{
   const uint64 ones = 0x0101010101010101ull;
   const uint64 high = 0x8080808080808080ull;
   size_t i = 0;

   for (; i + 8 <= len; i += 8) {
      uint64 w;
      uint64 x;
      memcpy(&w, bytes + i, 8);
      /* XOR makes a CR byte zero, so one zero-byte test serves both characters: w finds NUL and x
         finds CR. */
      x = w ^ ('\r' * ones);
      /* Nonzero exactly when some byte is NUL or CR. */
      if ((((w - ones) & ~w) | ((x - ones) & ~x)) & high) {
         /* The word test says that a match is in these eight bytes but not where; the byte loop
            below continues from the same i and finds the first one. */
         break;
      }
   }
   for (; i < len; i++) {
      if (bytes[i] == '\r' || bytes[i] == '\0') {
         return bytes + i;
      }
   }
   return NULL;
}

/* The caller frees the result only when it differs from buf. One byte is kept for the NUL: with a
   256-byte buffer, a name of 255 characters fits and one of 256 is allocated. */
static char *
DictNameText(const char *name, size_t len, char *buf, size_t size)
{
   char *out = len < size ? buf : Util_MallocOrPanic(len + 1);

   memcpy(out, name, len);
   out[len] = '\0';
   return out;
}

/*
 * One line of len bytes into the dictionary: 0 continue, 1 a problem (the
 * load fails, reading goes on), 2 a fatal problem.
 */
static int
DictParseLineSpan(Dictionary *dict, const char *text, size_t len, MsgList **errors)
{
   DictLLSpans sp;
   char nameBuf[256];
   char *name;
   char *value;
   DictEntry *e;
   uint32 hash;
   Bool isEncoding;
   Bool valueAscii;
   int result = 0;

   dict->lineNumber++;
   /* A line that cannot be split into name and value may still be a comment or blank. Such a line
      is kept with no entry, so the writer can put it back in its place; anything else is a syntax
      error. */
   if (!DictLL_ParseSpans(text, len, &sp)) {
      char *line = Util_StrndupOrPanic(text, len);
      if (DictIsCommentOrBlank(line)) {
         free(line);
         DictAppendLineCopy(dict, text, len, NULL);
         return 0;
      }
      Log("%s: syntax error with line, \"%s\".\n", "DictionaryParseReadLine", line);
      free(line);
      if (dict->fileName == NULL) {
         MsgList_AppendStr(errors, MSGID(dictionary.read.syntaxErrorNoFile) "Syntax error.\n");
      } else if (dict->lineNumber > 0) {
         MsgList_Append(errors,
                        MSGID(dictionary.read.syntaxError) "File \"%s\" line %d: Syntax error.\n",
                        dict->fileName, dict->lineNumber);
      } else {
         MsgList_Append(errors,
                        MSGID(dictionary.read.syntaxErrorNoLine) "File \"%s\": Syntax error.\n",
                        dict->fileName);
      }
      return 2;
   }
   name = DictNameText(text + sp.nameStart, sp.nameLen, nameBuf, sizeof nameBuf);
   isEncoding = DictIsEncodingName(name, sp.nameLen);
   if (name[0] == '.' || isEncoding) {
      if (isEncoding) {
         value = DictLL_UnescapeValue(text + sp.valueStart, sp.valueLen);
         /* An unsupported or conflicting encoding gives 1, not 2, so the later lines are still
            read and their problems reported, although the load as a whole fails. */
         result = DictSetEncodingByName(dict, value, errors) ? 0 : 1;
         free(value);
      } else {
         Log("%s: \"%s\" line %d: unrecognized metavariable \"%s\"\n", "DictionaryParseReadLine",
             dict->fileName != NULL ? dict->fileName : "", dict->lineNumber, name);
      }
      goto done; /* metavariable lines are not kept */
   }
   /* Hashed once; the lookup and whichever add routine follows both use this value. */
   hash = DictNameHashN(name, sp.nameLen);
   e = DictFindHashed(dict, name, hash);
   if (e != NULL) {
      if (dict->fileName == NULL) {
         MsgList_Append(errors,
                        MSGID(dictionary.alreadyDefinedNoFile) "Variable \"%s\" is already "
                                                               "defined.\n",
                        name);
      } else if (dict->lineNumber > 0) {
         MsgList_Append(errors,
                        MSGID(dictionary.alreadyDefined) "File \"%s\" line %d: Variable "
                                                         "\"%s\" is already defined.\n",
                        dict->fileName, dict->lineNumber, name);
      } else {
         MsgList_Append(errors,
                        MSGID(dictionary.alreadyDefinedNoLine) "File \"%s\": Variable \"%s\" "
                                                               "is already defined.\n",
                        dict->fileName, name);
      }
      /* The duplicate line is kept as it is and written back unchanged. */
      DictAppendLineCopy(dict, text, len, NULL);
      /* The first definition stays in force, because no entry is made for the repeated one. */
      result = 1;
      goto done;
   }
   /* The scan runs only when the encoding is still unset or is UTF-8, and valueAscii is set only
      when it succeeds. Values with escapes, and dictionaries in another encoding, take the longer
      path below. */
   if ((dict->encoding == DICT_NO_ENCODING || dict->encoding == DICT_ENC_UTF8) &&
       DictScanPlainValue(text + sp.valueStart, sp.valueLen, &valueAscii)) {
      /*
       * The common case: a value without escapes that needs no conversion
       * now is its span, copied into the arena.
       */
      const char *span = text + sp.valueStart;
      if (dict->encoding == DICT_NO_ENCODING) {
         if (!valueAscii) {
            /* With no encoding yet, the value cannot be judged. This flag makes DictFinishEncoding
               check the values later instead of assuming they are ASCII. */
            dict->nonAsciiRead = TRUE;
         }
      } else if (!DictEnc_IsValid(dict->encoding, span, strnlen(span, sp.valueLen))) {
         value = Util_StrndupOrPanic(span, sp.valueLen);
         DictMsgBadInput(dict, value, name, dict->encoding, errors);
         free(value);
         /* Fatal, unlike a duplicate: once a value contradicts the known encoding, reading stops. */
         result = 2;
         goto done;
      }
      DictAddLoadedLine(dict, text, len, name, sp.nameLen, hash, span, sp.valueLen);
      goto done;
   }
   /* Unescaping must come before validation and conversion, since escapes can produce bytes that
      the raw line does not show. */
   value = DictLL_UnescapeValue(text + sp.valueStart, sp.valueLen);
   /* Checks the raw span first. When that is ASCII but contains "|", the unescaped value is looked
      at as well, because an escape made of ASCII characters may yield a byte of 0x80 or above. */
   if (dict->encoding == DICT_NO_ENCODING && !dict->nonAsciiRead &&
       (!DictIsAscii(text + sp.valueStart, sp.valueLen) ||
        (memchr(text + sp.valueStart, '|', sp.valueLen) != NULL &&
         !DictIsAscii(value, strlen(value))))) {
      dict->nonAsciiRead = TRUE;
   }
   if (dict->encoding != DICT_NO_ENCODING) {
      size_t vlen = strlen(value);
      if (!DictEnc_IsValid(dict->encoding, value, vlen)) {
         DictMsgBadInput(dict, value, name, dict->encoding, errors);
         free(value);
         result = 2;
         goto done;
      }
      /* Entries hold UTF-8 once an encoding is known, so a value in another encoding is converted
         now. It was validated just above. */
      if (dict->encoding != DICT_ENC_UTF8) {
         char *u = DictEnc_ToUtf8(dict->encoding, value, vlen);
         free(value);
         value = u;
      }
   }
   {
      DictValue v;
      /* The text is handed to the entry without a copy and must not be freed here afterwards. */
      v.s = value;
      e = DictAddLoadedEntry(dict, name, sp.nameLen, hash, v);
   }
   /* Ties the raw line to its entry, so the writer can repeat the line exactly as long as the
      entry is not modified. */
   DictAppendLineCopy(dict, text, len, e);
done:
   if (name != nameBuf) {
      free(name);
   }
   return result;
}

/* Takes over line, name and value and frees all three. Only line is parsed; the name and value
   passed in are not consulted. */
int
DictionaryParseReadLine(Dictionary *dict, char *line, char *name, char *value,
                        MsgList **errors)
{
   int r = DictParseLineSpan(dict, line, strlen(line), errors);

   free(line);
   free(name);
   free(value);
   return r;
}

/* After the lines: the file's own encoding, or the mark, or the default. */
/* valuesAscii: every text value of the dictionary is plain ASCII. */
static Bool
DictFinishEncoding(Dictionary *dict, Bool hadBOM, int32 defaultEncoding, Bool fromFile,
                   Bool valuesAscii, MsgList **errors)
{
   int32 resolved = DictEnc_Resolve(defaultEncoding);

   if (dict->encoding != DICT_NO_ENCODING && !fromFile) {
      /* A buffer load into a dictionary that has its encoding already. */
   }
   /* A byte-order mark suggests UTF-8, so that is tried before a different default. Its errors go
      to a separate list and are dropped on failure, because the default encoding still gets its
      turn and may succeed. */
   if (hadBOM && resolved != DICT_ENC_UTF8 && dict->encoding == DICT_NO_ENCODING) {
      MsgList *attempt = NULL;
      if (DictSetEncodingKnown(dict, DICT_ENC_UTF8, valuesAscii, &attempt)) {
         return TRUE;
      }
      MsgList_Free(attempt);
   }
   if (dict->encoding != DICT_NO_ENCODING && dict->encoding == resolved) {
      return TRUE;
   }
   /* Also fails when the dictionary already has an encoding other than the default, as can happen
      when text is appended. The message about the default encoding follows the more exact one
      added by the call. */
   if (!DictSetEncodingKnown(dict, resolved, valuesAscii, errors)) {
      if (fromFile) {
         MsgList_Append(errors,
                        MSGID(dictionary.badDefaultEncoding) "An error occurred while decoding "
                                                             "file \"%s\" using the default "
                                                             "character encoding.\n",
                        dict->fileName != NULL ? dict->fileName : "");
      } else {
         MsgList_AppendStr(errors,
                           MSGID(dictionary.badDefaultEncodingNoFile) "Failed to decode the "
                                                                      "dictionary in the "
                                                                      "default character "
                                                                      "encoding.\n");
      }
      return FALSE;
   }
   return TRUE;
}

/*
 * The lines of a text into the dictionary. A line ends at "\n" or "\r\n",
 * and, when loneCR is set (files), at a lone "\r"; a NUL ends its text.
 * maxDuplicates < 0: no limit.
 */
static Bool
DictParseLines(Dictionary *dict, const char *text, size_t size, Bool loneCR,
               int maxDuplicates, MsgList **errors)
{
   const char *p = text;
   const char *end = text + size;
   int duplicates = 0;
   Bool ok = TRUE;

   while (p < end) {
      /* Without loneCR only "\n" is searched for, so a lone "\r" stays inside the line's text.
         With loneCR the loop below finds whichever of the two comes first. */
      const char *nl = loneCR ? p : memchr(p, '\n', (size_t)(end - p));
      const char *next;
      size_t len;
      int status;

      if (loneCR) {
         while (nl < end && *nl != '\n' && *nl != '\r') {
            nl++;
         }
         if (nl == end) {
            nl = NULL;
         }
      }
      if (nl == NULL) {
         len = (size_t)(end - p);
         next = end;
      } else {
         len = (size_t)(nl - p);
         next = nl + 1;
         /* Both branches make "\r\n" one line end. With loneCR the search stops at "\r" and the
            "\n" is skipped; without it the search stops at "\n" and the "\r" before it is cut off,
            so "a\r\n" gives length 1 either way. */
         if (*nl == '\r' && next < end && *next == '\n') {
            next++;
         } else if (*nl == '\n' && len > 0 && p[len - 1] == '\r') {
            len--;
         }
      }
      /* Shortens the text at a NUL, while next still points past the whole line, so the bytes
         after the NUL are skipped and do not become another line. */
      len = strnlen(p, len);
      status = DictParseLineSpan(dict, p, len, errors);
      p = next;
      if (status == 2) {
         return FALSE;
      }
      if (status == 1) {
         ok = FALSE;
         /* Counts each line with status 1, which includes refused encoding lines as well as
            duplicates. A limit of 100 stops the parse at the 101st. */
         if (maxDuplicates >= 0 && ++duplicates > maxDuplicates) {
            Log("%s: \"%s\" line %d: too many duplicate entries in dictionary, quitting.\n",
                "DictionaryReadLines", dict->fileName != NULL ? dict->fileName : "",
                dict->lineNumber);
            return FALSE;
         }
      }
   }
   return ok;
}

/* Reads a whole stream and settles its encoding. The outer loop produces pieces of the buffer that
   end at "\n", the inner one cuts a piece at lone "\r". Entries read before a failure stay in the
   dictionary; the caller learns of it from FALSE. */
static Bool
DictionaryReadLines(Dictionary *dict, FILE *stream, int32 defaultEncoding, MsgList **errors)
{
   Bool hadBOM;
   Bool failed = FALSE;
   Bool stop = FALSE;
   /* Compared at the end to tell whether this input set the encoding or the dictionary already had
      it. */
   int32 encodingBefore = dict->encoding;
   char block[DICT_READ_BLOCK];
   size_t bufSize = sizeof block;
   char *buf = block; /* a heap copy, twice as large, once a line outgrows it */
   size_t start = 0;
   size_t have = 0;
   Bool atEnd = FALSE;
   int duplicates = 0;
   Bool startedEmpty;

   dict->lineNumber = 0;
   /* Values known to be ASCII need no check against UTF-8 at the end. */
   startedEmpty = dict->numEntries == 0;
   dict->nonAsciiRead = FALSE;
   /* Must run before the first block is read, because it takes the mark from the start of the
      stream and would otherwise leave it in front of the first name. */
   hadBOM = DictLL_ReadUTF8BOM(stream);
   /*
    * The stream is read in large blocks and cut into pieces that end after a
    * "\n" (or at the end of the input); a lone "\r" inside a piece ends a
    * line too.
    */
   for (;;) {
      const char *p;
      const char *end;
      char *nl = have > start ? memchr(buf + start, '\n', have - start) : NULL;

      /* A break in the inner loop leaves only that loop; this test then ends the outer one. */
      if (stop) {
         break;
      }
      if (nl != NULL) {
         p = buf + start;
         end = nl + 1;
         /* Moves past the piece before it is parsed. The pointers p and end stay valid, since the
            buffer is shifted or reallocated only on a later turn. */
         start = (size_t)(end - buf);
      } else if (!atEnd) {
         size_t got;
         /* Moves the unfinished line to the front to make room for the next block. The two ranges
            can overlap, hence memmove. */
         if (start > 0) {
            memmove(buf, buf + start, have - start);
            have -= start;
            start = 0;
         }
         /* The buffer is full and holds no "\n", so the line is longer than the buffer. Capacity
            doubles, from 16384 to 32768 on the first occasion, when the data also leaves the
            stack. */
         if (have == bufSize) {
            bufSize *= 2;
            if (buf == block) {
               buf = Util_MallocOrPanic(bufSize);
               memcpy(buf, block, have);
            } else {
               buf = Util_ReallocOrPanic(buf, bufSize);
            }
         }
         got = fread(buf + have, 1, bufSize - have, stream);
         /* Space was made above, so a count of 0 means end of input or a read error and not a full
            buffer. Which of the two is decided by ferror after the loop. */
         if (got == 0) {
            atEnd = TRUE;
         }
         have += got;
         /* Goes back to look for "\n" in the enlarged data; nothing is parsed on a turn that
            reads. */
         continue;
      } else if (have > start) {
         /* The last line may lack a newline; what is left is parsed as a final piece. */
         p = buf + start;
         end = buf + have;
         start = have;
      } else {
         break;
      }
      while (p < end) {
         /* A NUL ends the line's text, a lone CR the line. */
         const char *stopAt = DictFindCROrNUL(p, (size_t)(end - p));
         /* When a NUL comes first, the line still runs on to the next "\r" or the piece's end. For
            "a\0b\rc\n" the text is "a", "b" is ignored and the next line is "c". */
         const char *cr = stopAt == NULL || *stopAt == '\r'
                             ? stopAt
                             : memchr(stopAt, '\r', (size_t)(end - stopAt));
         const char *next;
         size_t len;
         int status;
         if (cr != NULL) {
            len = (size_t)(cr - p);
            next = cr + 1;
            /* The pair cannot be split between pieces: a piece ends after "\n" or at the end of
               the input, so a "\n" following this "\r" is still inside it. */
            if (next < end && *next == '\n') {
               next++;
            }
         } else {
            len = (size_t)(end - p);
            if (len > 0 && p[len - 1] == '\n') {
               len--;
            }
            next = end;
         }
         status = DictParseLineSpan(dict, p,
                                    stopAt != NULL && *stopAt == '\0' ? (size_t)(stopAt - p)
                                                                       : len,
                                    errors);
         p = next;
         if (status == 2) {
            failed = stop = TRUE;
            break;
         }
         if (status == 1) {
            failed = TRUE;
            /* Up to 100 problem lines are tolerated so that they can all be reported; the next one
               ends the reading. */
            if (++duplicates > DICT_MAX_DUPLICATES) {
               Log("%s: \"%s\" line %d: too many duplicate entries in dictionary, quitting.\n",
                   "DictionaryReadLines", dict->fileName != NULL ? dict->fileName : "",
                   dict->lineNumber);
               stop = TRUE;
               break;
            }
         }
      }
   }
   if (buf != block) {
      free(buf);
   }
   /* Skipped after an early stop, where the failure has already been recorded. The number is one
      more than the lines parsed, since the error struck while the next was being fetched. */
   if (!stop && ferror(stream)) {
      MsgList_Append(errors, MSGID(dictionary.read.readError) "File \"%s\" line %d: %s.\n",
                     dict->fileName != NULL ? dict->fileName : "", dict->lineNumber + 1,
                     Err_ErrString());
      failed = TRUE;
   }
   dict->lineNumber = 0;
   if (failed) {
      return FALSE;
   }
   /* An encoding that was set during this read wins over both the byte-order mark and the default. */
   if (dict->encoding != DICT_NO_ENCODING && dict->encoding != encodingBefore) {
      return TRUE; /* the file named its encoding */
   }
   /* The ASCII shortcut needs both conditions: entries present before this load were not scanned
      by it, so they count as unknown. */
   return DictFinishEncoding(dict, hadBOM, defaultEncoding, TRUE,
                             startedEmpty && !dict->nonAsciiRead, errors);
}

/* Moves a list to the thread's pending messages. */
static void
DictPostErrors(MsgList *errors)
{
   if (errors != NULL) {
      Msg_AppendMsgList(errors);
      MsgList_Free(errors);
   }
}

/* Loads from a path, or from standard input for "-". A NULL path succeeds and merely clears when
   asked. Errors are added to the caller's list and not posted. */
Bool
Dictionary_LoadFileChecked(Dictionary *dict, const char *path, Bool clear,
                           int32 defaultEncoding, MsgList **errors)
{
   FILE *stream;
   struct stat st;
   const char *shownName;
   Bool isStdin;
   Bool ok;

   ASSERT_BUG(4947, dict != NULL);
   if (path == NULL) {
      if (clear) {
         Dictionary_Clear(dict);
      }
      return TRUE;
   }
   isStdin = strcmp(path, "-") == 0;
   shownName = isStdin ? "<stdin>" : path;
   if (isStdin) {
      stream = stdin;
   } else {
      stream = Posix_Fopen(path, "r");
      if (stream == NULL) {
         MsgList_Append(errors,
                        MSGID(dictionary.load.openFailed) "Cannot open file \"%s\": %s.\n", path,
                        Err_ErrString());
         return FALSE;
      }
   }
   if (fstat(fileno(stream), &st) != 0) {
      MsgList_Append(errors,
                     MSGID(dictionary.load.statFailed) "Unable to get information about file "
                                                       "\"%s\": %s.\n",
                     shownName, Err_ErrString());
      if (!isStdin) {
         fclose(stream);
      }
      return FALSE;
   }
   if (S_ISDIR(st.st_mode)) {
      MsgList_Append(errors, MSGID(dictionary.load.isDirectory) "\"%s\" is a directory.\n",
                     shownName);
      if (!isStdin) {
         fclose(stream);
      }
      return FALSE;
   }
   /* Clearing waits until the file is open and known not to be a directory, so a wrong path leaves
      the old contents in place. A failure during parsing comes too late for that. */
   if (clear) {
      Dictionary_Clear(dict);
   }
   free(dict->fileName);
   /* Set for the duration of the load, because the message routines choose their wording by it. It
      is freed and reset to NULL afterwards. */
   dict->fileName = Util_StrdupOrPanic(shownName);
   if (S_ISREG(st.st_mode) && st.st_size > 0) {
      /* Room for a setting every 48 bytes saves most regrowing of the name index. */
      off_t guess = st.st_size / 48;
      /* The guess is capped at 1048576 before it is narrowed to 32 bits. A file of 48000 bytes
         reserves room for 1000 more names than the dictionary has now. */
      DictIndexReserve(dict, (uint32)dict->numEntries + (uint32)(guess < (1 << 20) ? guess : (1 << 20)));
      /*
       * The loaded lines' records, texts, names and values take about five
       * times the file's size; one arena block of that (within 64 MiB) is
       * carved up by the load.
       */
      DictArenaReserve(dict, st.st_size < (64 << 20) / 5 ? (size_t)st.st_size * 5 : (64 << 20));
   }
   ok = DictionaryReadLines(dict, stream, defaultEncoding, errors);
   free(dict->fileName);
   dict->fileName = NULL;
   /* Standard input belongs to the process and is left open. */
   if (!isStdin) {
      fclose(stream);
   }
   return ok;
}

/* Replaces the contents and posts any problems to the thread's messages.
   Dictionary_LoadFileChecked is the variant that returns them to the caller. */
Bool
Dictionary_LoadFileWithEncoding(Dictionary *dict, const char *path, int32 defaultEncoding)
{
   MsgList *errors = NULL;
   Bool ok = Dictionary_LoadFileChecked(dict, path, TRUE, defaultEncoding, &errors);

   DictPostErrors(errors);
   return ok;
}

Bool
Dictionary_LoadFile(Dictionary *dict, const char *path)
{
   return Dictionary_LoadFileWithEncoding(dict, path, DICT_ENC_CURRENT);
}

Bool
Dictionary_AppendFile(Dictionary *dict, const char *path)
{
   MsgList *errors = NULL;
   Bool ok = Dictionary_LoadFileChecked(dict, path, FALSE, DICT_ENC_CURRENT, &errors);

   DictPostErrors(errors);
   return ok;
}

Bool
Dictionary_LoadFileAndUnlock(Dictionary *dict, const char *path, void *keyLocatorState,
                             void *userRing)
{
   /* Unlocking is tried only after a good load, so a partly read file does not reach the security
      library. */
   return Dictionary_LoadFile(dict, path) && Dictionary_Unlock(dict, keyLocatorState, userRing);
}

/* Counterpart of Dictionary_LoadFileChecked for an open handle. It reads from the start whatever
   the current position, and rewinds again at the end. */
Bool
Dictionary_LoadHandleChecked(Dictionary *dict, FileIOHandle *handle, Bool clear,
                             int32 defaultEncoding, MsgList **errors)
{
   const char *name = FileIO_Filename(handle) != NULL ? FileIO_Filename(handle) : "";
   FILE *stream;
   Bool ok;

   ASSERT_BUG(4947, dict != NULL);
   /* This and the stream creation come before clearing, so a failure in either leaves the
      dictionary as it was. */
   if (FileIO_Seek(handle, 0, FILEIO_SEEK_BEGIN) != 0) {
      MsgList_Append(errors,
                     MSGID(dictionary.loadFile.seekFailed) "Cannot seek file \"%s\": %s.\n",
                     name, Err_ErrString());
      return FALSE;
   }
   stream = FileIO_DescriptorToStream(handle);
   if (stream == NULL) {
      MsgList_Append(errors, MSGID(dictionary.load.openFailed) "Cannot open file \"%s\": %s.\n",
                     name, Err_ErrString());
      return FALSE;
   }
   if (clear) {
      Dictionary_Clear(dict);
   }
   free(dict->fileName);
   dict->fileName = Util_StrdupOrPanic(name);
   ok = DictionaryReadLines(dict, stream, defaultEncoding, errors);
   free(dict->fileName);
   dict->fileName = NULL;
   fclose(stream);
   /* The result is not checked: a load that went well is not turned into a failure by this rewind. */
   FileIO_Seek(handle, 0, FILEIO_SEEK_BEGIN);
   return ok;
}

Bool
Dictionary_LoadHandleWithEncoding(Dictionary *dict, FileIOHandle *handle, int32 defaultEncoding)
{
   MsgList *errors = NULL;
   Bool ok = Dictionary_LoadHandleChecked(dict, handle, TRUE, defaultEncoding, &errors);

   DictPostErrors(errors);
   return ok;
}

Bool
Dictionary_LoadHandle(Dictionary *dict, FileIOHandle *handle)
{
   return Dictionary_LoadHandleWithEncoding(dict, handle, DICT_ENC_CURRENT);
}

Bool
Dictionary_AppendHandle(Dictionary *dict, FileIOHandle *handle)
{
   MsgList *errors = NULL;
   Bool ok = Dictionary_LoadHandleChecked(dict, handle, FALSE, DICT_ENC_CURRENT, &errors);

   DictPostErrors(errors);
   return ok;
}

Bool
Dictionary_LoadHandleAndUnlock(Dictionary *dict, FileIOHandle *handle, void *keyLocatorState,
                               void *userRing)
{
   return Dictionary_LoadHandle(dict, handle) &&
          Dictionary_Unlock(dict, keyLocatorState, userRing);
}

/* Parses a text line by line into the dictionary (no duplicate limit). */
Bool
DictParseText(Dictionary *dict, const char *text, size_t len, MsgList **errors)
{
   return DictParseLines(dict, text, len, FALSE, -1, errors);
}

/* Loads a NUL-terminated text. Unless appending, the dictionary is cleared even when text is NULL,
   so a NULL text without append simply empties it. */
Bool
Dictionary_LoadFromBufferChecked(Dictionary *dict, const char *text, Bool append,
                                 int32 defaultEncoding, MsgList **errors)
{
   int32 encodingBefore;
   Bool startedEmpty;
   Bool ok;

   ASSERT_BUG(4947, dict != NULL);
   if (!append) {
      Dictionary_Clear(dict);
   }
   if (text == NULL) {
      return TRUE;
   }
   /* Taken after the clear, so it describes the dictionary that the new lines are added to. */
   encodingBefore = dict->encoding;
   startedEmpty = dict->numEntries == 0;
   dict->nonAsciiRead = FALSE;
   dict->lineNumber = 0;
   ok = DictParseText(dict, text, strlen(text), errors);
   dict->lineNumber = 0;
   if (!ok) {
      return FALSE;
   }
   if (dict->encoding != DICT_NO_ENCODING && dict->encoding != encodingBefore) {
      return TRUE;
   }
   /* Passes FALSE for the byte-order mark because none is looked for in a text buffer. Without an
      encoding line the default applies. */
   return DictFinishEncoding(dict, FALSE, defaultEncoding, FALSE,
                             startedEmpty && !dict->nonAsciiRead, errors);
}

Bool
Dictionary_LoadFromBufferWithEncoding(Dictionary *dict, const char *text, Bool append,
                                      int32 defaultEncoding)
{
   MsgList *errors = NULL;
   Bool ok = Dictionary_LoadFromBufferChecked(dict, text, append, defaultEncoding, &errors);

   DictPostErrors(errors);
   return ok;
}

Bool
Dictionary_LoadFromBuffer(Dictionary *dict, const char *text, Bool append)
{
   return Dictionary_LoadFromBufferWithEncoding(dict, text, append, DICT_ENC_CURRENT);
}

/* ---------------------------------------------------------------------- */
/* Writing. */

/* The written form of an entry; FALSE when its text cannot be encoded. */
static Bool
DictMarshalEntry(Dictionary *dict, DictEntry *e, DynamicBuffer *b, MsgList **errors)
{
   char buf[64];
   const char *text;
   char *encoded = NULL;

   switch (e->type) {
   case DICT_BOOL:
      text = e->value.b ? "TRUE" : "FALSE";
      break;
   case DICT_LONG:
      Str_Sprintf(buf, sizeof buf, "%d", e->value.l);
      text = buf;
      break;
   case DICT_DOUBLE:
      /* Nine significant digits: one third is written as 0.333333333, so a double may not read
         back bit for bit. */
      Str_Sprintf(buf, sizeof buf, "%.9g", e->value.d);
      text = buf;
      break;
   case DICT_TRISTATE:
      /* The three states are 1, -1 and anything else, the last written as "FALSE". */
      text = e->value.t == 1 ? "TRUE" : e->value.t == -1 ? "DEFAULT" : "FALSE";
      break;
   case DICT_INT64:
      Str_Sprintf(buf, sizeof buf, "%lld", (long long)e->value.i64);
      text = buf;
      break;
   default:
      text = e->value.s != NULL ? e->value.s : "";
      /* Valid UTF-8 going to a UTF-8 file is used without a copy. Otherwise DictEnc_FromUtf8
         decides, and its NULL covers both malformed text and characters that the target encoding
         lacks. */
      if (dict->encoding != DICT_ENC_UTF8 ||
          !DictEnc_IsValid(DICT_ENC_UTF8, text, strlen(text))) {
         encoded = DictEnc_FromUtf8(dict->encoding, text, NULL);
         if (encoded == NULL) {
            MsgList_Append(errors,
                           MSGID(dictionary.badEncodedOutput) "Value \"%s\" for variable "
                                                              "\"%s\" is not valid in the "
                                                              "\"%s\" encoding.\n",
                           text, e->name, DictEnc_Name(dict->encoding));
            return FALSE;
         }
         text = encoded;
      }
      break;
   }
   /* By now text points to buf, a constant, the entry or encoded, so encoded may be freed only
      after this line is built. For the types that did not need it, it is NULL. */
   DictLL_MarshalLine(b, e->name, text);
   free(encoded);
   return TRUE;
}

/* Frees a buffer that held private entries in clear, zeroed first. */
static void
DictWipeBuffer(DynamicBuffer *b)
{
   if (b->data != NULL) {
      /* Covers the allocated size and not just the used size. */
      memset(b->data, 0, (size_t)b->allocated);
   }
   DynamicBuffer_Destroy(b);
}

/* Replaces the clear lines in body by two lines, the exported safe and the sealed data. On failure
   body is left holding the clear text, and the caller wipes it. */
static Bool
DictEncryptBody(Dictionary *dict, DynamicBuffer *body)
{
   DictionaryCryptoOps ops;
   void *hash = NULL;
   uint8 *sealed = NULL;
   size_t sealedSize = 0;
   char *b64 = NULL;
   char *safeText = NULL;
   size_t safeSize = 0;
   int err;

   if (!DictCryptoGet(&ops) || ops.keyedHashFromString == NULL || ops.encryptWithMAC == NULL ||
       ops.keySafeExport == NULL) {
      Log("%s: error encrypting data: %s.\n", "DictionaryEncryptData",
          "the security library is not started");
      return FALSE;
   }
   /* Must name the same hash as Dictionary_Unlock, which uses it to decrypt what is sealed here. */
   err = ops.keyedHashFromString("HMAC-SHA-1", &hash);
   if (err != 0) {
      Log("%s: CryptoKeyedHash_FromString failed: %s.\n", "DictionaryEncryptData",
          ops.cryptoErrorToString != NULL ? ops.cryptoErrorToString(err) : "error");
      return FALSE;
   }
   err = ops.encryptWithMAC(dict->key, hash, (const uint8 *)body->data, (size_t)body->size,
                            &sealed, &sealedSize);
   if (err != 0) {
      Log("%s: error encrypting data: %s.\n", "DictionaryEncryptData",
          ops.cryptoErrorToString != NULL ? ops.cryptoErrorToString(err) : "error");
      return FALSE;
   }
   if (!Base64_EncodeAlloc(sealed, sealedSize, &b64)) {
      free(sealed);
      Log("%s: error encrypting data: %s.\n", "DictionaryEncryptData", "out of memory");
      return FALSE;
   }
   free(sealed);
   err = ops.keySafeExport(dict->keySafe, &safeText, &safeSize);
   if (err != 0) {
      Log("%s: error exporting key safe: %s.\n", "DictionaryEncryptData",
          ops.keySafeErrorToString != NULL ? ops.keySafeErrorToString(err) : "error");
      free(b64);
      return FALSE;
   }
   /* Reached only after encryption, encoding and export have all succeeded. The clear lines are
      wiped and body starts again empty for the two replacement lines. */
   DictWipeBuffer(body);
   DynamicBuffer_Init(body);
   DictLL_MarshalLine(body, "encryption.keySafe", safeText);
   DictLL_MarshalLine(body, "encryption.data", b64);
   free(safeText);
   free(b64);
   return TRUE;
}

/*
 * A kept line as it was read, with its newline. Carriage returns at its end
 * (a text buffer may keep them) are dropped: before the newline they would
 * read back as part of the line end, one fewer on every trip.
 */
static void
DictWriteKeptLine(DynamicBuffer *b, const DictLine *l)
{
   size_t len = l->len;

   while (len > 0 && l->text[len - 1] == '\r') {
      len--;
   }
   /* Strictly greater, to leave a byte for the newline. With 100 bytes allocated and 90 used, a
      line of 9 takes the fast path and fills the buffer exactly; a line of 10 goes through the
      growing calls. */
   if (b->allocated - b->size > len) {
      /* The usual case: the buffer was sized for every kept line. */
      memcpy(b->data + b->size, l->text, len);
      b->data[b->size + len] = '\n';
      b->size += len + 1;
      return;
   }
   DynamicBuffer_SafeAppendHere(b, l->text, len);
   DynamicBuffer_SafeAppendHere(b, "\n", 1);
}

static Bool
DictIsTextType(int32 type)
{
   return type == DICT_ANY || type == DICT_STRING;
}

/* Builds the complete file text in a new buffer that the caller frees. The order is leading
   comments, encoding line, header entries, clear entries when sealing, the remaining lines in
   their order, then entries that have no line. The outputs are set only on success. */
Bool
Dictionary_WriteToBuffer(Dictionary *dict, Bool encrypt, char **textOut, size_t *sizeOut)
{
   DynamicBuffer head;
   DynamicBuffer body;
   MsgList *errors = NULL;
   Bool bad;
   Bool upgraded = FALSE;
   /* Asking for encryption has no effect on a dictionary without a key safe, so callers can pass
      TRUE for plain ones as well. */
   Bool sealing = encrypt && dict->keySafe != NULL;
   DictEntry *e;
   DictLine *l;
   uint32 gen;
   int32 written;

   ASSERT_BUG(4947, dict != NULL);
again:
   bad = FALSE;
   /* An entry is written once per write: its mark is this write's number. */
   gen = ++dict->writeGen;
   /* The counter has wrapped. Marks left from writes long ago could equal a new number and hide an
      entry, so all are reset and counting restarts at 1. */
   if (gen == 0) {
      for (e = dict->first; e != NULL; e = e->next) {
         e->writtenGen = 0;
      }
      gen = dict->writeGen = 1;
   }
   written = 0;
   /* The choice stays with the dictionary after the write, so later writes use the same encoding. */
   if (dict->encoding == DICT_NO_ENCODING) {
      dict->encoding = DictEnc_Current();
   }
   DynamicBuffer_Init(&head);
   DynamicBuffer_Init(&body);
   /* An estimate that spares regrowth, not a limit: 400 bytes of kept lines and 10 entries reserve
      64 + 400 + 160 = 624 bytes. */
   DynamicBuffer_Enlarge(&body, 64 + dict->lineBytes + (size_t)dict->numEntries * 16);

   /* The leading comment lines, then our own encoding line. */
   for (l = dict->firstLine; l != NULL && l->entry == NULL && l->text[0] == '#'; l = l->next) {
      DictWriteKeptLine(&body, l);
   }
   /* Encoding lines are not kept when read, so one is made here on every write. Placing it after
      the leading comments leaves a "#!" line first in the file. */
   DictLL_MarshalLine(&body, ".encoding", DictEnc_Name(dict->encoding));

   /* Header entries first. */
   for (e = dict->hasHeaders ? dict->first : NULL; e != NULL; e = e->next) {
      /* In a plain dictionary a header entry that has a line waits for its place among the lines.
         With a key safe it is written here, ahead of the part that is sealed. */
      if (e->header && (e->line == NULL || dict->keySafe != NULL)) {
         e->writtenGen = gen;
         written++;
         /* The flag is collected instead of returning at once, so every entry that cannot be
            encoded gets its own message. */
         bad |= !DictMarshalEntry(dict, e, &body, &errors);
      }
   }
   if (sealing) {
      for (e = dict->first; e != NULL; e = e->next) {
         if (e->clear && e->writtenGen != gen) {
            e->writtenGen = gen;
            written++;
            bad |= !DictMarshalEntry(dict, e, &body, &errors);
         }
      }
      /* The text so far stays readable in the file. The assignment hands its storage to head, and
         body gets a new buffer that will hold just the part to be sealed. */
      head = body;
      DynamicBuffer_Init(&body);
   }
   /* Continues after the leading comments already written. When sealing, entries put in the clear
      part carry this write's number and are skipped, while the comments met here go into the
      sealed part. */
   for (; l != NULL; l = l->next) {
      if (l->entry == NULL) {
         DictWriteKeptLine(&body, l);
      } else if (l->entry->writtenGen != gen) {
         l->entry->writtenGen = gen;
         written++;
         /* Unmodified entries repeat their raw line, which preserves spacing. A raw line ending in
            "\r" is built anew, because DictWriteKeptLine would drop that character. A modified
            entry that counts as default also keeps its raw line. */
         if ((l->entry->modified && !l->entry->isDefault) ||
             (l->len > 0 && l->text[l->len - 1] == '\r')) {
            bad |= !DictMarshalEntry(dict, l->entry, &body, &errors);
         } else {
            DictWriteKeptLine(&body, l);
         }
      }
   }
   /* Then the entries without a line, unless every entry is written. */
   for (e = written < dict->numEntries ? dict->first : NULL; e != NULL; e = e->next) {
      /* Entries that merely hold a default value are not written, so they do not become settings
         in the file. */
      if (e->writtenGen != gen && !e->isDefault) {
         e->writtenGen = gen;
         bad |= !DictMarshalEntry(dict, e, &body, &errors);
      }
   }

   if (bad) {
      DynamicBuffer_Destroy(&head);
      DictWipeBuffer(&body);
      /* Some text does not fit the encoding, so the write is tried once more in UTF-8. The first
         attempt's errors are logged and not posted, and upgraded keeps a second failure from
         looping. */
      if (!upgraded && dict->encoding != DICT_ENC_UTF8) {
         int32 old = dict->encoding;
         MsgList_Log(errors);
         MsgList_Free(errors);
         errors = NULL;
         Log("%s: upgrading encoding from %s to %s\n", "Dictionary_WriteToBuffer",
             DictEnc_Name(old), DictEnc_Name(DICT_ENC_UTF8));
         for (e = dict->first; e != NULL; e = e->next) {
            if (DictIsTextType(e->type)) {
               /* Raw lines are still in the old encoding; marking the text entries modified makes
                  the next pass build them from their UTF-8 values. */
               e->modified = TRUE;
            }
         }
         dict->encoding = DICT_ENC_UTF8;
         upgraded = TRUE;
         /* The new pass takes a new write number, so entries marked in the failed pass are written
            again. */
         goto again;
      }
      DictPostErrors(errors);
      return FALSE;
   }
   /* Can happen when sealing with no private entries. The newline gives the encryption a non-empty
      text; a plain body already has its encoding line. */
   if (body.size == 0) {
      DynamicBuffer_SafeAppendHere(&body, "\n", 1);
   }
   if (sealing && !DictEncryptBody(dict, &body)) {
      DynamicBuffer_Destroy(&head);
      DictWipeBuffer(&body);
      DictPostErrors(errors);
      return FALSE;
   }
   /* Without sealing head was not filled, and body becomes the result without a copy. */
   if (head.size == 0) {
      DynamicBuffer_Destroy(&head);
      head = body;
   } else {
      DynamicBuffer_SafeAppendHere(&head, body.data, (size_t)body.size);
      DynamicBuffer_Destroy(&body);
   }
   /* Adds one zero byte, which *sizeOut counts. The routines that write to a file pass the size
      less 1 to leave it out. */
   DynamicBuffer_SafeAppendHere(&head, "", 1);
   *sizeOut = (size_t)head.size;
   *textOut = DynamicBuffer_Detach(&head);
   MsgList_Free(errors);
   return TRUE;
}

/* Writes the text into an open file from its start. */
static Bool
DictWriteText(const FileIOHandle *fd, const char *path, const char *text, size_t len,
              Bool fresh, MsgList **errors)
{
   size_t done = 0;
   FileIOResult r;

   if (FileIO_Seek(fd, 0, FILEIO_SEEK_BEGIN) != 0) {
      MsgList_Append(errors,
                     MSGID(dictionary.writefile.seek) "An error occurred while seeking within "
                                                      "configuration file \"%s\":%s.\n",
                     path, Err_ErrString());
      return FALSE;
   }
   r = FileIO_Write((FileIOHandle *)fd, text, len, &done);
   /* A write that reports success but stores fewer bytes is also a failure, shown as "short
      write". */
   if (r != FILEIO_RESULT_SUCCESS || done != len) {
      MsgList_Append(errors,
                     MSGID(dictionary.writefile.write) "An error occurred while writing "
                                                       "configuration file \"%s\": %s.\n",
                     path, r != FILEIO_RESULT_SUCCESS ? FileIO_MsgErrorText(r) : "short write");
      return FALSE;
   }
   /* A file that had contents may be longer than the new text: after writing 500 bytes over 800,
      the last 300 would remain. A fresh temporary file has no such rest. */
   if (!fresh && !FileIO_Truncate((FileIOHandle *)fd, len)) {
      MsgList_Append(errors,
                     MSGID(dictionary.writefile.truncate) "An error occurred while truncating "
                                                          "configuration file \"%s\":%s.\n",
                     path, Err_ErrString());
      return FALSE;
   }
   /* A file that did not reach the disk must not replace the one that did. */
   if (FileIO_Sync(fd) != 0) {
      MsgList_Append(errors,
                     MSGID(dictionary.writefile.sync) "An error occurred while syncing "
                                                      "configuration file \"%s\": %s.\n",
                     path, Err_ErrString());
      return FALSE;
   }
   return TRUE;
}

/*
 * Writes the dictionary into the file: through the temporary "~" file and
 * a rename when tmpFd is given (the old file stays whole until then).
 */
static Bool
DictWriteToHandle(Dictionary *dict, FileIOHandle *fd, Bool useTemp, MsgList **errors)
{
   const char *path = FileIO_Filename(fd) != NULL ? FileIO_Filename(fd) : "";
   char *text = NULL;
   size_t size = 0;
   FileIOHandle tmp;
   FileIOResult r;
   Bool ok;

   /* The text is complete before any file is touched, so values that cannot be encoded or sealed
      leave the file on disk unchanged. */
   if (!Dictionary_WriteToBuffer(dict, TRUE, &text, &size)) {
      MsgList_AppendStr(errors,
                        MSGID(dictionary.writefile.export) "An error occurred while exporting a "
                                                           "dictionary to a buffer.\n");
      return FALSE;
   }
   /* Writes straight into the open file, so an error part way leaves it partly overwritten. */
   if (!useTemp) {
      ok = DictWriteText(fd, path, text, size - 1, FALSE, errors);
      free(text);
      return ok;
   }
   /* Gives the handle a known invalid state before it is passed on. */
   FileIO_Invalidate(&tmp);
   r = FileIO_AtomicTempFile(fd, &tmp);
   if (r != FILEIO_RESULT_SUCCESS) {
      MsgList_Append(errors,
                     MSGID(dictionary.open) "Cannot open configuration file \"%s\": %s.\n", path,
                     FileIO_MsgErrorText(r));
      free(text);
      return FALSE;
   }
   /* Messages name the configuration file and not the temporary one, which the user would not
      recognise. */
   ok = DictWriteText(&tmp, path, text, size - 1, TRUE, errors);
   free(text);
   /* The replacement happens only after the new text has been written and synced without error. */
   if (ok && !FileIO_AtomicUpdate(fd, &tmp)) {
      MsgList_Append(errors,
                     MSGID(dictionary.writefile.write) "An error occurred while writing "
                                                       "configuration file \"%s\": %s.\n",
                     path, Err_ErrString());
      ok = FALSE;
   }
   /* A handle still valid here means the temporary file is open, as after a failed write, so it is
      closed and removed. */
   if (FileIO_IsValid(&tmp)) {
      FileIO_CloseAndUnlink(&tmp);
   }
   return ok;
}

Bool
Dictionary_WriteToHandle(Dictionary *dict, FileIOHandle *fd, FileIOHandle *tmpFd)
{
   MsgList *errors = NULL;
   Bool ok;

   (void)tmpFd;
   /* Goes through a temporary file in every case; the tmpFd argument has no influence on that. */
   ok = DictWriteToHandle(dict, fd, TRUE, &errors);
   DictPostErrors(errors);
   return ok;
}

Bool
Dictionary_WriteFile(Dictionary *dict, const char *path)
{
   MsgList *errors = NULL;
   FileIOHandle fd;
   FileIOResult r;
   struct stat st;
   Bool existed;
   Bool ok;

   ASSERT_BUG(4947, dict != NULL);
   /* Remembered before the file is opened, since opening may create it. It decides both the
      permissions and whether a failed write may delete the file. */
   existed = Posix_Stat(path, &st) == 0;
   FileIO_Invalidate(&fd);
   /* An existing file passes on its permission bits; a new one is asked for with 0600, readable
      and writable by its owner alone. */
   r = FileIO_Create(&fd, path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                     FILEIO_OPEN_CREATE, existed ? (int)(st.st_mode & 07777) : 0600);
   if (r != FILEIO_RESULT_SUCCESS) {
      /* Saved at once, because later calls may change errno before the tests below use it. */
      int err = errno;
      if (r == FILEIO_RESULT_NAMELONG || err == ENAMETOOLONG) {
         MsgList_Append(&errors, MSGID(dictionary.nameTooLong) "%s", FileIO_MsgErrorText(r));
      } else if (err == EPERM || err == EACCES || err == EROFS || r == FILEIO_RESULT_NOPERM) {
         MsgList_Append(&errors,
                        MSGID(dictionary.permissions) "Access to \"%s\" failed due to file "
                                                      "system permissions issues\n",
                        path);
      } else {
         MsgList_Append(&errors,
                        MSGID(dictionary.open) "Cannot open configuration file \"%s\": %s.\n",
                        path, FileIO_MsgErrorText(r));
      }
      DictPostErrors(errors);
      return FALSE;
   }
   ok = DictWriteToHandle(dict, &fd, TRUE, &errors);
   /* A true result from the close means failure. It is reported only when the write had succeeded,
      so an earlier error is not followed by a second message. */
   if (FileIO_Close(&fd) && ok) {
      MsgList_Append(&errors,
                     MSGID(dictionary.close) "An error occurred while closing configuration "
                                             "file \"%s\": %s.\n",
                     path, Err_ErrString());
      ok = FALSE;
   }
   if (!ok && !existed) {
      /* Nothing of ours stays behind: the file made for the write is empty. */
      struct stat now;
      /* Removal needs both a file that was absent before and a size of zero, so a file with
         contents is kept even when the write failed. */
      if (Posix_Stat(path, &now) == 0 && now.st_size == 0) {
         Posix_Unlink(path);
      }
   }
   DictPostErrors(errors);
   return ok;
}

/* Changes the encoding used for writing; values in memory stay UTF-8. Returns FALSE with nothing
   changed when some value cannot be represented in the new encoding. */
Bool
Dictionary_ChangeEncoding(Dictionary *dict, int32 encoding)
{
   DictEntry *e;
   int32 enc = DictEnc_Resolve(encoding);

   ASSERT_BUG(4947, dict != NULL);
   for (e = dict->first; e != NULL; e = e->next) {
      if (DictIsTextType(e->type) && e->value.s != NULL) {
         /* A trial conversion whose result is thrown away. All values are tried before anything is
            altered. */
         char *b = DictEnc_FromUtf8(enc, e->value.s, NULL);
         if (b == NULL) {
            return FALSE;
         }
         free(b);
      }
   }
   if (enc != dict->encoding) {
      for (e = dict->first; e != NULL; e = e->next) {
         if (DictIsTextType(e->type)) {
            /* Kept lines hold bytes of the old encoding, so text entries must be marshalled anew
               at the next write. */
            e->modified = TRUE;
         }
      }
   }
   dict->encoding = enc;
   return TRUE;
}

Bool
Dictionary_MakeExecutable(const char *path)
{
   struct stat st;

   if (Posix_Stat(path, &st) != 0) {
      Log("%s: cannot stat configuration file %s: %s\n", "Dictionary_MakeExecutable", path,
          Err_ErrString());
      return FALSE;
   }
   /* Execute permission follows read permission for owner, group and others: shifting right by 2
      puts each read bit on its execute bit. Mode 0644 becomes 0755 and 0600 becomes 0700. */
   if (Posix_Chmod(path, (st.st_mode | ((st.st_mode >> 2) & 0111)) & 07777) != 0) {
      Log("%s: cannot change mode of file %s: %s\n", "Dictionary_MakeExecutable", path,
          Err_ErrString());
      return FALSE;
   }
   return TRUE;
}

/* Puts a "#!" line in front of all others, where the system looks for it. Returns FALSE and
   changes nothing when the first line is such a line already, whatever interpreter it names. */
Bool
Dictionary_AddInterpreterLine(Dictionary *dict, const char *interpreter)
{
   ASSERT_BUG(4947, dict != NULL);
   if (dict->firstLine != NULL && strncmp(dict->firstLine->text, "#!", 2) == 0) {
      return FALSE;
   }
   DictInsertLineFirst(dict, Str_AsprintfOrPanic(NULL, "#!%s", interpreter));
   return TRUE;
}

/* Makes the given NULL-terminated list the first lines of the dictionary. When they are there
   already, as comments in the same order, nothing is inserted, so repeated calls do not pile up
   copies. */
void
Dictionary_SetHeaderLines(const char *const *lines, Dictionary *dict)
{
   const DictLine *l;
   size_t n = 0;
   size_t i;

   ASSERT_BUG(3120, dict != NULL);
   for (l = dict->firstLine; lines[n] != NULL; n++, l = l->next) {
      /* The NULL test comes first and also ends the loop, so the step to l->next is not taken from
         a missing line. */
      if (l == NULL || l->entry != NULL || strcmp(l->text, lines[n]) != 0) {
         break;
      }
   }
   if (lines[n] == NULL) {
      return; /* already there */
   }
   /* Counts from the start again, because the comparison above may have stopped anywhere in the
      list. */
   for (n = 0; lines[n] != NULL; n++) {
   }
   /* Each insertion goes to the front, so the list is walked backwards: for A and B, B goes in
      first and A then lands above it. */
   for (i = n; i > 0; i--) {
      DictInsertLineFirst(dict, Util_StrdupOrPanic(lines[i - 1]));
   }
}

/* Looks up the setting "name.suffix", or just "name" without a suffix, and derives a path from its
   value and basePath. The caller frees the result; NULL means that no usable name came out. */
char *
Dictionary_DeriveFileName(Dictionary *dict, const char *basePath, const char *name,
                          const char *suffix)
{
   char *value;
   char *path;

   if (suffix != NULL) {
      value = Dictionary_GetStringCopy(dict, NULL, "%s.%s", name, suffix);
   } else {
      value = Dictionary_GetStringCopy(dict, NULL, "%s", name);
   }
   /* A missing setting and an empty one are treated alike, and neither reaches
      Util_DeriveFileName. */
   path = value != NULL && value[0] != '\0' ? Util_DeriveFileName(basePath, value, NULL) : NULL;
   free(value);
   if (path == NULL || path[0] == '\0') {
      Log("%s: couldn't get filename\n", "Dictionary_DeriveFileName");
      free(path);
      return NULL;
   }
   return path;
}
