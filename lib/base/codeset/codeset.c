/*
 * Code-set conversion. The built-in converter handles the encodings this
 * library meets in file names, environment values and its own files
 * (UTF-8, UTF-16LE/BE, US-ASCII, ISO-8859-1); once CodeSet_Setup has found
 * the ICU data file, every conversion goes through ICU's converters instead.
 * Normalisation always uses ICU's normaliser.
 */

#include "codeset/codeset.h"

#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <unicode/putil.h>
#include <unicode/ucnv.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include "log/log.h"
#include "misc/location.h"
#include "panic/panic.h"
#include "str/str.h"
#include "unicode/unicode.h"

/* Written at set-up (serialised by Unicode_Setup), read without a lock. */
static atomic_bool codeSetIcuActive;

/* Four zero bytes end a result in any of the encodings used here, whether its code unit is one,
   two or four bytes wide. The ICU path also adds this number to its first guess at the output
   size. */
#define CODESET_TERMINATOR_SIZE 4
#define CODESET_REPLACEMENT 0xFFFD
/* The SUB control character stands in for bad input when the output is US-ASCII, which has no code
   for U+FFFD. */
#define CODESET_ASCII_SUBSTITUTE 0x1A

/* The ICU callback choice treats any mode it does not recognise as skip, so a wrong value has to
   be caught here, before a conversion starts. */
static void
CodeSetCheckMode(int mode)
{
   if (mode != CODESET_MODE_STOP && mode != CODESET_MODE_SUBSTITUTE &&
       mode != CODESET_MODE_SKIP) {
      NOT_IMPLEMENTED();
   }
}

/*
 * Set-up.
 */

Bool
CodeSet_Setup(const char *icuDir)
{
   char *path = NULL;
   struct stat st;

   if (icuDir != NULL) {
      path = Str_Asprintf(NULL, "%s/%s", icuDir, CODESET_ICU_DATA_FILE);
   } else {
      LocationGetDirFn getLibrary = Location_GetLibrary_Addr();
      char *libDir = getLibrary != NULL ? getLibrary() : NULL;

      path = Str_Asprintf(NULL, "%s/icu/%s",
                          libDir != NULL ? libDir : Location_DefaultLibraryDirectory(),
                          CODESET_ICU_DATA_FILE);
      /* Only the string from the location callback is owned here; the default directory is
         borrowed. When there was no callback this frees NULL, which does nothing. */
      free(libDir);
   }
   if (path == NULL) {
      atomic_store(&codeSetIcuActive, FALSE);
      return TRUE;
   }
   /* Anything that exists and is not a directory is accepted. The contents are not examined here,
      so a damaged file shows up only when a converter is opened. */
   if (stat(path, &st) == 0 && !S_ISDIR(st.st_mode)) {
      u_setDataDirectory(path);
      atomic_store(&codeSetIcuActive, TRUE);
   } else {
      atomic_store(&codeSetIcuActive, FALSE);
   }
   free(path);
   return TRUE;
}

void
CodeSet_DisableIcu(void)
{
   atomic_store(&codeSetIcuActive, FALSE);
}

/* The flag is read anew at each decision, so a change made by CodeSet_DisableIcu takes effect at
   the next test and does not interrupt a conversion already under way. */
Bool
CodeSet_IcuActive(void)
{
   return atomic_load_explicit(&codeSetIcuActive, memory_order_relaxed);
}

const char *
CodeSet_CurrentName(void)
{
   return "UTF-8";
}

Bool
CodeSet_KnowsEncoding(const char *name)
{
   /* ucnv_open takes a NULL name to mean the default converter and would succeed, so NULL has to
      be turned away first. */
   if (name == NULL) {
      return FALSE;
   }
   if (CodeSet_IcuActive()) {
      UErrorCode err = U_ZERO_ERROR;
      UConverter *cv = ucnv_open(name, &err);

      if (cv != NULL) {
         ucnv_close(cv);
      }
      /* U_SUCCESS also accepts ICU's warnings, such as the one for an ambiguous alias, so a name
         that opens with a warning still counts as known. */
      return U_SUCCESS(err) && cv != NULL;
   }
   return UnicodeIANALookup(name) != STRING_ENCODING_UNKNOWN;
}

/*
 * UTF-8 primitives.
 */

int
CodeSet_DecodeUtf8Char(const char *p, const char *end, uint32 *codePoint)
{
   const uint8 *s = (const uint8 *)p;
   const uint8 *e = (const uint8 *)end;
   uint32 c;
   int len;
   int i;

   if (s >= e) {
      return 0;
   }
   c = s[0];
   if (c < 0x80) {
      *codePoint = c;
      return 1;
   }
   /* C0 and C1 could only begin overlong two-byte forms, which is why the range starts at C2.
      Bytes 80 to BF are continuation bytes and cannot start a character. */
   if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      c &= 0x1F;
   } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      c &= 0x0F;
   } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      c &= 0x07;
   } else {
      return 0;
   }
   if (e - s < len) {
      return 0;
   }
   for (i = 1; i < len; i++) {
      if ((s[i] & 0xC0) != 0x80) {
         return 0;
      }
      c = (c << 6) | (s[i] & 0x3F);
   }
   /* Rejects overlong forms, where a small value is spread over too many bytes: E0 81 81 decodes
      to 0x41, which is below 0x800, so it fails. Two-byte forms need no test because of the C2
      lower bound. */
   if ((len == 3 && c < 0x800) || (len == 4 && c < 0x10000)) {
      return 0;
   }
   *codePoint = c;
   return len;
}

/* Needs p < end, since the first byte is read without a check. A positive result is the length of
   a valid character; a negative one is minus the number of bytes to skip as a single error. It is
   never 0, so a loop that steps by its magnitude always advances. Examples: E2 82 41 gives -2 and
   leaves the 41 to be read as a character; F0 9F 98 at the end of the input gives -3. */
