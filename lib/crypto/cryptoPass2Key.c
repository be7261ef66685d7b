/*
 * Password-based key derivation (PBKDF2 with HMAC-SHA-1, RFC 2898) and the
 * password-wrapped data text ("type=wrappedData"). New texts get 16 salt
 * bytes and the rounds of the library setting "crypto.pbkdf2.rounds"
 * (default 1,300,000); unwrapping honours whatever rounds and salt a text
 * names, so older texts keep reading.
 */

#include <stdatomic.h>
#include <string.h>

#include "crypto/cryptoDict.h"
#include "crypto/cryptoInt.h"
#include "log/log.h"
#include "misc/misc.h"
#include "pref/pref.h"

/* Turns passwords into cipher keys and uses those keys to seal data into a self-describing text.
   Wrapping derives a key from a fresh salt, encrypts and authenticates the data, then exports a
   dictionary naming the algorithms, rounds, salt and sealed bytes. Unwrapping imports that
   dictionary, derives the key again from its values and decrypts. Both directions go through the
   same key-making functions, which end in the PBKDF2 loop. The only shared mutable state is the
   process-wide rounds override, read when wrapping. */
#define PASS2KEY_SALT_SIZE 16

struct CryptoPass2Key {
   const char *name;
};

static CryptoPass2Key pbkdf2 = {"PBKDF2-HMAC-SHA-1"};
/* Zero, the initial value, means that no override is set. It is atomic so that threads can set and
   read it without a lock. */
static atomic_int roundsOverride;

/* The override wins if positive, then the configured value if positive, then the built-in default,
   so the result is usable as a round count without another check. */
int
Crypto_GetPBKDF2Rounds(void)
{
   int rounds = atomic_load(&roundsOverride);

   if (rounds > 0) {
      return rounds;
   }
   rounds = Config_GetLong(CRYPTO_PBKDF2_DEFAULT_ROUNDS, "crypto.pbkdf2.rounds");
   return rounds > 0 ? rounds : CRYPTO_PBKDF2_DEFAULT_ROUNDS;
}

/* Zero or a negative value removes the override and brings the configured value back into effect. */
void
Crypto_SetPBKDF2Rounds(int rounds)
{
   atomic_store(&roundsOverride, rounds);
}

/* SHA-1 digests are big-endian whatever the machine's byte order: the word 0x67452301 becomes the
   bytes 67 45 23 01. */
static void
WordsToBytes(const uint32 h[5], uint8 out[20])
{
   int i;

   for (i = 0; i < 5; i++) {
      out[4 * i] = (uint8)(h[i] >> 24);
      out[4 * i + 1] = (uint8)(h[i] >> 16);
      out[4 * i + 2] = (uint8)(h[i] >> 8);
      out[4 * i + 3] = (uint8)h[i];
   }
}

/*
 * One HMAC-SHA-1 of a 20-byte message from the key's two pad states: each
 * half is a single compression of the message block (20 bytes, the 0x80
 * byte, zeros and the length of pad block plus message in bits).
 */
static void
HmacOf20(const uint32 ipad[5], const uint32 opad[5], uint8 block[64], uint8 u[20])
{
   uint32 h[5];

   /* Only the first 20 bytes change. The caller must have set up bytes 20 to 63 with the padding
      and length, which stay valid from call to call. */
   memcpy(block, u, 20);
   memcpy(h, ipad, sizeof h);
   CryptoSHA1Compress(h, block);
   /* The inner digest is also 20 bytes long, so it can overwrite the message in place and the same
      padding serves the outer half. */
   WordsToBytes(h, block);
   memcpy(h, opad, sizeof h);
   CryptoSHA1Compress(h, block);
   WordsToBytes(h, u);
   CryptoZero(h, sizeof h);
}

/* Each 20-byte output block is the xor of a chain of HMACs, where the first covers the salt and
   block number and each later one covers the HMAC before it. The first uses the general keyed hash
   because the salt can have any length; the rest use HmacOf20, which costs just two compressions
   per round. */
