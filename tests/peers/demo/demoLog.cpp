/*
 * demoLog.cpp --
 *
 *    The kept log of the demo programs: a bounded list of whole lines.
 */

#include "demoLog.h"

#include <stdarg.h>
#include <string.h>

#include <deque>
#include <mutex>
#include <string>

#include "runtimeHooks.h"

namespace demostandin {

namespace {

std::mutex gLock;
std::deque<std::string> gLines;
std::string gPartial;   // a line whose end has not been logged yet

void
Keep(const char *fmt, va_list args)
{
   char buf[1024];
   vsnprintf(buf, sizeof buf, fmt, args);
   std::lock_guard<std::mutex> guard(gLock);
   gPartial += buf;
   size_t end;
   while ((end = gPartial.find('\n')) != std::string::npos) {
      gLines.push_back(gPartial.substr(0, end));
      gPartial.erase(0, end + 1);
      if (gLines.size() > (size_t)kKeptLogLines) {
         gLines.pop_front();
      }
   }
}

} // namespace

void
KeepLog()
{
   RuntimeHooks hooks;
   memset(&hooks, 0, sizeof hooks);
   hooks.logV = Keep;
   hooks.warningV = Keep;
   RuntimeHooks_Install(&hooks);
}

void
PrintKeptLog(FILE *out)
{
   std::lock_guard<std::mutex> guard(gLock);
   for (const std::string &line : gLines) {
      fprintf(out, "log: %s\n", line.c_str());
   }
   if (!gPartial.empty()) {
      fprintf(out, "log: %s\n", gPartial.c_str());
   }
}

} // namespace demostandin
