// Disk and session helpers: a recorded block-device layout (sysfs, udev
// database, mount table), a real loop device as root, the language and
// locale from the environment, and localized error texts.

#include "utilmacos/utilmacos.h"

#include "base_test_util.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Takes ownership of the string and frees it. Null becomes "(null)", so the tables below can list
// a missing answer as ordinary text.
std::string Take(char *s) {
   std::string r = s != nullptr ? s : "(null)";
   free(s);
   return r;
}

std::string Command(const std::string &cmd) {
   std::string out;
   FILE *p = popen(cmd.c_str(), "r");
   if (p == nullptr) {
      return out;
   }
   char buf[512];
   while (fgets(buf, sizeof buf, p) != nullptr) {
      out += buf;
   }
   int rc = pclose(p);
   // Strips the newlines at the end, so that a printed path or device name can be used directly.
   while (!out.empty() && out.back() == '\n') {
      out.pop_back();
   }
   // A failed command gives an empty string even if it printed something. Success without output
   // looks the same, so a caller that needs to tell them apart must have the command print
   // something.
   return rc == 0 ? out : std::string();
}

std::string Unescape(const std::string &s) {
   std::string out;
   for (size_t i = 0; i < s.size(); i++) {
      if (s[i] == '\\' && i + 1 < s.size()) {
         char c = s[i + 1];
         if (c == 'n') {
            out += '\n';
            i++;
            continue;
         }
         if (c == '\\') {
            out += '\\';
            i++;
            continue;
         }
         // Both digits must lie within the text. If one is missing, the backslash is kept as an
         // ordinary character.
         if (c == 'x' && i + 3 < s.size()) {
            out += (char)strtol(s.substr(i + 2, 2).c_str(), nullptr, 16);
            // Together with the loop's own step this passes the four characters of the escape.
            i += 3;
            continue;
         }
      }
      out += s[i];
   }
   return out;
}

void MakeParents(const std::string &path) {
   // The search starts at 1 to pass over the leading slash, and each prefix before a further slash
   // is made: "/tmp/r/sys/a" makes /tmp, /tmp/r and /tmp/r/sys. The last part is left to the
   // caller. The result of mkdir is ignored because most prefixes exist already.
   for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
      mkdir(path.substr(0, at).c_str(), 0755);
   }
}

// The recorded layout, made in a temporary folder.
struct Fixture {
   std::string root;
   Fixture() {
      char tmpl[] = "/tmp/lmr-blockdev-XXXXXX";
      root = mkdtemp(tmpl);
      std::ifstream in(LMR_BLOCKDEV_FIXTURE);
      std::string line;
      while (std::getline(in, line)) {
         if (line.empty() || line[0] == '#') {
            continue;
         }
         // An entry is a kind letter, a space, a path without spaces and an optional rest. In "f
         // sys/a 12" the second space is found at 7, so the path is the 5 characters from position
         // 2 and the rest is "12".
         size_t a = line.find(' ', 2);
         std::string kind = line.substr(0, 1);
         std::string path = root + "/" + line.substr(2, a == std::string::npos ? std::string::npos : a - 2);
         std::string rest = a == std::string::npos ? "" : line.substr(a + 1);
         MakeParents(path);
         if (kind == "d") {
            mkdir(path.c_str(), 0755);
         } else if (kind == "f") {
            // The temporary stream is closed at the end of this statement, so the content is on
            // file before the library reads it.
            std::ofstream(path, std::ios::binary) << Unescape(rest);
         } else if (kind == "l") {
            // The link's target is stored exactly as recorded, without the root in front, so a
            // relative target resolves inside the temporary tree.
            EXPECT_EQ(symlink(rest.c_str(), path.c_str()), 0) << path;
         }
      }
      // From here on the library reads the recorded tree instead of the running system, so the
      // fixture must be created before a device is looked up.
      UtilMacOS_SetSystemRoots((root + "/sys").c_str(), (root + "/run/udev/data").c_str(),
                               (root + "/proc/mountinfo").c_str());
   }
   ~Fixture() {
      // Null puts the system's own locations back. The loop device test depends on this, as it
      // uses no fixture.
      UtilMacOS_SetSystemRoots(nullptr, nullptr, nullptr);
      (void)system(("rm -rf '" + root + "'").c_str());
   }
};

// Copies a null-terminated name list and releases it. A null list comes back as an empty vector,
// so tests that care about null compare the pointer directly.
std::vector<std::string> Names(char **names) {
   std::vector<std::string> v;
   for (size_t i = 0; names != nullptr && names[i] != nullptr; i++) {
      v.emplace_back(names[i]);
   }
   UtilMacOS_FreeNames(names);
   return v;
}