int
CodeSet_Utf8Next(const uint8 *p, const uint8 *end, uint32 *codePoint)
{
   uint32 c = p[0];
   uint8 lo = 0x80;
   uint8 hi = 0xBF;
   int len;
   int i;

   if (c < 0x80) {
      *codePoint = c;
      return 1;
   }
   if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      c &= 0x1F;
   } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      c &= 0x0F;
      if (p[0] == 0xE0) {
         lo = 0xA0; /* no overlong forms */
      } else if (p[0] == 0xED) {
         hi = 0x9F; /* no surrogates */
      }
   } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      c &= 0x07;
      if (p[0] == 0xF0) {
         lo = 0x90;
      } else if (p[0] == 0xF4) {
         hi = 0x8F; /* nothing above U+10FFFF */
      }
   } else {
      return -1;
   }
   /* The narrowed lo and hi apply to the second byte alone, where overlong forms, surrogates and
      values that are too large can already be told apart. They are widened again after it. Thus E0
      80 80 stops at once with -1, and each 80 that follows is then an error of its own. */
   for (i = 1; i < len; i++) {
      if (p + i >= end || p[i] < lo || p[i] > hi) {
         return -i; /* the longest invalid prefix */
      }
      c = (c << 6) | (p[i] & 0x3F);
      lo = 0x80;
      hi = 0xBF;
   }
   *codePoint = c;
   return len;
}

/* The length is explicit, so zero bytes inside the buffer count as ordinary valid characters. An
   empty buffer is valid. */
Bool
CodeSet_IsValidUtf8(const char *buf, size_t size)
{
   const uint8 *p = (const uint8 *)buf;
   const uint8 *end = p + size;

   while (p < end) {
      uint32 c;
      int n = CodeSet_Utf8Next(p, end, &c);

      if (n <= 0) {
         return FALSE;
      }
      p += n;
   }
   return TRUE;
}

/* Returns -1 for malformed text, so a caller must test the sign before using the count. ASCII
   bytes are counted without calling the decoder. */
int64
CodeSet_Utf8CodePointCount(const char *utf8)
{
   const char *p = utf8;
   const char *end = utf8 + strlen(utf8);
   int64 n = 0;

   while (p < end) {
      uint32 c;
      int len;

      if ((uint8)*p < 0x80) {
         p++;
         n++;
         continue;
      }
      len = CodeSet_DecodeUtf8Char(p, end, &c);
      if (len == 0) {
         return -1;
      }
      p += len;
      n++;
   }
   return n;
}

/* Gives the byte length of the first n code points. Running out of text makes the decoder return
   0, so a string that is too short gives -1 just as a malformed one does. For "a" followed by C3
   A9, n = 2 gives 3 and n = 3 gives -1. */
int64
CodeSet_Utf8PrefixBytes(const char *utf8, size_t n)
{
   const char *p = utf8;
   const char *end = utf8 + strlen(utf8);

   while (n > 0) {
      uint32 c;
      int len = CodeSet_DecodeUtf8Char(p, end, &c);

      if (len == 0) {
         return -1;
      }
      p += len;
      n--;
   }
   return p - utf8;
}

/* On success the caller owns a zero-terminated array. A NULL string succeeds with a NULL array, so
   a NULL result alone does not mean failure; the return value tells the two apart. */
Bool
CodeSet_Utf8ToCodePoints(const char *utf8, uint32 **codePoints)
{
   const char *p;
   const char *end;
   uint32 *out;
   size_t n = 0;

   *codePoints = NULL;
   if (utf8 == NULL) {
      return TRUE;
   }
   end = utf8 + strlen(utf8);
   /* A code point takes at least one byte, so the byte count is an upper bound for the entries,
      and the extra one holds the terminator. That is why the loop can write to out[n] without a
      bounds check. */
   out = Util_MallocOrPanic(((size_t)(end - utf8) + 1) * sizeof *out);
   for (p = utf8; p < end;) {
      int len = CodeSet_DecodeUtf8Char(p, end, &out[n]);

      if (len == 0) {
         free(out);
         return FALSE;
      }
      p += len;
      n++;
   }
   out[n] = 0;
   *codePoints = out;
   return TRUE;
}

/* Writes one to four bytes and returns how many. It checks neither the room nor the range of c, so
   callers must provide space for the longest form they can pass and keep c at or below 0x10FFFF.
   Example: 0x20AC gives E2 82 AC. */
static size_t
CodeSetPutUtf8(uint8 *out, uint32 c)
{
   if (c < 0x80) {
      out[0] = (uint8)c;
      return 1;
   }
   if (c < 0x800) {
      out[0] = (uint8)(0xC0 | (c >> 6));
      out[1] = (uint8)(0x80 | (c & 0x3F));
      return 2;
   }
   if (c < 0x10000) {
      out[0] = (uint8)(0xE0 | (c >> 12));
      out[1] = (uint8)(0x80 | ((c >> 6) & 0x3F));
      out[2] = (uint8)(0x80 | (c & 0x3F));
      return 3;
   }
   out[0] = (uint8)(0xF0 | (c >> 18));
   out[1] = (uint8)(0x80 | ((c >> 12) & 0x3F));
   out[2] = (uint8)(0x80 | ((c >> 6) & 0x3F));
   out[3] = (uint8)(0x80 | (c & 0x3F));
   return 4;
}

Bool
CodeSet_CodePointsToUtf8(const uint32 *codePoints, char **utf8)
{
   DynamicBuffer db;
   const uint32 *p;

   *utf8 = NULL;
   if (codePoints == NULL) {
      return TRUE;
   }
   DynamicBuffer_Init(&db);
   /* Zero ends the list, so U+0000 itself cannot be carried in it. */
   for (p = codePoints; *p != 0; p++) {
      uint8 bytes[4];

      /* The encoder puts out four bytes for anything from 0x10000 up without a limit, so values
         beyond the Unicode range have to be stopped before it is called. */
      if (*p > 0x10FFFF) {
         DynamicBuffer_Destroy(&db);
         return FALSE;
      }
      DynamicBuffer_SafeAppendHere(&db, bytes, CodeSetPutUtf8(bytes, *p));
   }
   /* The terminator is appended as data, so the detached block is a C string even when the list
      was empty. */
   DynamicBuffer_SafeAppendHere(&db, "", 1);
   *utf8 = DynamicBuffer_Detach(&db);
   return TRUE;
}

