/*
 * Base-64 with the standard alphabet and "=" padding, no line breaks.
 * Decoding skips blanks, stops at NUL or "=" and fails on any other byte
 * outside the alphabet; whole groups of four characters take a fast path.
 */

#include "random/random.h"

#include <stdlib.h>
#include <string.h>

/* Converts bytes to base-64 text and back, with allocating variants layered on the fixed-buffer
   ones. Encoding turns three bytes into four characters through this alphabet and pads a short
   last group; decoding maps characters back through b64Table and collects six bits at a time until
   a byte is full. The length helpers let callers size buffers beforehand, and no state is kept
   between calls. */
static const char b64Alphabet[] =
   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* All three classes have bit 0x40 set and alphabet values stay below it, so one mask test can tell
   whether a group holds anything but alphabet characters. */
enum {
   B64_END = 0x40,    /* NUL and "=" end the input */
   B64_SKIP = 0x41,   /* blanks are skipped */
   B64_ILLEGAL = 0x42 /* anything else fails */
};

/* 0-63 for the alphabet, else one of the classes above. */
static const uint8 b64Table[256] = {
#define X B64_ILLEGAL
#define E B64_END
#define S B64_SKIP
   E, X, X, X, X, X, X, X, X, S, S, S, S, S, X, X, /* 00 */
   X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, /* 10 */
   S, X, X, X, X, X, X, X, X, X, X, 62, X, X, X, 63, /* 20 */
   52, 53, 54, 55, 56, 57, 58, 59, 60, 61, X, X, X, E, X, X, /* 30 */
   X, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, /* 40 */
   15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, X, X, X, X, X, /* 50 */
   X, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, /* 60 */
   41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, X, X, X, X, X, /* 70 */
   X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, /* 80 */
   X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, /* 90 */
   X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, /* A0 */
   X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, /* B0 */
   X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, /* C0 */
   X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, /* D0 */
   X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, /* E0 */
   X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, /* F0 */
#undef X
#undef E
#undef S
};

/* Counts the closing NUL: 4 bytes need two groups, so the answer is 9. */
size_t
Base64_EncodedLength(size_t srcLength)
{
   return (srcLength + 2) / 3 * 4 + 1;
}

Bool
Base64_Encode(const uint8 *src, size_t srcLength, char *dst, size_t dstMax, size_t *dstSize)
{
   size_t need;
   size_t i = 0;
   char *out = dst;

   /* Up to this limit neither the rounding nor the extra NUL byte can overflow. Beyond it, need
      becomes SIZE_MAX, which the capacity test below refuses for every dstMax. */
   if (srcLength > (SIZE_MAX - 1) / 4 * 3 - 2) {
      need = SIZE_MAX;
   } else {
      need = (srcLength + 2) / 3 * 4;
   }
   /* Equality is refused too, because need leaves out the NUL. */
   if (need >= dstMax) {
      if (dstSize != NULL) {
         *dstSize = 0;
      }
      return FALSE;
   }
   for (; i + 3 <= srcLength; i += 3) {
      /* Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "Man" is 0x4D616E,
         giving 19, 22, 5, 46 and so "TWFu". */
      uint32 v = (uint32)src[i] << 16 | (uint32)src[i + 1] << 8 | src[i + 2];

      out[0] = b64Alphabet[v >> 18];
      out[1] = b64Alphabet[(v >> 12) & 0x3F];
      out[2] = b64Alphabet[(v >> 6) & 0x3F];
      out[3] = b64Alphabet[v & 0x3F];
      out += 4;
   }
   /* One byte left over fills two characters, the second padded with four zero bits: "M" becomes
      "TQ==". Two bytes fill three: "Ma" becomes "TWE=". */
   if (srcLength - i == 1) {
      out[0] = b64Alphabet[src[i] >> 2];
      out[1] = b64Alphabet[(src[i] & 0x3) << 4];
      out[2] = '=';
      out[3] = '=';
      out += 4;
   } else if (srcLength - i == 2) {
      out[0] = b64Alphabet[src[i] >> 2];
      out[1] = b64Alphabet[(src[i] & 0x3) << 4 | src[i + 1] >> 4];
      out[2] = b64Alphabet[(src[i + 1] & 0xF) << 2];
      out[3] = '=';
      out += 4;
   }
   *out = '\0';
   if (dstSize != NULL) {
      *dstSize = (size_t)(out - dst);
   }
   return TRUE;
}

