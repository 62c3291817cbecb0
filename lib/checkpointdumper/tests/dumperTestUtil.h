/*
 * dumperTestUtil.h --
 *
 *    What the checkpoint tests share: a temporary directory, byte images
 *    built by hand from the file format, and the small checkpoint every
 *    format test starts from.
 */
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checkpointdumper.h"
#include "fileBytes.h"

typedef std::vector<uint8_t> Bytes;

/* Appends little-endian numbers and raw bytes. */
struct Image {
   Bytes bytes;
   Image &U16(uint16_t v) { return N(v, 2); }
   Image &U32(uint32_t v) { return N(v, 4); }
   Image &U64(uint64_t v) { return N(v, 8); }
   Image &Raw(const Bytes &b)
   {
      bytes.insert(bytes.end(), b.begin(), b.end());
      return *this;
   }
   Image &Text(const char *s) { return Raw(Bytes(s, s + strlen(s))); }
   Image &Name64(const char *s)
   {
      Bytes name(64, 0);
      memcpy(name.data(), s, strlen(s));
      return Raw(name);
   }
   Image &N(uint64_t v, int n)
   {
      for (int i = 0; i < n; i++) {
         bytes.push_back((uint8_t)(v >> (8 * i)));
      }
      return *this;
   }
};

inline Bytes
Pattern(size_t length, uint8_t seed = 1)
{
   Bytes out(length);
   for (size_t i = 0; i < length; i++) {
      out[i] = (uint8_t)(i * 7 + seed + i / 251);
   }
   return out;
}

inline uint64_t
ReadLE(const Bytes &b, size_t at, int n)
{
   uint64_t v = 0;
   for (int i = n - 1; i >= 0; i--) {
      v = v << 8 | b[at + i];
   }
   return v;
}

inline void
PutLE(Bytes &b, size_t at, uint64_t v, int n)
{
   for (int i = 0; i < n; i++) {
      b[at + i] = (uint8_t)(v >> (8 * i));
   }
}

const uint8_t kSmallValue[4] = {0xde, 0xad, 0xbe, 0xef};

/*
 * The small checkpoint: group "Snapshot" holding a 100-byte block "b" and
 * the 4-byte item "s", in the 72-byte layout (no compression) or the
 * 80-byte one (compression level 1; the block is below the threshold and
 * stays plain).
 */
inline Bytes
SmallGolden(bool layout80)
{
   Image im;
   Bytes block = Pattern(100);
   if (!layout80) {
      im.Raw({0xd0, 0xbe, 0xd0, 0xbe, 0x07, 0, 0, 0, 0x01, 0, 0, 0});
      im.Name64("Snapshot").U32(84).U32(120);
      im.Raw({0x3f, 0x01}).Text("b").U32(100).U32(95).Raw(block);
   } else {
      im.Raw({0xd2, 0xbe, 0xd2, 0xbe, 0x08, 0, 0, 0, 0x01, 0, 0, 0});
      im.Name64("Snapshot").U64(92).U64(130);
      im.Raw({0x3f, 0x01}).Text("b").U64(100).U64(100).U16(0).Raw(block);
   }
   im.Raw({0x04, 0x01}).Text("s").Raw(Bytes(kSmallValue, kSmallValue + 4));
   im.U16(0);  // end of group
   im.U16(0);  // end of file
   return im.bytes;
}

/* Writes the small checkpoint through the Dumper; false on any failed call. */
inline bool
SaveSmall(const std::string &path, int level)
{
   Dumper *d = Dumper_Allocate();
   Bytes block = Pattern(100);
   bool ok = Dumper_BeginSave(d, 1, path.c_str(), false, level, NULL);
   ok &= Dumper_BeginSaveGroup(d, "Snapshot");
   ok &= Dumper_BeginWriteBlock(d, "b", -1, -1, block.size(), 0);
   ok &= Dumper_WriteBlock(d, block.data(), block.size()) == block.size();
   ok &= Dumper_EndWriteBlock(d);
   ok &= Dumper_WriteItem(d, "s", -1, -1, kSmallValue, 4);
   ok &= Dumper_EndSaveGroup(d);
   ok &= Dumper_EndSave(d, 1);
   Dumper_Free(d);
   return ok;
}

class TempDir : public ::testing::Test {
protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/dumperTestXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
   }
   void TearDown() override
   {
      std::string cmd = "rm -rf '" + dir + "'";
      if (system(cmd.c_str()) != 0) {
         ADD_FAILURE() << "could not remove " << dir;
      }
   }
   std::string Path(const char *name) const { return dir + "/" + name; }

   std::string dir;
};