// A description as "key=value" texts (numbers in decimal, flags as 0/1).
std::map<std::string, std::string> Describe(const char *name) {
   std::map<std::string, std::string> m;
   // An unknown device gives an empty map, so a comparison with the expected one fails without a
   // null being followed.
   UtilMacOSDescription *d = UtilMacOS_DiskDescription(name);
   if (d == nullptr) {
      return m;
   }
   for (size_t i = 0; i < d->count; i++) {
      const UtilMacOSDescEntry &e = d->entries[i];
      // The type decides which member of the entry holds the value, so it must be looked at before
      // reading one.
      m[e.key] = e.type == UTILMACOS_VALUE_TEXT     ? std::string(e.text)
                 : e.type == UTILMACOS_VALUE_NUMBER ? std::to_string(e.number)
                                                    : std::string(e.flag ? "1" : "0");
   }
   // Each description read through this helper also shows that an absent key is answered with
   // null.
   EXPECT_EQ(UtilMacOS_DescriptionGet(d, "NoSuchKey"), nullptr);
   UtilMacOS_FreeDescription(d);
   return m;
}

}  // namespace

TEST(UtilMacOS, StripAndLauncherArguments) {
   EXPECT_EQ(Take(UtilMacOS_StripDevPrefix("/dev/sda1")), "sda1");
   EXPECT_EQ(Take(UtilMacOS_StripDevPrefix("sda1")), "sda1");
   // The prefix includes its second slash, so a name that merely begins with "/dev" is left whole.
   EXPECT_EQ(Take(UtilMacOS_StripDevPrefix("/devsda")), "/devsda");
   EXPECT_EQ(UtilMacOS_StripDevPrefix(nullptr), nullptr);
   const char *finder[] = {"program", "-psn_0_12345", nullptr};
   const char *three[] = {"program", "-psn_0_12345", "x", nullptr};
   const char *other[] = {"program", "-p", nullptr};
   // Two conditions must hold together: exactly two arguments, and a second one like
   // "-psn_0_12345". A third argument or a bare "-p" fails, and with a count of 1 the entry behind
   // it must not be considered.
   EXPECT_TRUE(UtilMacOS_IsLaunchedByFinder(2, finder));
   EXPECT_FALSE(UtilMacOS_IsLaunchedByFinder(3, three));
   EXPECT_FALSE(UtilMacOS_IsLaunchedByFinder(2, other));
   EXPECT_FALSE(UtilMacOS_IsLaunchedByFinder(1, finder));
}

