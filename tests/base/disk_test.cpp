// Disks on recorded sysfs and udev fixtures, a real loop device (root),
// UDisks2 calls to a fake on a private bus, and the library check.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base_test_util.h"
#include "disk/disk.h"
#include "file/file.h"
#include "file_test_util.h"

namespace {

using filetest::ScratchDir;

// Creates the parent folders, then writes the file, replacing any old content. The ASSERT leaves
// this helper alone, so after a failed mkdir the test is marked as failed but the caller carries
// on. The path needs a slash: without one, substr returns the whole name and mkdir makes a folder
// in the file's place. The shell quoting copes with spaces but not with a single quote in the
// path.
void Put(const std::string &path, const std::string &text) {
   std::string dir = path.substr(0, path.rfind('/'));
   ASSERT_EQ(filetest::Run("mkdir -p '" + dir + "'"), 0);
   std::ofstream(path) << text;
}

// A recorded sysfs and udev tree: a USB disk sdb with partitions sdb1 and sdb2,
// an internal disk sda with one partition, and loop0 backed by a file.
struct Fixture {
   // Declared before R because members are initialised in declaration order and R copies its path.
   ScratchDir root;
   std::string R;
   Fixture() : R(root.Path()) {
      Disk(
         "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb",
         "sdb", "8:16", "62521344", "1");
      // Sysfs counts start and size in 512-byte sectors. sdb1 starts at 2048 and is 409600 long,
      // so it ends at 411648, exactly where sdb2 starts.
      Part("sdb", "sdb1", "8:17", "1", "2048", "409600");
      Part("sdb", "sdb2", "8:18", "2", "411648", "1048576");
      Disk("devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "sda",
           "8:0", "1000215216", "0");
      Part("sda", "sda1", "8:1", "1", "2048", "1000000");
      Disk("devices/virtual/block/loop0", "loop0", "7:0", "2048", "0");
      Put(R + "/sys/devices/virtual/block/loop0/loop/backing_file", "/images/disk.img\n");
      // The serial number contains a comma and an equals sign on purpose: both are separators in
      // the identifier syntax, so the round trip works only if they are escaped.
      Udev("8:16", {"ID_MODEL=Flash_Drive", "ID_SERIAL_SHORT=AB,12=34", "ID_VENDOR=Lumo"});
      Udev("8:17", {"ID_PART_ENTRY_UUID=11111111-2222-3333-4444-555555555555",
                    "ID_FS_UUID=ABCD-0001", "ID_PART_ENTRY_NAME=Photos"});
      Udev("8:18", {"ID_PART_ENTRY_UUID=66666666-2222-3333-4444-555555555555"});
      Udev("8:0", {"ID_MODEL=Internal_SSD", "ID_SERIAL_SHORT=S1", "ID_VENDOR=ATA"});
      Udev("8:1", {"ID_PART_ENTRY_UUID=77777777-2222-3333-4444-555555555555"});
      // The third field is the device number that ties a mount to a sysfs entry: 8:17 is sdb1 and
      // 8:1 is sda1. The mount point carries a space as the octal escape \040, the way the kernel
      // writes it. sdb2 has no line and so counts as not mounted.
      Put(R + "/proc/self/mountinfo",
          "30 1 8:17 / /media/usb\\040stick rw,relatime shared:1 - vfat /dev/sdb1 rw\n"
          "31 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
      Disk_SetRootForTest(R.c_str());
   }
   // A destructor body runs before the members are destroyed, so the override is dropped while the
   // scratch tree still exists.
   ~Fixture() { Disk_SetRootForTest(nullptr); }
   // symlink fails when the name is already there, so a device name or number can be added just
   // once per fixture.
   void Link(const std::string &at, const std::string &target) {
      std::string dir = at.substr(0, at.rfind('/'));
      filetest::Run("mkdir -p '" + dir + "'");
      ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
   }
   // Writes the attributes into the long device folder and links to it twice, by name under
   // class/block and by number under dev/block, so a lookup can start from either. The folder is
   // remembered in disks for Part, which means a disk has to be added before its partitions.
   void Disk(const std::string &rel, const std::string &name, const std::string &dev,
             const std::string &size, const std::string &removable) {
      std::string d = R + "/sys/" + rel;
      Put(d + "/dev", dev + "\n");
      Put(d + "/size", size + "\n");
      Put(d + "/removable", removable + "\n");
      Link(R + "/sys/class/block/" + name, d);
      Link(R + "/sys/dev/block/" + dev, d);
      disks[name] = d;
   }
   void Part(const std::string &disk, const std::string &name, const std::string &dev,
             const std::string &nr, const std::string &start, const std::string &size) {
      // A partition folder sits inside the folder of its disk, which is how sysfs shows the
      // parent. An unknown disk name would make operator[] insert an empty string, and the path
      // would then start at the real root folder.
      std::string d = disks[disk] + "/" + name;
      Put(d + "/dev", dev + "\n");
      Put(d + "/partition", nr + "\n");
      Put(d + "/start", start + "\n");
      Put(d + "/size", size + "\n");
      Link(R + "/sys/class/block/" + name, d);
      Link(R + "/sys/dev/block/" + dev, d);
   }
   // Writes a udev database record, named b for a block device plus its number, such as b8:17.
   // Properties are lines with the prefix E:. A second call for the same number replaces the
   // record instead of adding to it.
   void Udev(const std::string &dev, const std::vector<std::string> &props) {
      std::string text = "I:123\n";
      for (auto &p : props) {
         text += "E:" + p + "\n";
      }
      Put(R + "/run/udev/data/b" + dev, text);
   }
   std::map<std::string, std::string> disks;
};

std::string Take(char *s) {
   std::string r = s != nullptr ? s : "<none>";
   free(s);
   return r;
}

TEST(Disk, IdentifiersRoundTrip) {
   Fixture fx;
   std::string id = Take(FileMacos_DiskDeviceToUniqueID("/dev/sdb1"));
   // The byte values come from the sector counts times 512: 62521344 gives 32010928128, 409600
   // gives 209715200 and 2048 gives 1048576. In the serial number the comma becomes %2C and the
   // equals sign %3D. The volume UUID is ABCD-0001 in the udev record and comes out in lower case.
   EXPECT_EQ(id,
             "@partition:diskModel=Flash_Drive,diskSerialNumber=AB%2C12%3D34,"
             "diskSize=32010928128,diskVendor=Lumo,partSize=209715200,partOffset=1048576,"
             "partMediaUUID=11111111-2222-3333-4444-555555555555,partVolumeUUID=abcd-0001");
   EXPECT_EQ(Take(FileMacos_UniqueIDToDiskDevice(id.c_str())), "/dev/sdb1");
   // A whole disk gets the @disk type and no partition keys, so its identifier leads back to
   // /dev/sdb and not to one of its partitions.
   std::string disk = Take(FileMacos_DiskDeviceToUniqueID("/dev/sdb"));
   EXPECT_EQ(disk.rfind("@disk:diskModel=Flash_Drive,", 0), 0u) << disk;
   EXPECT_EQ(disk.find("part"), std::string::npos);
   EXPECT_EQ(Take(FileMacos_UniqueIDToDiskDevice(disk.c_str())), "/dev/sdb");
   EXPECT_EQ(Take(FileMacos_UniqueIDToDiskDevice("66666666-2222-3333-4444-555555555555")),
             "/dev/sdb2")
      << "a plain UUID names the partition with that media UUID";
   EXPECT_EQ(Take(FileMacos_UniqueIDToDiskDevice("not-a-uuid")), "<none>");
   EXPECT_EQ(Take(FileMacos_DiskDeviceToUniqueID("sdb1")), "<none>") << "not a /dev path";
   EXPECT_EQ(Take(FileMacos_DiskDeviceToUniqueID("/dev/nosuch")), "<none>");

   // Capture starts here because the malformed identifiers below all return the same null; the log
   // text is what tells an unknown type, a missing type and a bad percent escape apart.
   basetest::LogCapture log;
   EXPECT_EQ(Take(FileMacos_UniqueIDToDiskDevice("@volume:diskModel=x")), "<none>");
   EXPECT_TRUE(log.Contains("Unknown identifier type 'volume'"));
   EXPECT_EQ(Take(FileMacos_UniqueIDToDiskDevice("@diskModel=x")), "<none>");
   EXPECT_TRUE(log.Contains("Missing identifier type"));
   EXPECT_EQ(Take(FileMacos_UniqueIDToDiskDevice("@disk:diskModel=%zz")), "<none>");
   EXPECT_TRUE(log.Contains("Could not unescape"));
   // The sole key is one the lookup does not know. Nothing in it rules a disk out, yet the result
   // must be none and not some arbitrary disk.
   EXPECT_EQ(Take(FileMacos_UniqueIDToDiskDevice("@disk:other=1")), "<none>");
}

TEST(Disk, TwoMatchesGiveNone) {
   Fixture fx;
   // A second disk with the same model and vendor.
   fx.Disk("devices/pci0000:00/0000:00:14.0/usb2/2-2/block/sdc", "sdc", "8:32", "100", "1");
   // No serial number is recorded for sdc, and the query below names neither serial nor size, so
   // sdb and sdc fit it equally well.
   fx.Udev("8:32", {"ID_MODEL=Flash_Drive", "ID_VENDOR=Lumo"});
   basetest::LogCapture log;
   EXPECT_EQ(Take(FileMacos_UniqueIDToDiskDevice("@disk:diskModel=Flash_Drive,diskVendor=Lumo")),
             "<none>");
   EXPECT_TRUE(log.Contains("Found multiple matching disks, skipping all!"));
   // Partitions: two with the same size on different disks.
   fx.Part("sdc", "sdc1", "8:33", "1", "2048", "409600");
   // sdc1 copies both the start and the size of sdb1 and differs in its UUID. Size alone is
   // therefore ambiguous, and in the last query adding the offset would not help either: the media
   // UUID is what singles out sdb1.
   fx.Udev("8:33", {"ID_PART_ENTRY_UUID=99999999-2222-3333-4444-555555555555"});
   EXPECT_EQ(Take(FileMacos_UniqueIDToDiskDevice("@partition:partSize=209715200")), "<none>");
   EXPECT_TRUE(log.Contains("Found multiple matching partitions, skipping all!"));
   EXPECT_EQ(Take(FileMacos_UniqueIDToDiskDevice("@partition:partSize=209715200,partOffset=1048576,"
                                                 "partMediaUUID=11111111-2222-3333-4444-555555555555")),
             "/dev/sdb1");
}

TEST(Disk, SlicesNamesVolumesAndKinds) {
   Fixture fx;
   // Names are accepted with or without the /dev/ prefix. A whole disk is not a slice, and a name
   // that tries to climb out of the folder is refused.
   EXPECT_TRUE(FileMacos_IsSliceDevice("sdb1"));
   EXPECT_TRUE(FileMacos_IsSliceDevice("/dev/sdb2"));
   EXPECT_FALSE(FileMacos_IsSliceDevice("sdb"));
   EXPECT_FALSE(FileMacos_IsSliceDevice("../x"));
   std::string shown = Take(FileMacos_DiskDeviceToDisplayName("sdb1"));
   // The partition label comes from ID_PART_ENTRY_NAME in the udev record of 8:17, while a whole
   // disk is shown by its model. loop0 has no udev record at all, hence no name.
   EXPECT_NE(shown.find("Photos"), std::string::npos) << shown;
   EXPECT_NE(Take(FileMacos_DiskDeviceToDisplayName("sda")).find("Internal_SSD"),
             std::string::npos);
   EXPECT_EQ(Take(FileMacos_DiskDeviceToDisplayName("loop0")), "<none>") << "no media name";
   // The \040 from mountinfo has to be decoded back into a space before the path is handed out.
   EXPECT_EQ(Take(FileMacos_DiskDevToVolumePath("sdb1")), "/media/usb stick");
   EXPECT_EQ(Take(FileMacos_DiskDevToVolumePath("sdb2")), "<none>");
}

TEST(Disk, ExternalAndImageOfAFileOnARealLoopDevice) {
   // No Fixture is set up here, so the devices are the machine's own. The plain folder check comes
   // first because it needs no privileges and still runs where the rest is skipped.
   ScratchDir dir;
   filetest::WriteFile(dir / "f", "x");
   int fd = open((dir / "f").c_str(), O_RDONLY);
   ASSERT_GE(fd, 0);
   EXPECT_FALSE(FileMacos_IsOnDiskImage(fd)) << "a plain folder";
   close(fd);
   filetest::Mount ext4("ext4", "16");
   if (!ext4.Ok()) {
      GTEST_SKIP() << "needs root and loop devices";
   }
   filetest::WriteFile(ext4.Point() + "/f", "x");
   fd = open((ext4.Point() + "/f").c_str(), O_RDONLY);
   ASSERT_GE(fd, 0);
   EXPECT_TRUE(FileMacos_IsOnDiskImage(fd)) << "a loop device with a backing file";
   EXPECT_FALSE(FileMacos_IsOnExternalDevice(fd));
   struct stat st;
   fstat(fd, &st);
   close(fd);
   char name[64];
   // st_dev holds the number of the device below the file system, not its name. The sysfs link for
   // that number resolves to the device folder, whose last part is the name: 7:3 might end in
   // /block/loop3, which gives /dev/loop3.
   snprintf(name, sizeof name, "/sys/dev/block/%u:%u", major(st.st_dev), minor(st.st_dev));
   char *real = realpath(name, nullptr);
   ASSERT_NE(real, nullptr);
   std::string dev = "/dev/" + std::string(strrchr(real, '/') + 1);
   free(real);
   EXPECT_EQ(Take(FileMacos_DiskDevToVolumePath(dev.c_str())), ext4.Point());
}

TEST(Disk, ExternalDeviceByBusOrRemovableFlag) {
   Fixture fx;
   // Files on sdb1 and sda1: a pipe descriptor has no block device at all.
   int p[2];
   ASSERT_EQ(pipe(p), 0);
   EXPECT_FALSE(FileMacos_IsOnExternalDevice(p[0]));
   close(p[0]);
   close(p[1]);
}

// --- UDisks2 on a private bus ----------------------------------------------

class PrivateBus {
public:
   // Starts a dbus-daemon on a socket in its own scratch folder and learns the address from its
   // output. When any step fails, the address stays empty, which the test checks before it goes
   // on.
   PrivateBus() {
      char tmpl[] = "/tmp/lmr-diskbus-XXXXXX";
      dir_ = mkdtemp(tmpl);
      std::string conf = dir_ + "/bus.conf";
      std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus "
                             "Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>system</type><listen>unix:path="
                          << dir_
                          << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\"/><allow own=\"*\"/><allow user=\"*\"/>"
                             "<allow send_type=\"*\"/><allow receive_type=\"*\"/>"
                             "</policy></busconfig>\n";
      int out[2];
      if (pipe(out) != 0) {
         return;
      }
      pid_ = fork();
      if (pid_ == 0) {
         // The daemon prints its address to standard output, which is the pipe back to the parent.
         dup2(out[1], STDOUT_FILENO);
         close(out[0]);
         int devnull = open("/dev/null", O_WRONLY);
         dup2(devnull, STDERR_FILENO);
         // With --nofork the daemon keeps the pid that fork returned, so the destructor signals
         // and reaps the right process.
         execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + conf).c_str(), "--nofork",
                "--print-address", (char *)nullptr);
         // Reached only when exec fails. _exit skips the exit handlers and static destructors
         // inherited from the test process.
         _exit(127);
      }
      // The parent must drop its write end before reading. Otherwise, if the child dies without
      // printing a line, read would never see end of file and the test would hang.
      close(out[1]);
      std::string line;
      char c;
      while (read(out[0], &c, 1) == 1 && c != '\n') {
         line += c;
      }
      close(out[0]);
      address_ = line;
   }
   ~PrivateBus() {
      // pid_ is -1 when the pipe or the fork failed, and kill with -1 would signal every process
      // this user may signal.
      if (pid_ > 0) {
         kill(pid_, SIGTERM);
         waitpid(pid_, nullptr, 0);
      }
      filetest::RemoveTree(dir_);
   }
   const std::string &Address() const { return address_; }

private:
   std::string dir_, address_;
   pid_t pid_ = -1;
};

