/*
 * The growable byte buffer in which texts and files are assembled. Storage
 * doubles up to 256 KiB and then grows in 256 KiB steps, so that large texts
 * do not double their memory.
 */

#include "misc/misc.h"

#include <stdlib.h>
#include <string.h>

#include "panic/panic.h"

/* The buffer owns one heap block, with size bytes in use out of allocated. An append that does not
   fit goes through Enlarge to realloc, which may move the block, so pointers into data do not
   survive it. Failed growth leaves contents and counts as they were. Init has to come first,
   because the other calls free or reallocate whatever data holds. */
#define DYNBUF_FIRST 1024
#define DYNBUF_LINEAR 0x40000

void
DynamicBuffer_Init(DynamicBuffer *b)
{
   b->data = NULL;
   b->size = 0;
   b->allocated = 0;
}

void
DynamicBuffer_Destroy(DynamicBuffer *b)
{
   free(b->data);
   DynamicBuffer_Init(b);
}

/* Takes ownership of data, which must come from the malloc family because it is later freed or
   reallocated here. The block counts as full, so the next non-empty append reallocates. */
void
DynamicBuffer_Attach(DynamicBuffer *b, size_t size, void *data)
{
   free(b->data);
   b->data = data;
   b->size = size;
   b->allocated = size;
}

void *
DynamicBuffer_Detach(DynamicBuffer *b)
{
   void *data = b->data;

   /* The size stays readable until the buffer is initialised again. */
   b->data = NULL;
   b->allocated = 0;
   return data;
}

static Bool
DynamicBufferResize(DynamicBuffer *b, uint64 newAllocated)
{
   void *p;

   if (newAllocated > SIZE_MAX) {
      return FALSE;
   }
   p = realloc(b->data, (size_t)newAllocated);
   if (p == NULL && newAllocated != 0) {
      return FALSE;
   }
   b->data = p;
   b->allocated = newAllocated;
   return TRUE;
}

/* minSize is a floor for the total storage, not an increment: with 1024 allocated, asking for 5000
   gives 5000, while asking for 1500 gives 2048. */
Bool
DynamicBuffer_Enlarge(DynamicBuffer *b, size_t minSize)
{
   uint64 step;

   if (b->allocated == 0) {
      step = DYNBUF_FIRST;
   } else if (b->allocated < DYNBUF_LINEAR) {
      step = b->allocated * 2;
   } else {
      step = b->allocated + DYNBUF_LINEAR;
   }
   if (step < b->allocated) {
      return FALSE; /* wrapped */
   }
   if ((uint64)minSize > step) {
      step = minSize;
   }
   return DynamicBufferResize(b, step);
}

Bool
DynamicBuffer_Append(DynamicBuffer *b, const void *data, size_t length)
{
   uint64 needed;

   if (length == 0) {
      return TRUE;
   }
   /* data must not point into this buffer's own storage, since Enlarge may move it before the
      copy. */
   needed = b->size + length;
   if (needed < b->size || needed > SIZE_MAX) {
      return FALSE;
   }
   if (needed > b->allocated && !DynamicBuffer_Enlarge(b, (size_t)needed)) {
      return FALSE;
   }
   memcpy(b->data + b->size, data, length);
   b->size = needed;
   return TRUE;
}

void
DynamicBuffer_SafeAppend(DynamicBuffer *b, const void *data, size_t length, const char *file,
                         unsigned int line)
{
   if (!DynamicBuffer_Append(b, data, length)) {
      Panic("Unrecoverable memory allocation failure at %s:%u\n", file, line);
   }
}

Bool
DynamicBuffer_Trim(DynamicBuffer *b)
{
   if (b->size == b->allocated) {
      return TRUE;
   }
   /* Handled apart because realloc to zero bytes may answer NULL or a block. */
   if (b->size == 0) {
      free(b->data);
      b->data = NULL;
      b->allocated = 0;
      return TRUE;
   }
   return DynamicBufferResize(b, b->size);
}

Bool
DynamicBuffer_Copy(const DynamicBuffer *src, DynamicBuffer *dest)
{
   /* Old storage of dest is not freed, so dest must not own any. The copy takes over the spare
      capacity too. */
   DynamicBuffer_Init(dest);
   if (src->allocated == 0) {
      return TRUE;
   }
   dest->data = malloc((size_t)src->allocated);
   if (dest->data == NULL) {
      return FALSE;
   }
   if (src->size != 0) {
      memcpy(dest->data, src->data, (size_t)src->size);
   }
   dest->size = src->size;
   dest->allocated = src->allocated;
   return TRUE;
}

void *
DynamicBuffer_CopyContents(const DynamicBuffer *b)
{
   /* An empty buffer still gets one byte, so NULL means only that memory ran out. */
   void *p = malloc(b->size == 0 ? 1 : (size_t)b->size);

   if (p != NULL && b->size != 0) {
      memcpy(p, b->data, (size_t)b->size);
   }
   return p;
}
