/*
 * The printf engine: a string builder in the manner of the BSD vfprintf,
 * writing into a fixed buffer or into a buffer it allocates and grows.
 *
 * Output is gathered as a vector of at most eight pieces and copied in one
 * pass when the vector is full or a conversion ends; padding is emitted from
 * two 16-byte blocks. Floating-point digits come from an exact decimal
 * expansion of the double, rounded half to even, so they are the digits the
 * C library's ecvt/fcvt give without their shared buffer or digit limit.
 */

#include "printf/printf.h"

#include <limits.h>
#include <locale.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <wchar.h>

/* Bits collected while one conversion is parsed, reset for the next one. Several size bits can be
   set at once; the order in which the engine and IntType test them decides which one counts, so
   both must keep the same order. */
#define ALT 0x1
#define LADJUST 0x4
#define LONGDBL 0x8
#define LONGINT 0x10
#define LLONGINT 0x20
#define SHORTINT 0x40
#define ZEROPAD 0x80
#define FPT 0x100
#define GROUPING 0x200
#define SIZET 0x400
#define PTRDIFFT 0x800
#define INTMAXT 0x1000
#define CHARINT 0x2000

/* BufPrint flushes as soon as this many pieces are waiting, so there is always a free entry when
   it is called. */
#define NIOV 8
#define PADSIZE 16
/* Enough for any 64-bit integer: 22 digits in octal, or 20 decimal digits with at most 19
   separators between them. */
#define DIGIT_AREA 100

static const char blanks[PADSIZE] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
static const char zeroes[PADSIZE] = {'0', '0', '0', '0', '0', '0', '0', '0',
                                     '0', '0', '0', '0', '0', '0', '0', '0'};

/* The output text. used counts the bytes stored without the terminator and stays below size, so
   one byte is always left for the terminator. alloc tells a buffer that may grow from the caller's
   fixed one; error is set when memory ran out, and from then on output is dropped. */
typedef struct {
   Bool alloc;
   Bool error;
   char *buf;
   size_t size;
   size_t used;
} StrBuf;

/* Holds a pointer, not a copy: the bytes must stay alive and unchanged until the next BufFlush. */
typedef struct {
   const char *base;
   size_t len;
} IoPiece;

/* Pieces waiting to be copied; total is the sum of their lengths, so that one growth step covers
   them all. */
typedef struct {
   IoPiece iov[NIOV];
   int count;
   size_t total;
} Pending;

/* Copies the waiting pieces to the buffer and empties the vector. The vector is emptied on errors
   too, so callers may go on printing without checking, and the engine looks at sb->error once at
   the end. */
static void
BufFlush(StrBuf *sb, Pending *pv)
{
   int i;

   if (pv->count == 0) {
      return;
   }
   if (sb->error) {
      goto done;
   }
   if (sb->alloc) {
      /* The extra byte is room for the terminator, which the engine writes only after the last
         flush. */
      if (sb->used + pv->total + 1 > sb->size) {
         /* Rounds up to the next multiple of the current size above used + total. With size 64,
            used 60 and 10 bytes waiting this is (70 + 64) / 64 * 64 = 128. The size cannot be zero
            here, since a failed first allocation sets error and leaves above. */
         size_t newSize = (sb->used + pv->total + sb->size) / sb->size * sb->size;
         char *p = realloc(sb->buf, newSize);
         /* A failed realloc leaves the old block valid; sb->buf still points to it and the engine
            frees it at the end. */
         if (p == NULL) {
            sb->error = TRUE;
            goto done;
         }
         sb->buf = p;
         sb->size = newSize;
      }
      for (i = 0; i < pv->count; i++) {
         memcpy(sb->buf + sb->used, pv->iov[i].base, pv->iov[i].len);
         sb->used += pv->iov[i].len;
      }
   } else if (sb->size > 0) {
      for (i = 0; i < pv->count; i++) {
         /* Cannot wrap, because used never passes size - 1. With size 8 and used 5 the room is 2,
            so a piece of 4 bytes is cut to 2. The cut does not change the engine's result, which
            counts the full length separately. */
         size_t room = sb->size - sb->used - 1;
         size_t n = pv->iov[i].len < room ? pv->iov[i].len : room;
         if (n == 0) {
            break;
         }
         memcpy(sb->buf + sb->used, pv->iov[i].base, n);
         sb->used += n;
      }
   }
done:
   pv->count = 0;
   pv->total = 0;
}

/* Queues one piece. Empty pieces are dropped so that they do not use up vector entries. */
static inline void
BufPrint(StrBuf *sb, Pending *pv, const char *p, size_t len)
{
   if (len == 0) {
      return;
   }
   pv->iov[pv->count].base = p;
   pv->iov[pv->count].len = len;
   pv->total += len;
   if (++pv->count >= NIOV) {
      BufFlush(sb, pv);
   }
}

/* Emits n padding bytes in blocks of the given 16-byte array: 40 becomes 16, 16 and 8. A zero or
   negative n emits nothing, so callers pass differences such as width - realsz without checking
   them. */
static void
BufPad(StrBuf *sb, Pending *pv, int64 n, const char *with)
{
   while (n > PADSIZE) {
      /* A full fixed buffer takes nothing more: only the count goes on. */
      if (!sb->alloc && (sb->size == 0 || sb->used + pv->total >= sb->size - 1)) {
         return;
      }
      BufPrint(sb, pv, with, PADSIZE);
      n -= PADSIZE;
   }
   if (n > 0) {
      BufPrint(sb, pv, with, (size_t)n);
   }
}

/*
 * Length of the longest prefix of the first len bytes of s that does not end
 * inside a multi-byte UTF-8 character. At most three continuation bytes are
 * stepped back over; a tail without a lead byte within four bytes is kept.
 */
size_t
BsdUtf8WholePrefix(const char *s, size_t len)
{
   size_t l;
   int steps = 0;
   unsigned char lead;
   size_t n, expect;

   if (len == 0) {
      return 0;
   }
   l = len - 1;
   /* Steps back over continuation bytes (10xxxxxx) to the byte that should start the last
      character. */
   while (l > 0 && steps < 3 && ((unsigned char)s[l] & 0xC0) == 0x80) {
      l--;
      steps++;
   }
   lead = (unsigned char)s[l];
   /* An ASCII byte, or a run of continuation bytes with no lead in reach, is no character that was
      cut short, so nothing is removed. */
   if (lead < 0x80 || (lead & 0xC0) == 0x80) {
      return len;
   }
   n = len - l;
   /* The lead byte tells how long its character should be. For "a" followed by E2 82, the lead E2
      asks for 3 bytes and 2 are there, so the result is 1 and only "a" is kept. Leads of F8 and
      above match no length and are cut off as well. */
   expect = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 0;
   return expect == n ? len : l;
}

/* ---- positional arguments ---- */

enum {
   /* Zero on purpose, so that clearing a type table with memset marks every argument as not yet
      named by the format. */
   T_UNUSED = 0,
   T_INT,
   T_LONG,
   T_LLONG,
   T_INTMAXT,
   T_SIZET,
   T_PTRDIFFT,
   T_DOUBLE,
   T_LONGDOUBLE,
   T_PTR,
};

/* One fetched argument. FindArguments stores through the member of the recorded type and GETARG
   reads the same member back, casting where a conversion wants the unsigned form. */
typedef union {
   int intArg;
   long longArg;
   long long llongArg;
   intmax_t intmaxArg;
   size_t sizeArg;
   ptrdiff_t ptrdiffArg;
   double doubleArg;
   long double longDoubleArg;
   void *ptrArg;
   unsigned char pad[16];
} ArgSlot;

