/* Result texts and the module's memory routines. */

#include <stdlib.h>
#include <string.h>

#include "crypto/cryptoInt.h"
#include "misc/misc.h"

/* Turns result codes into text, and allocates and wipes the module's heap buffers. A message is an
   id between a fixed marker and a closing parenthesis, joined to its English text; one lookup
   returns this tagged form, the other calls it and strips the tag. */
#define MSG(id, text) "@&!*@*@(" id ")" text

/* Indexed by the numeric error value, so the order must follow the enumeration. */
static const char *const errorTexts[] = {
   MSG("msg.crypto.success", "The operation completed successfully"),
   MSG("msg.crypto.failed", "Cryptographic operation failed"),
   MSG("msg.crypto.algorithm", "The specified algorithm is unknown"),
   MSG("msg.crypto.buffer", "Input or output buffer invalid size"),
   MSG("msg.crypto.invalid", "Invalid operation"),
   MSG("msg.crypto.mem", "Memory exhausted"),
   MSG("msg.crypto.password", "Password required for operation"),
   MSG("msg.crypto.badPass", "Incorrect password supplied"),
   MSG("msg.crypto.io", "I/O error"),
   MSG("msg.crypto.unknown", "Unknown error"),
   MSG("msg.crypto.name", "Name not found in dictionary"),
   MSG("msg.crypto.noCrypto", "Cryptography not supported"),
   MSG("msg.crypto.lockFailure", "Locking failure"),
};

const char *
CryptoError_ToMsgString(CryptoError error)
{
   /* The unsigned cast makes a negative code huge, so one comparison covers both ends. */
   if ((unsigned)error < sizeof errorTexts / sizeof errorTexts[0]) {
      return errorTexts[error];
   }
   return MSG("msg.crypto.crypto.unknown", "Unknown cryptographic error");
}

const char *
CryptoError_ToString(CryptoError error)
{
   const char *text = CryptoError_ToMsgString(error);

   if (strncmp(text, "@&!*@*@(", 8) == 0) {
      const char *end = strchr(text, ')');
      if (end != NULL) {
         return end + 1;
      }
   }
   return text;
}

void *
Crypto_Malloc(size_t size)
{
   /* A request for zero bytes becomes one byte, so an empty buffer still has its own pointer to
      free. */
   return Util_MallocOrPanic(size == 0 ? 1 : size);
}

void
Crypto_Free(void *buf, size_t size)
{
   if (buf != NULL) {
      CryptoZero(buf, size);
      free(buf);
   }
}

void
Crypto_FreeString(char *text)
{
   if (text != NULL) {
      /* Only the bytes up to the first terminator are wiped. */
      CryptoZero(text, strlen(text));
      free(text);
   }
}