/*
 * Built-in conversions. Each appends to db and, on failure, puts db back
 * to its size before the call.
 */

/* Room for extra more bytes after the used part; NULL when too large. */
static uint8 *
CodeSetReserve(DynamicBuffer *db, size_t extra)
{
   uint64 needed = db->size + extra;

   /* The first test catches a 64-bit sum that wrapped around; the second matters where size_t is
      narrower than 64 bits. */
   if (needed < db->size || needed > SIZE_MAX) {
      return NULL;
   }
   if (needed > db->allocated && !DynamicBuffer_Enlarge(db, (size_t)needed)) {
      return NULL;
   }
   return (uint8 *)db->data + db->size;
}

/* Stores the low byte first whatever the host's byte order, as UTF-16LE requires. */
static inline void
CodeSetPutUnit(uint8 *out, uint32 unit)
{
   out[0] = (uint8)unit;
   out[1] = (uint8)(unit >> 8);
}

/* Output is written into space reserved once for the worst case and counted into db->size only at
   the end, so a stop in the middle adds nothing. In the other modes an invalid sequence is skipped
   as a whole, leaving one U+FFFD or nothing. */
static Bool
CodeSetUtf8ToUtf16leDb(const char *bufIn, size_t sizeIn, int mode, DynamicBuffer *db)
{
   const uint8 *p = (const uint8 *)bufIn;
   const uint8 *end = p + sizeIn;
   uint8 *out;
   uint8 *start;

   if (sizeIn > SIZE_MAX / 2) {
      return FALSE;
   }
   /* Each input byte gives at most one 16-bit unit. */
   start = out = CodeSetReserve(db, sizeIn * 2);
   /* With empty input there is nothing to store, so a NULL pointer from the reserve is no error in
      that case. */
   if (out == NULL) {
      return sizeIn == 0;
   }
   while (p < end) {
      uint32 c;
      int len;

      /* Runs of ASCII, eight bytes at a time. */
      while (end - p >= 8) {
         uint64 w;
         int i;

         memcpy(&w, p, 8);
         /* A set top bit in any of the eight bytes means a non-ASCII character. The loop then ends
            without consuming the block, and the code below takes it byte by byte until the next
            round tries eight again. */
         if ((w & 0x8080808080808080ULL) != 0) {
            break;
         }
         for (i = 0; i < 8; i++) {
            out[2 * i] = p[i];
            out[2 * i + 1] = 0;
         }
         p += 8;
         out += 16;
      }
      if (p >= end) {
         break;
      }
      if (*p < 0x80) {
         out[0] = *p++;
         out[1] = 0;
         out += 2;
         continue;
      }
      len = CodeSet_Utf8Next(p, end, &c);
      if (len < 0) {
         if (mode == CODESET_MODE_STOP) {
            return FALSE;
         }
         p += -len;
         if (mode == CODESET_MODE_SUBSTITUTE) {
            CodeSetPutUnit(out, CODESET_REPLACEMENT);
            out += 2;
         }
         continue;
      }
      p += len;
      if (c >= 0x10000) {
         /* 0xD7C0 is 0xD800 less 0x40, which removes the 0x10000 offset and adds the surrogate
            base in one step. For U+1F600: 0x7D + 0xD7C0 = 0xD83D, and 0x200 | 0xDC00 = 0xDE00. */
         CodeSetPutUnit(out, (c >> 10) + 0xD7C0);
         CodeSetPutUnit(out + 2, (c & 0x3FF) | 0xDC00);
         out += 4;
      } else {
         CodeSetPutUnit(out, c);
         out += 2;
      }
   }
   db->size += (size_t)(out - start);
   return TRUE;
}

static inline uint32
CodeSetGetUnit(const uint8 *p, Bool bigEndian)
{
   return bigEndian ? ((uint32)p[0] << 8) | p[1] : ((uint32)p[1] << 8) | p[0];
}

