/*
 * The library's own SHA-1 and SHA-256 (FIPS 180). Their running state is a
 * stored format (export and import copy it as raw bytes): the chaining
 * words, the message length in bits as a low and a high word, and the
 * 64-byte block buffer, in host byte order.
 *
 * Blocks are compressed by portable C, or on x86 processors with the SHA
 * extensions by those instructions (chosen once at run time); both keep the
 * chaining words in the same form, so states move freely between them.
 */

#include <stdlib.h>
#include <string.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
/* Computes SHA-1 and SHA-256 incrementally behind a table of descriptors that the rest of the
   module calls through. A state is started, fed any number of times and finished once; Process
   gathers input into 64-byte blocks and Finish adds the padding and length. Both hand whole blocks
   to a compression routine picked at each call, either portable C or the processor's SHA
   instructions. The public layer allocates the state and releases it in CryptoHashState_Finish,
   after which the pointer is dead. */
#define CRYPTO_HAVE_SHA_EXT 1
#endif

#include "crypto/cryptoInt.h"
#include "log/log.h"
#include "misc/misc.h"

typedef struct {
   uint32 h[5];
   uint32 bitsLo, bitsHi;
   uint8 buf[64];
} SHA1State;

typedef struct {
   uint32 h[8];
   uint32 bitsLo, bitsHi;
   uint8 buf[64];
} SHA256State;

/* The sizes are 20 + 8 + 64 and 32 + 8 + 64 bytes. Exported states are raw copies and import
   accepts only the exact size, so a changed field or added padding would make stored states
   unreadable. */
_Static_assert(sizeof(SHA1State) == 92, "SHA-1 state size");
_Static_assert(sizeof(SHA256State) == 104, "SHA-256 state size");

/* The count must lie between 1 and 31, since a shift by 32 is undefined. The argument is evaluated
   twice, so it must have no side effects. */
#define ROL(x, n) (((x) << (n)) | ((x) >> (32 - (n))))
#define ROR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))

static inline uint32
BE32(const uint8 *p)
{
   /* Bytes are widened before shifting so that a high bit never lands in a signed int. Reading
      bytewise also works at any alignment and in either host byte order. */
   return (uint32)p[0] << 24 | (uint32)p[1] << 16 | (uint32)p[2] << 8 | p[3];
}

static inline void
PutBE32(uint8 *p, uint32 v)
{
   p[0] = (uint8)(v >> 24);
   p[1] = (uint8)(v >> 16);
   p[2] = (uint8)(v >> 8);
   p[3] = (uint8)v;
}

void
CryptoZero(void *buf, size_t size)
{
   /* A plain memset on memory that is not read again may be dropped by the compiler;
      explicit_bzero may not. */
   explicit_bzero(buf, size);
}

/* ---- SHA-1 -------------------------------------------------------------- */

/*
 * The message schedule is a rolling window of 16 words; the five working
 * words change roles from step to step instead of moving (groups of five
 * steps end with every word back in its place).
 */
#define SHA1_W(i) (w[(i) & 15] = ROL(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
/* Selects c where a bit of b is set and d where it is clear, without needing a complement. */
#define SHA1_F0(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F1(b, c, d) ((b) ^ (c) ^ (d))
/* The majority of the three bits at each position. */
#define SHA1_F2(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
/* Only e and b are written; the renamed arguments of the next step do the rest of the rotation.
   The message word must appear exactly once in the body, because the expression passed for it also
   stores into the window. */
#define SHA1_R(F, k, a, b, c, d, e, wi)                                                         \
   do {                                                                                        \
      (e) += ROL(a, 5) + F(b, c, d) + (k) + (wi);                                              \
      (b) = ROL(b, 30);                                                                        \
   } while (0)
#define SHA1_GROUP(F, k, W, i)                                                                  \
   do {                                                                                        \
      SHA1_R(F, k, a, b, c, d, e, W(i));                                                       \
      SHA1_R(F, k, e, a, b, c, d, W((i) + 1));                                                 \
      SHA1_R(F, k, d, e, a, b, c, W((i) + 2));                                                 \
      SHA1_R(F, k, c, d, e, a, b, W((i) + 3));                                                 \
      SHA1_R(F, k, b, c, d, e, a, W((i) + 4));                                                 \
   } while (0)