CryptoError
CryptoPBKDF2_HMAC_SHA1(const uint8 *password, size_t passwordSize, const uint8 *salt,
                       size_t saltSize, int rounds, uint8 *out, size_t outSize)
{
   static const uint32 iv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
   CryptoKeyedHash *hmac = NULL;
   CryptoKeyedHashState keyed, state;
   uint8 pad[64], block[64], u[20], t[20];
   uint32 ipad[5], opad[5];
   uint32 blockNo;
   size_t done = 0, i;

   /* The output is zeroed so that a caller who ignores the error does not go on with uninitialised
      bytes as a key. */
   if (rounds <= 0) {
      Log("PBKDF2: at least one round required (%d requested)\n", rounds);
      memset(out, 0, outSize);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac);
   CryptoKeyedHashStateInit(&keyed, hmac, password, passwordSize);
   /* The two pad states, made once: the key block xor 0x36 and 0x5c. */
   memset(pad, 0, sizeof pad);
   /* This must match the key handling in CryptoKeyedHashStateInit, or the first HMAC and the later
      ones would run under different keys. */
   if (passwordSize > 64) {
      CryptoHash_Compute(&cryptoHashSHA1, password, passwordSize, pad, 20);
   } else if (passwordSize > 0) {
      memcpy(pad, password, passwordSize);
   }
   for (i = 0; i < 64; i++) {
      pad[i] ^= 0x36;
   }
   memcpy(ipad, iv, sizeof ipad);
   CryptoSHA1Compress(ipad, pad);
   /* Cancels the 0x36 and applies 0x5c in one pass, so the key block need not be rebuilt. */
   for (i = 0; i < 64; i++) {
      pad[i] ^= 0x36 ^ 0x5c;
   }
   memcpy(opad, iv, sizeof opad);
   CryptoSHA1Compress(opad, pad);
   /* The block of a 20-byte message after a 64-byte pad block: 672 bits. */
   memset(block, 0, sizeof block);
   /* The 0x80 byte marks the end of the message. The length 672 is 0x2a0, so the last two bytes
      become 0x02 and 0xa0. */
   block[20] = 0x80;
   block[62] = (672 >> 8) & 0xff;
   block[63] = 672 & 0xff;

   /* Block numbers start at 1, as PBKDF2 defines. For a 32-byte output, block 1 supplies 20 bytes
      and block 2 the remaining 12. */
   for (blockNo = 1; done < outSize; blockNo++) {
      uint8 be[4] = {(uint8)(blockNo >> 24), (uint8)(blockNo >> 16), (uint8)(blockNo >> 8),
                     (uint8)blockNo};
      size_t take = outSize - done < sizeof t ? outSize - done : sizeof t;
      int r;

      /* Work on a copy, because finishing alters the state. keyed stays as it was just after the
         key block, so the password is not hashed again for each output block. */
      state = keyed;
      CryptoKeyedHashState_Process(&state, salt, saltSize);
      CryptoKeyedHashState_Process(&state, be, sizeof be);
      CryptoKeyedHashStateFinishInto(&state, u);
      memcpy(t, u, sizeof t);
      /* Starts at 1 because the first HMAC is already in t; with rounds equal to 1 the loop does
         not run. */
      for (r = 1; r < rounds; r++) {
         HmacOf20(ipad, opad, block, u);
         for (i = 0; i < 20; i++) {
            t[i] ^= u[i];
         }
      }
      memcpy(out + done, t, take);
      done += take;
   }
   CryptoZero(&keyed, sizeof keyed);
   CryptoZero(&state, sizeof state);
   CryptoZero(pad, sizeof pad);
   CryptoZero(block, sizeof block);
   CryptoZero(ipad, sizeof ipad);
   CryptoZero(opad, sizeof opad);
   CryptoZero(u, sizeof u);
   CryptoZero(t, sizeof t);
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoPass2Key_FromString(const char *name, CryptoPass2Key **pass2Key)
{
   if (name != NULL && strcmp(name, pbkdf2.name) == 0) {
      *pass2Key = &pbkdf2;
      return CRYPTO_ERROR_SUCCESS;
   }
   *pass2Key = NULL;
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *
CryptoPass2Key_ToString(CryptoPass2Key *pass2Key)
{
   return pass2Key->name;
}

/* If *salt is NULL on entry, a random salt is made and handed to the caller, who must free it
   along with the key bytes. Otherwise the caller's salt is used as it is. The cipher decides how
   many key bytes are derived. */
CryptoError
CryptoPass2Key_Compute(CryptoPass2Key *pass2Key, CryptoCipher *cipher, int rounds,
                       const char *password, size_t passwordSize, uint8 **salt,
                       size_t *saltSize, uint8 **keyBytes, size_t *keySize)
{
   Bool madeSalt = FALSE;
   size_t size = CryptoCipher_GetKeySize(cipher);
   CryptoError err;

   (void)pass2Key;
   *keyBytes = NULL;
   *keySize = 0;
   if (rounds <= 0) {
      Log("%s: at least one round required (%d requested)\n", "CryptoPass2Key_Compute", rounds);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   if (*salt == NULL) {
      *salt = Crypto_Malloc(PASS2KEY_SALT_SIZE);
      *saltSize = PASS2KEY_SALT_SIZE;
      madeSalt = TRUE;
      err = CryptoRandom_GetBytes(*salt, *saltSize);
      if (err != CRYPTO_ERROR_SUCCESS) {
         goto fail;
      }
   }
   *keyBytes = Crypto_Malloc(size);
   *keySize = size;
   err = CryptoPBKDF2_HMAC_SHA1((const uint8 *)password, passwordSize, *salt, *saltSize, rounds,
                                *keyBytes, size);
   if (err == CRYPTO_ERROR_SUCCESS) {
      return err;
   }
fail:
   Crypto_Free(*keyBytes, *keySize);
   *keyBytes = NULL;
   *keySize = 0;
   /* Only a salt made in this call is released; one passed in still belongs to the caller after a
      failure. */
   if (madeSalt) {
      Crypto_Free(*salt, *saltSize);
      *salt = NULL;
      *saltSize = 0;
   }
   return err;
}

CryptoError
CryptoPass2Key_MakeKey(CryptoPass2Key *pass2Key, CryptoCipher *cipher, int rounds,
                       const char *password, size_t passwordSize, uint8 **salt, size_t *saltSize,
                       CryptoKey **key)
{
   uint8 *bytes;
   size_t size;
   CryptoError err;

   *key = NULL;
   err = CryptoPass2Key_Compute(pass2Key, cipher, rounds, password, passwordSize, salt, saltSize,
                                &bytes, &size);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_Create(cipher, bytes, size, key);
      /* The raw key bytes are released whether or not the key object could be created. */
      Crypto_Free(bytes, size);
   }
   return err;
}

CryptoError
Crypto_PasswordWrapData(const char *password, size_t passwordSize, const uint8 *data,
                        size_t size, char **text, size_t *textSize)
{
   CryptoPass2Key *p2k;
   CryptoCipher *cipher;
   CryptoKeyedHash *mac;
   CryptoKey *key = NULL;
   CryptoDict *dict = NULL;
   uint8 *salt = NULL, *sealed = NULL;
   size_t saltSize = 0, sealedSize = 0;
   /* Read once, so that the count used for the derivation is the one stored in the text even if
      the setting changes meanwhile. */
   int rounds = Crypto_GetPBKDF2Rounds();
   CryptoError err;

   *text = NULL;
   *textSize = 0;
   CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &p2k);
   CryptoCipher_FromString("AES-128", &cipher);
   CryptoKeyedHash_FromString("HMAC-SHA-1", &mac);
   /* salt is still NULL here, which makes the derivation generate a new one for each wrapped text. */
   err = CryptoPass2Key_MakeKey(p2k, cipher, rounds, password, passwordSize, &salt, &saltSize,
                                &key);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_EncryptWithMAC(key, mac, data, size, &sealed, &sealedSize);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      CryptoDict_Create(&dict);
      CryptoDict_Set(dict, "type", "wrappedData");
      CryptoDict_Set(dict, "pass2key", CryptoPass2Key_ToString(p2k));
      CryptoDict_Set(dict, "cipher", CryptoCipher_ToString(cipher));
      CryptoDict_SetInt(dict, "rounds", (uint32)rounds);
      if (CryptoDict_SetBinary(dict, "salt", salt, saltSize) != CRYPTO_ERROR_SUCCESS) {
         err = CRYPTO_ERROR_NOMEM;
      }
      CryptoDict_Set(dict, "mac", CryptoKeyedHash_ToString(mac));
      if (CryptoDict_SetBinary(dict, "data", sealed, sealedSize) != CRYPTO_ERROR_SUCCESS) {
         err = CRYPTO_ERROR_NOMEM;
      }
      if (err == CRYPTO_ERROR_SUCCESS) {
         /* The results of the plain Set calls are not checked one by one; an error among them is
            picked up here, before anything is exported. */
         err = CryptoDict_HadError(dict) ? CRYPTO_ERROR_NOMEM
                                         : CryptoDict_Export(dict, FALSE, text, textSize);
      }
   }
   CryptoDict_Free(dict);
   CryptoKey_Free(key);
   Crypto_Free(salt, saltSize);
   Crypto_Free(sealed, sealedSize);
   return err;
}