/* UTF-16LE to UTF-8: the common case, on its own. */
static Bool
CodeSetUtf16leToUtf8Db(const char *bufIn, size_t sizeIn, int mode, DynamicBuffer *db)
{
   const uint8 *p = (const uint8 *)bufIn;
   /* Only whole units are read in the loop. A trailing odd byte fails at once in stop mode and is
      otherwise dealt with after the loop. */
   const uint8 *end = p + (sizeIn & ~(size_t)1);
   uint8 *out;
   uint8 *start;
   Bool oddTaken = FALSE;

   if ((sizeIn & 1) != 0 && mode == CODESET_MODE_STOP) {
      return FALSE;
   }
   /* Each unit gives at most three bytes; a trailing odd byte one U+FFFD. */
   start = out = CodeSetReserve(db, (sizeIn / 2) * 3 + 3);
   /* At least three bytes are requested even for empty input, so NULL is a real failure here,
      unlike in the UTF-8 source converters. */
   if (out == NULL) {
      return FALSE;
   }
   while (p < end) {
      uint32 u = (uint32)p[0] | ((uint32)p[1] << 8);

      if (u < 0x80) {
         /* Runs of ASCII, four units at a time. */
         while (end - p >= 8) {
            uint64 w;

            memcpy(&w, p, 8);
            if ((w & 0xFF80FF80FF80FF80ULL) != 0) {
               break;
            }
            out[0] = p[0];
            out[1] = p[2];
            out[2] = p[4];
            out[3] = p[6];
            p += 8;
            out += 4;
         }
         if (p >= end) {
            break;
         }
         /* The fast loop may have moved p, so the unit is read again. It may now be non-ASCII, in
            which case control falls through to the longer forms below with the new value. */
         u = (uint32)p[0] | ((uint32)p[1] << 8);
         if (u < 0x80) {
            *out++ = (uint8)u;
            p += 2;
            continue;
         }
      }
      if (u < 0x800) {
         out[0] = (uint8)(0xC0 | (u >> 6));
         out[1] = (uint8)(0x80 | (u & 0x3F));
         out += 2;
         p += 2;
         continue;
      }
      if (u < 0xD800 || u > 0xDFFF) {
         out[0] = (uint8)(0xE0 | (u >> 12));
         out[1] = (uint8)(0x80 | ((u >> 6) & 0x3F));
         out[2] = (uint8)(0x80 | (u & 0x3F));
         out += 3;
         p += 2;
         continue;
      }
      if (u <= 0xDBFF && end - p >= 4) {
         uint32 lo = (uint32)p[2] | ((uint32)p[3] << 8);

         if (lo >= 0xDC00 && lo <= 0xDFFF) {
            /* A pair gives four bytes, within the six reserved for its two units. Example: D83D
               DE00 is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. */
            out += CodeSetPutUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
            p += 4;
            continue;
         }
      }
      /* A lone surrogate. */
      if (mode == CODESET_MODE_STOP) {
         return FALSE;
      }
      /* Only the lone surrogate is consumed. The unit after it is looked at again on its own, so a
         valid character there is kept. */
      p += 2;
      if (p == end && (sizeIn & 1) != 0 && u <= 0xDBFF) {
         /* A high surrogate and the odd byte after it are one cut-short character. */
         oddTaken = TRUE;
      }
      if (mode == CODESET_MODE_SUBSTITUTE) {
         memcpy(out, "\xEF\xBF\xBD", 3);
         out += 3;
      }
   }
   /* Example in substitute mode: the bytes 3D D8 41 are a high surrogate and one odd byte, and
      give a single U+FFFD because oddTaken is set. The bytes 41 00 42 give "A" and then U+FFFD for
      the odd byte. */
   if ((sizeIn & 1) != 0 && !oddTaken && mode == CODESET_MODE_SUBSTITUTE) {
      memcpy(out, "\xEF\xBF\xBD", 3);
      out += 3;
   }
   db->size += (size_t)(out - start);
   return TRUE;
}

/*
 * UTF-16 to UTF-8 (toUtf8) or back to UTF-16 in the same byte order (a
 * checked copy).
 */
static Bool
CodeSetUtf16Db(const char *bufIn, size_t sizeIn, Bool bigEndian, Bool toUtf8, int mode,
               DynamicBuffer *db)
{
   const uint8 *p = (const uint8 *)bufIn;
   const uint8 *end = p + (sizeIn & ~(size_t)1);
   uint8 *out;
   uint8 *start;
   Bool oddTaken = FALSE;

   /* Little-endian input bound for UTF-8 leaves here, so the rest serves big-endian to UTF-8 and
      the checked copies in either order. */
   if (toUtf8 && !bigEndian) {
      return CodeSetUtf16leToUtf8Db(bufIn, sizeIn, mode, db);
   }
   if ((sizeIn & 1) != 0 && mode == CODESET_MODE_STOP) {
      return FALSE;
   }
   /* Each unit gives at most three bytes of UTF-8; a trailing odd byte one U+FFFD. */
   start = out = CodeSetReserve(db, (sizeIn / 2) * 3 + 3);
   if (out == NULL) {
      return FALSE;
   }
   while (p < end) {
      uint32 u;

      u = CodeSetGetUnit(p, bigEndian);
      if (u < 0xD800 || u > 0xDFFF) {
         p += 2;
         if (toUtf8) {
            out += CodeSetPutUtf8(out, u);
         } else {
            out[0] = p[-2];
            out[1] = p[-1];
            out += 2;
         }
         continue;
      }
      if (u <= 0xDBFF && end - p >= 4) {
         uint32 lo = CodeSetGetUnit(p + 2, bigEndian);

         if (lo >= 0xDC00 && lo <= 0xDFFF) {
            if (toUtf8) {
               out += CodeSetPutUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
            } else {
               memcpy(out, p, 4);
               out += 4;
            }
            p += 4;
            continue;
         }
      }
      /* A lone surrogate. */
      if (mode == CODESET_MODE_STOP) {
         return FALSE;
      }
      p += 2;
      if (p == end && (sizeIn & 1) != 0 && u <= 0xDBFF) {
         /* A high surrogate and the odd byte after it are one cut-short character. */
         oddTaken = TRUE;
      }
      if (mode == CODESET_MODE_SUBSTITUTE) {
         if (toUtf8) {
            out += CodeSetPutUtf8(out, CODESET_REPLACEMENT);
         } else {
            /* U+FFFD has to be stored in the order of the output: FF FD for big-endian, FD FF for
               little-endian. */
            out[0] = bigEndian ? 0xFF : 0xFD;
            out[1] = bigEndian ? 0xFD : 0xFF;
            out += 2;
         }
      }
   }
   if ((sizeIn & 1) != 0 && !oddTaken && mode == CODESET_MODE_SUBSTITUTE) {
      if (toUtf8) {
         out += CodeSetPutUtf8(out, CODESET_REPLACEMENT);
      } else {
         out[0] = bigEndian ? 0xFF : 0xFD;
         out[1] = bigEndian ? 0xFD : 0xFF;
         out += 2;
      }
   }
   db->size += (size_t)(out - start);
   return TRUE;
}

