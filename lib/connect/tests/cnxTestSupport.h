/*
 * cnxTestSupport.h --
 *
 *    Settings, captured log lines and a temporary directory for the
 *    connection tests, and the SSL set-up the stand-ins share with the
 *    client (one TLS context per process).
 */
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "authdStandin.h"
#include "cnx.h"
#include "cnxInt.h"
#include "runtimeHooks.h"
#include "ssl.h"

namespace cnxtest {

// Backs the runtime hooks with in-memory preferences and a log buffer, so a test can plant
// settings with SetPref and read back what was logged with LogText. One mutex guards the
// preferences, the log and the tap. The fixture prepares the directory, certificate and TLS
// settings once per process. Each test then starts with that shared state emptied, the hooks
// installed and a fresh connection.
inline std::mutex gLock;
inline std::map<std::string, std::string> gPrefs;
inline std::string gLog;
inline void (*gLogTap)(const std::string &line);

inline bool
PrefBool(bool def, const char *name)
{
   std::lock_guard<std::mutex> guard(gLock);
   auto it = gPrefs.find(name);
   // Only the exact text "TRUE" counts as true: a stored "true" or "1" gives false even when def
   // is true.
   return it == gPrefs.end() ? def : it->second == "TRUE";
}

inline int32_t
PrefLong(int32_t def, const char *name)
{
   std::lock_guard<std::mutex> guard(gLock);
   auto it = gPrefs.find(name);
   // Text that is not a number gives 0, not def; "12x" gives 12.
   return it == gPrefs.end() ? def : atoi(it->second.c_str());
}

inline char *
PrefString(const char *def, const char *name)
{
   std::lock_guard<std::mutex> guard(gLock);
   auto it = gPrefs.find(name);
   const char *value = it == gPrefs.end() ? def : it->second.c_str();
   // Copied while the lock is held, since value may point into the map; the caller owns the copy.
   return value != NULL ? strdup(value) : NULL;
}

inline void
CaptureLog(const char *fmt, va_list args)
{
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   void (*tap)(const std::string &);
   {
      std::lock_guard<std::mutex> guard(gLock);
      gLog += buf;
      tap = gLogTap;
   }
   // Called with the lock released, so a tap may itself use LogText or SetPref; the mutex is not
   // recursive.
   if (tap != NULL) {
      tap(buf);
   }
}

inline void
SetPref(const std::string &name, const std::string &value)
{
   std::lock_guard<std::mutex> guard(gLock);
   gPrefs[name] = value;
}

inline std::string
LogText()
{
   std::lock_guard<std::mutex> guard(gLock);
   return gLog;
}

inline std::string gDir;
inline authdstandin::TestCertificate gCert;

class CnxTest : public ::testing::Test {
protected:
   /* Once per process: the TLS context, with its trusted authorities, lives
    * as long as the process. */
   static void SetUpTestSuite()
   {
      if (!gDir.empty()) {
         return;
      }
      char tmpl[] = "/tmp/cnxTestXXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      gDir = tmpl;
      atexit([] {
         std::string cmd = "rm -rf '" + gDir + "'";
         (void)!system(cmd.c_str());
      });
      ASSERT_TRUE(authdstandin::MakeTestCertificate(gDir, &gCert));
      SSL_Init(NULL, NULL, NULL);
      SSL_SetCertificateFiles(gCert.certFile.c_str(), gCert.keyFile.c_str());
      ASSERT_TRUE(SSL_AddTrustedCAFile(gCert.caFile.c_str()));
      SSL_SetPinFile((gDir + "/pins").c_str());
   }

   void SetUp() override
   {
      {
         // This scope ends before the hooks go in, because CaptureLog and the preference readers
         // take the same lock.
         std::lock_guard<std::mutex> guard(gLock);
         gPrefs.clear();
         gLog.clear();
         gLogTap = NULL;
      }
      RuntimeHooks hooks = {};
      hooks.logV = CaptureLog;
      hooks.warningV = CaptureLog;
      hooks.prefGetBool = PrefBool;
      hooks.prefGetLong = PrefLong;
      hooks.prefGetString = PrefString;
      hooks.prefGetPathName = PrefString;
      RuntimeHooks_Install(&hooks);
      cnx = Cnx_NewConnection();
   }

   void TearDown() override
   {
      Cnx_FreeConnection(cnx);
      Cnx_FreeParams(params);
      RuntimeHooks_Reset();
      CnxSetReadLimitsForTest(600 * 1000, 58 * 1000);
   }

   std::string Error() { return cnx->errorText != NULL ? cnx->errorText : ""; }

   CnxConnection *cnx = nullptr;
   // A test that sets this leaves the freeing to TearDown.
   CnxParams *params = nullptr;
};

/* Reads what arrives on fd until `want` bytes or the bound. */
inline std::string
ReadFor(int fd, size_t want)
{
   std::string got;
   char buf[256];
   while (got.size() < want) {
      struct pollfd pfd = {fd, POLLIN, 0};
      // The 10-second bound applies to each wait, not to the whole call; a timeout or poll error
      // returns what has arrived so far.
      if (poll(&pfd, 1, 10000) != 1) {
         break;
      }
      // Never reads past want: for 300 bytes, at most 256 and then the remaining 44, leaving later
      // data on fd.
      ssize_t n = read(fd, buf, std::min(sizeof buf, want - got.size()));
      if (n <= 0) {
         break;
      }
      got.append(buf, n);
   }
   return got;
}

} // namespace cnxtest