#define STATIC_ARGS 8

/* Argument types found by the first pass, indexed by argument number from 1; entry 0 is not used.
   types points to local until a number of 8 or more arrives, then to heap memory that
   FindArguments frees. max is the highest number recorded. */
typedef struct {
   unsigned char *types;
   int size;
   int max;
   unsigned char local[STATIC_ARGS];
} TypeTable;

/* Records the type of argument n and grows the table when needed. A later record for the same
   number replaces the earlier one. */
static void
TypeTableSet(TypeTable *tt, int n, unsigned char type)
{
   if (n >= tt->size) {
      /* Doubles, or jumps straight to n + 1 if that is larger: from 8 entries, argument 8 gives 16
         and argument 40 gives 41. */
      int newSize = tt->size * 2 > n + 1 ? tt->size * 2 : n + 1;
      unsigned char *p;
      /* The built-in array did not come from malloc and cannot be passed to realloc, so the first
         growth copies it. */
      if (tt->types == tt->local) {
         p = malloc(newSize);
         if (p != NULL) {
            memcpy(p, tt->local, tt->size);
         }
      } else {
         p = realloc(tt->types, newSize);
      }
      if (p == NULL) {
         abort();
      }
      /* Clears only the new tail, so numbers the format jumps over read as T_UNUSED. */
      memset(p + tt->size, T_UNUSED, newSize - tt->size);
      tt->types = p;
      tt->size = newSize;
   }
   tt->types[n] = type;
   if (n > tt->max) {
      tt->max = n;
   }
}

/* Reads decimal digits and returns the position behind them. Without digits it stores 0 and
   returns p unchanged, so callers accept a position only if a '$' follows and the number is above
   0. A number that could overflow an int gives NULL and leaves *n alone. */
static const char *
ParseArgNumber(const char *p, int *n)
{
   int v = 0;

   while (*p >= '0' && *p <= '9') {
      if (v > INT_MAX / 10 - 1) {
         return NULL;
      }
      v = v * 10 + (*p++ - '0');
   }
   *n = v;
   return p;
}

/* The type an integer conversion with these flags reads. */
static unsigned char
IntType(int flags)
{
   /* Same order of tests as in the engine's integer conversions; if the two differed, an argument
      would be fetched as one type and read as another. */
   if (flags & INTMAXT) {
      return T_INTMAXT;
   }
   if (flags & SIZET) {
      return T_SIZET;
   }
   if (flags & PTRDIFFT) {
      return T_PTRDIFFT;
   }
   if (flags & LLONGINT) {
      return T_LLONG;
   }
   if (flags & LONGINT) {
      return T_LONG;
   }
   /* Arguments for h and hh are promoted to int when they pass through the ellipsis, so they need
      no type of their own. */
   return T_INT;
}

/*
 * Records the type of every argument the format reads, then fetches them all
 * in order. Returns the slot table (1-based) or NULL on allocation failure.
 */
static ArgSlot *
FindArguments(const char *fmt, va_list ap, ArgSlot *localSlots, int *maxArg)
{
   TypeTable tt;
   int nextarg = 1;
   ArgSlot *slots;
   int i;

   tt.types = tt.local;
   tt.size = STATIC_ARGS;
   tt.max = 0;
   memset(tt.local, T_UNUSED, sizeof tt.local);

   /* First pass over the whole format. It has to accept the same syntax and advance nextarg by the
      same steps as the engine, because the engine later picks its slots by these numbers. */
   for (;;) {
      int flags = 0;
      int n;
      char ch;

      while (*fmt != '\0' && *fmt != '%') {
         fmt++;
      }
      if (*fmt == '\0') {
         break;
      }
      fmt++;
   rflag:
      ch = *fmt++;
      switch (ch) {
      case ' ': case '#': case '-': case '+': case '\'': case '0':
         goto rflag;
      case '*': {
         const char *q = ParseArgNumber(fmt, &n);
         /* An explicit "*2$" names its argument directly and leaves the running number alone; a
            plain '*' takes the next one. */
         if (q != NULL && *q == '$' && n > 0) {
            TypeTableSet(&tt, n, T_INT);
            fmt = q + 1;
         } else {
            TypeTableSet(&tt, nextarg++, T_INT);
         }
         goto rflag;
      }
      case '.':
         if (*fmt == '*') {
            const char *q = ParseArgNumber(fmt + 1, &n);
            if (q != NULL && *q == '$' && n > 0) {
               TypeTableSet(&tt, n, T_INT);
               fmt = q + 1;
            } else {
               fmt++;
               TypeTableSet(&tt, nextarg++, T_INT);
            }
            goto rflag;
         }
         while (*fmt >= '0' && *fmt <= '9') {
            fmt++;
         }
         goto rflag;
      case '1': case '2': case '3': case '4': case '5':
      case '6': case '7': case '8': case '9': {
         /* Starts at fmt - 1 because the first digit has already been read. Digits followed by '$'
            set the argument number; otherwise they are a width, which takes no argument. */
         const char *q = ParseArgNumber(fmt - 1, &n);
         if (q == NULL) {
            goto done;
         }
         fmt = q;
         if (*fmt == '$') {
            fmt++;
            nextarg = n;
            goto rflag;
         }
         goto rflag;
      }
      case 'h':
         flags |= (flags & SHORTINT) ? CHARINT : SHORTINT;
         goto rflag;
      case 'j':
         flags |= INTMAXT;
         goto rflag;
      case 'l':
         if (flags & LONGINT) {
            flags &= ~LONGINT;
            flags |= LLONGINT;
         } else {
            flags |= LONGINT;
         }
         goto rflag;
      case 'L': case 'q':
         flags |= LLONGINT | LONGDBL;
         goto rflag;
      case 't':
         flags |= PTRDIFFT;
         goto rflag;
      case 'z': case 'Z':
         flags |= SIZET;
         goto rflag;
      case 'I':
         if (fmt[0] == '6' && fmt[1] == '4') {
            fmt += 2;
            flags |= LLONGINT;
         } else if (fmt[0] == '3' && fmt[1] == '2') {
            fmt += 2;
         } else {
            flags |= SIZET;
         }
         goto rflag;
      case 'c':
         TypeTableSet(&tt, nextarg++, T_INT);
         break;
      case 'C':
         TypeTableSet(&tt, nextarg++, T_INT);
         break;
      case 'D': case 'O': case 'U':
         flags |= LONGINT;
         /* FALLTHROUGH */
      case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
         TypeTableSet(&tt, nextarg++, IntType(flags));
         break;
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
         TypeTableSet(&tt, nextarg++, (flags & (LLONGINT | LONGDBL)) ? T_LONGDOUBLE : T_DOUBLE);
         break;
      case 'n': case 'p': case 's': case 'S':
         TypeTableSet(&tt, nextarg++, T_PTR);
         break;
      /* fmt already stands behind the terminator here, so scanning must stop at once. */
      case '\0':
         goto done;
      default:
         break;
      }
   }
done:
   /* Slots are numbered from 1, so the eight local ones serve arguments 1 to 7; a higher number
      needs max + 1 slots from the heap. */
   if (tt.max < STATIC_ARGS) {
      slots = localSlots;
   } else {
      slots = malloc(sizeof(ArgSlot) * (tt.max + 1));
      if (slots == NULL) {
         if (tt.types != tt.local) {
            free(tt.types);
         }
         return NULL;
      }
   }
   /* A va_list can only be walked forward and each step needs the right type, hence the full first
      pass. For "%3$d %1$s" the types are pointer, unused, int; argument 2 is fetched as an int to
      get past it. */
   for (i = 1; i <= tt.max; i++) {
      switch (tt.types[i]) {
      case T_LONG: slots[i].longArg = va_arg(ap, long); break;
      case T_LLONG: slots[i].llongArg = va_arg(ap, long long); break;
      case T_INTMAXT: slots[i].intmaxArg = va_arg(ap, intmax_t); break;
      case T_SIZET: slots[i].sizeArg = va_arg(ap, size_t); break;
      case T_PTRDIFFT: slots[i].ptrdiffArg = va_arg(ap, ptrdiff_t); break;
      case T_DOUBLE: slots[i].doubleArg = va_arg(ap, double); break;
      case T_LONGDOUBLE: slots[i].longDoubleArg = va_arg(ap, long double); break;
      case T_PTR: slots[i].ptrArg = va_arg(ap, void *); break;
      default: slots[i].intArg = va_arg(ap, int); break;
      }
   }
   if (tt.types != tt.local) {
      free(tt.types);
   }
   *maxArg = tt.max;
   return slots;
}