/* A checked copy of UTF-8: the source itself when valid. */
static Bool
CodeSetUtf8ToUtf8Db(const char *bufIn, size_t sizeIn, int mode, DynamicBuffer *db)
{
   const uint8 *p = (const uint8 *)bufIn;
   const uint8 *end = p + sizeIn;
   /* run marks the start of valid bytes not yet copied. They are appended in one piece when an
      error or the end is reached. Example: "ab", C3, "c" in substitute mode appends "ab", then EF
      BF BD, and finally "c". */
   const uint8 *run = p;
   uint64 size0 = db->size;

   while (p < end) {
      uint32 c;
      int len;

      if (*p < 0x80) {
         p++;
         continue;
      }
      len = CodeSet_Utf8Next(p, end, &c);
      if (len > 0) {
         p += len;
         continue;
      }
      if (mode == CODESET_MODE_STOP) {
         db->size = size0;
         return FALSE;
      }
      if (!DynamicBuffer_Append(db, run, (size_t)(p - run)) ||
          (mode == CODESET_MODE_SUBSTITUTE && !DynamicBuffer_Append(db, "\xEF\xBF\xBD", 3))) {
         db->size = size0;
         return FALSE;
      }
      p += -len;
      run = p;
   }
   if (!DynamicBuffer_Append(db, run, (size_t)(p - run))) {
      db->size = size0;
      return FALSE;
   }
   return TRUE;
}

static Bool
CodeSetUtf8ToAsciiDb(const char *bufIn, size_t sizeIn, int mode, DynamicBuffer *db)
{
   const uint8 *p = (const uint8 *)bufIn;
   const uint8 *end = p + sizeIn;
   uint8 *start;
   uint8 *out;

   start = out = CodeSetReserve(db, sizeIn);
   if (out == NULL) {
      return sizeIn == 0;
   }
   while (p < end) {
      uint32 c;
      int len;

      if (*p < 0x80) {
         *out++ = *p++;
         continue;
      }
      /* Any non-ASCII byte ends a strict conversion, valid UTF-8 or not, so there is no need to
         decode it first. */
      if (mode == CODESET_MODE_STOP) {
         return FALSE;
      }
      len = CodeSet_Utf8Next(p, end, &c);
      p += len > 0 ? len : 1; /* a valid character whole, an invalid byte alone */
      /* One substitute per step: C3 A9 gives a single 0x1A, but the broken E2 82 before an "A"
         gives two, since invalid bytes are passed one at a time here. */
      if (mode == CODESET_MODE_SUBSTITUTE) {
         *out++ = CODESET_ASCII_SUBSTITUTE;
      }
   }
   db->size += (size_t)(out - start);
   return TRUE;
}

/* US-ASCII to US-ASCII (toUtf8 FALSE) or to UTF-8. */
static Bool
CodeSetAsciiDb(const char *bufIn, size_t sizeIn, Bool toUtf8, int mode, DynamicBuffer *db)
{
   const uint8 *p = (const uint8 *)bufIn;
   const uint8 *end = p + sizeIn;
   uint8 *start;
   uint8 *out;

   /* The limit guards the multiplication by three, for a bad byte can grow into the three bytes of
      U+FFFD when the output is UTF-8. */
   if (sizeIn > SIZE_MAX / 3) {
      return FALSE;
   }
   start = out = CodeSetReserve(db, toUtf8 ? sizeIn * 3 : sizeIn);
   if (out == NULL) {
      return sizeIn == 0;
   }
   for (; p < end; p++) {
      if (*p < 0x80) {
         *out++ = *p;
      } else if (mode == CODESET_MODE_STOP) {
         return FALSE;
      } else if (mode == CODESET_MODE_SUBSTITUTE) {
         if (toUtf8) {
            memcpy(out, "\xEF\xBF\xBD", 3);
            out += 3;
         } else {
            *out++ = CODESET_ASCII_SUBSTITUTE;
         }
      }
   }
   db->size += (size_t)(out - start);
   return TRUE;
}

/* Takes no mode because every ISO-8859-1 byte equals its code point and no input can be invalid;
   only lack of space fails. Example: E9 becomes C3 A9. */
static Bool
CodeSetLatin1ToUtf8Db(const char *bufIn, size_t sizeIn, DynamicBuffer *db)
{
   const uint8 *p = (const uint8 *)bufIn;
   const uint8 *end = p + sizeIn;
   uint8 *start;
   uint8 *out;

   if (sizeIn > SIZE_MAX / 2) {
      return FALSE;
   }
   start = out = CodeSetReserve(db, sizeIn * 2);
   if (out == NULL) {
      return sizeIn == 0;
   }
   for (; p < end; p++) {
      if (*p < 0x80) {
         *out++ = *p;
      } else {
         *out++ = (uint8)(0xC0 | (*p >> 6));
         *out++ = (uint8)(0x80 | (*p & 0x3F));
      }
   }
   db->size += (size_t)(out - start);
   return TRUE;
}

/* Picks the converter for a pair of encodings. FALSE covers an unknown name, a pair without a
   converter and malformed input alike, so the caller cannot tell them apart from the result. */