#define SHA1_LOAD(i) (w[i] = BE32(block + 4 * (i)))

static void
SHA1CompressPortable(uint32 h[5], const uint8 block[64])
{
   uint32 w[16];
   uint32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
   int i;

   /* Steps 0 to 14 load the block's words directly. Step 15 still loads while 16 to 19 already
      need the schedule, so that group cannot use one word source and is written out below. Since
      15 is a multiple of five, its roles start again at a, b, c, d, e. */
   for (i = 0; i < 15; i += 5) {
      SHA1_GROUP(SHA1_F0, 0x5a827999, SHA1_LOAD, i);
   }
   SHA1_R(SHA1_F0, 0x5a827999, a, b, c, d, e, SHA1_LOAD(15));
   SHA1_R(SHA1_F0, 0x5a827999, e, a, b, c, d, SHA1_W(16));
   SHA1_R(SHA1_F0, 0x5a827999, d, e, a, b, c, SHA1_W(17));
   SHA1_R(SHA1_F0, 0x5a827999, c, d, e, a, b, SHA1_W(18));
   SHA1_R(SHA1_F0, 0x5a827999, b, c, d, e, a, SHA1_W(19));
   for (i = 20; i < 40; i += 5) {
      SHA1_GROUP(SHA1_F1, 0x6ed9eba1, SHA1_W, i);
   }
   for (; i < 60; i += 5) {
      SHA1_GROUP(SHA1_F2, 0x8f1bbcdc, SHA1_W, i);
   }
   for (; i < 80; i += 5) {
      SHA1_GROUP(SHA1_F1, 0xca62c1d6, SHA1_W, i);
   }
   /* Adding the old chaining words makes this a compression step that can't simply be run
      backwards, and leaves h ready for the next block. */
   h[0] += a;
   h[1] += b;
   h[2] += c;
   h[3] += d;
   h[4] += e;
   /* The window is derived from the message, which may be a key block of a keyed hash. */
   CryptoZero(w, sizeof w);
}

/* Shared by the portable rounds, which index single words, and the SHA-extension rounds, which
   load four neighbouring words at a time, so the order matters to both. */
static const uint32 sha256K[64] = {
   0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
   0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
   0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
   0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
   0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
   0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
   0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
   0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
   0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
   0xc67178f2,
};

/* The slot being replaced still holds the word from 16 rounds ago, which is itself a term of the
   sum, hence the in-place addition. Offsets 1, 9 and 14 modulo 16 reach back 15, 7 and 2 rounds.
   For round 16 these are words 1, 9 and 14, added into word 0. */
#define S256_W(i)                                                                              \
   (w[(i) & 15] += (ROR(w[((i) + 1) & 15], 7) ^ ROR(w[((i) + 1) & 15], 18) ^                   \
                    (w[((i) + 1) & 15] >> 3)) +                                                \
                   w[((i) + 9) & 15] +                                                         \
                   (ROR(w[((i) + 14) & 15], 17) ^ ROR(w[((i) + 14) & 15], 19) ^                \
                    (w[((i) + 14) & 15] >> 10)))
/* Writes only d and h, which become e and a under the next step's renaming. As in SHA-1, the word
   expression has a side effect and may be evaluated only once. */
#define S256_R(a, b, c, d, e, f, g, h, i, wi)                                                 \
   do {                                                                                        \
      uint32 t1 = (h) + (ROR(e, 6) ^ ROR(e, 11) ^ ROR(e, 25)) + ((g) ^ ((e) & ((f) ^ (g)))) +  \
                  sha256K[i] + (wi);                                                           \
      (d) += t1;                                                                               \
      (h) = t1 + (ROR(a, 2) ^ ROR(a, 13) ^ ROR(a, 22)) + (((a) & (b)) | ((c) & ((a) | (b))));  \
   } while (0)
/* Eight steps rotate the names through a full turn, so the next group can start with the same
   arguments. The eighth variable is hh because h is the chaining array. */