/* A number outside the table gives a freshly zeroed slot instead of memory beyond the table: an
   integer reads as 0 and a string as NULL. */
static ArgSlot *
ArgAt(ArgSlot *table, int n, int maxArg, ArgSlot *zero)
{
   if (n < 1 || n > maxArg) {
      memset(zero, 0, sizeof *zero);
      return zero;
   }
   return &table[n];
}

/* ---- numbers ---- */

/*
 * Writes the digits of val right to left ending at endp; returns the first.
 * With a grouping rule, separators are inserted as the rule says.
 */
static char *
UltoA(uint64 val, char *endp, int base, const char *xdigs, const char *grouping,
      char thousandsSep, char *limit)
{
   char *cp = endp;
   int ndig = 0;

   /* Runs at least once, so 0 becomes "0". The limit is tested before each write, so a digit area
      that is too small aborts instead of being overrun. */
   do {
      if (cp <= limit) {
         abort();
      }
      /* A separator is due when the current group is full and another digit follows, so none ends
         up in front: 1234567 with groups of three gives 1,234,567. */
      if (grouping != NULL && ndig == *grouping && *grouping != CHAR_MAX &&
          *grouping > 0) {
         *--cp = thousandsSep;
         ndig = 0;
         /* The rule has one byte for each group, from the right; the last byte repeats for the
            remaining groups. */
         if (grouping[1] != '\0') {
            grouping++;
         }
         if (cp <= limit) {
            abort();
         }
      }
      *--cp = xdigs[val % base];
      ndig++;
      val /= base;
   } while (val != 0);
   return cp;
}

/* ---- floating point ---- */

#define BIG_LIMBS 100
/* Each limb holds nine decimal digits, lowest limb first, so turning the number into text needs no
   long division. */
#define BIG_BASE 1000000000u
/* 900 digits. The longest expansion of a double has 767 significant digits, so the limbs and the
   buffers sized from this suffice. */
#define MAX_FLOAT_DIGITS (BIG_LIMBS * 9)

/*
 * The exact decimal digits of a finite positive double, without trailing
 * zeros; *decpt receives the position of the decimal point. Returns the
 * number of digits.
 */
static int
ExactDigits(double v, char *out, int *decpt)
{
   uint32 limb[BIG_LIMBS];
   int nl = 1;
   uint64 bits;
   uint64 m;
   int e;
   int i, len, shift;
   char tmp[MAX_FLOAT_DIGITS + 16];
   char *t;

   memcpy(&bits, &v, sizeof bits);
   m = bits & ((1ULL << 52) - 1);
   e = (int)((bits >> 52) & 0x7FF);
   /* Subnormal numbers have no hidden leading bit but share the scale of exponent field 1; other
      numbers get the hidden bit added. */
   if (e == 0) {
      e = 1;
   } else {
      m |= 1ULL << 52;
   }
   /* 1075 is the exponent bias 1023 plus the 52 fraction bits, so from here on v = m * 2^e with m
      an integer. */
   e -= 1075;
   if (m == 0) {
      *decpt = 1;
      return 0;
   }
   /* Removing factors of two keeps the limb arithmetic short: 0.5 goes from 2^52 * 2^-53 to 1 *
      2^-1. */
   while ((m & 1) == 0) {
      m >>= 1;
      e++;
   }
   limb[0] = (uint32)(m % BIG_BASE);
   m /= BIG_BASE;
   while (m != 0) {
      limb[nl++] = (uint32)(m % BIG_BASE);
      m /= BIG_BASE;
   }
   if (e > 0) {
      int left = e;
      while (left > 0) {
         /* A limb is below 2^30, so shifted by 29 bits and with the carry added it still fits in
            64 bits. */
         int k = left > 29 ? 29 : left;
         uint64 carry = 0;
         for (i = 0; i < nl; i++) {
            uint64 x = ((uint64)limb[i] << k) + carry;
            limb[i] = (uint32)(x % BIG_BASE);
            carry = x / BIG_BASE;
         }
         while (carry != 0) {
            limb[nl++] = (uint32)(carry % BIG_BASE);
            carry /= BIG_BASE;
         }
         left -= k;
      }
      shift = 0;
   } else {
      /* Uses m / 2^n = m * 5^n / 10^n: multiplying by 5^n gives an integer with the same digits,
         and the point moves n places. For 0.375 = 3 / 2^3 this is 3 * 125 = 375 with shift 3. */
      int left = -e;
      while (left > 0) {
         /* 5^13 is about 1.2e9, so its product with a limb fits in 64 bits. */
         int k = left > 13 ? 13 : left;
         uint64 mul = 1;
         uint64 carry = 0;
         for (i = 0; i < k; i++) {
            mul *= 5;
         }
         for (i = 0; i < nl; i++) {
            uint64 x = (uint64)limb[i] * mul + carry;
            limb[i] = (uint32)(x % BIG_BASE);
            carry = x / BIG_BASE;
         }
         while (carry != 0) {
            limb[nl++] = (uint32)(carry % BIG_BASE);
            carry /= BIG_BASE;
         }
         left -= k;
      }
      shift = -e;
   }
   /* Digits of the integer, most significant first. */
   t = tmp + sizeof tmp;
   /* Every limb yields exactly nine digits, inner zeros included; only the highest limb can add
      leading zeros, which are skipped next. */
   for (i = 0; i < nl; i++) {
      uint32 x = limb[i];
      int d;
      for (d = 0; d < 9; d++) {
         *--t = (char)('0' + x % 10);
         x /= 10;
      }
   }
   while (*t == '0') {
      t++;
   }
   len = (int)(tmp + sizeof tmp - t);
   *decpt = len - shift;
   /* Trailing zeros go only after the point position has been taken from the full length: 1200
      gives the digits "12" with decpt 4. */
   while (len > 0 && t[len - 1] == '0') {
      len--;
   }
   memcpy(out, t, len);
   return len;
}

/*
 * Rounds the digit string to keep digits (half to even on exact ties);
 * returns the new length without trailing zeros and adjusts *decpt.
 */
