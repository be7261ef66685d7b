/*
 * Version texts: "major.minor.patch.build", missing fields 0, the last
 * field always the build.
 */
#include "zevorid/zevorid.h"

#include <glib.h>
#include <inttypes.h>
#include <string.h>

/* Turns dotted version texts into numbers and back, and orders versions. The parser takes one to
   four decimal fields and splits off the last as the build, so "5.2" gives major 5 and build 2;
   malformed text gives 0.0.0 and build 0. The writer prints three fields without a build. */
ZeltVersion
Zelt_StringToVersion(const char *text, uint64_t *build)
{
   ZeltVersion none = {0, 0, 0};
   uint64_t fields[4];
   int count = 0;

   if (build != NULL) {
      *build = 0;
   }
   if (text == NULL || *text == '\0') {
      return none;
   }
   for (const char *p = text;;) {
      uint64_t value = 0;
      const char *start = p;

      while (*p >= '0' && *p <= '9') {
         unsigned digit = (unsigned)(*p - '0');
         /* Tested before multiplying, so value cannot wrap: after 1844674407370955161 a digit 5
            still fits, a digit 6 is refused. */
         if (value > (UINT64_MAX - digit) / 10) {
            return none; /* does not fit in 64 bits */
         }
         value = value * 10 + digit;
         p++;
      }
      if (p == start || count == 4) {
         return none; /* an empty field, or a fifth one */
      }
      fields[count++] = value;
      if (*p == '\0') {
         break;
      }
      if (*p != '.') {
         return none;
      }
      p++;
   }

   ZeltVersion v = none;
   uint64_t *parts[3] = {&v.major, &v.minor, &v.patch};
   for (int i = 0; i < count - 1; i++) {
      *parts[i] = fields[i];
   }
   if (build != NULL) {
      *build = fields[count - 1];
   }
   return v;
}

static int
Compare64(uint64_t a, uint64_t b)
{
   return a > b ? 1 : a < b ? -1 : 0;
}

/* Bits 1, 2 and 4 of fields select major, minor and patch, and the first selected field that
   differs decides. With mask 3, 1.2.9 equals 1.2.0. A NULL version counts as 0.0.0. */
int
Zelt_CompareVersion(const ZeltVersion *a, const ZeltVersion *b, int fields)
{
   static const ZeltVersion zero = {0, 0, 0};
   int r = 0;

   a = a != NULL ? a : &zero;
   b = b != NULL ? b : &zero;
   if (r == 0 && (fields & 1)) {
      r = Compare64(a->major, b->major);
   }
   if (r == 0 && (fields & 2)) {
      r = Compare64(a->minor, b->minor);
   }
   if (r == 0 && (fields & 4)) {
      r = Compare64(a->patch, b->patch);
   }
   return r;
}

char *
Zelt_VersionToString(const ZeltVersion *version)
{
   if (version == NULL) {
      return NULL;
   }
   return g_strdup_printf("%" PRIu64 ".%" PRIu64 ".%" PRIu64, version->major, version->minor, version->patch);
}