static Bool
CodeSetBuiltinConvert(const char *codeIn, const char *bufIn, size_t sizeIn,
                      const char *codeOut, int mode, DynamicBuffer *db)
{
   StringEncoding src = UnicodeIANALookup(codeIn);
   StringEncoding dst = UnicodeIANALookup(codeOut);
   StringEncoding cur = Unicode_GetCurrentEncoding();

   if (src == STRING_ENCODING_UNKNOWN || dst == STRING_ENCODING_UNKNOWN) {
      return FALSE;
   }
   /* Equal encodings are handled before the comparison with the current one, so that such a copy
      is still checked according to mode. Encodings without a checker of their own are copied byte
      for byte. */
   if (src == dst) {
      switch (src) {
      case STRING_ENCODING_UTF8:
         return CodeSetUtf8ToUtf8Db(bufIn, sizeIn, mode, db);
      case STRING_ENCODING_UTF16_LE:
         return CodeSetUtf16Db(bufIn, sizeIn, FALSE, FALSE, mode, db);
      case STRING_ENCODING_UTF16_BE:
         return CodeSetUtf16Db(bufIn, sizeIn, TRUE, FALSE, mode, db);
      case STRING_ENCODING_US_ASCII:
         return CodeSetAsciiDb(bufIn, sizeIn, FALSE, mode, db);
      default:
         return DynamicBuffer_Append(db, bufIn, sizeIn);
      }
   }
   /* Text in the current encoding is read as UTF-8 by the converter used here, in agreement with
      CodeSet_CurrentName. */
   if (src == cur) {
      if (dst == STRING_ENCODING_UTF16_LE) {
         return CodeSetUtf8ToUtf16leDb(bufIn, sizeIn, mode, db);
      }
      if (dst == STRING_ENCODING_UTF8) {
         return DynamicBuffer_Append(db, bufIn, sizeIn);
      }
      return FALSE;
   }
   switch (src) {
   case STRING_ENCODING_UTF8:
      if (dst == cur) {
         return DynamicBuffer_Append(db, bufIn, sizeIn);
      }
      if (dst == STRING_ENCODING_US_ASCII) {
         return CodeSetUtf8ToAsciiDb(bufIn, sizeIn, mode, db);
      }
      if (dst == STRING_ENCODING_UTF16_LE) {
         return CodeSetUtf8ToUtf16leDb(bufIn, sizeIn, mode, db);
      }
      return FALSE;
   case STRING_ENCODING_UTF16_LE:
   case STRING_ENCODING_UTF16_BE:
      if (dst == cur || dst == STRING_ENCODING_UTF8) {
         return CodeSetUtf16Db(bufIn, sizeIn, src == STRING_ENCODING_UTF16_BE, TRUE, mode, db);
      }
      return FALSE;
   case STRING_ENCODING_US_ASCII:
      if (dst == STRING_ENCODING_UTF8) {
         return CodeSetAsciiDb(bufIn, sizeIn, TRUE, mode, db);
      }
      return FALSE;
   case STRING_ENCODING_ISO_8859_1:
      if (dst == STRING_ENCODING_UTF8) {
         return CodeSetLatin1ToUtf8Db(bufIn, sizeIn, db);
      }
      return FALSE;
   default:
      return FALSE;
   }
}

/*
 * ICU path.
 */

static Bool
CodeSetIcuSetCallbacks(UConverter *cvIn, UConverter *cvOut, int mode)
{
   UErrorCode err = U_ZERO_ERROR;
   UConverterToUCallback toU;
   UConverterFromUCallback fromU;

   switch (mode) {
   case CODESET_MODE_STOP:
      toU = UCNV_TO_U_CALLBACK_STOP;
      fromU = UCNV_FROM_U_CALLBACK_STOP;
      break;
   case CODESET_MODE_SUBSTITUTE:
      toU = UCNV_TO_U_CALLBACK_SUBSTITUTE;
      fromU = UCNV_FROM_U_CALLBACK_SUBSTITUTE;
      break;
   default:
      toU = UCNV_TO_U_CALLBACK_SKIP;
      fromU = UCNV_FROM_U_CALLBACK_SKIP;
      break;
   }
   ucnv_setToUCallBack(cvIn, toU, NULL, NULL, NULL, &err);
   if (U_FAILURE(err)) {
      return FALSE;
   }
   ucnv_setFromUCallBack(cvOut, fromU, NULL, NULL, NULL, &err);
   return U_SUCCESS(err);
}

static Bool
CodeSetIcuConvert(const char *codeIn, const char *bufIn, size_t sizeIn, const char *codeOut,
                  int mode, DynamicBuffer *db)
{
   UErrorCode err = U_ZERO_ERROR;
   UConverter *cvIn = NULL;
   UConverter *cvOut = NULL;
   /* ICU converts through UTF-16 in this array. The two pivot pointers live outside the loop
      because units already read from the source may still wait here when the output fills up. */
   UChar pivot[1024];
   UChar *pivotSource = pivot;
   UChar *pivotTarget = pivot;
   const char *source = bufIn;
   const char *sourceEnd;
   uint64 size0 = db->size;
   size_t room;
   Bool reset = TRUE;
   Bool ok = FALSE;

   /* Empty or NULL input succeeds before a converter is opened, so the encoding names are not
      checked in that case. */
   if (bufIn == NULL || sizeIn == 0) {
      return TRUE;
   }
   if (sizeIn > SIZE_MAX - CODESET_TERMINATOR_SIZE) {
      return FALSE;
   }
   sourceEnd = bufIn + sizeIn;
   cvIn = ucnv_open(codeIn, &err);
   if (U_FAILURE(err)) {
      goto done;
   }
   cvOut = ucnv_open(codeOut, &err);
   if (U_FAILURE(err)) {
      goto done;
   }
   if (!CodeSetIcuSetCallbacks(cvIn, cvOut, mode)) {
      goto done;
   }
   room = sizeIn + CODESET_TERMINATOR_SIZE;
   for (;;) {
      char *target;
      char *targetStart;

      if (CodeSetReserve(db, room) == NULL) {
         goto done;
      }
      /* Reserving may move the buffer, so the target is worked out afresh on each round. */
      targetStart = target = db->data + db->size;
      err = U_ZERO_ERROR;
      ucnv_convertEx(cvOut, cvIn, &target, target + room, &source, sourceEnd, pivot,
                     &pivotSource, &pivotTarget, pivot + sizeof pivot / sizeof pivot[0],
                     reset, TRUE, &err);
      /* Only the first call may reset the converters. A reset on a later round would drop the
         state and the pivot contents that the resumed conversion depends on. */
      reset = FALSE;
      /* Bytes written before an overflow are kept and counted, and source has moved along with
         them, so the next round continues instead of starting over. With 10 input bytes the first
         round has room for 14 and the second for 28 more. */
      db->size += (size_t)(target - targetStart);
      if (err == U_BUFFER_OVERFLOW_ERROR) {
         if (room > SIZE_MAX / 2) {
            goto done;
         }
         room *= 2;
         continue;
      }
      ok = U_SUCCESS(err);
      break;
   }

done:
   if (cvIn != NULL) {
      ucnv_close(cvIn);
   }
   if (cvOut != NULL) {
      ucnv_close(cvOut);
   }
   if (!ok) {
      db->size = size0;
   }
   return ok;
}