#define S256_GROUP(W, i)                                                                        \
   do {                                                                                        \
      S256_R(a, b, c, d, e, f, g, hh, (i), W(i));                                              \
      S256_R(hh, a, b, c, d, e, f, g, (i) + 1, W((i) + 1));                                    \
      S256_R(g, hh, a, b, c, d, e, f, (i) + 2, W((i) + 2));                                    \
      S256_R(f, g, hh, a, b, c, d, e, (i) + 3, W((i) + 3));                                    \
      S256_R(e, f, g, hh, a, b, c, d, (i) + 4, W((i) + 4));                                    \
      S256_R(d, e, f, g, hh, a, b, c, (i) + 5, W((i) + 5));                                    \
      S256_R(c, d, e, f, g, hh, a, b, (i) + 6, W((i) + 6));                                    \
      S256_R(b, c, d, e, f, g, hh, a, (i) + 7, W((i) + 7));                                    \
   } while (0)
#define S256_LOAD(i) (w[i] = BE32(block + 4 * (i)))

static void
SHA256CompressPortable(uint32 h[8], const uint8 block[64])
{
   uint32 w[16];
   uint32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
   int i;

   S256_GROUP(S256_LOAD, 0);
   S256_GROUP(S256_LOAD, 8);
   for (i = 16; i < 64; i += 8) {
      S256_GROUP(S256_W, i);
   }
   h[0] += a;
   h[1] += b;
   h[2] += c;
   h[3] += d;
   h[4] += e;
   h[5] += f;
   h[6] += g;
   h[7] += hh;
   CryptoZero(w, sizeof w);
}

static void
SHA1BlocksPortable(uint32 *h, const uint8 *data, size_t blocks)
{
   for (; blocks > 0; blocks--, data += 64) {
      SHA1CompressPortable(h, data);
   }
}

static void
SHA256BlocksPortable(uint32 *h, const uint8 *data, size_t blocks)
{
   for (; blocks > 0; blocks--, data += 64) {
      SHA256CompressPortable(h, data);
   }
}

#ifdef CRYPTO_HAVE_SHA_EXT
/* ---- SHA extensions ----------------------------------------------------- */

#define SHA_EXT_TARGET __attribute__((target("sha,sse4.1,ssse3")))

/*
 * SHA-1: the registers hold a..d with a in the top lane and e in the top
 * lane of its own; message words are loaded with the first word on top.
 * w[] is a rolling window of four groups of four message words.
 */
#define SHA1X_NEXT(j)                                                                             \
   (w[(j) & 3] = _mm_sha1msg2_epu32(                                                           \
       _mm_xor_si128(_mm_sha1msg1_epu32(w[(j) & 3], w[((j) + 1) & 3]), w[((j) + 2) & 3]),        \
       w[((j) + 3) & 3]))
/* The byte reversal in swap turns the words big-endian and also puts the first one in the top
   lane. Used with j from 0 to 3 only, as the window index is not masked here. */
#define SHA1X_LOAD(j) (w[j] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 16 * (j))), swap))
/* The e of a group is the a from four rounds earlier, rotated by 30, which sha1nexte derives from
   prev and adds to the message words. So prev must be read first, then replaced by the current
   abcd, before the rounds overwrite it. */
#define SHA1X_ROUNDS(j, f, W)                                                                     \
   do {                                                                                        \
      __m128i e4 = _mm_sha1nexte_epu32(prev, W(j));                                            \
      prev = abcd;                                                                             \
      abcd = _mm_sha1rnds4_epu32(abcd, e4, f);                                                 \
   } while (0)