static int
RoundDigits(char *d, int len, int keep, int *decpt)
{
   Bool up;

   if (keep >= len) {
      return len;
   }
   /* The value is below a tenth of the last kept unit, so nothing remains. */
   if (keep < 0) {
      return 0;
   }
   if (d[keep] > '5') {
      up = TRUE;
   } else if (d[keep] < '5') {
      up = FALSE;
   } else if (keep + 1 < len) {
      /* The digits carry no trailing zeros, so anything behind the 5 makes the rest more than
         half. */
      up = TRUE;
   } else {
      /* An exact tie goes to the even neighbour: 0.125 to two places gives 12 and 0.375 gives 38.
         With no kept digit the neighbour is 0, which is even. */
      up = keep > 0 && ((d[keep - 1] - '0') & 1);
   }
   len = keep;
   if (up) {
      /* Nines turn into zeros and are dropped, while the digit before them goes up: 1999 kept to
         three digits becomes "2". If all kept digits are nines, or none is kept, the result is a
         single 1 one place higher. */
      int i = len - 1;
      while (i >= 0 && d[i] == '9') {
         i--;
      }
      if (i < 0) {
         d[0] = '1';
         len = 1;
         (*decpt)++;
      } else {
         d[i]++;
         len = i + 1;
      }
   }
   while (len > 0 && d[len - 1] == '0') {
      len--;
   }
   return len;
}


/*
 * Fast path for the common cases: round(v * 10^scale) half to even in
 * 128-bit integer arithmetic, exact whenever it applies. FALSE when the
 * numbers do not fit; the caller then expands the value digit by digit.
 */
typedef unsigned __int128 uint128;

/* 5^0 to 5^27. 5^27 is the largest power of five that fits in 64 bits, hence the limit of 27 on
   the scale. */
static const uint64 pow5Table[28] = {
   1ull,
   5ull,
   25ull,
   125ull,
   625ull,
   3125ull,
   15625ull,
   78125ull,
   390625ull,
   1953125ull,
   9765625ull,
   48828125ull,
   244140625ull,
   1220703125ull,
   6103515625ull,
   30517578125ull,
   152587890625ull,
   762939453125ull,
   3814697265625ull,
   19073486328125ull,
   95367431640625ull,
   476837158203125ull,
   2384185791015625ull,
   11920928955078125ull,
   59604644775390625ull,
   298023223876953125ull,
   1490116119384765625ull,
   7450580596923828125ull

};

/* Computes m * 2^e * 10^scale as an integer, both rounded half to even (out) and cut off
   (floorOut). Writing 10^scale as 5^scale * 2^scale leaves one power of two, t = e + scale, to
   apply by shifting. For 0.125 and scale 2, m is 2^52 and e is -55, so the quotient is 2^52 * 25 /
   2^53 = 12.5, a tie that gives 12. */
static Bool
ScaledRound(uint64 m, int e, int scale, uint64 *out, uint64 *floorOut)
{
   uint128 num;
   uint128 den;
   uint128 q, r;
   int t = e + scale;

   if (scale >= 0) {
      if (scale > 27) {
         return FALSE;
      }
      num = (uint128)m * pow5Table[scale];
      if (t >= 0) {
         /* Makes sure the shift by t loses no high bits before it is done. */
         if (t > 60 || (num >> (127 - t)) != 0) {
            return FALSE;
         }
         q = num << t;
         if ((q >> 64) != 0) {
            return FALSE;
         }
         *out = *floorOut = (uint64)q;
         /* The product is an integer, so there is nothing to round and both results are equal. */
         return TRUE;
      }
      /* Keeps den at 2^126 or less, so that 2 * r in the rounding test below stays within 128
         bits. */
      if (-t >= 127) {
         return FALSE;
      }
      den = (uint128)1 << -t;
   } else {
      if (-scale > 27) {
         return FALSE;
      }
      den = pow5Table[-scale];
      if (t >= 0) {
         /* m has at most 53 bits, so after a shift by 70 it still fits in 128. */
         if (t > 70) {
            return FALSE;
         }
         num = (uint128)m << t;
      } else {
         /* 5^27 needs 63 bits, so the divisor shifted by up to 60 fits too. */
         if (-t > 60) {
            return FALSE;
         }
         num = m;
         den <<= -t;
      }
   }
   q = num / den;
   r = num % den;
   if ((q >> 64) != 0) {
      return FALSE;
   }
   *floorOut = (uint64)q;
   if (2 * r > den || (2 * r == den && (q & 1))) {
      q++;
   }
   *out = (uint64)q;
   return TRUE;
}

/* 10^0 to 10^19, the powers of ten that fit in 64 bits; this limits FastCvt to 19 significant
   digits. */
static const uint64 pow10Table[20] = {
   1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull,
   100000000ull, 1000000000ull, 10000000000ull, 100000000000ull, 1000000000000ull,
   10000000000000ull, 100000000000000ull, 1000000000000000ull, 10000000000000000ull,
   100000000000000000ull, 1000000000000000000ull, 10000000000000000000ull,
};

/* Writes the decimal digits of v without a terminator and returns their number; 0 gives one digit. */
static int
U64Digits(uint64 v, char *out)
{
   char tmp[24];
   char *t = tmp + sizeof tmp;
   int len;

   do {
      *--t = (char)('0' + v % 10);
      v /= 10;
   } while (v != 0);
   len = (int)(tmp + sizeof tmp - t);
   memcpy(out, t, len);
   return len;
}

/* Produces the same digits as ExactDigits with RoundDigits when ScaledRound can hold the numbers,
   and FALSE otherwise. v must be finite, positive and not zero. On FALSE the outputs may not be
   used. */
static Bool
FastCvt(double v, char mode, int ndig, char *digits, int *ndigits, int *decpt)
{
   uint64 bits;
   uint64 m;
   int e, e2, k, tries;
   uint64 d, fl;
   int len;

   memcpy(&bits, &v, sizeof bits);
   e = (int)((bits >> 52) & 0x7FF);
   /* Subnormal numbers are left to the exact expansion. */
   if (e == 0) {
      return FALSE;
   }
   m = (bits & ((1ULL << 52) - 1)) | (1ULL << 52);
   e -= 1075;

   /* v * 10^ndig is rounded to an integer, whose length gives the point: 3.14159 with two places
      gives 314, so decpt is 3 - 2 = 1. */
   if (mode == 'f') {
      if (ndig > 27 || !ScaledRound(m, e, ndig, &d, &fl)) {
         return FALSE;
      }
      if (d == 0) {
         *ndigits = 0;
         *decpt = 1;
         return TRUE;
      }
      len = U64Digits(d, digits);
      *decpt = len - ndig;
   } else {
      if (ndig < 1 || ndig > 19) {
         return FALSE;
      }
      frexp(v, &e2);
      /* Estimates the decimal exponent from the binary one; the constant is log10(2). The estimate
         can be one too low: 1000 gives floor(9 * 0.30103) = 2 instead of 3. The loop below
         corrects it. */
      k = (int)floor((e2 - 1) * 0.30102999566398120);
      for (tries = 0;; tries++) {
         if (tries > 2 || !ScaledRound(m, e, ndig - 1 - k, &d, &fl)) {
            return FALSE;
         }
         /* Judged by the cut-off value, not the rounded one: 9.99 to two digits gives 99 cut off
            and 100 rounded, and the exponent estimate is right in that case. For 1000 with three
            digits, 1000 is not below 10^3, so k becomes 3 and the next try gives 100. */
         if (fl >= pow10Table[ndig]) {
            k++;
         } else if (fl < pow10Table[ndig - 1]) {
            k--;
         } else {
            break;
         }
      }
      if (d >= pow10Table[ndig]) {
         /* Rounding carried into a new digit. */
         digits[0] = '1';
         *ndigits = 1;
         *decpt = k + 2;
         return TRUE;
      }
      len = U64Digits(d, digits);
      *decpt = k + 1;
   }
   /* Trailing zeros are dropped as in the exact path; the layout code pads them back where the
      precision asks for them. */
   while (len > 0 && digits[len - 1] == '0') {
      len--;
   }
   *ndigits = len;
   if (len == 0) {
      *decpt = 1;
   }
   return TRUE;
}

