/*
 * hostFixture.h --
 *
 *    The page glue's console with hosts to mount: the stand-in host over
 *    TLS (through VMClient_ConnectHost) and the fixture publisher, whose
 *    control channel writes what a real host cannot be made to write.
 */
#pragma once

#include <string>
#include <vector>

#include "pageFixture.h"
#include "publisherStandin.h"
#include "standinControl.h"
#include "standinHost.h"

namespace pagetest {

class HostTest : public PageTest {
protected:
   standintest::Program publisher;
   int publisherControl = -1;
   std::vector<std::string> cnxs;
   RuntimeHooks saved = {};
   bool hooked = false;

   void TearDown() override
   {
      DisconnectAll();
      if (publisherControl >= 0) {
         close(publisherControl);
      }
      if (hooked) {
         RuntimeHooks_Install(&saved);
      }
      PageTest::TearDown();
   }

   /* Hosts of two connections may have the same path: one at a time. */
   void DisconnectAll()
   {
      for (const std::string &cnx : cnxs) {
         VMClient_DisconnectHost(client, cnx.c_str());
      }
      cnxs.clear();
   }

   /* Connects and mounts the one host behind `address`; its path. */
   std::string Mount(const std::string &address, const std::string &password)
   {
      char cnx[VMDB_PATH_SIZE] = "";
      EXPECT_EQ(VMDB_S_OK, VMClient_ConnectHost(client, address.c_str(), standintest::kUser,
                                                password.c_str(), cnx))
         << VMClient_GetLastError(client);
      cnxs.push_back(cnx);
      VMClientHost *hosts = nullptr;
      size_t count = 0;
      EXPECT_EQ(VMDB_S_OK, VMClient_GetHostList(client, cnx, &hosts, &count));
      if (count != 1) {
         ADD_FAILURE() << count << " hosts";
         VMClient_FreeHostList(hosts, count);
         return "";
      }
      std::string host = hosts[0].hostPath;
      VMClient_FreeHostList(hosts, count);
      EXPECT_EQ(VMDB_S_OK, VMClient_MountHost(client, cnx, host.c_str()));
      return host;
   }

   void Hook(const RuntimeHooks &hooks)
   {
      if (!hooked) {
         saved = *RuntimeHooks_Get();
         hooked = true;
      }
      RuntimeHooks_Install(&hooks);
   }

   /* The fixture publisher with `fixture` (and the landed schema first
    * when `schema`), mounted; its host's path. */
   std::string StartPublisher(const std::string &fixture, bool schema)
   {
      std::vector<std::string> options = {"--fixture", std::string(VAZE_FIXTURE_DIR "/") + fixture};
      if (schema) {
         options.push_back("--schema");
      }
      int port = standintest::StartPublisher(publisher, CUI_HOST_STANDIN, options,
                                             &publisherControl);
      if (port == 0) {
         return "";
      }
      /* The publisher speaks no SSL: the console is told to log in anyway. */
      RuntimeHooks hooks = {};
      hooks.prefGetBool = standintest::AllowClearTextLogin;
      Hook(hooks);
      return Mount("127.0.0.1:" + std::to_string(port), "any");
   }

   /* A value written on the publisher, once the console sees it. */
   bool Publish(const std::string &path, const std::string &value)
   {
      if (standintest::ControlStatement(publisherControl, "value " + path + " " + value) !=
          "ok\n") {
         return false;
      }
      return RunUntil([&] { return Get(path) == value; });
   }

   bool SetCurrentHost(const std::string &host)
   {
      return VAZEVmdb_AppSetCurrentHost(ctx, host.c_str()) == VMDB_S_OK;
   }
};

} // namespace pagetest
