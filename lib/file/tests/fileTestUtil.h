/*
 * fileTestUtil.h --
 *
 *    What the file module's tests share: a private scratch directory, quiet
 *    hooks that keep what the module logs and appends, the drop to an
 *    unprivileged user for permission cases, and lock lines spelled out
 *    from their format.
 */
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtimeHooks.h"

namespace filetest {

inline std::string gLog;
inline std::string gMessages;

inline void RecordLogV(const char *fmt, va_list args)
{
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   gLog += buf;
}

inline void RecordAppendV(const char *fmt, va_list args)
{
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   gMessages += buf;
}

inline void RecordPostV(int, const char *fmt, va_list args)
{
   RecordAppendV(fmt, args);
}

/* Ends the child with status 3 when the drop fails; returns in the child as
 * user and group 65534 otherwise. */
inline void
DropToNobody()
{
   if (getuid() == 0 &&
       (setgroups(0, NULL) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)) {
      _exit(3);
   }
}

inline std::string
ReadFile(const std::string &path)
{
   std::string text;
   FILE *f = fopen(path.c_str(), "r");
   if (f == NULL) {
      return "<missing>";
   }
   char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
      text.append(buf, n);
   }
   fclose(f);
   return text;
}

inline void
WriteFile(const std::string &path, const std::string &text, mode_t mode = 0644)
{
   FILE *f = fopen(path.c_str(), "w");
   ASSERT_NE(nullptr, f) << path;
   fputs(text.c_str(), f);
   fclose(f);
   chmod(path.c_str(), mode);
}

/* The first 8 hex digits of this boot's id. */
inline std::string
Boot()
{
   return ReadFile("/proc/sys/kernel/random/boot_id").substr(0, 8);
}

/* Field 22 of /proc/<pid>/stat, counted after the command name; "" when gone. */
inline std::string
Ticks(pid_t pid)
{
   std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
   size_t at = stat.rfind(')');
   if (stat == "<missing>" || at == std::string::npos) {
      return "";
   }
   at += 2;   // field 3
   for (int field = 3; field < 22; field++) {
      at = stat.find(' ', at) + 1;
   }
   return stat.substr(at, stat.find(' ', at) - at);
}

/* A lock line: "%10d", the host word when given, the start word when given, spelled out. */
inline std::string
LineWithStart(pid_t pid, const std::string &host, const std::string &start)
{
   std::string digits = std::to_string(pid);
   std::string line = std::string(10 - digits.size(), ' ') + digits;
   if (!host.empty()) {
      line += " " + host;
   }
   if (!start.empty()) {
      line += " start=" + start;
   }
   return line + "\n";
}

/* A line as a process writes it: with its start while it runs ("" after). */
inline std::string
Line(pid_t pid, const std::string &host = "")
{
   std::string ticks = Ticks(pid);
   return LineWithStart(pid, host, ticks.empty() ? "" : Boot() + ":" + ticks);
}

/* A scratch directory (world-searchable, so an unprivileged child can use
 * what the test opens up for it) and recording hooks. */
class ScratchDir : public ::testing::Test {
protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/fileTest.XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
      chmod(tmpl, 0755);
      gLog.clear();
      gMessages.clear();
      RuntimeHooks hooks = {};
      hooks.logV = RecordLogV;
      hooks.warningV = RecordLogV;
      hooks.msgAppendV = RecordAppendV;
      hooks.msgPostV = RecordPostV;
      RuntimeHooks_Install(&hooks);
   }

   void TearDown() override
   {
      RuntimeHooks_Reset();
      std::string cmd = "chmod -R u+rwx '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'";
      system(cmd.c_str());
   }

   std::string Path(const std::string &name) const { return dir + "/" + name; }

   std::string dir;
};

} // namespace filetest
