/*
 * cdromTestUtil.h --
 *
 *    A CD-ROM drive over an image in a temporary folder, and one command
 *    run against it with a buffer of exactly the size the command is
 *    given (so AddressSanitizer sees any write past it).  Images are files
 *    of known bytes made by the test, or ISOs that genisoimage makes at run
 *    time (a test without genisoimage on the machine is skipped with the
 *    reason; scripts/install-deps installs it).
 */
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aiomgr.h"
#include "cdrom.h"
#include "cdromInt.h"
#include "fileBytes.h"
#include "logCapture.h"

namespace cdromtest {

using Bytes = std::vector<uint8_t>;

/* Bytes from hex pairs ("05 80 00") and quoted text ('"NEC"'). */
inline Bytes
B(const char *text)
{
   Bytes out;
   for (const char *p = text; *p != '\0';) {
      if (*p == ' ') {
         p++;
      } else if (*p == '"') {
         for (p++; *p != '"'; p++) {
            out.push_back((uint8_t)*p);
         }
         p++;
      } else {
         out.push_back((uint8_t)strtoul(std::string(p, 2).c_str(), nullptr, 16));
         p += 2;
      }
   }
   return out;
}

inline Bytes
Zeros(size_t n)
{
   return Bytes(n, 0);
}

inline Bytes
operator+(Bytes a, const Bytes &b)
{
   a.insert(a.end(), b.begin(), b.end());
   return a;
}

struct Reply {
   CDROMStatus status = (CDROMStatus)0;
   int calls = 0;   // completions seen
   bool returned = false;
   CDROMResult result = {};
   uint32_t length = 0;   // *length after the command
   Bytes data;            // the first transferCount bytes of the buffer
   Bytes buffer;          // all of it (filled with 0xEE before the command)
};

inline void
CountDone(CDROMStatus status, void *data)
{
   Reply *r = static_cast<Reply *>(data);
   r->status = status;
   r->calls++;
}

/*
 * Runs a packet (padded to 12 bytes) with a heap buffer of `bufferSize`
 * bytes and `pending` as the sense at entry.  The completion must have
 * run by the time the call returns (every back end here completes
 * inline unless a test holds its requests).
 */
inline Reply
Exec(CDROMDevice *drive, Bytes cdb, uint32_t bufferSize, CDROMResult pending = {})
{
   cdb.resize(CDROM_CDB_SIZE, 0);
   Reply r;
   r.result = pending;
   std::vector<uint8_t> buffer(bufferSize, 0xEE);
   uint32_t length = bufferSize;
   r.returned = CDROM_Command(drive, cdb.data(), &r.result, bufferSize ? buffer.data() : nullptr,
                              &length, CDROM_DIR_READ, nullptr, CountDone, &r);
   r.length = length;
   EXPECT_LE(r.result.transferCount, bufferSize) << "opcode " << (int)cdb[0];
   r.data.assign(buffer.begin(), buffer.begin() + std::min<size_t>(r.result.transferCount,
                                                                    bufferSize));
   r.buffer = buffer;
   return r;
}

inline bool
GenisoimageAvailable()
{
   return system("command -v genisoimage >/dev/null 2>&1") == 0;
}

class CDROMTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/cdromTest.XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir_ = tmpl;
      ASSERT_TRUE(AIOMgr_Init());
      Init("Simple");
   }
   void TearDown() override
   {
      if (drive_ != nullptr) {
         drive_->locked = 0;
         CDROM_Disconnect(&drive_, 1);
      }
      AIOMgr_Exit();
      std::filesystem::remove_all(dir_);
   }

   void Init(const char *imageBackEnd)
   {
      CDROMLibOptions options = {};
      options.hostAIOManager = "Simple";
      options.imageAIOManager = imageBackEnd;
      options.statusCacheSeconds = 8;
      CDROM_Init(&options);
   }

   std::string Path(const std::string &name) const { return dir_ + "/" + name; }

   /* An image of `size` bytes; sector s is filled with the byte s + 1. */
   std::string MakeImage(const std::string &name, size_t size)
   {
      Bytes bytes(size);
      for (size_t i = 0; i < size; i++) {
         bytes[i] = (uint8_t)(i / CDROM_SECTOR_SIZE + 1);
      }
      EXPECT_TRUE(WriteFileBytes(Path(name), bytes));
      return Path(name);
   }

   /* An ISO with volume id "TAMRIC_CD" holding one file of `contents`. */
   std::string MakeIso(const std::string &name, const std::string &fileName,
                       const std::string &contents)
   {
      std::string tree = Path("tree");
      std::filesystem::create_directories(tree);
      EXPECT_TRUE(WriteFileBytes(tree + "/" + fileName, Bytes(contents.begin(), contents.end())));
      std::string cmd = "genisoimage -quiet -V TAMRIC_CD -o '" + Path(name) + "' '" + tree +
                        "' >/dev/null 2>&1";
      EXPECT_EQ(0, system(cmd.c_str())) << cmd;
      return Path(name);
   }

   void Connect(const std::string &path)
   {
      ASSERT_EQ(CDROM_CONNECTED, CDROM_Connect(path.c_str(), true, false, false, false, &drive_));
      ASSERT_NE(nullptr, drive_);
   }

   std::string dir_;
   CDROMDevice *drive_ = nullptr;
   LogCapture log_;
};

}  // namespace cdromtest
