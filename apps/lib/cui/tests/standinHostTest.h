/*
 * standinHostTest.h --
 *
 *    A console connected to the stand-in host over TLS as alice, through
 *    the host manager: the host object is `host` once SetUp is done.  A
 *    test puts its machines and files in place in BeforeHostStart.
 */
#pragma once

#include <unistd.h>

#include <string>

#include "cuiHarness.h"
#include "cui/host.h"
#include "cui/hostMgr.h"
#include "prefSettings.h"
#include "ssl.h"
#include "standinHost.h"

namespace standintest {

class StandinHostTest : public cuitest::ConsoleTest {
protected:
   StandinHost standin;
   cui::HostMgr mgr;
   RuntimeHooks saved = {};
   cui::Host *host = nullptr;

   /* Before the stand-in host starts. */
   virtual void BeforeHostStart() {}

   void SetUp() override
   {
      ConsoleTest::SetUp();
      BeforeHostStart();
      ASSERT_TRUE(standin.Prepare());
      ASSERT_TRUE(standin.Start());
      saved = *RuntimeHooks_Get();
      PrefSettings::Install();
      PrefSettings::Values()["authd.runDirectory"] = standin.Path("run");
      PrefSettings::Values()["authd.socketOwnerUid"] = std::to_string(getuid());
      ASSERT_TRUE(SSL_AddTrustedCAFile(standin.CaFile().c_str()));
      std::string error;
      bool heard = false;
      mgr.ConnectRemote(standin.Address(), kUser, kPassword,
                        [&](cui::Host *h, bool) { host = h; heard = true; },
                        [&](bool, const cui::Error &e) { error = e.what(); heard = true; });
      ASSERT_TRUE(RunUntil([&] { return heard; }));
      ASSERT_NE(nullptr, host) << error;
      host->destroyed.connect([&] { host = nullptr; });
   }
   void TearDown() override
   {
      if (host != nullptr) {
         mgr.ReleaseHost(host);
      }
      RuntimeHooks_Install(&saved);
      ConsoleTest::TearDown();
   }
};

} // namespace standintest
