/*
 * sfdiskImage.h --
 *
 *    Disk images with partition tables written by sfdisk into regular
 *    files, and small byte patches on them, for the partition reader's and
 *    the raw-device code's tests.  A test without sfdisk on the machine is
 *    skipped with the reason (scripts/install-deps installs it).
 */
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace sfdisk {

inline bool
Available()
{
   return system("command -v sfdisk >/dev/null 2>&1") == 0;
}

/*
 * Makes `path` a sparse file of `bytes` and lets sfdisk write `script`
 * (its input format, "unit: sectors" assumed) into it.
 */
inline bool
Make(const std::string &path, uint64_t bytes, const std::string &script)
{
   int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
   if (fd < 0 || ftruncate(fd, (off_t)bytes) != 0) {
      if (fd >= 0) {
         close(fd);
      }
      return false;
   }
   close(fd);
   std::string cmd = "sfdisk --no-reread --no-tell-kernel -q '" + path + "' >/dev/null 2>&1";
   FILE *p = popen(cmd.c_str(), "w");
   if (p == nullptr) {
      return false;
   }
   std::string full = "label: dos\nunit: sectors\n\n" + script;
   fwrite(full.data(), 1, full.size(), p);
   return pclose(p) == 0;
}

/* Writes `bytes` at byte `offset` of the file. */
inline bool
Patch(const std::string &path, uint64_t offset, const std::vector<uint8_t> &bytes)
{
   int fd = open(path.c_str(), O_RDWR);
   if (fd < 0) {
      return false;
   }
   bool ok = pwrite(fd, bytes.data(), bytes.size(), (off_t)offset) == (ssize_t)bytes.size();
   close(fd);
   return ok;
}

/* The byte offset of field `field` of entry `slot` of the boot record at `sector`. */
inline uint64_t
EntryOffset(uint64_t sector, int slot, int field = 0)
{
   return sector * 512 + 446 + 16 * slot + field;
}

inline std::vector<uint8_t>
LE32(uint32_t v)
{
   return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
}

/* The whole file. */
inline std::vector<uint8_t>
Read(const std::string &path)
{
   std::vector<uint8_t> data;
   FILE *f = fopen(path.c_str(), "rb");
   if (f == nullptr) {
      return data;
   }
   uint8_t buf[65536];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
      data.insert(data.end(), buf, buf + n);
   }
   fclose(f);
   return data;
}

} // namespace sfdisk
