/*
 * fileBytes.h --
 *
 *    A whole file as bytes, read or written with stdio, for tests that
 *    check what a module put on disk against bytes they built themselves.
 */
#pragma once

#include <stdint.h>
#include <stdio.h>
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