TEST(UtilMacOS, TypedReads) {
   Fixture fx;
   basetest::LogCapture log;
   UtilMacOSDevice *sda = UtilMacOS_MediaService("/dev/sda");
   ASSERT_NE(sda, nullptr);
   UtilMacOSDevice *sda1 = UtilMacOS_MediaService("sda1");
   ASSERT_NE(sda1, nullptr);

   uint64 u64 = 0;
   EXPECT_TRUE(UtilMacOS_RegistryNumber(sda, "size", UTILMACOS_NUMBER_UINT64, &u64));
   EXPECT_EQ(u64, 1953525168u);
   int32 i32 = 0;
   UtilMacOSDevice *sdc = UtilMacOS_MediaService("sdc");
   ASSERT_NE(sdc, nullptr);
   uint32 big = 0;
   // 3907029168 is above the signed 32-bit maximum of 2147483647, so the read fails instead of
   // wrapping. The unsigned type, which reaches 4294967295, takes the same value just below.
   EXPECT_FALSE(UtilMacOS_RegistryNumber(sdc, "size", UTILMACOS_NUMBER_INT32, &i32));  // not exact
   EXPECT_TRUE(UtilMacOS_RegistryNumber(sdc, "size", UTILMACOS_NUMBER_UINT32, &big));
   EXPECT_EQ(big, 3907029168u);
   UtilMacOS_Release(sdc);
   EXPECT_TRUE(UtilMacOS_RegistryNumber(sda, "offset", UTILMACOS_NUMBER_INT32, &i32));
   EXPECT_EQ(i32, -5);
   uint32 u32 = 0;
   // The attribute holds -5, which has no unsigned form, so this is refused as well.
   EXPECT_FALSE(UtilMacOS_RegistryNumber(sda, "offset", UTILMACOS_NUMBER_UINT32, &u32));
   EXPECT_TRUE(UtilMacOS_RegistryNumber(sda, "MAJOR", UTILMACOS_NUMBER_UINT32, &u32));
   EXPECT_EQ(u32, 8u);
   // A number that does not fit its type is refused quietly. The "Expected" message is kept for
   // values of the wrong kind.
   EXPECT_FALSE(log.Contains("Expected")) << log.All();

   // Absent: silent.
   EXPECT_FALSE(UtilMacOS_RegistryNumber(sda, "no_such", UTILMACOS_NUMBER_UINT64, &u64));
   Bool flag = TRUE;
   EXPECT_FALSE(UtilMacOS_RegistryBool(sda, "no_such", &flag));
   EXPECT_EQ(UtilMacOS_RegistryCString(sda, "no_such"), nullptr);
   EXPECT_FALSE(log.Contains("Expected")) << log.All();

   // Wrong types: logged with the key.
   EXPECT_FALSE(UtilMacOS_RegistryNumber(sda1, "ID_FS_TYPE", UTILMACOS_NUMBER_UINT64, &u64));
   EXPECT_TRUE(log.Contains("UtilMacOS: Expected number type for \"ID_FS_TYPE\" but didn't get it\n"));
   EXPECT_FALSE(UtilMacOS_RegistryBool(sda, "ID_BUS", &flag));
   EXPECT_TRUE(log.Contains("UtilMacOS: Expected bool type for \"ID_BUS\" but didn't get it\n"));
   // The attribute's bytes ff fe are not valid UTF-8, so it cannot be returned as a string. The
   // raw read further down still delivers it.
   EXPECT_EQ(UtilMacOS_RegistryCString(sda, "bad"), nullptr);
   EXPECT_TRUE(log.Contains("UtilMacOS: Expected string type for \"bad\" but didn't get it\n"));

   EXPECT_TRUE(UtilMacOS_RegistryBool(sda, "removable", &flag));
   EXPECT_FALSE(flag);
   EXPECT_EQ(Take(UtilMacOS_RegistryCString(sda, "ID_MODEL")), "WDC_WD10EZEX-08WN4A0");  // udev
   EXPECT_EQ(Take(UtilMacOS_RegistryCString(sda, "device/rev")), "1A01");  // sysfs, via a link
   size_t size = 0;
   char *data = (char *)UtilMacOS_RegistryData(sda, "bad", &size);
   ASSERT_NE(data, nullptr);
   // Raw data comes back unchanged with its exact size, the final newline included.
   EXPECT_EQ(std::string(data, size), "\xff\xfe\n");
   free(data);

   // Attributes are read below the device only.
   for (const char *key : {"../sdb/size", "/etc/passwd", "..", "queue/../../size", ""}) {
      // Keys that lead out of the device's folder are refused, as are an absolute path and an
      // empty key. "queue/../../size" begins with an ordinary folder name, so looking only at the
      // start of a key would not be enough.
      EXPECT_EQ(UtilMacOS_RegistryData(sda, key, &size), nullptr) << key;
   }

   // Parents up the device tree, ending below the devices folder.
   UtilMacOSDevice *parent = UtilMacOS_DeviceParent(sda1);
   ASSERT_NE(parent, nullptr);
   // A partition's parent is its whole disk. The two are compared by path because they are
   // separate objects, each with its own release.
   EXPECT_STREQ(UtilMacOS_DevicePath(parent), UtilMacOS_DevicePath(sda));
   int depth = 0;
   // Each step asks for the next parent before it releases the present one, which the question
   // still needs. The limit of 20 keeps a tree that never ends from hanging the test.
   while (parent != nullptr && depth < 20) {
      UtilMacOSDevice *next = UtilMacOS_DeviceParent(parent);
      UtilMacOS_Release(parent);
      parent = next;
      depth++;
   }
   EXPECT_EQ(depth, 3);  // sda, 0:0:0:0, 0000:00:17.0 (the others have no uevent)
   UtilMacOS_Release(sda);
   UtilMacOS_Release(sda1);

   // Only plain device names are accepted. "sda/../sdb" is refused although sdb exists in the
   // recorded layout.
   for (const char *bad : {"nope", "", "..", "../block", "sda/../sdb"}) {
      EXPECT_EQ(UtilMacOS_MediaService(bad), nullptr) << bad;
   }
   EXPECT_TRUE(log.Contains("UtilMacOS: Didn't find any object with BSD Name=nope.\n"));
}

