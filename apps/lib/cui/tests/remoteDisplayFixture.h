/*
 * remoteDisplayFixture.h --
 *
 *    A machine's remote screen against the fixture publisher: the console's
 *    own host names the remote-display program beside the machine program
 *    (both stand-ins, under their real names).  The display program runs
 *    the landed schema from duzDisplay.fixture, drawing where the tree has
 *    the display's nodes, and records its arguments, the greeting and what
 *    it drew in `record`.  SetUp waits for the publisher's host and makes
 *    the console's own host; OpenDisplayHost opens the machine's host with
 *    the machine's subtrees mounted.
 */
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "cui/localHost.h"
#include "remoteHostFixture.h"
#include "vmdbLayout/cnx.h"

namespace remotehost {

class DisplayHostTest : public PublisherHostTest {
protected:
   std::string record;
   std::unique_ptr<cui::LocalHost> consoleHost;

   void BeforeStart() override
   {
      const std::string bin = home / "bin";
      mkdir(bin.c_str(), 0755);
      ASSERT_EQ(0, symlink(CUI_RUK_STANDIN, (bin + "/tamric-ruk").c_str()));
      ASSERT_EQ(0, symlink(CUI_DUZ_STANDIN, (bin + "/tamric-remotemks").c_str()));
      setenv("TAMRIC_RUK_FULLPATH", (bin + "/tamric-ruk").c_str(), 1);
      record = home / "duz-record";
      setenv("TAMRIC_STANDIN_RECORD", record.c_str(), 1);
      setenv("TAMRIC_STANDIN_FIXTURE", CUI_FIXTURE_DIR "/duzDisplay.fixture", 1);
      setenv("TAMRIC_STANDIN_DUZ_SCHEMA", "1", 1);
   }

   void SetUp() override
   {
      PublisherHostTest::SetUp();
      ASSERT_TRUE(RunUntil([&] { return !Get("/host2/#_client/info/hostname").empty(); }));
      /* The console's own host names the display program to start. */
      char own[VMDB_PATH_SIZE] = "";
      ASSERT_GE(VMClient_GetRootPath(client, own), 0);
      consoleHost = std::make_unique<cui::LocalHost>(nullptr, cui::NewVmdbCtx(), own);
      cui::SetLocalHost(consoleHost.get());
   }

   void TearDown() override
   {
      cui::SetLocalHost(nullptr);
      consoleHost.reset();
      PublisherHostTest::TearDown();
      unsetenv("TAMRIC_STANDIN_RECORD");
      unsetenv("TAMRIC_STANDIN_FIXTURE");
      unsetenv("TAMRIC_STANDIN_DUZ_SCHEMA");
   }

   /* The publisher's machine in *host, its subtrees below `root` mounted. */
   void OpenDisplayHost(const char *root, cui::Host **host)
   {
      *host = Open("linuxHost.fixture",
                   {"--fixture", std::string(CUI_FIXTURE_DIR "/duzMachine.fixture")});
      ASSERT_NE(nullptr, *host);
      bool mounted = false, failed = false;
      (*host)->GetConnection()->MountVMPaths(root, [&] { mounted = true; },
                                             [&](const vmdb::Error &) { failed = true; });
      ASSERT_TRUE(RunUntil([&] { return mounted || failed; }));
      ASSERT_TRUE(mounted);
   }
};

} // namespace remotehost