static Bool
CodeSetIcuIsValid(const char *buf, size_t size, const char *code)
{
   UErrorCode err = U_ZERO_ERROR;
   UConverter *cv;

   if (size == 0) {
      return TRUE;
   }
   /* ucnv_toUChars takes its length as a signed 32-bit number, so a larger size cannot be passed
      on. */
   if (size > 0x7FFFFFFF) {
      NOT_IMPLEMENTED();
   }
   cv = ucnv_open(code, &err);
   if (U_FAILURE(err)) {
      NOT_IMPLEMENTED();
   }
   ucnv_setToUCallBack(cv, UCNV_TO_U_CALLBACK_STOP, NULL, NULL, NULL, &err);
   if (U_FAILURE(err)) {
      NOT_IMPLEMENTED();
   }
   /* No output is stored. ICU still reads the whole input to work out the needed length, and with
      the stop callback a malformed sequence replaces the overflow status by an error. */
   ucnv_toUChars(cv, NULL, 0, buf, (int32_t)size, &err);
   ucnv_close(cv);
   /*
    * A clean pre-flight with no room reports the overflow; input that
    * converts to nothing at all (a lone byte-order mark) reports success.
    */
   return err == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(err);
}

/*
 * Conversions.
 */

Bool
CodeSet_ConvertAppend(const char *codeIn, const char *bufIn, size_t sizeIn,
                      const char *codeOut, int mode, DynamicBuffer *db)
{
   uint64 size0 = db->size;
   Bool ok;

   CodeSetCheckMode(mode);
   if (codeIn == NULL || codeOut == NULL) {
      return FALSE;
   }
   if (CodeSet_IcuActive()) {
      return CodeSetIcuConvert(codeIn, bufIn, sizeIn, codeOut, mode, db);
   }
   if (sizeIn == 0) {
      return TRUE;
   }
   if (bufIn == NULL) {
      return FALSE;
   }
   ok = CodeSetBuiltinConvert(codeIn, bufIn, sizeIn, codeOut, mode, db);
   if (!ok) {
      db->size = size0;
   }
   return ok;
}

/* Hands the buffer over with its four-byte terminator. */
static Bool
CodeSetFinish(Bool ok, DynamicBuffer *db, char **bufOut, size_t *sizeOut)
{
   static const char zeros[CODESET_TERMINATOR_SIZE];
   size_t size = (size_t)db->size;

   if (!ok || !DynamicBuffer_Append(db, zeros, sizeof zeros)) {
      DynamicBuffer_Destroy(db);
      *bufOut = NULL;
      return FALSE;
   }
   *bufOut = DynamicBuffer_Detach(db);
   if (sizeOut != NULL) {
      *sizeOut = size;
   }
   return TRUE;
}

Bool
CodeSet_Convert(const char *codeIn, const char *bufIn, size_t sizeIn, const char *codeOut,
                int mode, char **bufOut, size_t *sizeOut)
{
   DynamicBuffer db;

   DynamicBuffer_Init(&db);
   return CodeSetFinish(CodeSet_ConvertAppend(codeIn, bufIn, sizeIn, codeOut, mode, &db), &db,
                        bufOut, sizeOut);
}

/* UTF-8 and the current encoding are the same, so both directions come down to this copy. The
   bytes are not validated; a caller that needs that has CodeSet_IsValidUtf8. */
static Bool
CodeSetCopy(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   DynamicBuffer db;

   DynamicBuffer_Init(&db);
   return CodeSetFinish(sizeIn == 0 || (bufIn != NULL && DynamicBuffer_Append(&db, bufIn, sizeIn)),
                        &db, bufOut, sizeOut);
}

Bool
CodeSet_Utf8ToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetCopy(bufIn, sizeIn, bufOut, sizeOut);
}

Bool
CodeSet_CurrentToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetCopy(bufIn, sizeIn, bufOut, sizeOut);
}

/* Strict: the first malformed sequence fails the whole conversion. The encodings are fixed, so the
   built-in route calls its converter directly without looking up names. */
Bool
CodeSet_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   DynamicBuffer db;
   Bool ok;

   DynamicBuffer_Init(&db);
   if (CodeSet_IcuActive()) {
      ok = CodeSetIcuConvert("UTF-8", bufIn, sizeIn, "UTF-16LE", CODESET_MODE_STOP, &db);
   } else {
      ok = sizeIn == 0 ||
           (bufIn != NULL && CodeSetUtf8ToUtf16leDb(bufIn, sizeIn, CODESET_MODE_STOP, &db));
   }
   return CodeSetFinish(ok, &db, bufOut, sizeOut);
}

Bool
CodeSet_CurrentToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   DynamicBuffer db;
   Bool ok;

   /* Without ICU the current encoding is handled as UTF-8, so the UTF-8 routine does the work. */
   if (!CodeSet_IcuActive()) {
      return CodeSet_Utf8ToUtf16le(bufIn, sizeIn, bufOut, sizeOut);
   }
   DynamicBuffer_Init(&db);
   ok = CodeSetIcuConvert(CodeSet_CurrentName(), bufIn, sizeIn, "UTF-16LE", CODESET_MODE_STOP,
                          &db);
   return CodeSetFinish(ok, &db, bufOut, sizeOut);
}