Bool
Base64_EncodeAlloc(const uint8 *src, size_t srcLength, char **target)
{
   size_t size;

   if (srcLength > (SIZE_MAX - 1) / 4 * 3 - 2) {
      *target = NULL;
      return FALSE;
   }
   size = Base64_EncodedLength(srcLength);
   *target = malloc(size);
   if (*target == NULL) {
      return FALSE;
   }
   return Base64_Encode(src, srcLength, *target, size, NULL);
}

/* Reports the length only on success; on failure *dstSize stays 0, though dst may already hold
   some decoded bytes. The fast path runs only while no bits are pending, since leftover bits would
   shift its output; the slow path takes one character at a time and returns to it once a group is
   complete. */
Bool
Base64_DecodeCounted(const char *src, size_t srcLength, uint8 *dst, size_t dstMax,
                     size_t *dstSize)
{
   const uint8 *in = (const uint8 *)src;
   size_t i = 0;
   size_t n = 0;
   uint32 bits = 0;
   int nbits = 0;

   *dstSize = 0;
   for (;;) {
      /* Fast path: four alphabet characters make three bytes. */
      while (nbits == 0 && i + 4 <= srcLength && n + 3 <= dstMax) {
         uint32 a = b64Table[in[i]];
         uint32 b = b64Table[in[i + 1]];
         uint32 c = b64Table[in[i + 2]];
         uint32 d = b64Table[in[i + 3]];
         uint32 v;

         /* Leaves the group unread, so the slow path can decide about each of its characters in
            turn. */
         if ((a | b | c | d) & 0xC0) {
            break;
         }
         v = a << 18 | b << 12 | c << 6 | d;
         dst[n] = (uint8)(v >> 16);
         dst[n + 1] = (uint8)(v >> 8);
         dst[n + 2] = (uint8)v;
         n += 3;
         i += 4;
      }
      if (i >= srcLength) {
         break;
      }
      {
         uint8 v = b64Table[in[i++]];

         /* Pending bits are dropped here: in "TQ==" the first two characters carry 12 bits, of
            which 8 make the byte and 4 are padding. */
         if (v == B64_END) {
            break;
         }
         if (v == B64_SKIP) {
            continue;
         }
         if (v == B64_ILLEGAL) {
            return FALSE;
         }
         bits = bits << 6 | v;
         nbits += 6;
         if (nbits >= 8) {
            nbits -= 8;
            if (n >= dstMax) {
               return FALSE;
            }
            dst[n++] = (uint8)(bits >> nbits);
            /* Keeps just the bits not yet written, which lead the next byte. */
            bits &= (1u << nbits) - 1;
         }
      }
   }
   *dstSize = n;
   return TRUE;
}

Bool
Base64_Decode(const char *src, uint8 *dst, size_t dstMax, size_t *dstSize)
{
   return Base64_DecodeCounted(src, strlen(src), dst, dstMax, dstSize);
}

/* On success the caller frees *target, even for empty text, which yields a small buffer and length
   0. On failure *target is NULL and the length 0. */
Bool
Base64_DecodeAlloc(const char *src, uint8 **target, size_t *targetLength)
{
   size_t len = strlen(src);
   /* Room for every group and a short last one, however the blanks lie. */
   size_t room = len / 4 * 3 + 3;
   size_t got;

   *target = malloc(room);
   if (*target == NULL) {
      *targetLength = 0;
      return FALSE;
   }
   if (!Base64_DecodeCounted(src, len, *target, room, &got)) {
      free(*target);
      *target = NULL;
      *targetLength = 0;
      return FALSE;
   }
   *targetLength = got;
   return TRUE;
}

/* Stricter than decoding about blanks and NUL, which are refused here. It looks at single bytes
   only, not at the length or where "=" stands. */
Bool
Base64_IsValid(const char *src, size_t srcLength)
{
   size_t i;

   for (i = 0; i < srcLength; i++) {
      uint8 v = b64Table[(uint8)src[i]];

      if (v >= 64 && src[i] != '=') {
         return FALSE;
      }
   }
   return TRUE;
}

/* Works from the length and the last two characters alone, so it expects padded text without
   blanks: "TQ==" gives 3 - 2 = 1. */
size_t
Base64_DecodedLength(const char *src, size_t srcLength)
{
   size_t length = srcLength / 4 * 3;

   if (srcLength >= 4) {
      if (src[srcLength - 1] == '=') {
         length--;
      }
      if (src[srcLength - 2] == '=') {
         length--;
      }
   }
   return length;
}
