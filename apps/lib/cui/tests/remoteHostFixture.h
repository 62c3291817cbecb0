/*
 * remoteHostFixture.h --
 *
 *    Hosts reached through the host manager over real connections, and
 *    what one connect request heard:
 *      - HostTest: the console with a host manager, runtime hooks a test
 *        may add to (put back at its end);
 *      - PublisherHostTest: the fixture publisher on a loopback port, with
 *        a control channel, for hosts the real services cannot be made to
 *        be;
 *      - StandinHostMgrTest: the stand-in host over TLS with alice's
 *        password and one machine file of its own.
 */
#pragma once

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "authdStandin.h"
#include "cuiHarness.h"
#include "cui/host.h"
#include "cui/hostMgr.h"
#include "prefSettings.h"
#include "publisherStandin.h"
#include "runtimeHooks.h"
#include "ssl.h"
#include "standinControl.h"
#include "standinHost.h"

namespace remotehost {

using standintest::AllowClearTextLogin;

/* What one connect request heard back. */
struct Outcome {
   cui::Host *host = nullptr;
   int done = 0;
   bool made = false;
   int errors = 0;
   bool cancelled = false;
   std::string text;

   bool Heard() const { return done + errors > 0; }
   cui::HostMgr::DoneSlot Done()
   {
      return [this](cui::Host *h, bool m) {
         host = h;
         made = m;
         done++;
      };
   }
   cui::CompletionSlot Error()
   {
      return [this](bool c, const cui::Error &e) {
         cancelled = c;
         text = e.what();
         errors++;
      };
   }
};

class HostTest : public cuitest::ConsoleTest {
protected:
   cui::HostMgr mgr;
   RuntimeHooks saved = {};
   bool hooked = false;

   void TearDown() override
   {
      if (hooked) {
         RuntimeHooks_Install(&saved);
      }
      ConsoleTest::TearDown();
   }

   void Hook(const RuntimeHooks &hooks)
   {
      if (!hooked) {
         PrefSettings::Values().clear();
         saved = *RuntimeHooks_Get();
         hooked = true;
      }
      RuntimeHooks_Install(&hooks);
   }

   bool Connect(const std::string &address, const std::string &password, Outcome *out)
   {
      mgr.ConnectRemote(address, standintest::kUser, password, out->Done(), out->Error());
      return RunUntil([&] { return out->Heard(); });
   }
};

/* The fixture publisher on a loopback port, with a control channel. */
class PublisherHostTest : public HostTest {
protected:
   std::vector<std::unique_ptr<standintest::Program>> publishers;
   std::vector<int> controls;

   void TearDown() override
   {
      for (int fd : controls) {
         close(fd);
      }
      HostTest::TearDown();
   }

   /* The publisher's address for `fixture`. */
   std::string StartPublisher(const std::string &fixture, bool schema = true,
                              const std::vector<std::string> &more = {})
   {
      std::vector<std::string> options = {"--fixture", std::string(CUI_FIXTURE_DIR "/") + fixture};
      if (schema) {
         options.push_back("--schema");
      }
      options.insert(options.end(), more.begin(), more.end());
      auto publisher = std::make_unique<standintest::Program>();
      int control = -1;
      int port = standintest::StartPublisher(*publisher, CUI_HOST_STANDIN, options, &control);
      if (port == 0) {
         return "";
      }
      publishers.push_back(std::move(publisher));
      controls.push_back(control);
      /* The publisher speaks no SSL: the console is told to log in anyway. */
      RuntimeHooks hooks = *RuntimeHooks_Get();
      hooks.prefGetBool = AllowClearTextLogin;
      Hook(hooks);
      return "127.0.0.1:" + std::to_string(port);
   }

   /* A value written on the last publisher, once the console sees it. */
   bool Publish(cui::Host *host, const std::string &node, const std::string &value)
   {
      std::string full = host->GetVmdbPath() + node;
      if (standintest::ControlStatement(controls.back(), "value " + full + " " + value) !=
          "ok\n") {
         return false;
      }
      return RunUntil([&] { return Get(full) == value; });
   }

   cui::Host *Open(const std::string &fixture, const std::vector<std::string> &more = {})
   {
      Outcome out;
      if (!Connect(StartPublisher(fixture, true, more), "any", &out) || out.host == nullptr) {
         ADD_FAILURE() << "no host from " << fixture << ": " << out.text;
      }
      return out.host;
   }
};

/* The stand-in host: its daemon behind the authentication service over
 * TLS, alice with her password, one machine file ready to register. */
class StandinHostMgrTest : public HostTest {
protected:
   standintest::StandinHost standin;
   std::string machine;

   void SetUp() override
   {
      HostTest::SetUp();
      machine = standin.AddMachine("first");
      ASSERT_TRUE(standin.Prepare());
      ASSERT_TRUE(standin.Start());
      saved = *RuntimeHooks_Get();
      hooked = true;
      PrefSettings::Install();
      PrefSettings::Values()["authd.runDirectory"] = standin.Path("run");
      PrefSettings::Values()["authd.socketOwnerUid"] = std::to_string(getuid());
      ASSERT_TRUE(SSL_AddTrustedCAFile(standin.CaFile().c_str()));
   }

   bool ConnectStandin(Outcome *out, const std::string &password = standintest::kPassword)
   {
      return Connect(standin.Address(), password, out);
   }

   /* A command on the host's "vms/" through its mount; its outcome. */
   std::string RunVmsCmd(cui::Host *host, const std::string &op)
   {
      std::string inst =
         vmhstest::IssueCmd(ctx, host->GetVmdbPath() + "vms/", op, {{"in/cfgPath", machine}});
      if (inst.empty()) {
         return "<not issued>";
      }
      RunUntil([&] {
         std::string s = Get(inst + "status");
         return s == "done" || s == "error";
      });
      return vmhstest::Outcome(ctx, inst);
   }
};

} // namespace remotehost