Bool
CodeSet_Utf16leToUtf8Append(const char *bufIn, size_t sizeIn, DynamicBuffer *db)
{
   uint64 size0 = db->size;
   Bool ok;

   if (CodeSet_IcuActive()) {
      return CodeSetIcuConvert("UTF-16LE", bufIn, sizeIn, "UTF-8", CODESET_MODE_STOP, db);
   }
   if (sizeIn == 0) {
      return TRUE;
   }
   if (bufIn == NULL) {
      return FALSE;
   }
   ok = CodeSetUtf16Db(bufIn, sizeIn, FALSE, TRUE, CODESET_MODE_STOP, db);
   if (!ok) {
      db->size = size0;
   }
   return ok;
}

/* An empty input still yields an allocated block holding just the terminator, so a NULL result
   means failure. */
Bool
CodeSet_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   DynamicBuffer db;

   DynamicBuffer_Init(&db);
   return CodeSetFinish(CodeSet_Utf16leToUtf8Append(bufIn, sizeIn, &db), &db, bufOut, sizeOut);
}

Bool
CodeSet_Utf16leToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   DynamicBuffer db;
   Bool ok;

   if (!CodeSet_IcuActive()) {
      return CodeSet_Utf16leToUtf8(bufIn, sizeIn, bufOut, sizeOut);
   }
   DynamicBuffer_Init(&db);
   ok = CodeSetIcuConvert("UTF-16LE", bufIn, sizeIn, CodeSet_CurrentName(), CODESET_MODE_STOP,
                          &db);
   return CodeSetFinish(ok, &db, bufOut, sizeOut);
}

Bool
CodeSet_Utf16beToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   DynamicBuffer db;
   Bool ok;

   DynamicBuffer_Init(&db);
   if (CodeSet_IcuActive()) {
      ok = CodeSetIcuConvert("UTF-16BE", bufIn, sizeIn, CodeSet_CurrentName(),
                             CODESET_MODE_STOP, &db);
   } else {
      /* The units are read big-endian directly: the same as swapping the pairs first. */
      ok = sizeIn == 0 ||
           (bufIn != NULL && CodeSetUtf16Db(bufIn, sizeIn, TRUE, TRUE, CODESET_MODE_STOP, &db));
   }
   return CodeSetFinish(ok, &db, bufOut, sizeOut);
}

/*
 * Normalisation.
 */

Bool
CodeSet_Utf8NormalizeAppend(const char *utf8, size_t sizeIn, Bool precomposed,
                            DynamicBuffer *db)
{
   UErrorCode err = U_ZERO_ERROR;
   const UNormalizer2 *norm;
   UChar *src = NULL;
   UChar *dst = NULL;
   int32_t srcLen = 0;
   int32_t dstLen;
   int32_t outLen;
   uint8 *out;
   Bool ok = FALSE;

   if (sizeIn == 0) {
      return TRUE;
   }
   if (utf8 == NULL || sizeIn > 0x3FFFFFFF) {
      return FALSE;
   }
   norm = precomposed ? unorm2_getNFCInstance(&err) : unorm2_getNFDInstance(&err);
   if (U_FAILURE(err)) {
      return FALSE;
   }
   /* Each byte gives at most one unit. */
   src = Util_MallocOrPanic(sizeIn * sizeof *src);
   u_strFromUTF8(src, (int32_t)sizeIn, &srcLen, utf8, (int32_t)sizeIn, &err);
   if (U_FAILURE(err)) {
      goto done;
   }
   /* The first call only measures: with no room ICU reports an overflow along with the length it
      needs, so that status is expected here. */
   dstLen = unorm2_normalize(norm, src, srcLen, NULL, 0, &err);
   if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) {
      goto done;
   }
   /* ICU functions return at once when handed a failure code, so the expected overflow must be
      cleared before the second call. */
   err = U_ZERO_ERROR;
   dst = Util_MallocOrPanic(((size_t)dstLen + 1) * sizeof *dst);
   dstLen = unorm2_normalize(norm, src, srcLen, dst, dstLen + 1, &err);
   if (U_FAILURE(err)) {
      goto done;
   }
   /* A unit needs at most three bytes of UTF-8, and the extra byte leaves room for the NUL that
      ICU adds. outLen does not count that NUL, so it stays outside db->size. */
   out = CodeSetReserve(db, (size_t)dstLen * 3 + 1);
   if (out == NULL) {
      goto done;
   }
   u_strToUTF8((char *)out, dstLen * 3 + 1, &outLen, dst, dstLen, &err);
   if (U_FAILURE(err)) {
      goto done;
   }
   db->size += (size_t)outLen;
   ok = TRUE;

done:
   free(src);
   free(dst);
   return ok;
}

Bool
CodeSet_ComposeUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   DynamicBuffer db;

   DynamicBuffer_Init(&db);
   return CodeSetFinish(CodeSet_Utf8NormalizeAppend(bufIn, sizeIn, TRUE, &db), &db, bufOut,
                        sizeOut);
}

Bool
CodeSet_DecomposeUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   DynamicBuffer db;

   DynamicBuffer_Init(&db);
   return CodeSetFinish(CodeSet_Utf8NormalizeAppend(bufIn, sizeIn, FALSE, &db), &db, bufOut,
                        sizeOut);
}

/* Without ICU the text is converted to UTF-8 strictly and the result thrown away, so an encoding
   counts as valid only if the built-in converter can turn it into UTF-8; an unknown name gives
   FALSE. With ICU a name that cannot be opened goes to NOT_IMPLEMENTED instead, so check it with
   CodeSet_KnowsEncoding first. */
Bool
CodeSet_IsValidIn(const char *buf, size_t size, const char *code)
{
   DynamicBuffer db;
   Bool ok;

   if (CodeSet_IcuActive()) {
      return CodeSetIcuIsValid(buf, size, code);
   }
   DynamicBuffer_Init(&db);
   ok = CodeSet_ConvertAppend(code, buf, size, "UTF-8", CODESET_MODE_STOP, &db);
   DynamicBuffer_Destroy(&db);
   return ok;
}

char *
CodeSet_AltPathFromUtf16(const uint16 *path)
{
   (void)path;
   return NULL;
}