SHA_EXT_TARGET static void
SHA1BlocksExt(uint32 *h, const uint8 *data, size_t blocks)
{
   const __m128i swap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
   /* Shuffle 0x1b reverses the four lanes, moving h[0] from the lowest lane to the top one. */
   __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)h), 0x1b);
   __m128i e = _mm_set_epi32((int)h[4], 0, 0, 0);

   for (; blocks > 0; blocks--, data += 64) {
      __m128i w[4], prev, abcd0 = abcd, e0 = e;

      prev = abcd;
      /* The first group adds e as it stands: the stored word is already rotated, so sha1nexte
         would rotate it a second time. */
      abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e, SHA1X_LOAD(0)), 0);
      SHA1X_ROUNDS(1, 0, SHA1X_LOAD);
      SHA1X_ROUNDS(2, 0, SHA1X_LOAD);
      SHA1X_ROUNDS(3, 0, SHA1X_LOAD);
      /* From here the words come from the schedule. Group 4 replaces w[0], computed from groups 0
         to 3, and so on round the window. */
      SHA1X_ROUNDS(4, 0, SHA1X_NEXT);
      /* The immediate selects the round function and constant for 20 rounds, or five groups: group
         5 begins at round 20, group 10 at round 40 and group 15 at round 60. */
      SHA1X_ROUNDS(5, 1, SHA1X_NEXT);
      SHA1X_ROUNDS(6, 1, SHA1X_NEXT);
      SHA1X_ROUNDS(7, 1, SHA1X_NEXT);
      SHA1X_ROUNDS(8, 1, SHA1X_NEXT);
      SHA1X_ROUNDS(9, 1, SHA1X_NEXT);
      SHA1X_ROUNDS(10, 2, SHA1X_NEXT);
      SHA1X_ROUNDS(11, 2, SHA1X_NEXT);
      SHA1X_ROUNDS(12, 2, SHA1X_NEXT);
      SHA1X_ROUNDS(13, 2, SHA1X_NEXT);
      SHA1X_ROUNDS(14, 2, SHA1X_NEXT);
      SHA1X_ROUNDS(15, 3, SHA1X_NEXT);
      SHA1X_ROUNDS(16, 3, SHA1X_NEXT);
      SHA1X_ROUNDS(17, 3, SHA1X_NEXT);
      SHA1X_ROUNDS(18, 3, SHA1X_NEXT);
      SHA1X_ROUNDS(19, 3, SHA1X_NEXT);
      /* One instruction derives the final e from the a of four rounds before and adds the e saved
         at the start of the block. */
      e = _mm_sha1nexte_epu32(prev, e0);
      abcd = _mm_add_epi32(abcd, abcd0);
   }
   _mm_storeu_si128((__m128i *)h, _mm_shuffle_epi32(abcd, 0x1b));
   h[4] = (uint32)_mm_extract_epi32(e, 3);
}

/*
 * SHA-256: the eight words sit in two registers as (a, b, e, f) and
 * (c, d, g, h), the order the round instruction takes; each call does two
 * rounds, so four message words with their constants take two calls.
 */
#define S256X_NEXT(j)                                                                             \
   (w[(j) & 3] = _mm_sha256msg2_epu32(                                                         \
       _mm_add_epi32(_mm_sha256msg1_epu32(w[(j) & 3], w[((j) + 1) & 3]),                       \
                     _mm_alignr_epi8(w[((j) + 3) & 3], w[((j) + 2) & 3], 4)),                  \
       w[((j) + 3) & 3]))
#define S256X_LOAD(j) (w[j] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 16 * (j))), swap))
/* The instruction returns the new (a, b, e, f), while the old one becomes the new (c, d, g, h).
   The first call therefore leaves its result in cdgh, and the second swaps the names back. Each
   call uses the two low lanes of m, so shuffle 0x0e brings the upper pair down for the second. */
#define S256X_ROUNDS(j, W)                                                                        \
   do {                                                                                        \
      __m128i m = _mm_add_epi32(W(j), _mm_loadu_si128((const __m128i *)(sha256K + 4 * (j))));  \
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, m);                                             \
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(m, 0x0e));                    \
   } while (0)