TEST(UtilMacOS, DiskQueries) {
   Fixture fx;
   basetest::LogCapture log;
   struct Case {
      const char *name;
      const char *interconnect;
      const char *medium;
      uint64 base;
   } cases[] = {
      {"sda", "ata", "Rotational", 0},
      {"/dev/sda1", "ata", "Rotational", 2048 * 512},
      {"sda2", "ata", "Rotational", 2099200ull * 512},
      {"nvme0n1", "(null)", "Solid State", 0},
      {"nvme0n1p1", "(null)", "Solid State", 1048576},
      {"sdb", "usb", "Rotational", 0},
      {"sdc", "usb", "(null)", 0},  // the bus from the SCSI device's entry
      {"loop0p1", "(null)", "Rotational", 1048576},
      {"zram0", "(null)", "(null)", 0},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(Take(UtilMacOS_DiskInterconnect(c.name)), c.interconnect) << c.name;
      EXPECT_EQ(Take(UtilMacOS_DiskMediumType(c.name)), c.medium) << c.name;
      // The base is the start sector times 512, in bytes: a start of 2048 gives 1048576. sysfs
      // counts in 512-byte sectors whatever the disk's block size, so the NVMe partition has the
      // same base even though its disk reports blocks of 4096. Whole disks have base 0.
      EXPECT_EQ(UtilMacOS_PartitionBase(c.name), c.base) << c.name;
   }
   // None of these devices may log a failure, including the whole disks, whose 0 is a real answer.
   EXPECT_FALSE(log.Contains("Unable")) << log.All();
   // An unreadable start also gives 0, so only the log tells this case from a disk that begins at
   // 0. A device that cannot be opened has a message of its own.
   EXPECT_EQ(UtilMacOS_PartitionBase("sda10"), 0u);
   EXPECT_TRUE(log.Contains("UtilMacOS: Unable to retrieve the base of \"")) << log.All();
   EXPECT_EQ(UtilMacOS_PartitionBase("nope"), 0u);
   EXPECT_TRUE(log.Contains("UtilMacOS: Unable to open \"")) << log.All();
   EXPECT_EQ(UtilMacOS_DiskInterconnect("nope"), nullptr);
}

TEST(UtilMacOS, Descriptions) {
   Fixture fx;
   std::map<std::string, std::string> sda1 = {
      {"MediaBSDName", "sda1"},
      {"MediaWhole", "0"},
      {"MediaSize", "1073741824"},
      {"MediaBlockSize", "512"},
      {"MediaRemovable", "0"},
      {"MediaWritable", "1"},
      {"MediaName", "Linux filesystem"},
      {"MediaUUID", "a1b2c3d4-e5f6-4789-abcd-ef0123456789"},
      {"VolumeUUID", "0f6e4b1a-7c2d-4e8f-9a3b-5d6c7e8f9a0b"},
      {"VolumeName", "data"},
      {"VolumeKind", "ext4"},
      {"VolumePath", "/mnt/my data"},
      {"DeviceModel", "WDC WD10EZEX-08W"},
      {"DeviceVendor", "ATA"},
      {"DeviceRevision", "1A01"},
      {"DeviceProtocol", "ata"},
      {"DeviceInternal", "1"},
      {"UMVolumeOffset", "1048576"},
   };
   // Comparing whole maps means an extra key fails just like a missing one. The volume path holds
   // a space, which the kernel writes as an octal escape in the mount table, so the escape must
   // have been undone.
   EXPECT_EQ(Describe("/dev/sda1"), sda1);
   // A whole disk has no volume offset and here no volume keys. Its size is in bytes: 1953525168
   // sectors of 512 give 1000204886016.
   std::map<std::string, std::string> sda = {
      {"MediaBSDName", "sda"},
      {"MediaWhole", "1"},
      {"MediaSize", "1000204886016"},
      {"MediaBlockSize", "512"},
      {"MediaRemovable", "0"},
      {"MediaWritable", "1"},
      {"MediaName", "WDC WD10EZEX-08W"},
      {"MediaUUID", "3c1bd9d2-8f44-4a4b-9a5e-1f0e2b7c6d11"},
      {"DeviceModel", "WDC WD10EZEX-08W"},
      {"DeviceVendor", "ATA"},
      {"DeviceRevision", "1A01"},
      {"DeviceProtocol", "ata"},
      {"DeviceInternal", "1"},
      {"UMDeviceSerialNumber", "WD-WCC6Y0ABCDEF"},
   };
   EXPECT_EQ(Describe("sda"), sda);
   // Without a known interconnect there is no DeviceProtocol entry at all, not an empty one. The
   // block size of 4096 does not change how the size is given, which stays in bytes.
   std::map<std::string, std::string> nvme = {
      {"MediaBSDName", "nvme0n1"},
      {"MediaWhole", "1"},
      {"MediaSize", "1000204886016"},
      {"MediaBlockSize", "4096"},
      {"MediaRemovable", "0"},
      {"MediaWritable", "1"},
      {"MediaName", "Samsung SSD 980 PRO 1TB"},
      {"DeviceModel", "Samsung SSD 980 PRO 1TB"},
      {"DeviceInternal", "1"},
      {"UMDeviceSerialNumber", "S5GXNF0R123456A"},
   };
   EXPECT_EQ(Describe("nvme0n1"), nvme);
   auto sdb = Describe("sdb");
   // A disk on USB counts as external. Looking up a missing key with [] would insert an empty
   // text, which also fails this comparison.
   EXPECT_EQ(sdb["DeviceInternal"], "0");
   EXPECT_EQ(sdb["MediaRemovable"], "1");
   EXPECT_EQ(sdb["DeviceVendor"], "SanDisk");
   EXPECT_EQ(sdb["DeviceModel"], "Ultra");
   EXPECT_EQ(sdb["UMDeviceSerialNumber"], "4C530001230918117343");
   EXPECT_EQ(Describe("sdc")["DeviceInternal"], "0");
   auto loop = Describe("loop0p1");
   // Absence is checked with count, because [] would create the key.
   EXPECT_EQ(loop.count("DeviceInternal"), 0u);  // virtual: neither
   EXPECT_EQ(loop["VolumePath"], "/media/image");
   EXPECT_EQ(loop["UMVolumeOffset"], "1048576");
   // A partition whose start does not read has no offset.
   EXPECT_EQ(Describe("sda10").count("UMVolumeOffset"), 0u);
   basetest::LogCapture log;
   EXPECT_EQ(UtilMacOS_DiskDescription("nope"), nullptr);
   EXPECT_TRUE(log.Contains("Didn't find any object with BSD Name=nope."));
}

