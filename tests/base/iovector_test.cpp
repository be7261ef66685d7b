// I/O vectors and the stream line reader.
#include <errno.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base_test_util.h"
#include "iovector/iovector.h"

namespace {

// Twelve sectors of 1,024 bytes fill three 4,096-byte buffers, so a split on a sector boundary can
// still fall inside an entry.
TEST(IOVector, SplitDividesTheStraddlingEntry) {
   std::vector<char> a(4096), b(4096), c(4096);
   IOVector *v = IOVector_Allocate(3);
   v->entries[0] = {a.data(), 4096};
   v->entries[1] = {b.data(), 4096};
   v->entries[2] = {c.data(), 4096};
   v->startSector = 100;
   v->numSectors = 12;
   v->numBytes = 12288;
   // Five sectors are 5,120 bytes: the whole first buffer and 1,024 bytes of the second. The old
   // vector keeps the other 3,072 bytes of that buffer and the third one, 7,168 bytes in all, and
   // now starts at sector 105.
   IOVector *n = IOVector_Split(v, 5, 1024);
   ASSERT_EQ(n->numEntries, 2u);
   EXPECT_EQ(n->entries[0].base, a.data());
   EXPECT_EQ(n->entries[0].length, 4096u);
   EXPECT_EQ(n->entries[1].base, b.data());
   EXPECT_EQ(n->entries[1].length, 1024u);
   EXPECT_EQ(n->startSector, 100u);
   EXPECT_EQ(n->numSectors, 5u);
   EXPECT_EQ(n->numBytes, 5120u);
   ASSERT_EQ(v->numEntries, 2u);
   EXPECT_EQ(v->entries[0].base, b.data() + 1024);
   EXPECT_EQ(v->entries[0].length, 3072u);
   EXPECT_EQ(v->entries[1].base, c.data());
   EXPECT_EQ(v->startSector, 105u);
   EXPECT_EQ(v->numSectors, 7u);
   EXPECT_EQ(v->numBytes, 7168u);

   // All the rest: the new vector takes every entry, the old keeps none.
   IOVector *rest = IOVector_Split(v, 7, 1024);
   EXPECT_EQ(rest->numEntries, 2u);
   EXPECT_EQ(rest->numBytes, 7168u);
   EXPECT_EQ(v->numEntries, 0u);
   EXPECT_EQ(v->numBytes, 0u);
   EXPECT_EQ(v->numSectors, 0u);
   IOVector_Free(rest);
   IOVector_Free(n);
   IOVector_Free(v);

   // A zero vector splits without memory.
   IOVector *z = IOVector_Allocate(1);
   // A zero vector has a marker base and length 0, so its size lives in numBytes alone. Three
   // sectors of 512 bytes give 1,536, leaving 2,560. The start sector is not set here, so the
   // expected 3 relies on the allocation starting at 0.
   z->entries[0] = {IOVECTOR_ZERO_BASE, 0};
   z->numSectors = 8;
   z->numBytes = 4096;
   IOVector *zn = IOVector_Split(z, 3, 512);
   EXPECT_EQ(zn->entries[0].base, IOVECTOR_ZERO_BASE);
   EXPECT_EQ(zn->numBytes, 1536u);
   EXPECT_EQ(z->numBytes, 2560u);
   EXPECT_EQ(z->startSector, 3u);
   EXPECT_TRUE(IOVector_IsZero(zn));
   IOVector_Free(zn);
   IOVector_Free(z);
}

TEST(IOVector, IsZeroLooksAtEveryByteIncludingAnUnalignedTail) {
   std::vector<char> buf(64 + 3, 0);
   // The vector covers buf[1] to buf[66]. Index 0 lies just before it and must not count, while 1
   // is its first byte and 66 its last.
   for (size_t at : {size_t(0), size_t(1), size_t(9), size_t(65), size_t(66)}) {
      IOVector v;
      IOVectorEntry e;
      IOVector_InitSingle(&v, &e, 0, 1, 0, nullptr, TRUE);
      e.base = buf.data() + 1; // unaligned start
      e.length = 66;
      v.numBytes = 66;
      EXPECT_TRUE(IOVector_IsZero(&v));
      buf[at] = 1;
      EXPECT_EQ(IOVector_IsZero(&v), at == 0) << at;
      buf[at] = 0;
   }
   std::vector<char> z(100, 7);
   IOVector v;
   IOVectorEntry e;
   // The return value is the byte count, two sectors of 50 bytes.
   EXPECT_EQ(IOVector_InitSingle(&v, &e, 3, 2, 50, z.data(), FALSE), 100u);
   IOVector_Zero(&v);
   EXPECT_EQ(z, std::vector<char>(100, 0));
}

TEST(IOVector, GatherScatterAtOffsetsAndCopyOverlap) {
   std::string a = "abcd", b = "", c = "efghij";
   // The empty middle entry checks that the walk steps over a zero length without losing its
   // place.
   IOVectorEntry e[3] = {{&a[0], 4}, {&b[0], 0}, {&c[0], 6}};
   char out[16] = {0};
   // Offset 2 leaves "cd" in the first entry, and the remaining three bytes come from the last
   // one.
   EXPECT_EQ(IOVector_GatherFrom(e, 3, out, 5, 2), 5u);
   EXPECT_EQ(std::string(out, 5), "cdefg");
   IOVector_Gather(e, 3, out, 10);
   EXPECT_EQ(std::string(out, 10), "abcdefghij");
   // Offset 3 puts X in the last byte of the first entry and YZ at the start of the third.
   EXPECT_EQ(IOVector_ScatterAt("XYZ", 3, e, 3, 3), 3u);
   EXPECT_EQ(a + c, "abcXYZghij");
   {
      basetest::LogCapture log;
      // Offset 10 equals the total length, so nothing is left to copy. The result is 0 and a log
      // line, not a fatal error.
      EXPECT_EQ(IOVector_GatherFrom(e, 3, out, 5, 10), 0u);
      EXPECT_TRUE(log.Contains("invalid iov offset"));
   }
   IOVector_Scatter("0123456789", 10, e, 3);
   EXPECT_EQ(a + c, "0123456789");

   // Sectors 0-7 into sectors 4-11: the four shared sectors 4-7.
   std::vector<char> src(8 * 512), dst(8 * 512, 0);
   for (size_t i = 0; i < src.size(); i++) {
      // Each sector is filled with its number plus one, so no source byte is 0 and an untouched
      // destination byte stays recognisable.
      src[i] = (char)(i / 512 + 1);
   }
   IOVector vs, vd;
   IOVectorEntry es, ed;
   IOVector_InitSingle(&vs, &es, 0, 8, 512, src.data(), FALSE);
   IOVector_InitSingle(&vd, &ed, 4, 8, 512, dst.data(), TRUE);
   // Four shared sectors of 512 bytes make 2,048. The destination begins at sector 4, so its first
   // byte comes from that sector and holds 5.
   EXPECT_EQ(IOVector_CopyOverlap(&vs, &vd, 9), 2048u);
   EXPECT_EQ(dst[0], 5);
   EXPECT_EQ(dst[2047], 8);
   EXPECT_EQ(dst[2048], 0);
   // Sectors 8-15 begin where 0-7 end: adjacent ranges share nothing.
   IOVector_InitSingle(&vd, &ed, 8, 8, 512, dst.data(), TRUE);
   basetest::LogCapture log;
   EXPECT_EQ(IOVector_CopyOverlap(&vs, &vd, 9), 0u);
   EXPECT_TRUE(log.Contains("no overlap!"));
}

TEST(IOVector, DuplicateAndLog) {
   IOVector *v = IOVector_Allocate(3);
   char x[4];
   for (int i = 0; i < 3; i++) {
      v->entries[i] = {x, (uint64)i};
   }
   v->numBytes = 3;
   IOVector *d = IOVector_Duplicate(v);
   EXPECT_NE(d->entries, v->entries);
   EXPECT_EQ(d->entries[2].length, 2u);
   IOVectorEntry storage[2];
   IOVector into;
   // Storage for two cannot hold three entries, so an array is allocated and recorded in
   // allocEntries. The caller must free that array; the vector itself is on the stack.
   IOVector_DuplicateInto(v, 2, storage, &into);
   EXPECT_NE(into.entries, storage) << "three entries do not fit two places";
   EXPECT_EQ(into.allocEntries, into.entries);
   free(into.allocEntries);
   IOVectorEntry room[3];
   IOVector_DuplicateInto(v, 3, room, &into);
   EXPECT_EQ(into.entries, room) << "three entries fit three places";
   EXPECT_EQ(into.allocEntries, nullptr);
   EXPECT_EQ(into.entries[2].length, 2u);
   basetest::LogCapture log;
   IOV_Log(v);
   IOV_Log(nullptr);
   std::string all = log.All();
   EXPECT_NE(all.find("WRITE"), std::string::npos);
   EXPECT_NE(all.find("numEntries = 3"), std::string::npos);
   EXPECT_NE(all.find("iov is NULL!!"), std::string::npos);
   IOVector_Free(d);
   IOVector_Free(v);
}

TEST(IOVector, MisuseIsFatal) {
   IOVectorEntry e = {nullptr, 4};
   // EXPECT_DEATH runs the call in a child process and looks for the number in its standard error,
   // so the test survives the abort.
   EXPECT_DEATH(IOVector_Scatter("abcd", 4, &e, 1), "33859");
   char buf[4];
   IOVectorEntry ok = {buf, 4};
   EXPECT_DEATH(IOVector_Scatter(nullptr, 4, &ok, 1), "29009");
}

int lastErrno;

// Reads until the result is no longer OK and hands that last result back, so callers can tell the
// end of input from an error. A max of 0 sets no limit.
std::vector<std::string> Lines(const std::string &text, int *last, size_t max = 0) {
   FILE *f = fmemopen((void *)text.data(), text.size(), "r");
   std::vector<std::string> lines;
   char *line;
   size_t len;
   int rc;
   while ((rc = Stream_ReadLine(f, &line, max, &len)) == STREAM_READLINE_OK) {
      EXPECT_EQ(strlen(line), len);
      lines.emplace_back(line, len);
      // Each returned line belongs to the caller.
      free(line);
   }
   *last = rc;
   // Saved before fclose, which may change errno.
   lastErrno = errno;
   fclose(f);
   return lines;
}

TEST(StreamReadLine, LineEndsAndLimits) {
   // CR, LF and CR LF each end one line. In "\r\r\n" the first CR ends an empty line and the CR LF
   // pair ends a second. A final line end adds no extra empty line.
   struct {
      std::string in;
      std::vector<std::string> out;
   } rows[] = {
      {"a\r\nb\rc", {"a", "b", "c"}},
      {"", {}},
      {"\n\n", {"", ""}},
      {"x\r", {"x"}},
      {"\r\r\n", {"", ""}},
      {"no end", {"no end"}},
      {std::string(1000, 'L') + "\n", {std::string(1000, 'L')}},
   };
   for (auto &row : rows) {
      int last;
      EXPECT_EQ(Lines(row.in, &last), row.out) << row.in;
      EXPECT_EQ(last, STREAM_READLINE_EOF);
   }
   int last;
   errno = 0;
   // The limit of 10 lets "short" through and stops at the 20-byte line, which is reported as an
   // error and not cut.
   auto got = Lines("short\n" + std::string(20, 'x') + "\n", &last, 10);
   EXPECT_EQ(got, std::vector<std::string>{"short"});
   EXPECT_EQ(last, STREAM_READLINE_ERROR);
   EXPECT_EQ(lastErrno, E2BIG);
   // A line of exactly the limit is still accepted.
   EXPECT_EQ(Lines(std::string(10, 'y'), &last, 10), std::vector<std::string>{std::string(10, 'y')});
}

}  // namespace
