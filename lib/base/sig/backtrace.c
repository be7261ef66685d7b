/*
 * Backtraces of the calling thread through the unwinder, with symbols from
 * the dynamic loader, and the list of loaded images.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <unwind.h>

#include "log/log.h"
#include "panic/panic.h"
#include "str/str.h"

/* Stack walks run through _Unwind_Backtrace, which calls a function here for each frame. The
   printing entry points differ in the lowest stack address they accept and in where the text goes;
   they meet in BacktraceWrite, which walks the stack twice, first for raw registers and then for
   symbols. Util_BacktraceToBuffer stores bare instruction addresses instead.
   Util_PrintLoadedObjects logs the address range of each image's code, against which the raw
   addresses can be matched. */
#define BACKTRACE_MAX_FRAMES 500
#define BACKTRACE_MAX_SKIPPED 10
#define BACKTRACE_LINE_SIZE 509

/* DWARF numbers of the callee-saved registers on x86-64. */
#define DWARF_RBX 3
#define DWARF_RBP 6
#define DWARF_R12 12
#define DWARF_R13 13
#define DWARF_R14 14
#define DWARF_R15 15

/* The state of one pass. lowest is the least frame address still accepted and rises with each
   printed frame; written is both the frame number and the count held against the limit. */
typedef struct BacktraceWalk {
   uintptr_t lowest;
   Util_OutputFunc outFunc;
   void *outFuncData;
   uint32 written;
   uint32 skipped;
   Bool symbolic;
} BacktraceWalk;

static _Unwind_Reason_Code
BacktraceFrame(struct _Unwind_Context *ctx, void *arg)
{
   BacktraceWalk *walk = arg;
   uintptr_t cfa = _Unwind_GetCFA(ctx);

   /* Frames must move strictly up the stack. */
   if (cfa < walk->lowest || walk->written >= BACKTRACE_MAX_FRAMES) {
      /* Until something is printed, up to 10 frames below lowest are passed over, since the walk
         starts inside the writer. Once printing has begun, a frame that does not climb ends the
         walk, so a damaged stack cannot make it circle. */
      if (walk->written == 0 && walk->skipped < BACKTRACE_MAX_SKIPPED) {
         walk->skipped++;
         return _URC_NO_REASON;
      }
      return _URC_END_OF_STACK;
   }
   /* The next frame must lie at least one 8-byte word higher: after a frame at 0x1000, anything
      below 0x1008 is refused. */
   walk->lowest = cfa + 8;

   uintptr_t ip = _Unwind_GetIP(ctx);
   if (!walk->symbolic) {
      walk->outFunc(walk->outFuncData,
                    "Backtrace[%u] %016lx rip=%016lx rbx=%016lx rbp=%016lx r12=%016lx r13=%016lx "
                    "r14=%016lx r15=%016lx\n",
                    walk->written, (unsigned long)cfa, (unsigned long)ip,
                    (unsigned long)_Unwind_GetGR(ctx, DWARF_RBX),
                    (unsigned long)_Unwind_GetGR(ctx, DWARF_RBP),
                    (unsigned long)_Unwind_GetGR(ctx, DWARF_R12),
                    (unsigned long)_Unwind_GetGR(ctx, DWARF_R13),
                    (unsigned long)_Unwind_GetGR(ctx, DWARF_R14),
                    (unsigned long)_Unwind_GetGR(ctx, DWARF_R15));
   } else {
      Dl_info info;
      /* dladdr can find the object and still have no symbol for the address, so the name is tested
         separately below. */
      if (dladdr((void *)ip, &info) != 0 && info.dli_fname != NULL) {
         walk->outFunc(walk->outFuncData,
                       "SymBacktrace[%u] %016lx rip=%016lx in function %s in object %s loaded at "
                       "%016lx\n",
                       walk->written, (unsigned long)cfa, (unsigned long)ip,
                       info.dli_sname != NULL ? info.dli_sname : "(null)", info.dli_fname,
                       (unsigned long)info.dli_fbase);
      } else {
         walk->outFunc(walk->outFuncData, "SymBacktrace[%u] %016lx rip=%016lx \n", walk->written,
                       (unsigned long)cfa, (unsigned long)ip);
      }
   }
   walk->written++;
   return _URC_NO_REASON;
}

/* The log as output: each line cut to 508 bytes and ended by a newline. */
static void
BacktraceLogOutput(void *data, const char *format, ...)
{
   /* One byte more than the formatting limit: a cut line has at most 508 bytes, which leaves index
      508 for the newline and 509 for the terminator. */
   char line[BACKTRACE_LINE_SIZE + 1];
   va_list ap;

   (void)data;
   va_start(ap, format);
   Str_Vsnprintf(line, BACKTRACE_LINE_SIZE, format, ap);
   va_end(ap);
   size_t len = strlen(line);
   if (len == 0 || line[len - 1] != '\n') {
      line[len] = '\n';
      line[len + 1] = '\0';
   }
   Log("%s", line);
}

