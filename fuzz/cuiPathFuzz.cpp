/*
 * cuiPathFuzz.cpp --
 *
 *    The host path grammars on arbitrary text: parse, Normalize, GetParent,
 *    GetBaseName and MakeAbsolute of both grammars.  A refusal is a
 *    cui::Error; anything else (a crash, an assertion, another exception)
 *    is a fault.  A normalised path normalises to itself.
 *
 *    Input: the first line is the base for MakeAbsolute, the rest the path.
 */

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "cui/error.h"
#include "cui/filePathPosix.h"
#include "cui/filePathWin32.h"

static void
Exercise(const cui::FilePath &grammar, const std::string &base, const std::string &path)
{
   grammar.GetType(path);
   grammar.IsRoot(path);
   try {
      std::string once = grammar.Normalize(path);
      if (grammar.Normalize(once) != once || grammar.GetType(once) != grammar.GetType(path)) {
         abort();
      }
   } catch (const cui::Error &) {
   }
   try {
      grammar.GetParent(path);
   } catch (const cui::Error &) {
   }
   try {
      grammar.GetBaseName(path);
   } catch (const cui::Error &) {
   }
   try {
      grammar.GetRoot(path);
   } catch (const cui::Error &) {
   }
   try {
      std::string absolute = grammar.MakeAbsolute(base, path);
      if (grammar.GetType(absolute) != cui::FilePath::TYPE_ABSOLUTE) {
         abort();
      }
   } catch (const cui::Error &) {
   }
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const cui::FilePathWin32 win32;
   static const cui::FilePathPosix posix;
   std::string text(reinterpret_cast<const char *>(data), size);
   size_t newline = text.find('\n');
   std::string base = newline == std::string::npos ? std::string() : text.substr(0, newline);
   std::string path = newline == std::string::npos ? text : text.substr(newline + 1);
   Exercise(win32, base, path);
   Exercise(posix, base, path);
   return 0;
}