TEST(UtilMacOS, WholeDisksAndPartitions) {
   Fixture fx;
   using V = std::vector<std::string>;
   // Without an argument the fixed whole disks are listed. The USB disks, the loop devices and
   // zram0 are left out.
   EXPECT_EQ(Names(UtilMacOS_WholeDisks(nullptr)), (V{"nvme0n1", "sda"}));
   // Partitions are ordered by number: sorted as text, sda10 would stand before sda2.
   EXPECT_EQ(Names(UtilMacOS_WholeDisks("/dev/sda")), (V{"sda1", "sda2", "sda10"}));
   EXPECT_EQ(Names(UtilMacOS_WholeDisks("nvme0n1")), (V{"nvme0n1p1"}));
   EXPECT_EQ(Names(UtilMacOS_WholeDisks("loop0")), (V{"loop0p1"}));
   for (const char *none : {"sda1", "nope", "loop3", "..", "sdb"}) {
      // Compared directly with null, since Names would turn both null and an empty list into the
      // same vector. A partition, an unknown name and a disk without partitions all give null.
      EXPECT_EQ(UtilMacOS_WholeDisks(none), nullptr) << none;
   }
}

TEST(UtilMacOS, RemoteDisks) {
   Fixture fx;
   basetest::LogCapture log;
   RemoteDisk *list = UtilMacOS_RemoteDisks();
   ASSERT_NE(list, nullptr);
   EXPECT_STREQ(list->bsdName, "loop0p1");
   EXPECT_STREQ(list->volumeName, "/media/image");
   EXPECT_EQ(list->size, 202752 * 512);
   // One entry is expected: disks without a mounted volume are skipped, and a second mount of the
   // same device number adds nothing, as the first mount point is kept.
   EXPECT_EQ(list->next, nullptr);
   UtilMacOS_FreeRemoteDisks(list);
   EXPECT_TRUE(log.Contains("Found volume '/media/image' for dev 259,8\n")) << log.All();
   EXPECT_TRUE(log.Contains("Multiple volumes found for dev 259,8. Ignoring '/media/again'\n"));
   EXPECT_TRUE(log.Contains("Found remote disk without volume, 'loop0'. Skipping\n"));
   EXPECT_TRUE(log.Contains("Found remote disk without volume, 'loop2'. Skipping\n"));
   EXPECT_TRUE(log.Contains("Found remote disk 'loop0p1', volume '/media/image'.\n"));
   // The closing quote is part of the search, so that a longer name with the same beginning could
   // not match.
   EXPECT_FALSE(log.Contains("'loop1'")) << log.All();
   EXPECT_FALSE(log.Contains("'loop4'")) << log.All();

   // Without a mount table every remote disk lacks a volume.
   unlink((fx.root + "/proc/mountinfo").c_str());
   EXPECT_EQ(UtilMacOS_RemoteDisks(), nullptr);
   EXPECT_TRUE(log.Contains("Failed to get contents of " + fx.root + "/proc/mountinfo"));
   // Without the block folder there is no device at all.
   (void)system(("rm -rf '" + fx.root + "/sys/class/block'").c_str());
   EXPECT_EQ(UtilMacOS_RemoteDisks(), nullptr);
   // 0x2 is ENOENT in hexadecimal, the result of opening a folder that has just been removed.
   EXPECT_TRUE(log.Contains("UtilMacOS: Didn't find any device: 0x2\n")) << log.All();
}

