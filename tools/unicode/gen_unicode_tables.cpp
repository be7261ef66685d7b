// Generates lib/base/unicode/unicodeTables.inc from ICU 72: the encoding
// table (rows from encodings.in, each completed with the aliases of its ICU
// converters) and the simple case folding of the Basic Multilingual Plane as
// Unicode 5.0 had it (ICU's u_foldCase for every code point whose folding
// exists and whose own age and whose folding's age are at most 5.0).
//
// The build makes it as gen_unicode_tables (the test base_unicode_tables_current
// checks the committed output against it). To regenerate, from the source root:
//   build/tools/unicode/gen_unicode_tables tools/unicode/encodings.in \
//       lib/base/unicode/unicodeTables.inc

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/uversion.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxNames = 21;

struct Row {
   int value = 0;
   int mib = -1;
   int codePage = -1;
   bool supported = false;
   std::string preferred;
   std::vector<std::string> lead;     // explicit leading names
   std::vector<std::string> icuNames; // converters; empty: by the preferred name
   bool noIcu = false;
   std::vector<std::string> names;    // result
};

std::vector<std::string> Split(const std::string &s, char sep) {
   std::vector<std::string> out;
   std::string cur;
   std::istringstream in(s);
   while (std::getline(in, cur, sep)) {
      if (!cur.empty()) {
         out.push_back(cur);
      }
   }
   return out;
}

// ASCII letters and digits only, lower-cased: the lookup's loose form.
std::string Reduce(const std::string &s) {
   std::string r;
   for (unsigned char c : s) {
      if (std::isalnum(c) && c < 0x80) {
         r += (char)std::tolower(c);
      }
   }
   return r;
}

bool IsWindowsNumber(const std::string &s) {
   if (s.size() <= 8) {
      return false;
   }
   std::string head = s.substr(0, 8);
   for (auto &c : head) {
      c = (char)std::tolower((unsigned char)c);
   }
   if (head != "windows-") {
      return false;
   }
   for (size_t i = 8; i < s.size(); i++) {
      if (!std::isdigit((unsigned char)s[i])) {
         return false;
      }
   }
   return true;
}

std::vector<std::string> IcuAliases(const std::string &conv) {
   std::vector<std::string> out;
   UErrorCode err = U_ZERO_ERROR;
   int n = ucnv_countAliases(conv.c_str(), &err);
   for (int i = 0; U_SUCCESS(err) && i < n; i++) {
      const char *a = ucnv_getAlias(conv.c_str(), (uint16_t)i, &err);
      if (a != nullptr) {
         out.push_back(a);
      }
   }
   return out;
}

std::vector<std::string> IcuIanaNames(const std::string &conv) {
   std::vector<std::string> out;
   UErrorCode err = U_ZERO_ERROR;
   UEnumeration *en = ucnv_openStandardNames(conv.c_str(), "IANA", &err);
   const char *s;
   while (en != nullptr && U_SUCCESS(err) && (s = uenum_next(en, nullptr, &err)) != nullptr) {
      out.push_back(s);
   }
   uenum_close(en);
   return out;
}

std::string CQuote(const std::string &s) {
   std::string r = "\"";
   for (char c : s) {
      if (c == '"' || c == '\\') {
         r += '\\';
      }
      r += c;
   }
   return r + "\"";
}

bool AgeAtMost50(UChar32 c) {
   UVersionInfo age;
   u_charAge(c, age);
   if (age[0] == 0 && age[1] == 0) {
      return false; // unassigned
   }
   return age[0] < 5 || (age[0] == 5 && age[1] == 0);
}

} // namespace