static void __attribute__((noinline))
BacktraceWrite(int bugNr, uintptr_t lowest, Util_OutputFunc outFunc, void *outFuncData)
{
   if (bugNr != 0) {
      outFunc(outFuncData, "Backtrace for bugNr=%d\n", bugNr);
   } else {
      outFunc(outFuncData, "Backtrace:\n");
   }
   /* Each pass starts from a fresh walk with the same lowest, so equal numbers in the two listings
      mean the same frame. The raw lines are already out if the symbol lookup goes wrong. */
   for (int pass = 0; pass < 2; pass++) {
      BacktraceWalk walk = {lowest, outFunc, outFuncData, 0, 0, pass == 1};
      _Unwind_Backtrace(BacktraceFrame, &walk);
   }
}

/* Kept out of line so that the local whose address marks the lower bound belongs to this
   function's frame and not to the caller's. */
void __attribute__((noinline))
Util_BacktraceWithFunc(int bugNr, Util_OutputFunc outFunc, void *outFuncData)
{
   /* The writer's own frames lie below this local. */
   volatile uintptr_t here = 0;
   BacktraceWrite(bugNr, (uintptr_t)&here, outFunc, outFuncData);
}

void __attribute__((noinline))
Util_Backtrace(int bugNr)
{
   volatile uintptr_t here = 0;
   BacktraceWrite(bugNr, (uintptr_t)&here, BacktraceLogOutput, NULL);
}

/* basePtr serves only as a stack address to compare with; what it points to is not read. */
void
Util_BacktraceFromPointer(uintptr_t *basePtr)
{
   BacktraceWrite(0, (uintptr_t)basePtr, BacktraceLogOutput, NULL);
}

void
Util_BacktraceFromPointerWithFunc(uintptr_t *basePtr, Util_OutputFunc outFunc, void *outFuncData)
{
   BacktraceWrite(0, (uintptr_t)basePtr, outFunc, outFuncData);
}

typedef struct BacktraceBuffer {
   uintptr_t lowest;
   uintptr_t *buffer;
   int left;
   int stored;
} BacktraceBuffer;

/* Unlike BacktraceFrame, this passes over any number of frames below lowest and does not require
   later frames to climb; the room left in the buffer is what bounds the stored entries. */
static _Unwind_Reason_Code
BacktraceBufferFrame(struct _Unwind_Context *ctx, void *arg)
{
   BacktraceBuffer *b = arg;
   if (b->left <= 0) {
      return _URC_END_OF_STACK;
   }
   if (_Unwind_GetCFA(ctx) < b->lowest) {
      return _URC_NO_REASON;
   }
   b->buffer[b->stored++] = _Unwind_GetIP(ctx);
   b->left--;
   return b->left == 0 ? _URC_END_OF_STACK : _URC_NO_REASON;
}

/* The result is the unwinder's reason code, not the number of entries. Slots after the last stored
   frame keep their old contents, and a len of 0 or less stores nothing. */
int
Util_BacktraceToBuffer(uintptr_t *basePtr, uintptr_t *buffer, int len)
{
   BacktraceBuffer b = {(uintptr_t)basePtr, buffer, len, 0};
   return (int)_Unwind_Backtrace(BacktraceBufferFrame, &b);
}

typedef struct LoadedObjects {
   Bool all;
   int index;
} LoadedObjects;

static int
BacktraceImage(struct dl_phdr_info *info, size_t size, void *arg)
{
   LoadedObjects *lo = arg;
   char exe[1024];
   const char *name = info->dlpi_name;

   (void)size;
   /* A nonzero return ends dl_iterate_phdr. The main program is visited first, so without all it
      is the one image logged. */
   if (!lo->all && lo->index > 0) {
      return 1;
   }
   lo->index++;
   /* The loader reports the main program with an empty name, so its path is taken from the /proc
      link. readlink adds no terminator, hence the byte kept free for it. */
   if (name == NULL || name[0] == '\0') {
      ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
      if (n > 0) {
         exe[n] = '\0';
         name = exe;
      } else {
         name = "<no name>";
      }
   }
   /* The image's code: its first executable loadable segment. */
   for (int i = 0; i < info->dlpi_phnum; i++) {
      const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
      if (ph->p_type == PT_LOAD && (ph->p_flags & PF_X)) {
         /* Segment addresses are relative to where the image was loaded: load address 0x50000 with
            p_vaddr 0x1000 and p_memsz 0x2000 logs the range 0x51000 to 0x53000, end excluded. */
         uintptr_t start = info->dlpi_addr + ph->p_vaddr;
         Log("[%p-%p): %s\n", (void *)start, (void *)(start + ph->p_memsz), name);
         break;
      }
   }
   return 0;
}

void
Util_PrintLoadedObjects(Bool all)
{
   LoadedObjects lo = {all, 0};
   if (all) {
      Log("Printing loaded objects\n");
   }
   dl_iterate_phdr(BacktraceImage, &lo);
   if (all) {
      Log("End printing loaded objects\n");
   }
}
