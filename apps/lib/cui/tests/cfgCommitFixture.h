/*
 * cfgCommitFixture.h --
 *
 *    What configuration commits are tested with: the "every device"
 *    sample machine as the console's own host services publish it, with
 *    or without its process (the machine stand-in), a recorder of the
 *    command elements committed, and the lines a commit changed in the
 *    machine's file.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cmdRecorder.h"
#include "editableFixture.h"
#include "vmRunningFixture.h"

namespace committest {

/* The lines of a file, as a sorted list. */
inline std::vector<std::string>
Lines(const std::string &text)
{
   std::vector<std::string> lines;
   size_t at = 0;
   while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) {
         end = text.size();
      }
      if (end > at) {   // a blank line is layout, not a setting
         lines.push_back(text.substr(at, end - at));
      }
      at = end + 1;
   }
   std::sort(lines.begin(), lines.end());
   return lines;
}

/* "-line" for a line gone, "+line" for one new, in sorted order. */
inline std::vector<std::string>
Changed(const std::string &before, const std::string &after)
{
   std::vector<std::string> a = Lines(before), b = Lines(after), out, gone, come;
   std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(gone));
   std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(come));
   for (const std::string &g : gone) {
      out.push_back("-" + g);
   }
   for (const std::string &c : come) {
      out.push_back("+" + c);
   }
   return out;
}

/* The recorded commands of operation `op`. */
inline std::vector<cuitest::Recorded>
Commands(const cuitest::CmdRecorder &rec, const std::string &op)
{
   std::vector<cuitest::Recorded> out;
   for (const auto &r : rec.recorded) {
      if (r.kind == "cmd" && r.op == op) {
         out.push_back(r);
      }
   }
   return out;
}

/* An input's value, or "<none>". */
inline std::string
Input(const cuitest::Recorded &r, const std::string &key)
{
   for (const auto &i : r.inputs) {
      if (i.first == key) {
         return i.second;
      }
   }
   return "<none>";
}

inline std::string
Sample()
{
   return edtest::ReadFile(std::string(CUI_CFG_CORPUS) + "/v8-every-device.ruk");
}

/* The sample under a running machine stand-in. */
class RunningSampleTest : public vmtest::RunningVMTest
{
protected:
   std::string MachineEntries() override { return Sample(); }
};

} // namespace committest