SHA_EXT_TARGET static void
SHA256BlocksExt(uint32 *h, const uint8 *data, size_t blocks)
{
   /* Unlike the SHA-1 mask, this one reverses bytes within each word but keeps the words in order,
      lowest lane first. */
   const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
   __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)h), 0xb1);
   __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)(h + 4)), 0x1b);
   /* Written from the top lane down, the shuffles gave (c, d, a, b) and (e, f, g, h). The align
      joins the low half of the first to the high half of the second as (a, b, e, f); the blend
      takes the remaining halves as (c, d, g, h). */
   __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
   __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xf0);
   __m128i t;

   for (; blocks > 0; blocks--, data += 64) {
      __m128i w[4], abef0 = abef, cdgh0 = cdgh;

      S256X_ROUNDS(0, S256X_LOAD);
      S256X_ROUNDS(1, S256X_LOAD);
      S256X_ROUNDS(2, S256X_LOAD);
      S256X_ROUNDS(3, S256X_LOAD);
      S256X_ROUNDS(4, S256X_NEXT);
      S256X_ROUNDS(5, S256X_NEXT);
      S256X_ROUNDS(6, S256X_NEXT);
      S256X_ROUNDS(7, S256X_NEXT);
      S256X_ROUNDS(8, S256X_NEXT);
      S256X_ROUNDS(9, S256X_NEXT);
      S256X_ROUNDS(10, S256X_NEXT);
      S256X_ROUNDS(11, S256X_NEXT);
      S256X_ROUNDS(12, S256X_NEXT);
      S256X_ROUNDS(13, S256X_NEXT);
      S256X_ROUNDS(14, S256X_NEXT);
      S256X_ROUNDS(15, S256X_NEXT);
      abef = _mm_add_epi32(abef, abef0);
      cdgh = _mm_add_epi32(cdgh, cdgh0);
   }
   /* Undoes the regrouping: from the lowest lane up, t is a, b, e, f and cdgh becomes g, h, c, d.
      The blend yields a to d for h[0..3] and the align e to h for h[4..7]. */
   t = _mm_shuffle_epi32(abef, 0x1b);
   cdgh = _mm_shuffle_epi32(cdgh, 0xb1);
   _mm_storeu_si128((__m128i *)h, _mm_blend_epi16(t, cdgh, 0xf0));
   _mm_storeu_si128((__m128i *)(h + 4), _mm_alignr_epi8(cdgh, t, 8));
}

static Bool
HaveSHAExtensions(void)
{
   unsigned a, b, c, d;

   /* Besides SHA itself this tests SSSE3 and SSE4.1, which the target attribute also lets the
      compiler use. The leaf 1 bits must be tested before the second query, which overwrites the
      same variables. */
   return __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 9)) != 0 && (c & (1u << 19)) != 0 &&
          __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29)) != 0;
}
#endif

typedef void (*CompressBlocks)(uint32 *h, const uint8 *data, size_t blocks);

static int forcedHashPath; /* 0 the rule, 1 the SHA extensions, 2 portable C */
/* Threads may race to fill this in, but they compute the same answer and store a whole int, so
   relaxed atomics are enough and no lock is needed. */
static int shaExtDecided;  /* 0 not yet, 1 absent, 2 present */

void
CryptoHashForcePath(int path)
{
   __atomic_store_n(&forcedHashPath, path, __ATOMIC_RELAXED);
}

Bool
CryptoHashUsingSHAExtensions(void)
{
   int forced = __atomic_load_n(&forcedHashPath, __ATOMIC_RELAXED);
   int decided = __atomic_load_n(&shaExtDecided, __ATOMIC_RELAXED);

   /* Only a forced 2 changes the outcome. A forced 1 still goes through the processor check, so it
      can't select instructions that are absent. */
   if (forced == 2) {
      return FALSE;
   }
#ifdef CRYPTO_HAVE_SHA_EXT
   if (decided == 0) {
      decided = HaveSHAExtensions() ? 2 : 1;
      __atomic_store_n(&shaExtDecided, decided, __ATOMIC_RELAXED);
   }
#else
   decided = 1;
#endif
   return decided == 2;
}

static CompressBlocks
SHA1Blocks(void)
{
#ifdef CRYPTO_HAVE_SHA_EXT
   if (CryptoHashUsingSHAExtensions()) {
      return SHA1BlocksExt;
   }
#endif
   return SHA1BlocksPortable;
}

static CompressBlocks
SHA256Blocks(void)
{
#ifdef CRYPTO_HAVE_SHA_EXT
   if (CryptoHashUsingSHAExtensions()) {
      return SHA256BlocksExt;
   }
#endif
   return SHA256BlocksPortable;
}