int main(int argc, char **argv) {
   if (argc != 3) {
      std::fprintf(stderr, "usage: %s encodings.in unicodeTables.inc\n", argv[0]);
      return 2;
   }
   std::ifstream in(argv[1]);
   if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[1]);
      return 1;
   }
   std::vector<Row> rows;
   std::string line;
   while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') {
         continue;
      }
      std::vector<std::string> f;
      std::string cur;
      std::istringstream ls(line);
      while (std::getline(ls, cur, '|')) {
         f.push_back(cur);
      }
      while (f.size() < 7) {
         f.push_back("");
      }
      Row r;
      r.value = std::atoi(f[0].c_str());
      r.mib = std::atoi(f[1].c_str());
      r.codePage = std::atoi(f[2].c_str());
      r.supported = f[3] == "y";
      r.preferred = f[4];
      r.lead = Split(f[5], ',');
      r.noIcu = f[6] == "-";
      if (!r.noIcu) {
         r.icuNames = Split(f[6], ',');
      }
      rows.push_back(r);
   }

   // Names a row owns: its preferred name and explicit names. An ICU alias
   // that another row owns stays with that row.
   std::map<std::string, std::set<size_t>> owners;
   for (size_t i = 0; i < rows.size(); i++) {
      owners[Reduce(rows[i].preferred)].insert(i);
      for (const auto &n : rows[i].lead) {
         owners[Reduce(n)].insert(i);
      }
   }

   for (size_t i = 0; i < rows.size(); i++) {
      Row &r = rows[i];
      std::set<std::string> seen;
      auto add = [&](const std::string &n, bool fromIcu) {
         std::string red = Reduce(n);
         if (r.names.size() >= kMaxNames || (fromIcu && seen.count(red) != 0)) {
            return;
         }
         for (const auto &have : r.names) {
            if (have == n) {
               return;
            }
         }
         if (fromIcu) {
            if (IsWindowsNumber(n) || n.find(',') != std::string::npos) {
               return;
            }
            auto it = owners.find(red);
            if (it != owners.end() && it->second.count(i) == 0) {
               return;
            }
         }
         seen.insert(red);
         r.names.push_back(n);
      };
      std::vector<std::string> convs;
      if (!r.noIcu) {
         if (r.icuNames.empty()) {
            UErrorCode err = U_ZERO_ERROR;
            const char *c = ucnv_getAlias(r.preferred.c_str(), 0, &err);
            if (c != nullptr && U_SUCCESS(err)) {
               convs.push_back(c);
            }
         } else {
            convs = r.icuNames;
         }
      }
      if (!r.lead.empty()) {
         for (const auto &n : r.lead) {
            add(n, false);
         }
      } else {
         add(r.preferred, false);
         if (!convs.empty()) {
            for (const auto &n : IcuIanaNames(convs[0])) {
               add(n, true);
            }
         }
      }
      for (const auto &c : convs) {
         for (const auto &n : IcuAliases(c)) {
            add(n, true);
         }
      }
      bool found = false;
      for (const auto &n : r.names) {
         found = found || n == r.preferred;
      }
      if (!found) {
         std::fprintf(stderr, "row %zu (%d): the preferred name %s is not among its names\n", i,
                      r.value, r.preferred.c_str());
         return 1;
      }
   }

   // The folding: page by page of the high byte.
   std::vector<std::vector<uint16_t>> pages(256);
   size_t mapped = 0;
   for (UChar32 c = 0; c <= 0xFFFF; c++) {
      if (c >= 0xD800 && c <= 0xDFFF) {
         continue;
      }
      UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
      if (f == c || f > 0xFFFF || !AgeAtMost50(c) || !AgeAtMost50(f)) {
         continue;
      }
      auto &page = pages[c >> 8];
      if (page.empty()) {
         page.resize(256);
         for (int k = 0; k < 256; k++) {
            page[k] = (uint16_t)((c & 0xFF00) | k);
         }
      }
      page[c & 0xFF] = (uint16_t)f;
      mapped++;
   }

   FILE *out = std::fopen(argv[2], "w");
   if (out == nullptr) {
      std::fprintf(stderr, "cannot write %s\n", argv[2]);
      return 1;
   }
   std::fprintf(out,
                "/*\n"
                " * Generated by tools/unicode/gen_unicode_tables from tools/unicode/encodings.in\n"
                " * and ICU %s (Unicode %s). Do not edit.\n"
                " */\n\n",
                U_ICU_VERSION, U_UNICODE_VERSION);
   std::fprintf(out, "static const UnicodeEncodingRow unicodeEncodingTable[%zu] = {\n", rows.size());
   for (const auto &r : rows) {
      int pref = 0;
      for (size_t k = 0; k < r.names.size(); k++) {
         if (r.names[k] == r.preferred) {
            pref = (int)k;
            break;
         }
      }
      std::fprintf(out, "   { %d, %d, %d, %s, %d, {", r.mib, r.codePage, r.value,
                   r.supported ? "TRUE" : "FALSE", pref);
      for (size_t k = 0; k < r.names.size(); k++) {
         std::fprintf(out, "%s %s", k == 0 ? "" : ",", CQuote(r.names[k]).c_str());
      }
      std::fprintf(out, " } },\n");
   }
   std::fprintf(out, "};\n\n");

   std::fprintf(out, "/* Simple case folding (statuses C and S) of Unicode 5.0, BMP: %zu units. */\n",
                mapped);
   for (int p = 0; p < 256; p++) {
      if (pages[p].empty()) {
         continue;
      }
      std::fprintf(out, "static const uint16 unicodeFoldPage%02X[256] = {", p);
      for (int k = 0; k < 256; k++) {
         std::fprintf(out, "%s0x%04X,", k % 8 == 0 ? "\n   " : " ", pages[p][k]);
      }
      std::fprintf(out, "\n};\n");
   }
   std::fprintf(out, "\nstatic const uint16 *const unicodeFoldPages[256] = {\n");
   for (int p = 0; p < 256; p++) {
      if (!pages[p].empty()) {
         std::fprintf(out, "   [0x%02X] = unicodeFoldPage%02X,\n", p, p);
      }
   }
   std::fprintf(out, "};\n");
   std::fclose(out);
   std::fprintf(stderr, "%zu rows, %zu folded units\n", rows.size(), mapped);
   return 0;
}
