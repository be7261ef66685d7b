// The product identity: defaults, setting once, the text form.

#include "productstate/productstate.h"

#include "base_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// The product state belongs to the whole process and is set once, so each case runs in a fresh
// process. The body returns an empty text on success and a description of the mismatch otherwise.
TEST(ProductState, DefaultsBeforeAnySet) {
   basetest::InFreshProcess([]() -> std::string {
      // Each number starts at a value other than the expected 10, 0 and 1, so an output that is
      // not written shows up.
      uint32 major = 0, minor = 9, patch = 0;
      ProductState_VersionNumbers(&major, &minor, &patch);
      std::string got = std::string(ProductState_FullVersion()) + "|" + ProductState_BuildText() +
                        "|" + ProductState_RegistryPath() + "|" + ProductState_Name() + "|" +
                        ProductState_Version() + "|" + std::to_string(ProductState_BuildNumber()) +
                        "|" + std::to_string(ProductState_Product()) + "|" +
                        std::to_string(major) + "." + std::to_string(minor) + "." +
                        std::to_string(patch);
      std::string want =
         "e.x.p build-1391575|build-1391575|SOFTWARE\\Corvane, Inc.\\Corvane Valtor|Corvane "
         "Valtor|e.x.p|1391575|1|10.0.1";
      // ProductState_IsProduct tests bits rather than equality: 1 shares no bit with 2, while the
      // product 6 set in the next test does.
      if (got != want || ProductState_Capabilities() != 0 || !ProductState_IsProduct(1) ||
          ProductState_IsProduct(2)) {
         return "got " + got;
      }
      // The cached texts are kept.
      if (ProductState_FullVersion() != ProductState_FullVersion()) {
         return "full version not cached";
      }
      char *other = ProductState_RegistryPathFor("X");
      std::string o = other;
      free(other);
      return o == "SOFTWARE\\Corvane, Inc.\\X" ? "" : "registry path " + o;
   });
}

TEST(ProductState, SetOnceAndTheTextForm) {
   basetest::InFreshProcess([]() -> std::string {
      basetest::LogCapture log;
      // The name holds the separator of the text form, so serializing it has to escape the
      // semicolon.
      ProductState_Set(6, "a;b", "1.0", 42, 3);
      ProductState_Set(7, "other", "2.0", 1, 1);
      if (!log.Contains("Ignoring subsequent product state set\n")) {
         return "no warning: " + log.All();
      }
      std::string build = ProductState_BuildText();
      // The mask selects fields by bit: 1 product, 2 name, 4 version, 8 build number, 16
      // capabilities. 0x6 therefore gives name and version, and 0x1F gives all five.
      char *s = ProductState_Serialize(0x6);
      std::string text = s;
      free(s);
      s = ProductState_Serialize(0x1F);
      std::string all = s;
      free(s);
      uint32 major, minor, patch;
      ProductState_VersionNumbers(&major, &minor, &patch);
      // The build text pads 42 to five digits, the semicolon becomes # and its hex code 3B, and
      // the patch number absent from "1.0" reads as 0.
      if (build != "build-00042" || text != "name=a#3Bb;version=1.0;" ||
          all != "product=6;name=a#3Bb;version=1.0;buildnumber=42;capabilities=3;" ||
          major != 1 || minor != 0 || patch != 0 || !ProductState_IsProduct(2)) {
         return "got " + build + " / " + text + " / " + all;
      }
      return "";
   });
}

TEST(ProductState, Deserialize) {
   basetest::InFreshProcess([]() -> std::string {
      // The result is the mask of fields taken: 17 is 1 for product plus 16 for capabilities. The
      // unparsable number, the entry without "=", the one without a key and the empty name are
      // skipped, so build number and name keep their defaults.
      uint32 read = ProductState_Deserialize("product=3;buildnumber=x;capabilities=5;junk;=v;name=;");
      std::string got = std::to_string(read) + " " + std::to_string(ProductState_Product()) + " " +
                        std::to_string(ProductState_Capabilities()) + " " +
                        std::to_string(ProductState_BuildNumber()) + " " + ProductState_Name();
      return got == "17 3 5 1391575 Corvane Valtor" ? "" : "got " + got;
   });
   basetest::InFreshProcess([]() -> std::string {
      // 14 is 2 + 4 + 8. An escape takes exactly two hex digits, so the b after #3B stays a
      // letter, and #23 gives back "#". The build number may be hexadecimal: 0x10 reads as 16.
      uint32 read = ProductState_Deserialize("name=a#3Bb#23;version=2.5.7;buildnumber=0x10;");
      uint32 major, minor, patch;
      ProductState_VersionNumbers(&major, &minor, &patch);
      std::string got = std::to_string(read) + " " + ProductState_Name() + " " +
                        ProductState_Version() + " " + std::to_string(ProductState_BuildNumber()) +
                        " " + std::to_string(major) + "." + std::to_string(minor) + "." +
                        std::to_string(patch);
      return got == "14 a;b# 2.5.7 16 2.5.7" ? "" : "got " + got;
   });
}