// A real loop device over a file with one partition (root only).
TEST(UtilMacOS, RealLoopDevice) {
   // Attaching a loop device needs root, so an ordinary run skips this test and relies on the
   // recorded layout.
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root";
   }
   char tmpl[] = "/tmp/lmr-loop-XXXXXX";
   std::string dir = mkdtemp(tmpl);
   std::string image = dir + "/disk.img";
   {
      // 4 MiB with an MBR: one Linux partition from sector 2048, 4096 sectors.
      std::vector<unsigned char> mbr(512, 0);
      // The first partition entry of an MBR stands at offset 446. Its byte 4 is the type, 0x83 for
      // Linux, and bytes 8 and 12 begin the start sector and the sector count. Without 55 AA at
      // the end of the sector the table would not be recognised.
      unsigned char *e = &mbr[446];
      e[4] = 0x83;
      uint32_t start = 2048, count = 4096;
      memcpy(e + 8, &start, 4);
      memcpy(e + 12, &count, 4);
      mbr[510] = 0x55;
      mbr[511] = 0xAA;
      std::ofstream f(image, std::ios::binary);
      f.write((const char *)mbr.data(), 512);
      // Writing one byte at the last position stretches the file to 4 MiB without filling it. The
      // partition ends at sector 6144, or 3 MiB, so it lies within the image.
      f.seekp(4 * 1024 * 1024 - 1);
      f.put(0);
   }
   // The block above has closed the image, so its content is complete when the device is attached.
   // -P asks the kernel to scan for partitions, and --show prints the device that was chosen.
   std::string dev = Command("losetup --show -f -P '" + image + "' 2>/dev/null");
   // Anything but a loop device path means the attachment failed, as it may in a container. The
   // folder is removed first because the skip leaves the function.
   if (dev.rfind("/dev/loop", 0) != 0) {
      (void)system(("rm -rf '" + dir + "'").c_str());
      GTEST_SKIP() << "no loop device could be attached here";
   }
   // Drops the five characters of "/dev/", leaving the name used under /sys.
   std::string name = dev.substr(5);
   // The kernel adds the partition's sysfs entry while it scans the table
   // (some kernels are built without the partition-table readers).
   bool partitioned = basetest::WaitFor(
      [&] {
         struct stat st;
         return stat(("/sys/class/block/" + name + "/" + name + "p1").c_str(), &st) == 0;
      },
      std::chrono::seconds(2));
   auto d = Describe(dev.c_str());
   EXPECT_EQ(d["MediaBSDName"], name);
   EXPECT_EQ(d["MediaWhole"], "1");
   EXPECT_EQ(d["MediaSize"], std::to_string(4 * 1024 * 1024));
   EXPECT_EQ(d.count("DeviceInternal"), 0u);
   EXPECT_EQ(UtilMacOS_PartitionBase(name.c_str()), 0u);
   // The expected values follow from the table written above: the start of 2048 sectors gives an
   // offset of 1048576 bytes, and 4096 sectors give 2097152.
   if (partitioned) {
      std::vector<std::string> parts = Names(UtilMacOS_WholeDisks(name.c_str()));
      EXPECT_EQ(parts, std::vector<std::string>{name + "p1"});
      EXPECT_EQ(UtilMacOS_PartitionBase((name + "p1").c_str()), 2048u * 512);
      auto p = Describe((name + "p1").c_str());
      EXPECT_EQ(p["MediaWhole"], "0");
      EXPECT_EQ(p["MediaSize"], std::to_string(4096 * 512));
      EXPECT_EQ(p["UMVolumeOffset"], std::to_string(2048 * 512));
   } else {
      // On a kernel that shows no partition the whole disk must answer with null. The note printed
      // next records that the partition checks did not run.
      EXPECT_EQ(UtilMacOS_WholeDisks(name.c_str()), nullptr);
      printf("[ NOTE     ] this kernel shows no partition of %s\n", name.c_str());
   }
   UtilMacOSDevice *obj = UtilMacOS_MediaService(name.c_str());
   ASSERT_NE(obj, nullptr);
   char *backing = UtilMacOS_RegistryCString(obj, "loop/backing_file");
   EXPECT_EQ(Take(backing), image);
   UtilMacOS_Release(obj);
   // On the local disk: not a remote disk.
   basetest::LogCapture log;
   UtilMacOS_FreeRemoteDisks(UtilMacOS_RemoteDisks());
   // The quote is left open here on purpose of the prefix: it covers the device itself and its
   // partition names alike.
   EXPECT_FALSE(log.Contains("'" + name)) << log.All();
   // A fixed whole disk list never holds the loop device.
   for (const auto &n : Names(UtilMacOS_WholeDisks(nullptr))) {
      EXPECT_NE(n, name);
   }
   (void)system(("losetup -d " + dev).c_str());
   (void)system(("rm -rf '" + dir + "'").c_str());
}