void
CryptoSHA1Compress(uint32 h[5], const uint8 block[64])
{
   /* Runs the bare compression: no padding, length or byte count is involved, and the caller
      supplies the chaining words. */
   SHA1Blocks()(h, block, 1);
}

/*
 * The shared block loop: bits counts the message so far; the buffer holds
 * (bits / 8) mod 64 bytes.
 */
static void
Process(uint32 *h, uint32 *bitsLo, uint32 *bitsHi, uint8 *buf, const uint8 *data, size_t size,
        CompressBlocks compress)
{
   /* After 100 bytes bitsLo is 800, and 800 / 8 modulo 64 gives 36 bytes waiting in the buffer.
      This has to be taken before the count is updated. */
   size_t used = (*bitsLo >> 3) & 63;
   uint64 bits = ((uint64)*bitsHi << 32 | *bitsLo) + ((uint64)size << 3);

   if (size == 0) {
      return;
   }
   *bitsLo = (uint32)bits;
   *bitsHi = (uint32)(bits >> 32);
   /* Fills a partly used block first. With 36 bytes waiting and 50 arriving, 28 complete the block
      and 22 remain for the tail copy. If the block stays short, nothing is compressed yet. */
   if (used > 0) {
      size_t take = 64 - used < size ? 64 - used : size;
      memcpy(buf + used, data, take);
      data += take;
      size -= take;
      used += take;
      if (used < 64) {
         return;
      }
      compress(h, buf, 1);
   }
   /* Whole blocks are compressed straight from the caller's data without passing through the
      buffer. */
   if (size >= 64) {
      compress(h, data, size / 64);
      data += size & ~(size_t)63;
      size &= 63;
   }
   memcpy(buf, data, size);
}

static void
Finish(uint32 *h, size_t words, uint32 *bitsLo, uint32 *bitsHi, uint8 *buf, uint8 *out,
       CompressBlocks compress)
{
   size_t used = (*bitsLo >> 3) & 63;
   size_t i;

   /* There is always room for this byte, because Process compresses a block as soon as it is full
      and so leaves at most 63 bytes. */
   buf[used++] = 0x80;
   /* The length needs the last 8 bytes of a block. A 55-byte tail plus the marker makes 56 and
      just fits; a 56-byte tail makes 57, so that block is zero-filled and compressed, and the
      length goes into another one. */
   if (used > 56) {
      memset(buf + used, 0, 64 - used);
      compress(h, buf, 1);
      used = 0;
   }
   memset(buf + used, 0, 56 - used);
   /* The count is stored high word first, and covers the message only, since padding is never
      added to it. */
   PutBE32(buf + 56, *bitsHi);
   PutBE32(buf + 60, *bitsLo);
   compress(h, buf, 1);
   for (i = 0; i < words; i++) {
      PutBE32(out + 4 * i, h[i]);
   }
}

static void
SHA1Start(void *state)
{
   static const uint32 iv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
   SHA1State *s = state;
   /* Clearing the counters and the buffer as well means an exported fresh state has no stray heap
      bytes in it. */
   memset(s, 0, sizeof *s);
   memcpy(s->h, iv, sizeof iv);
}

static void
SHA1Process(void *state, const uint8 *data, size_t size)
{
   SHA1State *s = state;
   Process(s->h, &s->bitsLo, &s->bitsHi, s->buf, data, size, SHA1Blocks());
}

static void
SHA1Finish(void *state, uint8 *out)
{
   SHA1State *s = state;
   Finish(s->h, 5, &s->bitsLo, &s->bitsHi, s->buf, out, SHA1Blocks());
}

static void
SHA256Start(void *state)
{
   static const uint32 iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
   SHA256State *s = state;
   memset(s, 0, sizeof *s);
   memcpy(s->h, iv, sizeof iv);
}

static void
SHA256Process(void *state, const uint8 *data, size_t size)
{
   SHA256State *s = state;
   Process(s->h, &s->bitsLo, &s->bitsHi, s->buf, data, size, SHA256Blocks());
}

static void
SHA256Finish(void *state, uint8 *out)
{
   SHA256State *s = state;
   Finish(s->h, 8, &s->bitsLo, &s->bitsHi, s->buf, out, SHA256Blocks());
}