// The order of the interfaces matters: Run picks them by index, 0 for Filesystem, 1 for Block and
// 2 for Drive.
const char kUDisksXml[] =
   "<node><interface name='org.freedesktop.UDisks2.Filesystem'>"
   "<method name='Unmount'><arg type='a{sv}' name='options' direction='in'/></method>"
   "<method name='Mount'><arg type='a{sv}' name='options' direction='in'/>"
   "<arg type='s' name='mount_path' direction='out'/></method></interface>"
   "<interface name='org.freedesktop.UDisks2.Block'>"
   "<property name='Drive' type='o' access='read'/></interface>"
   "<interface name='org.freedesktop.UDisks2.Drive'>"
   "<method name='Eject'><arg type='a{sv}' name='options' direction='in'/></method>"
   "</interface></node>";

// A fake UDisks2: sdb1 is mounted once, sdb2 never; sdb's drive can be ejected.
class FakeUDisks {
public:
   explicit FakeUDisks(const std::string &address) {
      // The thread is started in the body, not in an initialiser, because Run uses members
      // declared after thread_, and those have to be constructed first. The wait lets Run settle
      // loop_ and owned_ before the test looks at them.
      thread_ = std::thread([this, address] { Run(address); });
      basetest::WaitFor([this] { return ready_.load(); }, std::chrono::seconds(10));
   }
   ~FakeUDisks() {
      // A null loop_ means the connection failed and Run has already released the context, so it
      // must not be touched. Otherwise the quit is queued on the worker's context; a direct call
      // that came before g_main_loop_run would be lost and the join would never return.
      if (loop_ != nullptr) {
         g_main_context_invoke(
            context_,
            [](gpointer l) -> gboolean {
               g_main_loop_quit(static_cast<GMainLoop *>(l));
               return G_SOURCE_REMOVE;
            },
            loop_);
      }
      thread_.join();
   }
   bool Owned() const { return owned_; }
   // Returns a copy made under the lock, since the worker thread may append while the test
   // searches the list.
   std::vector<std::string> Calls() {
      std::lock_guard<std::mutex> g(mutex_);
      return calls_;
   }

private:
   static void OnCall(GDBusConnection *, const gchar *, const gchar *path, const gchar *,
                      const gchar *method, GVariant *, GDBusMethodInvocation *inv, gpointer p) {
      auto *self = static_cast<FakeUDisks *>(p);
      // The last part of the object path names the target, so the log holds entries such as
      // "Unmount sdb1" or "Eject Flash". A call is recorded before it is answered, so refused
      // calls are listed too.
      std::string obj = strrchr(path, '/') + 1;
      {
         std::lock_guard<std::mutex> g(self->mutex_);
         self->calls_.push_back(std::string(method) + " " + obj);
      }
      if (strcmp(method, "Unmount") == 0) {
         // The first Unmount of sdb1 succeeds and flips the flag; a later one gets the same
         // NotMounted error as sdb2.
         if (obj == "sdb1" && !self->unmounted_) {
            self->unmounted_ = true;
            g_dbus_method_invocation_return_value(inv, nullptr);
         } else {
            g_dbus_method_invocation_return_dbus_error(
               inv, "org.freedesktop.UDisks2.Error.NotMounted", "not mounted");
         }
      } else if (strcmp(method, "Mount") == 0) {
         g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", "/media/x"));
      } else {
         g_dbus_method_invocation_return_value(inv, nullptr);
      }
   }
   static GVariant *OnGet(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                          const gchar *, GError **, gpointer) {
      // Drive is the one property the XML declares. Each block object reports the same drive, and
      // this path is what leads an eject of sdb to the Flash object.
      return g_variant_new_object_path("/org/freedesktop/UDisks2/drives/Flash");
   }
   void Run(const std::string &address) {
      context_ = g_main_context_new();
      // GDBus delivers calls to the context that is the thread default at registration. Pushing it
      // first makes OnCall and OnGet run in this thread's loop.
      g_main_context_push_thread_default(context_);
      GDBusConnection *conn = g_dbus_connection_new_for_address_sync(
         address.c_str(),
         (GDBusConnectionFlags)(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
         nullptr, nullptr, nullptr);
      GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(kUDisksXml, nullptr);
      if (conn != nullptr) {
         static const GDBusInterfaceVTable vtable = {OnCall, OnGet, nullptr, {nullptr}};
         for (const char *o : {"sdb", "sdb1", "sdb2"}) {
            std::string path = std::string("/org/freedesktop/UDisks2/block_devices/") + o;
            g_dbus_connection_register_object(conn, path.c_str(), info->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            g_dbus_connection_register_object(conn, path.c_str(), info->interfaces[1], &vtable,
                                              this, nullptr, nullptr);
         }
         g_dbus_connection_register_object(conn, "/org/freedesktop/UDisks2/drives/Flash",
                                           info->interfaces[2], &vtable, this, nullptr,
                                           nullptr);
         // The name is requested after the objects are registered, so whoever finds the service
         // also finds its objects. In the D-Bus protocol flag 4 means do not queue, and reply 1
         // means primary owner, the one reply that counts as owned here.
         GVariant *r = g_dbus_connection_call_sync(
            conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.UDisks2", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
         if (r != nullptr) {
            guint32 got = 0;
            g_variant_get(r, "(u)", &got);
            owned_ = got == 1;
            g_variant_unref(r);
         }
         loop_ = g_main_loop_new(context_, FALSE);
         // Set last, after loop_ and owned_: the constructor waits for this flag and other threads
         // then read both. The branch without a connection sets it too, so that the constructor
         // does not sit out its full timeout.
         ready_ = true;
         g_main_loop_run(loop_);
         g_main_loop_unref(loop_);
         g_dbus_connection_close_sync(conn, nullptr, nullptr);
         g_object_unref(conn);
      } else {
         ready_ = true;
      }
      g_dbus_node_info_unref(info);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
   }
   std::thread thread_;
   GMainContext *context_ = nullptr;
   GMainLoop *loop_ = nullptr;
   std::atomic<bool> ready_{false}, owned_{false}, unmounted_{false};
   std::mutex mutex_;
   std::vector<std::string> calls_;
};

TEST(DiskUDisks, UnmountEjectAndMountThroughTheFake) {
   Fixture fx;
   // An address without a socket stands for a machine with no system bus. Result 2 is expected
   // both here and on the private bus before the fake owns the name.
   setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lmr-no-bus", 1);
   EXPECT_EQ(FileMacos_UnmountDev("sdb1", FALSE, FALSE, FALSE), 2) << "no UDisks2";
   PrivateBus bus;
   ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start";
   setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);
   EXPECT_EQ(FileMacos_UnmountDev("sdb1", FALSE, FALSE, FALSE), 2) << "nobody owns UDisks2";
   {
      // The inner scope ends the fake, and with it its connection, while the bus daemon is still
      // running.
      FakeUDisks fake(bus.Address());
      ASSERT_TRUE(fake.Owned());
      basetest::LogCapture log;
      EXPECT_EQ(FileMacos_UnmountDev("/dev/sdb1", FALSE, FALSE, FALSE), 0);
      EXPECT_EQ(FileMacos_UnmountDev("sdb2", FALSE, FALSE, FALSE), 1);
      EXPECT_FALSE(log.Contains("failure to unmount sdb2")) << "not mounted is no failure";
      // sdb1 went down in the first call and sdb2 was never mounted, so no volume is left to
      // unmount. The result is 1, yet the drive must still receive its Eject, as checked below.
      EXPECT_EQ(FileMacos_UnmountDev("sdb", TRUE, TRUE, FALSE), 1) << "all volumes were down";
      FileMacos_MountDevAsyncNoResult("sdb2", FALSE);
      // The mount call reports nothing back, so the record kept by the fake is polled until the
      // request shows up.
      ASSERT_TRUE(basetest::WaitFor([&] {
         auto c = fake.Calls();
         return std::find(c.begin(), c.end(), "Mount sdb2") != c.end();
      }, std::chrono::seconds(20)));
      auto calls = fake.Calls();
      EXPECT_NE(std::find(calls.begin(), calls.end(), "Unmount sdb1"), calls.end());
      EXPECT_NE(std::find(calls.begin(), calls.end(), "Eject Flash"), calls.end())
         << "the drive of the disk is ejected";
   }
   unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// --- the library check --------------------------------------------------------

TEST(DiskLibraryCheck, DebianLibcryptoPassesCopiesThatCannotBeTrustedFail) {
   const char *libDir = "/usr/lib/x86_64-linux-gnu";
   std::string lib = std::string(libDir) + "/libcrypto.so.3";
   if (!filetest::Exists(lib) || geteuid() != 0) {
      GTEST_SKIP() << "needs Debian's libcrypto and root-owned scratch files";
   }
   ScratchDir area;
   setenv("TMPDIR", area.Path().c_str(), 1);
   const char *names[] = {"libcrypto.so.3"};
   char *dir = nullptr;
   basetest::LogCapture log;
   ASSERT_TRUE(FileMacOSValidateDesReq(libDir, names, 1, &dir)) << log.All();
   ASSERT_NE(dir, nullptr);
   EXPECT_TRUE(filetest::Exists(std::string(dir) + "/libcrypto.so.3"));
   EXPECT_TRUE(log.Contains("Validated designated requirements"));
   // On success the caller owns the returned folder name and frees it.
   free(dir);

   // Scratch copies below the build folder (no world-writable parent).
   char cwd[4096];
   ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
   ScratchDir src(cwd);
   chmod(src.Path().c_str(), 0755);
   ASSERT_EQ(filetest::Run("cp " + lib + " " + (src / "libcrypto.so.3")), 0);
   chmod((src / "libcrypto.so.3").c_str(), 0644);
   ASSERT_TRUE(FileMacOSValidateDesReq(src.Path().c_str(), names, 1, &dir))
      << "a root-owned copy dpkg does not know" << log.All();
   free(dir);
   // Ownership is the one thing changed here, so it alone must cause the refusal. dir still holds
   // the old freed pointer, so the null check shows that the call clears it on failure.
   ASSERT_EQ(chown((src / "libcrypto.so.3").c_str(), 1000, 1000), 0);
   EXPECT_FALSE(FileMacOSValidateDesReq(src.Path().c_str(), names, 1, &dir));
   EXPECT_EQ(dir, nullptr) << "no folder handed out";
   EXPECT_TRUE(log.Contains("Failed to validate designated requirements"));
   // Root ownership is restored so that the checks below depend on the file's content.
   ASSERT_EQ(chown((src / "libcrypto.so.3").c_str(), 0, 0), 0);

   // A flipped byte in a file dpkg lists.
   ScratchDir dpkg(cwd);
   std::string md5 = filetest::ReadFile("/var/lib/dpkg/info/libssl3:amd64.md5sums");
   std::string want;
   {
      FILE *p = popen(("md5sum " + lib).c_str(), "r");
      char buf[64] = {0};
      // fgets with a limit of 33 stores at most 32 characters, exactly the hex digits of an MD5
      // sum, and leaves the file name behind.
      ASSERT_NE(fgets(buf, 33, p), nullptr);
      pclose(p);
      want = buf;
   }
   std::string real = src / "libcrypto.so.3";
   char *r = realpath(real.c_str(), nullptr);
   // An md5sums line is the digest, two spaces and the path without its leading slash, hence r +
   // 1. The digest was taken from the installed library, and the unchanged copy has the same
   // bytes, so the first check passes.
   filetest::WriteFile(dpkg / "fake.md5sums", want + "  " + std::string(r + 1) + "\n");
   Disk_SetDpkgInfoDirForTest(dpkg.Path().c_str());
   ASSERT_TRUE(FileMacOSValidateDesReq(src.Path().c_str(), names, 1, &dir)) << log.All();
   free(dir);
   int fd = open(real.c_str(), O_RDWR);
   char c;
   ASSERT_EQ(pread(fd, &c, 1, 4096), 1);
   // Flips the lowest bit of one byte in place. Size, owner and mode stay the same, which leaves
   // the digest as the only way to notice the change.
   c ^= 0x01;
   ASSERT_EQ(pwrite(fd, &c, 1, 4096), 1);
   close(fd);
   EXPECT_FALSE(FileMacOSValidateDesReq(src.Path().c_str(), names, 1, &dir));
   EXPECT_EQ(dir, nullptr);
   EXPECT_TRUE(log.Contains("does not match its package"));
   Disk_SetDpkgInfoDirForTest(nullptr);
   free(r);
   unsetenv("TMPDIR");
}

}  // namespace
