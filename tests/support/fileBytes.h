/*
 * fileBytes.h --
 *
 *    A whole file as bytes, read or written with stdio, for tests that
 *    check what a module put on disk against bytes they built themselves,
 *    and the little-endian 32-bit fields such files are made of.
 */
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

/* The file's bytes; empty when it cannot be opened. */
inline std::vector<uint8_t>
ReadFileBytes(const std::string &path)
{
   std::vector<uint8_t> bytes;
   FILE *f = fopen(path.c_str(), "rb");
   if (f == NULL) {
      return bytes;
   }
   uint8_t chunk[65536];
   size_t n;
   while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
      bytes.insert(bytes.end(), chunk, chunk + n);
   }
   fclose(f);
   return bytes;
}

/* The file's bytes as text; empty when it cannot be opened. */
inline std::string
ReadFileText(const std::string &path)
{
   std::vector<uint8_t> bytes = ReadFileBytes(path);
   return std::string(bytes.begin(), bytes.end());
}

/* Replaces the file with the bytes; false when that fails. */
inline bool
WriteFileBytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
   FILE *f = fopen(path.c_str(), "wb");
   if (f == NULL) {
      return false;
   }
   bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
   return fclose(f) == 0 && ok;
}

/* The little-endian u32 at byte `at`; 0 when the bytes end before it. */
inline uint32_t
LoadLE32(const std::vector<uint8_t> &bytes, size_t at)
{
   uint32_t v = 0;
   if (at + 4 <= bytes.size()) {
      memcpy(&v, &bytes[at], 4);
   }
   return v;
}

/* Stores `v` at byte `at`, growing the bytes with zeros to hold it. */
inline void
StoreLE32(std::vector<uint8_t> &bytes, size_t at, uint32_t v)
{
   if (bytes.size() < at + 4) {
      bytes.resize(at + 4);
   }
   memcpy(&bytes[at], &v, 4);
}
