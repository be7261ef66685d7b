/*
 * Conversions between UTF-32, UTF-16 and UTF-8 with a strict and a lenient
 * mode. Each advances its source and target cursors over what it converted;
 * a target without room for a whole character stops the conversion before
 * any byte of that character is written.
 */

#include "printf/printf.h"

/* The replacement character lies inside the BMP, so it needs one UTF-16 unit or three UTF-8 bytes.
   The room checks on the replacement paths depend on that size. */
#define UNI_REPLACEMENT_CHAR 0x0000FFFDu
#define UNI_MAX_BMP 0x0000FFFFu
#define UNI_MAX_LEGAL_UTF32 0x0010FFFFu
/* The high and low surrogate ranges are adjacent, so a single test from SUR_HIGH_START to
   SUR_LOW_END catches a surrogate of either kind. */
#define SUR_HIGH_START 0xD800u
#define SUR_HIGH_END 0xDBFFu
#define SUR_LOW_START 0xDC00u
#define SUR_LOW_END 0xDFFFu

/* A surrogate pair carries 20 bits, ten in each half, counted from 0x10000. For 0x1F600 the
   remainder is 0xF600: its top bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00. */
static const int halfShift = 10;
static const UTF32 halfBase = 0x0010000u;
static const UTF32 halfMask = 0x3FFu;

/* Number of bytes that follow a lead byte (5- and 6-byte forms are illegal). */
static const char trailingBytesForUtf8[256] = {
   0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
   0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
   0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
   0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
   0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
   0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
   1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1, 1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,
   2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2, 3,3,3,3,3,3,3,3,4,4,4,4,5,5,5,5,
};

/* Subtracted after summing the shifted bytes of a sequence. */
static const UTF32 offsetsFromUtf8[6] = {
   0x00000000u, 0x00003080u, 0x000E2080u, 0x03C82080u, 0xFA082080u, 0x82082080u,
};