namespace {

struct EnvGuard {
   std::vector<std::pair<std::string, std::string>> saved;
   std::vector<std::string> unset;
   EnvGuard() {
      for (const char *v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
         const char *cur = getenv(v);
         if (cur != nullptr) {
            // The value is copied before unsetenv runs, since the pointer from getenv need not
            // stay valid afterwards.
            saved.emplace_back(v, cur);
         } else {
            unset.emplace_back(v);
         }
         unsetenv(v);
      }
   }
   // All four variables are removed before the saved ones are set again, so one that was absent at
   // the start and set by the test ends up absent.
   ~EnvGuard() {
      for (const char *v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
         unsetenv(v);
      }
      for (const auto &s : saved) {
         setenv(s.first.c_str(), s.second.c_str(), 1);
      }
   }
};

// Null removes the variable, so each row of the table below starts without values from the row
// before.
void Set(const char *var, const char *value) {
   if (value != nullptr) {
      setenv(var, value, 1);
   } else {
      unsetenv(var);
   }
}

}  // namespace

TEST(UtilMacOS, LanguageAndLocaleFromTheEnvironment) {
   EnvGuard guard;
   struct Case {
      const char *language, *lcAll, *lcMessages, *lang;
      const char *wantLanguage, *wantLocale;
   } cases[] = {
      {nullptr, nullptr, nullptr, "de_DE.UTF-8", "de-DE", "de_DE"},
      {nullptr, nullptr, nullptr, "C", "en", "en_US_POSIX"},
      {nullptr, nullptr, nullptr, nullptr, "en", "en_US_POSIX"},
      {nullptr, nullptr, nullptr, "C.UTF-8", "en", "en_US_POSIX"},
      {"fr_CA:de", nullptr, nullptr, "de_DE.UTF-8", "fr-CA", "de_DE"},
      {"::es", nullptr, nullptr, "de_DE.UTF-8", "es", "de_DE"},
      {"fr", nullptr, nullptr, "C.UTF-8", "en", "en_US_POSIX"},  // LANGUAGE needs a locale
      {nullptr, "pt_BR.utf8", nullptr, "de_DE.UTF-8", "pt-BR", "pt_BR"},
      {nullptr, nullptr, "sr_RS@latin", "de_DE.UTF-8", "sr-Latn-RS", "sr_Latn_RS"},
      {nullptr, nullptr, nullptr, "de_DE@euro", "de-DE", "de_DE"},
      {nullptr, nullptr, nullptr, "ja", "ja", "ja"},
      {"!!:x", nullptr, nullptr, "it_IT", "it-IT", "it_IT"},  // unreadable entries skipped
      {nullptr, nullptr, nullptr, "nonsense!!", "(null)", "(null)"},
      {nullptr, nullptr, nullptr, "e", "(null)", "(null)"},
   };
   // LANGUAGE changes the language but not the locale: "fr_CA:de" with de_DE gives fr-CA and
   // de_DE, and empty or unreadable entries in its list are passed over. LC_ALL and LC_MESSAGES
   // are preferred to LANG. A modifier such as @latin becomes the script Latn, while @euro
   // disappears.
   for (const auto &c : cases) {
      Set("LANGUAGE", c.language);
      Set("LC_ALL", c.lcAll);
      Set("LC_MESSAGES", c.lcMessages);
      Set("LANG", c.lang);
      // A new capture for each row, so a message logged for an earlier one cannot satisfy the
      // checks below.
      basetest::LogCapture log;
      std::string what = std::string("LANG=") + (c.lang ? c.lang : "-") +
                         " LANGUAGE=" + (c.language ? c.language : "-");
      EXPECT_EQ(Take(UtilMacOS_UserLanguage()), c.wantLanguage) << what;
      EXPECT_EQ(Take(UtilMacOS_UserLocale()), c.wantLocale) << what;
      if (strcmp(c.wantLanguage, "(null)") == 0) {
         EXPECT_TRUE(log.Contains("LOCALE: Couldn't get user language.\n")) << what;
         EXPECT_TRUE(log.Contains("LOCALE: Couldn't get user locale.\n")) << what;
      }
   }
}

