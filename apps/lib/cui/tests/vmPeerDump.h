/*
 * vmPeerDump.h --
 *
 *    What the console wrote into a running machine stand-in, read back over
 *    its control channel ("dump PATH"): the elements of an array and their
 *    values, relative to each element.  The jobs, commands and requests a
 *    real process would serve are answered by the test through the same
 *    channel (VMTest::Write).  ArrayWatch keeps what the console set in an
 *    array's elements, for elements it removes again when they end.
 */
#pragma once

#include <map>
#include <sstream>
#include <string>

#include <sigc++/functors/mem_fun.h>
#include <sigc++/trackable.h>

#include "standinControl.h"
#include "vmdb.h"
#include "vmdbxx/context.h"

namespace vmtest {

/* element ("#1/") -> (path below it -> value) */
typedef std::map<std::string, std::map<std::string, std::string>> Elements;

inline Elements
DumpArray(int control, const std::string &array)
{
   Elements out;
   std::istringstream lines(standintest::ControlStatement(control, "dump " + array));
   std::string line;
   while (std::getline(lines, line)) {
      if (line.compare(0, array.size(), array) != 0) {
         continue;   // "ok" and the array itself
      }
      size_t space = line.find(' ');
      std::string path = line.substr(array.size(), space - array.size());
      std::string value = space == std::string::npos ? "" : line.substr(space + 1);
      size_t slash = path.find('/');
      if (slash == std::string::npos) {
         continue;
      }
      std::string below = path.substr(slash + 1);
      while (!below.empty() && below.back() == '/') {
         below.pop_back();
      }
      out[path.substr(0, slash + 1)][below] = value;
   }
   return out;
}

/* Every value set below `array` (absolute, ending with "/") while the
 * watch lives, by element, as the console's database saw it. */
class ArrayWatch : public sigc::trackable
{
public:
   Elements seen;

   ArrayWatch(const vmdb::Ref<vmdb::Context> &parent, const std::string &array)
      : mCtx(parent->NewChild(9)),
        mArray(array)
   {
      mCtx->RegisterCallback(array, vmdb::Context::ChangesSlot(
                                       sigc::mem_fun(*this, &ArrayWatch::OnChanges)),
                             true);
   }

private:
   void OnChanges(const VmdbTuple &first)
   {
      for (const VmdbTuple *t = &first; t != nullptr; t = t->next) {
         std::string path = t->path;
         if (t->action != VMDB_ACTION_SET || t->value == nullptr ||
             path.compare(0, mArray.size(), mArray) != 0) {
            continue;
         }
         path = path.substr(mArray.size());
         size_t slash = path.find('/');
         if (slash == std::string::npos || slash + 1 >= path.size()) {
            continue;
         }
         std::string below = path.substr(slash + 1);
         while (!below.empty() && below.back() == '/') {
            below.pop_back();
         }
         seen[path.substr(0, slash + 1)][below] = t->value;
      }
   }

   vmdb::Ref<vmdb::Context> mCtx;
   std::string mArray;
};

} // namespace vmtest