/* Lead-byte marks for sequences of 0 to 6 bytes. */
static const UTF8 firstByteMark[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

/* Checks one sequence whose length the caller took from the lead byte. The caller must already
   know that length bytes are readable, because the check starts at the last byte and walks back
   towards the lead. Each case tests one byte and falls through to the next. Lengths of 5 and 6 end
   in the default case and are refused. */
static Bool
IsLegalUtf8(const UTF8 *source, int length)
{
   UTF8 a;
   const UTF8 *srcptr = source + length;

   switch (length) {
   default:
      return FALSE;
   case 4:
      if ((a = (*--srcptr)) < 0x80 || a > 0xBF) {
         return FALSE;
      }
      /* FALLTHROUGH */
   case 3:
      if ((a = (*--srcptr)) < 0x80 || a > 0xBF) {
         return FALSE;
      }
      /* FALLTHROUGH */
   case 2:
      if ((a = (*--srcptr)) > 0xBF) {
         return FALSE;
      }
      /* The second byte has a narrower range after certain leads. After 0xE0 it starts at 0xA0 and
         after 0xF0 at 0x90, since lower values would encode a number that fits a shorter form.
         After 0xED it stops at 0x9F, which makes 0xD7FF the highest result and keeps surrogates
         out. After 0xF4 it stops at 0x8F, which caps the result at 0x10FFFF. */
      switch (*source) {
      case 0xE0:
         if (a < 0xA0) {
            return FALSE;
         }
         break;
      case 0xED:
         if (a > 0x9F) {
            return FALSE;
         }
         break;
      case 0xF0:
         if (a < 0x90) {
            return FALSE;
         }
         break;
      case 0xF4:
         if (a > 0x8F) {
            return FALSE;
         }
         break;
      default:
         if (a < 0x80) {
            return FALSE;
         }
      }
      /* FALLTHROUGH */
   case 1:
      /* Bytes 0x80 to 0xBF can only continue a sequence, and 0xC0 and 0xC1 could only encode
         values below 0x80, which belong in one byte. Longer sequences fall through to this test
         too. */
      if (*source >= 0x80 && *source < 0xC2) {
         return FALSE;
      }
   }
   /* A lead above 0xF4 would encode a value beyond 0x10FFFF. */
   return *source <= 0xF4;
}

/* Tests only the first sequence in the range, not the whole range. An empty range and a sequence
   cut off by sourceEnd both give FALSE, and the length test must come before IsLegalUtf8, which
   reads every byte of the sequence without knowing sourceEnd. */
Bool
IsLegalUtf8Sequence(const UTF8 *source, const UTF8 *sourceEnd)
{
   int length;

   if (source >= sourceEnd) {
      return FALSE;
   }
   length = trailingBytesForUtf8[*source] + 1;
   if (length > sourceEnd - source) {
      return FALSE;
   }
   return IsLegalUtf8(source, length);
}

/* In strict mode a surrogate or a value above 0x10FFFF stops the loop with the source cursor on
   the offending unit. Otherwise each becomes one replacement character and the result stays
   conversionOK. */
ConversionResult
Utf32ToUtf16(const UTF32 **sourceStart, const UTF32 *sourceEnd,
             UTF16 **targetStart, UTF16 *targetEnd, ConversionFlags flags)
{
   ConversionResult result = conversionOK;
   const UTF32 *source = *sourceStart;
   UTF16 *target = *targetStart;

   while (source < sourceEnd) {
      UTF32 ch;
      if (target >= targetEnd) {
         result = targetExhausted;
         break;
      }
      ch = *source++;
      if (ch <= UNI_MAX_BMP) {
         if (ch >= SUR_HIGH_START && ch <= SUR_LOW_END) {
            if (flags == strictConversion) {
               /* The unit was already consumed, so stepping back lets the caller find it at
                  *sourceStart. */
               --source;
               result = sourceIllegal;
               break;
            }
            *target++ = (UTF16)UNI_REPLACEMENT_CHAR;
         } else {
            *target++ = (UTF16)ch;
         }
      } else if (ch > UNI_MAX_LEGAL_UTF32) {
         if (flags == strictConversion) {
            --source;
            result = sourceIllegal;
            break;
         }
         *target++ = (UTF16)UNI_REPLACEMENT_CHAR;
      } else {
         /* The test at the top of the loop guarantees one free unit, but a pair needs two.
            Checking before the first half is written prevents a lone high surrogate at the end of
            the output. */
         if (target + 1 >= targetEnd) {
            --source;
            result = targetExhausted;
            break;
         }
         ch -= halfBase;
         *target++ = (UTF16)((ch >> halfShift) + SUR_HIGH_START);
         *target++ = (UTF16)((ch & halfMask) + SUR_LOW_START);
      }
   }
   *sourceStart = source;
   *targetStart = target;
   return result;
}

/* Reads one UTF-16 character; FALSE with *result set when it cannot. */
static Bool
ReadUtf16(const UTF16 **sourcep, const UTF16 *sourceEnd, ConversionFlags flags,
          UTF32 *out, ConversionResult *result)
{
   /* The caller must ensure at least one unit is available. *sourcep is changed only on success,
      so after a failure it still points at the start of the character. */
   const UTF16 *source = *sourcep;
   UTF32 ch = *source++;

   if (ch >= SUR_HIGH_START && ch <= SUR_HIGH_END) {
      /* A high surrogate as the last unit gives sourceExhausted in both modes, because its partner
         may arrive with the next buffer. */
      if (source < sourceEnd) {
         UTF32 ch2 = *source;
         if (ch2 >= SUR_LOW_START && ch2 <= SUR_LOW_END) {
            /* Reverses the split into halves: 0xD83D and 0xDE00 give 0xF400 + 0x200 + 0x10000 =
               0x1F600. In lenient mode an unpaired surrogate skips this step and is passed on
               unchanged, not replaced. */
            ch = ((ch - SUR_HIGH_START) << halfShift) + (ch2 - SUR_LOW_START) + halfBase;
            ++source;
         } else if (flags == strictConversion) {
            *result = sourceIllegal;
            return FALSE;
         }
      } else {
         *result = sourceExhausted;
         return FALSE;
      }
   } else if (flags == strictConversion && ch >= SUR_LOW_START && ch <= SUR_LOW_END) {
      *result = sourceIllegal;
      return FALSE;
   }
   *sourcep = source;
   *out = ch;
   return TRUE;
}

ConversionResult
Utf16ToUtf32(const UTF16 **sourceStart, const UTF16 *sourceEnd,
             UTF32 **targetStart, UTF32 *targetEnd, ConversionFlags flags)
{
   ConversionResult result = conversionOK;
   const UTF16 *source = *sourceStart;
   UTF32 *target = *targetStart;

   while (source < sourceEnd) {
      UTF32 ch;
      const UTF16 *before = source;
      if (!ReadUtf16(&source, sourceEnd, flags, &ch, &result)) {
         break;
      }
      /* Room is tested after the read, so an error in the source takes precedence over a full
         target. Going back to before returns both units of a pair to the caller. */
      if (target >= targetEnd) {
         source = before;
         result = targetExhausted;
         break;
      }
      *target++ = ch;
   }
   *sourceStart = source;
   *targetStart = target;
   return result;
}

/* Writes one code point as UTF-8; FALSE when the target has no room. */
static Bool
WriteUtf8(UTF32 ch, UTF8 **targetp, UTF8 *targetEnd, ConversionResult *result)
{
   /* OR with the mark sets bit 7 and AND with the mask clears bit 6, so each trailing byte has the
      form 10xxxxxx with six payload bits. */
   const UTF32 byteMask = 0xBF;
   const UTF32 byteMark = 0x80;
   int bytesToWrite;
   UTF8 *target = *targetp;

   if (ch < 0x80u) {
      bytesToWrite = 1;
   } else if (ch < 0x800u) {
      bytesToWrite = 2;
   } else if (ch < 0x10000u) {
      bytesToWrite = 3;
   } else if (ch <= UNI_MAX_LEGAL_UTF32) {
      bytesToWrite = 4;
   } else {
      /* An out-of-range value is written as the replacement character and the function still
         returns TRUE. The caller's loop therefore goes on, with sourceIllegal already recorded in
         its result. */
      bytesToWrite = 3;
      ch = UNI_REPLACEMENT_CHAR;
      *result = sourceIllegal;
   }
   if (bytesToWrite > targetEnd - target) {
      *result = targetExhausted;
      return FALSE;
   }
   /* The low six bits belong in the last byte, so the pointer jumps to the end and the bytes are
      stored backwards. For 0x20AC that stores 0xAC, then 0x82, then 0x02 | 0xE0 = 0xE2. The
      pointer ends on the first byte, which is why the length is added again when *targetp is set. */
   target += bytesToWrite;
   switch (bytesToWrite) {
   case 4:
      *--target = (UTF8)((ch | byteMark) & byteMask);
      ch >>= 6;
      /* FALLTHROUGH */
   case 3:
      *--target = (UTF8)((ch | byteMark) & byteMask);
      ch >>= 6;
      /* FALLTHROUGH */
   case 2:
      *--target = (UTF8)((ch | byteMark) & byteMask);
      ch >>= 6;
      /* FALLTHROUGH */
   case 1:
      *--target = (UTF8)(ch | firstByteMark[bytesToWrite]);
   }
   *targetp = target + bytesToWrite;
   return TRUE;
}

ConversionResult
Utf16ToUtf8(const UTF16 **sourceStart, const UTF16 *sourceEnd,
            UTF8 **targetStart, UTF8 *targetEnd, ConversionFlags flags)
{
   ConversionResult result = conversionOK;
   const UTF16 *source = *sourceStart;
   UTF8 *target = *targetStart;

   while (source < sourceEnd) {
      UTF32 ch;
      const UTF16 *before = source;
      if (!ReadUtf16(&source, sourceEnd, flags, &ch, &result)) {
         break;
      }
      if (!WriteUtf8(ch, &target, targetEnd, &result)) {
         /* ReadUtf16 has already moved past the character, so the cursor is restored for a retry
            with a larger target. */
         source = before;
         break;
      }
   }
   *sourceStart = source;
   *targetStart = target;
   return result;
}

ConversionResult
Utf32ToUtf8(const UTF32 **sourceStart, const UTF32 *sourceEnd,
            UTF8 **targetStart, UTF8 *targetEnd, ConversionFlags flags)
{
   ConversionResult result = conversionOK;
   const UTF32 *source = *sourceStart;
   UTF8 *target = *targetStart;

   while (source < sourceEnd) {
      UTF32 ch = *source;
      /* In lenient mode a surrogate is encoded like any other three-byte value: 0xD800 becomes ED
         A0 80. */
      if (flags == strictConversion && ch >= SUR_HIGH_START && ch <= SUR_LOW_END) {
         result = sourceIllegal;
         break;
      }
      /* A value above 0x10FFFF does not end the loop in either mode. The final result can thus be
         sourceIllegal with the entire source consumed, or targetExhausted if room runs out later. */
      if (!WriteUtf8(ch, &target, targetEnd, &result)) {
         break;
      }
      /* The cursor moves only after a successful write, so no saved position is needed here. */
      source++;
   }
   *sourceStart = source;
   *targetStart = target;
   return result;
}

/* Reads one UTF-8 sequence; FALSE with *result set when it cannot. */
static Bool
ReadUtf8(const UTF8 **sourcep, const UTF8 *sourceEnd, UTF32 *out, ConversionResult *result)
{
   const UTF8 *source = *sourcep;
   int extra = trailingBytesForUtf8[*source];
   UTF32 ch = 0;

   /* The sequence takes extra + 1 bytes, so 0xC3 with one byte left (1 >= 1) is incomplete. This
      must precede the legality check, which would otherwise read past sourceEnd. It also means
      that a truncated sequence is reported as exhausted before its bytes are judged. */
   if (extra >= sourceEnd - source) {
      *result = sourceExhausted;
      return FALSE;
   }
   if (!IsLegalUtf8(source, extra + 1)) {
      *result = sourceIllegal;
      return FALSE;
   }
   /* Whole bytes are added, marker bits included, with a shift after each one except the last. The
      table then removes the summed markers in one subtraction: C3 A9 gives 0x30C0 + 0xA9 = 0x3169,
      and minus 0x3080 that is 0xE9. */
   switch (extra) {
   case 5: ch += *source++; ch <<= 6; /* FALLTHROUGH */
   case 4: ch += *source++; ch <<= 6; /* FALLTHROUGH */
   case 3: ch += *source++; ch <<= 6; /* FALLTHROUGH */
   case 2: ch += *source++; ch <<= 6; /* FALLTHROUGH */
   case 1: ch += *source++; ch <<= 6; /* FALLTHROUGH */
   case 0: ch += *source++;
   }
   ch -= offsetsFromUtf8[extra];
   *sourcep = source;
   *out = ch;
   return TRUE;
}

ConversionResult
Utf8ToUtf16(const UTF8 **sourceStart, const UTF8 *sourceEnd,
            UTF16 **targetStart, UTF16 *targetEnd, ConversionFlags flags)
{
   ConversionResult result = conversionOK;
   const UTF8 *source = *sourceStart;
   UTF16 *target = *targetStart;

   while (source < sourceEnd) {
      const UTF8 *before = source;
      UTF32 ch;
      /* ReadUtf8 takes no flags, so a malformed sequence stops the conversion in lenient mode as
         well, with source still on its lead byte. */
      if (!ReadUtf8(&source, sourceEnd, &ch, &result)) {
         break;
      }
      if (ch <= UNI_MAX_BMP) {
         if (target >= targetEnd) {
            source = before;
            result = targetExhausted;
            break;
         }
         if (ch >= SUR_HIGH_START && ch <= SUR_LOW_END) {
            if (flags == strictConversion) {
               source = before;
               result = sourceIllegal;
               break;
            }
            *target++ = (UTF16)UNI_REPLACEMENT_CHAR;
         } else {
            *target++ = (UTF16)ch;
         }
      } else if (ch > UNI_MAX_LEGAL_UTF32) {
         if (flags == strictConversion) {
            source = before;
            result = sourceIllegal;
            break;
         }
         if (target >= targetEnd) {
            source = before;
            result = targetExhausted;
            break;
         }
         *target++ = (UTF16)UNI_REPLACEMENT_CHAR;
      } else {
         /* Both halves of the pair must fit, otherwise the whole UTF-8 sequence is handed back
            unread. */
         if (target + 1 >= targetEnd) {
            source = before;
            result = targetExhausted;
            break;
         }
         ch -= halfBase;
         *target++ = (UTF16)((ch >> halfShift) + SUR_HIGH_START);
         *target++ = (UTF16)((ch & halfMask) + SUR_LOW_START);
      }
   }
   *sourceStart = source;
   *targetStart = target;
   return result;
}

ConversionResult
Utf8ToUtf32(const UTF8 **sourceStart, const UTF8 *sourceEnd,
            UTF32 **targetStart, UTF32 *targetEnd, ConversionFlags flags)
{
   ConversionResult result = conversionOK;
   const UTF8 *source = *sourceStart;
   UTF32 *target = *targetStart;

   while (source < sourceEnd) {
      const UTF8 *before = source;
      UTF32 ch;
      if (!ReadUtf8(&source, sourceEnd, &ch, &result)) {
         break;
      }
      /* The sequence is decoded before room is checked, so malformed or truncated input is
         reported even when the target is full. */
      if (target >= targetEnd) {
         source = before;
         result = targetExhausted;
         break;
      }
      if (ch <= UNI_MAX_LEGAL_UTF32) {
         if (ch >= SUR_HIGH_START && ch <= SUR_LOW_END) {
            if (flags == strictConversion) {
               source = before;
               result = sourceIllegal;
               break;
            }
            *target++ = UNI_REPLACEMENT_CHAR;
         } else {
            *target++ = ch;
         }
      } else {
         result = sourceIllegal;
         *target++ = UNI_REPLACEMENT_CHAR;
      }
   }
   *sourceStart = source;
   *targetStart = target;
   return result;
}