TEST(UtilMacOS, LocalizedErrnoText) {
   EnvGuard guard;
   setenv("LANG", "C.UTF-8", 1);
   // Null means there is no translation, and the caller has the English text to fall back on.
   EXPECT_EQ(UtilMacOS_LocalizedErrnoText(EACCES), nullptr);
   setenv("LANG", "C", 1);
   EXPECT_EQ(UtilMacOS_LocalizedErrnoText(ENOENT), nullptr);
   // A locale that is not installed gives no translation.
   setenv("LANG", "xx_YY.UTF-8", 1);
   EXPECT_EQ(UtilMacOS_LocalizedErrnoText(ENOENT), nullptr);

   // German: the installed locale, else one compiled from the locale sources
   // into a folder of the test's own (LOCPATH), so the case runs on a machine
   // that generated no locales.
   struct stat st;
   if (stat("/usr/share/locale/de/LC_MESSAGES/libc.mo", &st) != 0) {
      GTEST_SKIP() << "the C library's German messages are not installed";
   }
   std::string locpath;
   // locale -a writes the encoding as utf8, and the search ignores case and must match the whole
   // entry. An empty result means that the locale has to be built.
   if (Command("locale -a 2>/dev/null | grep -ix 'de_DE.utf8'").empty()) {
      char tmpl[] = "/tmp/utilmacos-locale-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      locpath = tmpl;
      // localedef's own output is discarded, so "echo ok" is what makes success visible to
      // Command, which returns an empty string for a failure.
      if (Command("localedef -i de_DE -f UTF-8 " + locpath + "/de_DE.UTF-8 >/dev/null 2>&1 && echo ok")
             .empty()) {
         Command("rm -rf " + locpath);
         GTEST_SKIP() << "de_DE.UTF-8 is not installed and localedef cannot build it";
      }
   }
   // In a child: the C library keeps the LOCPATH list of a loaded locale for
   // good, which the leak checker would count against this test.
   int fds[2];
   // The pipe carries the texts back, because the child's memory is not shared with the parent.
   ASSERT_EQ(pipe(fds), 0);
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      close(fds[0]);
      if (!locpath.empty()) {
         // Set only for a locale built here, so that an installed one is still found in its usual
         // place.
         setenv("LOCPATH", locpath.c_str(), 1);
      }
      setenv("LANG", "de_DE.UTF-8", 1);
      std::string got = Take(UtilMacOS_LocalizedErrnoText(ENOENT));
      // The same German locale with LC_MESSAGES=C has English messages again.
      setenv("LC_MESSAGES", "C", 1);
      // Both answers travel in one message with "|" between them. The second must be null, since
      // LC_MESSAGES outranks LANG.
      got += "|" + Take(UtilMacOS_LocalizedErrnoText(ENOENT));
      ssize_t n = write(fds[1], got.data(), got.size());
      // Leaves without running exit handlers or the test framework's own ending, which belong to
      // the parent. The status also tells whether the whole text was written.
      _exit(n == ssize_t(got.size()) ? 0 : 1);
   }
   // The parent's copy of the write end must be closed, or the read loop below would never see the
   // end of the data.
   close(fds[1]);
   std::string got;
   char buf[256];
   ssize_t n;
   while ((n = read(fds[0], buf, sizeof buf)) > 0) {
      got.append(buf, size_t(n));
   }
   close(fds[0]);
   int status = 0;
   // Waiting comes after the pipe is drained, so the child cannot be stuck on a full pipe while
   // the parent waits for it.
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   if (!locpath.empty()) {
      Command("rm -rf " + locpath);
   }
   ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
   // Searching from the back finds the separator even if the message itself held a bar.
   size_t bar = got.rfind('|');
   ASSERT_NE(bar, std::string::npos) << got;
   std::string text = got.substr(0, bar);
   EXPECT_EQ(got.substr(bar + 1), "(null)");
   EXPECT_NE(text, "(null)");
   EXPECT_NE(text, strerror(ENOENT));
   // "Datei" is German for file, so this shows the text is really German and not merely different
   // from the English one.
   EXPECT_NE(text.find("Datei"), std::string::npos) << text;
}
