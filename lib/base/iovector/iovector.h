/*
 * Scatter-gather I/O vectors over runs of sectors, and a line reader for
 * standard-I/O streams.
 */
#ifndef LMR_BASE_IOVECTOR_H
#define LMR_BASE_IOVECTOR_H

#include <stdio.h>

#include "basetypes.h"

/* Describes a run of sectors together with the memory segments that hold its bytes, and declares
   the calls that build, split, copy and clear such runs. Callers either allocate a vector and
   release it with IOVector_Free, or fill in one of their own with IOVector_InitSingle or
   IOVector_DuplicateInto. */
LMR_BASE_BEGIN_C

typedef struct IOVectorEntry {
   void *base;
   uint64 length;
} IOVectorEntry;

typedef struct IOVector {
   uint64 startSector;
   uint64 numSectors;
   /* The sector count times the sector size, which the vector itself does not store. */
   uint64 numBytes;
   uint32 numEntries;
   Bool read;
   /* May point into the vector's own block, caller storage or allocEntries, so it is not freed
      through this field. */
   IOVectorEntry *entries;
   /* Set when the array has a heap block of its own, else NULL. */
   IOVectorEntry *allocEntries;
} IOVector;

/* The base of the single entry of a zero vector. */
#define IOVECTOR_ZERO_BASE ((void *)(uintptr_t)0xF0F0)

IOVector *IOVector_Allocate(uint32 numEntries);
void IOVector_Free(IOVector *v);
IOVector *IOVector_Duplicate(const IOVector *v);
void IOVector_DuplicateInto(const IOVector *v, uint32 capacity, IOVectorEntry *storage,
                            IOVector *out);
uint64 IOVector_InitSingle(IOVector *v, IOVectorEntry *entry, uint64 startSector,
                           uint64 numSectors, uint32 sectorSize, void *buffer, Bool read);
void IOVector_Zero(const IOVector *v);
Bool IOVector_IsZero(const IOVector *v);
IOVector *IOVector_Split(IOVector *v, uint64 numSectors, uint32 sectorSize);
void IOVector_Gather(const IOVectorEntry *entries, uint32 count, void *buffer, size_t size);
void IOVector_Scatter(const void *buffer, size_t size, const IOVectorEntry *entries,
                      uint32 count);
size_t IOVector_GatherFrom(const IOVectorEntry *entries, uint32 count, void *buffer,
                           size_t size, size_t offset);
size_t IOVector_ScatterAt(const void *buffer, size_t size, const IOVectorEntry *entries,
                          uint32 count, size_t offset);
uint64 IOVector_CopyOverlap(const IOVector *src, IOVector *dst, uint32 sectorShift);
void IOV_Log(const IOVector *v);

/* 0 error (errno: ENOMEM, E2BIG or the stream's), 1 no more lines, 2 a line. */
#define STREAM_READLINE_ERROR 0
#define STREAM_READLINE_EOF 1
#define STREAM_READLINE_OK 2
/* The caller frees *line after STREAM_READLINE_OK; length may be NULL. */
int Stream_ReadLine(FILE *stream, char **line, size_t maxLen, size_t *length);

LMR_BASE_END_C

#endif