CryptoError
Crypto_PasswordUnwrapData(const char *password, size_t passwordSize, const char *text,
                          size_t size, uint8 **data, size_t *dataSize)
{
   CryptoDict *dict = NULL;
   CryptoPass2Key *p2k;
   CryptoCipher *cipher;
   CryptoKeyedHash *mac;
   CryptoKey *key = NULL;
   uint8 *salt = NULL, *sealed = NULL;
   size_t saltSize = 0, sealedSize = 0;
   uint32 rounds = 0;
   CryptoError err;

   *data = NULL;
   *dataSize = 0;
   err = CryptoDict_CreateAndImport(text, size, &dict);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   /* The chain stops at the first error and keeps its code in err. It relies on
      CRYPTO_ERROR_SUCCESS being zero. Past this point the algorithms, rounds, salt and sealed data
      have all been obtained. */
   if ((err = CryptoPass2Key_FromString(CryptoDict_Get(dict, "pass2key"), &p2k)) ||
       (err = CryptoCipher_FromString(CryptoDict_Get(dict, "cipher"), &cipher)) ||
       (err = CryptoDict_GetInt(dict, "rounds", &rounds)) ||
       (err = CryptoDict_GetBinary(dict, "salt", &salt, &saltSize)) ||
       (err = CryptoKeyedHash_FromString(CryptoDict_Get(dict, "mac"), &mac)) ||
       (err = CryptoDict_GetBinary(dict, "data", &sealed, &sealedSize))) {
      goto done;
   }
   /* The count is passed on as an int, and 0x80000000 or more would not fit. A count of zero gets
      through here but is refused by CryptoPass2Key_Compute. */
   if (rounds > 0x7fffffffu) {
      err = CRYPTO_ERROR_OPERATION_FAILED;
      goto done;
   }
   err = CryptoPass2Key_MakeKey(p2k, cipher, (int)rounds, password, passwordSize, &salt,
                                &saltSize, &key);
   if (err != CRYPTO_ERROR_SUCCESS) {
      goto done;
   }
   /* A wrong password shows up only here, as a key that does not fit the data. Damaged data fails
      in the same place, so every decryption error is reported as a bad password. */
   if (CryptoKey_DecryptWithMAC(key, mac, sealed, sealedSize, data, dataSize) !=
       CRYPTO_ERROR_SUCCESS) {
      Log("%s: decryption failed\n", "Crypto_PasswordUnwrapData");
      err = CRYPTO_ERROR_BAD_PASSWORD;
   }
/* Success and failure both end here. The key, salt and sealed pointers start as NULL, so a jump
   from an early step does not pass on uninitialised values. */
done:
   CryptoKey_Free(key);
   CryptoDict_Free(dict);
   Crypto_Free(salt, saltSize);
   Crypto_Free(sealed, sealedSize);
   return err;
}
