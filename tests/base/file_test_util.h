// Helpers of the file tests: a private scratch folder removed afterwards,
// file contents in and out, and a loop-mounted image when running as root.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace filetest {

inline void RemoveTree(const std::string &path) {
   struct stat st;
   if (lstat(path.c_str(), &st) != 0) {
      return;
   }
   if (S_ISDIR(st.st_mode)) {
      chmod(path.c_str(), 0700);
      DIR *d = opendir(path.c_str());
      if (d != nullptr) {
         while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") {
               RemoveTree(path + "/" + n);
            }
         }
         closedir(d);
      }
      rmdir(path.c_str());
   } else {
      unlink(path.c_str());
   }
}

// A fresh folder below base (default: TMPDIR or /tmp), removed with the object.
class ScratchDir {
public:
   explicit ScratchDir(const std::string &base = "") {
      std::string b = base;
      if (b.empty()) {
         const char *t = getenv("TMPDIR");
         b = (t != nullptr && *t != '\0') ? t : "/tmp";
      }
      std::string tmpl = b + "/lmr-filetest-XXXXXX";
      char *p = mkdtemp(&tmpl[0]);
      EXPECT_NE(p, nullptr) << "mkdtemp in " << b;
      path_ = p != nullptr ? p : "";
   }
   ~ScratchDir() {
      if (!path_.empty()) {
         RemoveTree(path_);
      }
   }
   const std::string &Path() const { return path_; }
   std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
   std::string path_;
};

inline void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644) {
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
   ASSERT_GE(fd, 0) << path;
   ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
   close(fd);
}

inline std::string ReadFile(const std::string &path) {
   std::ifstream in(path, std::ios::binary);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

inline bool Exists(const std::string &path) {
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

inline int Run(const std::string &cmd) {
   return system(cmd.c_str());
}

// A file system image of the given type (vfat, ext4, tmpfs) mounted on a new
// folder; only as root, else Ok() is false and the test skips. vfat goes
// through fusefat where the kernel has no FAT driver.
class Mount {
public:
   Mount(const std::string &type, const std::string &sizeMb = "64") : scratch_() {
      if (geteuid() != 0) {
         return;
      }
      point_ = scratch_ / "mnt";
      mkdir(point_.c_str(), 0755);
      if (type == "tmpfs") {
         ok_ = Run("mount -t tmpfs -o size=" + sizeMb + "m tmpfs " + point_) == 0;
         return;
      }
      image_ = scratch_ / "image";
      std::string mkfs = type == "vfat" ? "mkfs.vfat -F 32 " : "mkfs.ext4 -q -F ";
      if (Run("truncate -s " + sizeMb + "M " + image_) != 0 ||
          Run(mkfs + image_ + " >/dev/null 2>&1") != 0) {
         why_ = "mkfs failed";
         return;
      }
      if (type == "vfat" && !KernelHas("vfat")) {
         // A kernel built without FAT: the image is served by the user-space
         // FAT driver instead (no loop device, the same on-disk format).
         ok_ = Run("fusefat -o rw+ " + image_ + " " + point_ + " >/dev/null 2>&1") == 0;
         why_ = ok_ ? "" : "the kernel has no vfat and fusefat failed";
         fuse_ = ok_;
         return;
      }
      ok_ = Run("mount -o loop " + image_ + " " + point_ + " 2>/dev/null") == 0;
      why_ = ok_ ? "" : "mount -o loop failed";
   }
   ~Mount() {
      if (ok_) {
         Run("umount -l " + point_);
      }
   }
   bool Ok() const { return ok_; }
   // Why Ok() is false, for the skip message.
   std::string Why() const { return geteuid() != 0 ? "needs root" : why_; }
   // Served through FUSE rather than the kernel's own driver.
   bool Fuse() const { return fuse_; }
   const std::string &Point() const { return point_; }

   static bool KernelHas(const std::string &fsType) {
      std::ifstream in("/proc/filesystems");
      std::string line;
      while (std::getline(in, line)) {
         if (line.size() >= fsType.size() &&
             line.compare(line.size() - fsType.size(), fsType.size(), fsType) == 0 &&
             (line.size() == fsType.size() || line[line.size() - fsType.size() - 1] == '\t')) {
            return true;
         }
      }
      return false;
   }

private:
   ScratchDir scratch_;
   std::string point_;
   std::string image_;
   std::string why_;
   bool ok_ = false;
   bool fuse_ = false;
};

}  // namespace filetest