/* Digits of a number read as 0.d1d2d3... * 10^decpt, so 3.14 is "314" with decpt 1 and 0.05 is "5"
   with decpt -1. There is no terminator. Zero has no digits and decpt 1. The layout step also uses
   the free tail of the array. */
typedef struct {
   char digits[MAX_FLOAT_DIGITS + 16];
   int ndigits;
   int decpt;
} FloatDigits;

/* mode 'e': ndig significant digits; mode 'f': ndig digits after the point. */
static void
FloatCvt(double v, char mode, int ndig, FloatDigits *fd)
{
   /* Tries integer arithmetic first; zero and whatever FastCvt refuses go through the exact
      expansion. */
   if (v != 0 && FastCvt(v, mode, ndig, fd->digits, &fd->ndigits, &fd->decpt)) {
      return;
   }
   fd->ndigits = ExactDigits(v, fd->digits, &fd->decpt);
   if (fd->ndigits == 0) {
      fd->decpt = 1;
      return;
   }
   /* For mode 'f' the number of digits to keep depends on where the point is: 1234.5 with one
      place keeps 4 + 1 = 5. A small value can give a negative count, which RoundDigits turns into
      zero. */
   fd->ndigits = RoundDigits(fd->digits, fd->ndigits,
                             mode == 'e' ? ndig : fd->decpt + ndig, &fd->decpt);
   if (fd->ndigits == 0) {
      fd->decpt = 1;
   }
}

/* ---- the engine ---- */

#define GETARG(type, field) \
   (argtable != NULL ? (type)ArgAt(argtable, nextarg++, argMax, &zeroSlot)->field \
                     : (nextarg++, va_arg(ap, type)))

/* Formats into *outbuf of the given capacity or, if *outbuf is NULL, into a new buffer that is
   stored there on success only and then belongs to the caller. Returns the length of the complete
   text without terminator, even when a fixed buffer took only part of it, or -1 on failure. Each
   round of the loop parses one conversion, leaves its body in cp and size, and assembles it with
   sign, prefix and padding. */