/* The state size must not exceed CRYPTO_MAX_HASH_STATE, nor the output size
   CRYPTO_MAX_HASH_OUTPUT, because callers embed arrays of those sizes. SHA-256 fills both exactly,
   at 104 and 32 bytes. */
CryptoHash cryptoHashSHA1 = {"SHA-1", 64, 20, sizeof(SHA1State), SHA1Start, SHA1Process,
                             SHA1Finish};
CryptoHash cryptoHashSHA256 = {"SHA-256", 64, 32, sizeof(SHA256State), SHA256Start,
                               SHA256Process, SHA256Finish};

static CryptoHash *const hashes[] = {&cryptoHashSHA1, &cryptoHashSHA256};

/* ---- Interface ------------------------------------------------------------ */

CryptoError
CryptoHash_FromString(const char *name, CryptoHash **hash)
{
   size_t i;

   /* A null name skips the loop and is answered like an unknown one. The comparison is exact,
      including case and hyphen. */
   for (i = 0; name != NULL && i < sizeof hashes / sizeof hashes[0]; i++) {
      if (strcmp(hashes[i]->name, name) == 0) {
         *hash = hashes[i];
         return CRYPTO_ERROR_SUCCESS;
      }
   }
   *hash = NULL;
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *
CryptoHash_ToString(CryptoHash *hash)
{
   return hash->name;
}

size_t
CryptoHash_GetBlockSize(CryptoHash *hash)
{
   return hash->blockSize;
}

size_t
CryptoHash_GetOutputSize(CryptoHash *hash)
{
   return hash->outputSize;
}

void
CryptoHashStateInit(CryptoHashState *state, CryptoHash *hash)
{
   state->hash = hash;
   hash->start(state->state);
}

CryptoError
CryptoHash_Compute(CryptoHash *hash, const void *data, size_t size, void *out, size_t outSize)
{
   /* The state needs no cleanup here, as Finish releases it even when outSize is wrong. */
   CryptoHashState *state = CryptoHashState_Create(hash);

   CryptoHashState_Process(state, data, size);
   return CryptoHashState_Finish(state, out, outSize);
}

CryptoHashState *
CryptoHashState_Create(CryptoHash *hash)
{
   CryptoHashState *state = Util_MallocOrPanic(sizeof *state);

   CryptoHashStateInit(state, hash);
   return state;
}

void
CryptoHashState_Process(CryptoHashState *state, const void *data, size_t size)
{
   state->hash->process(state->state, data, size);
}

CryptoError
CryptoHashState_Finish(CryptoHashState *state, void *out, size_t outSize)
{
   CryptoError err = CRYPTO_ERROR_SUCCESS;

   /* A null out discards the computation and still counts as success. A wrong size leaves out
      untouched. On each path the state is wiped and freed below, so the caller must not use it
      again. */
   if (out != NULL) {
      if (outSize != state->hash->outputSize) {
         Log("hash outputs %u bytes but buffer is %u bytes\n", (unsigned)state->hash->outputSize,
             (unsigned)outSize);
         err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
      } else {
         state->hash->finish(state->state, out);
      }
   }
   CryptoZero(state, sizeof *state);
   free(state);
   return err;
}

CryptoHash *
CryptoHashState_GetHash(CryptoHashState *state)
{
   return state->hash;
}

CryptoError
CryptoHashState_ExportState(CryptoHashState *state, uint8 **out, size_t *outSize)
{
   *out = Util_MallocOrPanic(state->hash->stateSize);
   /* The bytes don't say which hash they belong to; the importer must already have a state of the
      same one. The copy is the caller's to free and reveals the pending input in the block buffer. */
   memcpy(*out, state->state, state->hash->stateSize);
   *outSize = state->hash->stateSize;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoHashState_ImportState(CryptoHashState *state, const uint8 *bytes, size_t size)
{
   /* Sizes 92 and 104 tell the two hashes apart. On a mismatch the existing state is kept as it
      was. */
   if (size != state->hash->stateSize) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   memcpy(state->state, bytes, size);
   return CRYPTO_ERROR_SUCCESS;
}