int32
BsdVsnprintfCore(char **outbuf, const char *grouping, char thousandsSep,
                 const char *decimalPoint, size_t capacity, const char *fmt0,
                 va_list ap0)
{
   StrBuf sb;
   Pending pv;
   const char *fmt = fmt0;
   int64 ret = 0;
   int nextarg = 1;
   ArgSlot localSlots[STATIC_ARGS];
   ArgSlot *argtable = NULL;
   ArgSlot zeroSlot;
   int argMax = 0;
   va_list ap;
   va_list orgap;
   char decimal = (decimalPoint != NULL && decimalPoint[0] != '\0') ? decimalPoint[0] : '.';
   Bool failed = FALSE;
   FloatDigits *fdig = NULL;
   FloatDigits fdLocal;
   char *wideBuf = NULL;

   /* An empty rule, or one starting with CHAR_MAX, means no grouping at all. */
   if (grouping != NULL && (*grouping == '\0' || *grouping == CHAR_MAX)) {
      grouping = NULL;
   }

   va_copy(ap, ap0);
   /* ap advances as arguments are read. This second copy stays at the first argument, so that
      FindArguments can start there even if a positional conversion shows up late in the format. */
   va_copy(orgap, ap0);

   pv.count = 0;
   pv.total = 0;
   sb.error = FALSE;
   sb.used = 0;
   if (*outbuf == NULL) {
      size_t flen = strlen(fmt0);
      sb.alloc = TRUE;
      /* Rounds the format length up to a multiple of 64 with room for the terminator: 10 gives 64
         and 64 gives 128. An empty format needs only the terminator. */
      sb.size = flen == 0 ? 1 : (flen + 64) & ~(size_t)63;
      sb.buf = malloc(sb.size);
      if (sb.buf == NULL) {
         sb.error = TRUE;
         sb.size = 0;
      }
   } else {
      sb.alloc = FALSE;
      sb.buf = *outbuf;
      sb.size = capacity;
   }

   for (;;) {
      const char *start = fmt;
      int flags = 0;
      int width = 0;
      int prec = -1;
      int dprec;
      int64 realsz;
      int size;
      int n;
      char sign = '\0';
      char ox[2];
      char ch;
      const char *cp = NULL;
      const char *xdigs = "0123456789abcdef";
      uint64 ujval = 0;
      int base = 10;
      char digitArea[DIGIT_AREA];
      char *digEnd = digitArea + DIGIT_AREA;
      char fpStyle = 0;
      int fpPrec = 0;
      int expt = 0;
      Bool isNumeric = FALSE;
      char single;
      int64 fpZeros = 0;
      char fpSuffix[8];
      int fpSuffixLen = 0;

      while (*fmt != '\0' && *fmt != '%') {
         fmt++;
      }
      if (fmt != start) {
         BufPrint(&sb, &pv, start, fmt - start);
         ret += fmt - start;
      }
      if (*fmt == '\0') {
         break;
      }
      fmt++;
      /* A non-zero ox[1] later means that a 0x or 0X prefix is wanted. */
      ox[1] = '\0';

   rflag:
      ch = *fmt++;
   reswitch:
      switch (ch) {
      case ' ':
         /* A blank never replaces a '+', while '+' replaces a blank, so the order of the two flags
            does not matter. */
         if (sign == '\0') {
            sign = ' ';
         }
         goto rflag;
      case '#':
         flags |= ALT;
         goto rflag;
      case '*': {
         const char *q = ParseArgNumber(fmt, &n);
         if (q != NULL && *q == '$' && n > 0) {
            int saved;
            /* The table is built at the first positional argument. From then on GETARG reads every
               argument from it, plain ones included. */
            if (argtable == NULL) {
               argtable = FindArguments(fmt0, orgap, localSlots, &argMax);
               if (argtable == NULL) {
                  failed = TRUE;
                  goto done;
               }
            }
            /* The position applies to the width alone, so the running number is put back
               afterwards. */
            saved = nextarg;
            nextarg = n;
            width = GETARG(int, intArg);
            nextarg = saved;
            fmt = q + 1;
         } else {
            width = GETARG(int, intArg);
         }
         /* A negative width from an argument means left adjustment: -5 acts like "-5" in the
            format. INT_MIN has no positive counterpart and is limited to INT_MAX. */
         if (width < 0) {
            flags |= LADJUST;
            width = width == INT_MIN ? INT_MAX : -width;
         }
         goto rflag;
      }
      case '-':
         flags |= LADJUST;
         goto rflag;
      case '+':
         sign = '+';
         goto rflag;
      case '\'':
         flags |= GROUPING;
         goto rflag;
      case '.':
         if ((ch = *fmt++) == '*') {
            const char *q = ParseArgNumber(fmt, &n);
            if (q != NULL && *q == '$' && n > 0) {
               int saved;
               if (argtable == NULL) {
                  argtable = FindArguments(fmt0, orgap, localSlots, &argMax);
                  if (argtable == NULL) {
                     failed = TRUE;
                     goto done;
                  }
               }
               saved = nextarg;
               nextarg = n;
               prec = GETARG(int, intArg);
               nextarg = saved;
               fmt = q + 1;
            } else {
               prec = GETARG(int, intArg);
            }
            /* A negative precision from an argument counts as none given. */
            if (prec < 0) {
               prec = -1;
            }
            goto rflag;
         }
         /* A point without digits means precision 0. ch already holds the character after the
            number, so parsing goes on at reswitch, which does not read another one. */
         prec = 0;
         while (ch >= '0' && ch <= '9') {
            if (prec > INT_MAX / 10 - 1) {
               failed = TRUE;
               goto done;
            }
            prec = 10 * prec + (ch - '0');
            ch = *fmt++;
         }
         goto reswitch;
      case '0':
         flags |= ZEROPAD;
         goto rflag;
      case '1': case '2': case '3': case '4': case '5':
      case '6': case '7': case '8': case '9':
         /* The digits may be a width or an argument position; only the character after them
            decides. A number too large for an int fails the whole call. */
         n = 0;
         do {
            if (n > INT_MAX / 10 - 1) {
               failed = TRUE;
               goto done;
            }
            n = 10 * n + (ch - '0');
            ch = *fmt++;
         } while (ch >= '0' && ch <= '9');
         if (ch == '$') {
            nextarg = n;
            if (argtable == NULL) {
               argtable = FindArguments(fmt0, orgap, localSlots, &argMax);
               if (argtable == NULL) {
                  failed = TRUE;
                  goto done;
               }
            }
            goto rflag;
         }
         width = n;
         goto reswitch;
      /* A second h turns short into char, as a second l below turns long into long long. */
      case 'h':
         if (flags & SHORTINT) {
            flags &= ~SHORTINT;
            flags |= CHARINT;
         } else {
            flags |= SHORTINT;
         }
         goto rflag;
      case 'j':
         flags |= INTMAXT;
         goto rflag;
      case 'l':
         if (flags & LONGINT) {
            flags &= ~LONGINT;
            flags |= LLONGINT;
         } else {
            flags |= LONGINT;
         }
         goto rflag;
      case 'L': case 'q':
         flags |= LLONGINT | LONGDBL;
         goto rflag;
      case 't':
         flags |= PTRDIFFT;
         goto rflag;
      case 'z': case 'Z':
         flags |= SIZET;
         goto rflag;
      case 'I':
         if (fmt[0] == '6' && fmt[1] == '4') {
            fmt += 2;
            flags |= LLONGINT;
         } else if (fmt[0] == '3' && fmt[1] == '2') {
            fmt += 2;
         } else {
            flags |= SIZET;
         }
         goto rflag;

      case 'C':
         flags |= LONGINT;
         /* FALLTHROUGH */
      case 'c':
         if (flags & LONGINT) {
            mbstate_t mbs;
            size_t mbLen;
            wint_t wc = (wint_t)GETARG(int, intArg);
            memset(&mbs, 0, sizeof mbs);
            /* %lc and %C are encoded by the C library in the current locale; a character it cannot
               represent fails the call. */
            mbLen = wcrtomb(digitArea, (wchar_t)wc, &mbs);
            if (mbLen == (size_t)-1) {
               failed = TRUE;
               goto done;
            }
            cp = digitArea;
            size = (int)mbLen;
         } else {
            single = (char)GETARG(int, intArg);
            cp = &single;
            size = 1;
         }
         sign = '\0';
         break;

      case 'D':
         flags |= LONGINT;
         /* FALLTHROUGH */
      case 'd': case 'i': {
         int64 sval;
         if (flags & INTMAXT) {
            sval = GETARG(intmax_t, intmaxArg);
         } else if (flags & SIZET) {
            sval = (int64)(ssize_t)GETARG(size_t, sizeArg);
         } else if (flags & PTRDIFFT) {
            sval = GETARG(ptrdiff_t, ptrdiffArg);
         } else if (flags & LLONGINT) {
            sval = GETARG(long long, llongArg);
         } else if (flags & LONGINT) {
            sval = GETARG(long, longArg);
         } else if (flags & SHORTINT) {
            /* Cuts the promoted int back to the size the format names: %hd with 70000 prints 4464. */
            sval = (short)GETARG(int, intArg);
         } else if (flags & CHARINT) {
            sval = (signed char)GETARG(int, intArg);
         } else {
            sval = GETARG(int, intArg);
         }
         if (sval < 0) {
            /* Negates in unsigned arithmetic, because the smallest int64 has no positive
               counterpart in the signed type. */
            ujval = 0 - (uint64)sval;
            sign = '-';
         } else {
            ujval = (uint64)sval;
         }
         base = 10;
         isNumeric = TRUE;
         goto number;
      }

      case 'e': case 'E':
         fpStyle = 'e';
         goto fp_begin;
      case 'f': case 'F':
         fpStyle = 'f';
         goto fp_begin;
      case 'g': case 'G':
         fpStyle = 'g';
      fp_begin: {
         double d;
         Bool upper = (ch == 'E' || ch == 'F' || ch == 'G');
         if (flags & (LLONGINT | LONGDBL)) {
            /* A long double is printed from its value as a double, so both kinds share the code
               below. */
            d = (double)GETARG(long double, longDoubleArg);
         } else {
            d = GETARG(double, doubleArg);
         }
         /* signbit also catches negative zero, which a comparison with 0 would miss, so it prints
            with its minus sign. */
         if (signbit(d)) {
            sign = '-';
            d = -d;
         }
         if (isinf(d) || isnan(d)) {
            cp = isinf(d) ? (upper ? "INF" : "inf") : (upper ? "NAN" : "nan");
            size = 3;
            /* Words are padded with blanks even if the format asks for zeros. */
            flags &= ~ZEROPAD;
            break;
         }
         flags |= FPT;
         if (fdig == NULL) {
            fdig = &fdLocal;
         }
         if (fpStyle == 'g') {
            /* %g counts significant digits: six if none are given, and at least one. */
            int p = prec < 0 ? 6 : (prec == 0 ? 1 : prec);
            if (ret + p > INT32_MAX) {
               failed = TRUE;
               goto done;
            }
            FloatCvt(d, 'e', p, fdig);
            expt = fdig->ndigits == 0 ? 0 : fdig->decpt - 1;
            /* The exponent after rounding picks the style: with p = 6, 100000 has exponent 5 and
               prints in full, while 1000000 has exponent 6 and prints as 1e+06. Without '#', the
               precision is then cut to the digits present, so 0.5 does not get trailing zeros. */
            if (expt < -4 || expt >= p) {
               fpStyle = 'e';
               fpPrec = p - 1;
               if (!(flags & ALT)) {
                  int have = fdig->ndigits > 0 ? fdig->ndigits - 1 : 0;
                  if (fpPrec > have) {
                     fpPrec = have;
                  }
               }
            } else {
               fpStyle = 'f';
               fpPrec = p - 1 - expt;
               if (!(flags & ALT)) {
                  int have = fdig->ndigits - fdig->decpt;
                  if (fdig->ndigits == 0) {
                     have = 0;
                  }
                  if (have < 0) {
                     have = 0;
                  }
                  if (fpPrec > have) {
                     fpPrec = have;
                  }
               }
            }
         } else if (fpStyle == 'e') {
            fpPrec = prec < 0 ? 6 : prec;
            if (ret + fpPrec > INT32_MAX) {
               failed = TRUE;
               goto done;
            }
            /* One digit stands before the point, so fpPrec places need fpPrec + 1 significant
               digits. */
            FloatCvt(d, 'e', fpPrec + 1, fdig);
            expt = fdig->ndigits == 0 ? 0 : fdig->decpt - 1;
         } else {
            fpPrec = prec < 0 ? 6 : prec;
            if (ret + fpPrec > INT32_MAX) {
               failed = TRUE;
               goto done;
            }
            /* The value is made whole first, so FloatCvt has no tie left to settle: %.0f of 2.5
               gives 3, while 0.25 under %.1f goes to the even digit and gives 0.2. */
            if (fpPrec == 0) {
               /* Halves are rounded away from zero. */
               FloatCvt(round(d), 'f', 0, fdig);
            } else {
               FloatCvt(d, 'f', fpPrec, fdig);
            }
         }
         /* Lay the number out in the digit area or in the float buffer. */
         {
            static const char *const expChar = "eE";
            char *out = fdig->digits + fdig->ndigits;
            char *o;
            int intLen, i, j;
            int fracLen;
            size_t need;
            Bool point = fpPrec > 0 || (flags & ALT);

            /*
             * Only the digits the expansion has are laid out; the zeros the
             * precision asks for beyond them are padded, and the exponent
             * follows as a suffix.
             */
            if (fpStyle == 'e') {
               fracLen = fdig->ndigits > 1 ? fdig->ndigits - 1 : 0;
               if (fracLen > fpPrec) {
                  fracLen = fpPrec;
               }
               need = 1 + 1 + fracLen + 2;
            } else {
               /* A number below 1 still prints one 0 before the point. need counts the integer
                  part twice, since a separator could follow each digit. */
               intLen = fdig->decpt > 0 ? fdig->decpt : 1;
               fracLen = fdig->ndigits > 0 ? fdig->ndigits - fdig->decpt : 0;
               if (fracLen < 0) {
                  fracLen = 0;
               }
               if (fracLen > fpPrec) {
                  fracLen = fpPrec;
               }
               need = (size_t)intLen * 2 + 1 + fracLen + 2;
            }
            /* Missing places are only counted here and padded later, so %.500f of 0.5 lays out one
               fraction digit and leaves 499 zeros to BufPad. */
            fpZeros = fpPrec - fracLen;
            /* The text is built behind the digits it is copied from, in the same array; if the
               tail is too short, a heap buffer takes its place. */
            if ((size_t)(fdig->digits + sizeof fdig->digits - out) < need) {
               free(wideBuf);
               wideBuf = malloc(need);
               if (wideBuf == NULL) {
                  failed = TRUE;
                  goto done;
               }
               o = wideBuf;
            } else {
               o = out;
            }
            cp = o;
            if (fpStyle == 'e') {
               int ex = expt;
               char eb[8];
               char *ep = eb + sizeof eb;
               *o++ = fdig->ndigits > 0 ? fdig->digits[0] : '0';
               if (point) {
                  *o++ = decimal;
               }
               for (i = 1; i <= fracLen; i++) {
                  *o++ = fdig->digits[i];
               }
               fpSuffix[fpSuffixLen++] = expChar[upper];
               if (ex < 0) {
                  fpSuffix[fpSuffixLen++] = '-';
                  ex = -ex;
               } else {
                  fpSuffix[fpSuffixLen++] = '+';
               }
               do {
                  *--ep = (char)('0' + ex % 10);
                  ex /= 10;
               } while (ex != 0);
               /* The exponent has at least two digits, as in e+06. */
               if (eb + sizeof eb - ep < 2) {
                  *--ep = '0';
               }
               while (ep < eb + sizeof eb) {
                  fpSuffix[fpSuffixLen++] = *ep++;
               }
            } else {
               const char *g = (flags & GROUPING) ? grouping : NULL;
               if (fdig->decpt <= 0 || fdig->ndigits == 0) {
                  *o++ = '0';
               } else {
                  /* Integer digits with separators counted from the right. */
                  int nInt = fdig->decpt;
                  int sepAt[MAX_FLOAT_DIGITS];
                  int nsep = 0;
                  if (g != NULL) {
                     int pos = nInt;
                     const char *gg = g;
                     /* Collects the digit indexes that get a separator in front, from right to
                        left: seven digits in groups of three give 4 and then 1. The strict
                        comparison avoids a separator before the first digit. */
                     while (*gg > 0 && *gg != CHAR_MAX && pos > *gg) {
                        pos -= *gg;
                        if (nsep < MAX_FLOAT_DIGITS) {
                           sepAt[nsep++] = pos;
                        }
                        if (gg[1] != '\0') {
                           gg++;
                        }
                     }
                  }
                  /* The indexes were stored from the right, so the output, which runs from the
                     left, takes them from the end of the list. */
                  j = nsep - 1;
                  for (i = 0; i < nInt; i++) {
                     if (j >= 0 && sepAt[j] == i) {
                        *o++ = thousandsSep;
                        j--;
                     }
                     *o++ = i < fdig->ndigits ? fdig->digits[i] : '0';
                  }
               }
               if (point) {
                  *o++ = decimal;
               }
               /* A negative k is a zero between the point and the first digit: 0.05 has decpt -1,
                  so place 0 gives '0' and place 1 gives digit 0, the 5. */
               for (i = 0; i < fracLen; i++) {
                  int k = fdig->decpt + i;
                  *o++ = k >= 0 ? fdig->digits[k] : '0';
               }
            }
            size = (int)(o - cp);
         }
         break;
      }

      /* Stores the length counted so far, including text a fixed buffer had no room for. It prints
         nothing, so it skips the assembly; literal text still waiting points into the format and
         stays valid. */
      case 'n': {
         void *p = GETARG(void *, ptrArg);
         if (flags & LLONGINT) {
            *(long long *)p = ret;
         } else if (flags & SIZET) {
            *(ssize_t *)p = (ssize_t)ret;
         } else if (flags & PTRDIFFT) {
            *(ptrdiff_t *)p = ret;
         } else if (flags & INTMAXT) {
            *(intmax_t *)p = ret;
         } else if (flags & LONGINT) {
            *(long *)p = (long)ret;
         } else if (flags & SHORTINT) {
            *(short *)p = (short)ret;
         } else if (flags & CHARINT) {
            *(signed char *)p = (signed char)ret;
         } else {
            *(int *)p = (int)ret;
         }
         continue;
      }

      case 'O':
         flags |= LONGINT;
         /* FALLTHROUGH */
      case 'o':
         base = 8;
         goto get_unsigned;
      case 'p':
         ujval = (uint64)(uintptr_t)GETARG(void *, ptrArg);
         base = 16;
         /* Pointers print as upper-case hexadecimal without a prefix, even with '#'. */
         xdigs = "0123456789ABCDEF";
         flags &= ~ALT;
         isNumeric = TRUE;
         sign = '\0';
         goto number;
      case 'S':
         flags |= LONGINT;
         /* FALLTHROUGH */
      case 's':
         if (flags & LONGINT) {
            const wchar_t *ws = GETARG(void *, ptrArg);
            if (ws == NULL) {
               cp = "(null)";
               size = 6;
            } else {
               size_t wlen = 0;
               size_t cap;
               ConversionResult cr;
               const UTF32 *src;
               UTF8 *dst;
               while (ws[wlen] != 0) {
                  wlen++;
               }
               /* A character takes at most four bytes in UTF-8. With a precision, four spare bytes
                  let the character that crosses the limit be converted too. */
               cap = 4 * wlen;
               if (prec >= 0 && (size_t)prec < cap) {
                  cap = prec;
               }
               cap += 4;
               for (;;) {
                  free(wideBuf);
                  wideBuf = malloc(cap);
                  if (wideBuf == NULL) {
                     failed = TRUE;
                     goto done;
                  }
                  src = (const UTF32 *)ws;
                  dst = (UTF8 *)wideBuf;
                  cr = Utf32ToUtf8(&src, (const UTF32 *)ws + wlen, &dst,
                                   (UTF8 *)wideBuf + cap, lenientConversion);
                  /* Running out of room is fine once the buffer reaches prec + 4 bytes, as the
                     rest would be cut anyway. Three characters of 3 bytes each under precision 4
                     get 8 bytes, and the cut below then keeps the first character whole. */
                  if (cr != targetExhausted || (prec >= 0 && cap >= (size_t)prec + 4)) {
                     break;
                  }
                  cap *= 2;
                  if (prec >= 0 && cap > (size_t)prec + 4) {
                     cap = (size_t)prec + 4;
                  }
               }
               size = (int)((char *)dst - wideBuf);
               cp = wideBuf;
               if (prec >= 0 && size > prec) {
                  size = (int)BsdUtf8WholePrefix(cp, prec);
               }
            }
         } else {
            cp = GETARG(char *, ptrArg);
            if (cp == NULL) {
               cp = "(null)";
            }
            if (prec >= 0) {
               /* Looks at no more than prec bytes, so a text without terminator is allowed if the
                  precision covers it. A character split by the limit is left out: a 2-byte
                  character under %.1s prints nothing. */
               const char *z = memchr(cp, '\0', prec);
               if (z != NULL) {
                  size = (int)(z - cp);
               } else {
                  size = (int)BsdUtf8WholePrefix(cp, prec);
               }
            } else {
               size_t len = strlen(cp);
               if (len > INT_MAX) {
                  failed = TRUE;
                  goto done;
               }
               size = (int)len;
            }
         }
         sign = '\0';
         break;
      case 'U':
         flags |= LONGINT;
         /* FALLTHROUGH */
      case 'u':
         base = 10;
         goto get_unsigned;
      case 'X':
         xdigs = "0123456789ABCDEF";
         /* FALLTHROUGH */
      case 'x':
         base = 16;
      get_unsigned:
         if (flags & INTMAXT) {
            ujval = GETARG(uintmax_t, intmaxArg);
         } else if (flags & SIZET) {
            ujval = GETARG(size_t, sizeArg);
         } else if (flags & PTRDIFFT) {
            ujval = (uint64)GETARG(ptrdiff_t, ptrdiffArg);
         } else if (flags & LLONGINT) {
            ujval = GETARG(unsigned long long, llongArg);
         } else if (flags & LONGINT) {
            ujval = GETARG(unsigned long, longArg);
         } else if (flags & SHORTINT) {
            ujval = (unsigned short)GETARG(int, intArg);
         } else if (flags & CHARINT) {
            ujval = (unsigned char)GETARG(int, intArg);
         } else {
            ujval = (unsigned int)GETARG(int, intArg);
         }
         /* ch keeps the case of the prefix, x or X. Zero gets no prefix. */
         if (base == 16 && (flags & ALT) && ujval != 0) {
            ox[1] = ch;
         }
         sign = '\0';
         isNumeric = TRUE;
      number:
         /* A precision sets the number of digits itself, so the '0' flag no longer applies. */
         if ((dprec = prec) >= 0) {
            flags &= ~ZEROPAD;
         }
         /* Zero with precision 0 prints no digits, except that %#.0o still prints one 0. That case
            moves digEnd down for the write and back again, so that the size comes out as 1. */
         if (ujval != 0 || prec != 0) {
            char *c = UltoA(ujval, digEnd, base, xdigs,
                            (base == 10 && (flags & GROUPING)) ? grouping : NULL,
                            thousandsSep, digitArea);
            if (base == 8 && (flags & ALT) && *c != '0') {
               *--c = '0';
            }
            cp = c;
         } else if (base == 8 && (flags & ALT)) {
            *--digEnd = '0';
            cp = digEnd;
            digEnd++;
         } else {
            cp = digEnd;
         }
         size = (int)(digEnd - cp);
         if (size > DIGIT_AREA) {
            abort();
         }
         break;
      /* The format ends inside a conversion; the text before it is kept and the call finishes
         normally. */
      case '\0':
         goto done;
      default:
         /* Unknown letters (and "%a", "%A", "%%") are written as they stand. */
         single = ch;
         cp = &single;
         size = 1;
         sign = '\0';
         break;
      }

      /* Assemble: [blanks] [sign] [0x] [zeros] [zeros from precision] body [blanks] */
      dprec = isNumeric ? prec : 0;
      realsz = dprec > size ? dprec : size;
      realsz += fpZeros + fpSuffixLen;
      if (sign) {
         realsz++;
      }
      if (ox[1]) {
         realsz += 2;
      }
      {
         int64 prsize = width > realsz ? width : realsz;
         /* Checked before anything is queued, so a huge width fails without producing padding and
            the result always fits the int32 return value. */
         if (ret + prsize > INT32_MAX) {
            failed = TRUE;
            goto done;
         }
         /* Blanks go before the sign and zeros after sign and prefix: -42 under %5d gives two
            blanks and -42, under %05d it gives -0042. Left adjustment overrides the '0' flag. */
         if ((flags & (LADJUST | ZEROPAD)) == 0) {
            BufPad(&sb, &pv, (int64)width - realsz, blanks);
         }
         if (sign) {
            BufPrint(&sb, &pv, &sign, 1);
         }
         if (ox[1]) {
            ox[0] = '0';
            BufPrint(&sb, &pv, ox, 2);
         }
         if ((flags & (LADJUST | ZEROPAD)) == ZEROPAD) {
            BufPad(&sb, &pv, (int64)width - realsz, zeroes);
         }
         BufPad(&sb, &pv, (int64)dprec - size, zeroes);
         BufPrint(&sb, &pv, cp, size);
         /* The zeros belong between body and exponent: %.3e of 1 is "1.", three zeros and "e+00". */
         BufPad(&sb, &pv, fpZeros, zeroes);
         BufPrint(&sb, &pv, fpSuffix, fpSuffixLen);
         if (flags & LADJUST) {
            BufPad(&sb, &pv, (int64)width - realsz, blanks);
         }
         ret += prsize;
      }
      /* Needed after every conversion: the pieces point to sign, ox, the digit area and other
         storage that the next round reuses. */
      BufFlush(&sb, &pv);
      if (ret > INT32_MAX) {
         failed = TRUE;
         goto done;
      }
   }
done:
   /* Literal text after the last conversion is still waiting at this point. */
   BufFlush(&sb, &pv);
   free(wideBuf);
   if (argtable != NULL && argtable != localSlots) {
      free(argtable);
   }
   va_end(ap);
   va_end(orgap);
   if (ret > INT32_MAX) {
      failed = TRUE;
   }
   /* BufFlush keeps one byte free, so this write is in range. A fixed buffer is terminated after a
      failure too; one of capacity 0 is not touched. */
   if (sb.size != 0 && sb.buf != NULL) {
      sb.buf[sb.used] = '\0';
   }
   if (failed || sb.error) {
      if (sb.alloc) {
         free(sb.buf);
      }
      return -1;
   }
   if (sb.alloc) {
      *outbuf = sb.buf;
   }
   return (int32)ret;
}

/* Takes grouping and decimal point from the current C locale, using the first byte of each
   separator. In the "C" locale the grouping rule is empty, so the quote flag has no effect there. */
int32
BsdVsnprintf(char **outbuf, size_t capacity, const char *format, va_list ap)
{
   struct lconv *lc = localeconv();

   return BsdVsnprintfCore(outbuf, lc->grouping, lc->thousands_sep[0], lc->decimal_point,
                           capacity, format, ap);
}

/* Fixed conventions for output that must not change with setlocale: a point for decimals and no
   grouping, so the comma passed here is not used. %lc still follows the current locale through
   wcrtomb. */
int32
BsdVsnprintfCLocale(char **outbuf, size_t capacity, const char *format, va_list ap)
{
   return BsdVsnprintfCore(outbuf, NULL, ',', ".", capacity, format, ap);
}
