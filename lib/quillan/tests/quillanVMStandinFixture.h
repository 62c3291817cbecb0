/*
 * quillanVMStandinFixture.h --
 *
 *    VM objects against the Linux stand-in host that the launcher starts:
 *    the authentication services (interface 11.4, 9.0 and 8.10) hand
 *    "control" for a configuration path to the stand-in VM process, whose
 *    machine is described by words of the path and which runs the lines
 *    a test sends it (message 445; tests/peers/ruk/rukIpcControl.h and
 *    rukIpcControlOps.h).  Each batch of lines ends by flipping the
 *    commit word (3), so a test waits for that event instead of for time.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "dazavo.h"
#include "quillanInt.h"
#include "quillanStandinTarget.h"

namespace quillantest {

class VMStandinFixture : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(ReadTarget("TAMRIC_TEST_AUTHD_V11", &v11));
      ASSERT_TRUE(ReadTarget("TAMRIC_TEST_AUTHD_V9", &v9));
      ASSERT_TRUE(ReadTarget("TAMRIC_TEST_AUTHD_V810", &v810));
      user = getenv("TAMRIC_TEST_AUTHD_USER");
      password = getenv("TAMRIC_TEST_AUTHD_PASSWORD");
   }

   void TearDown() override
   {
      for (QuillanVM *vm : made_) {
         Quillan_VMDestroy(vm);
      }
      for (QuillanServer *server : servers_) {
         Quillan_ServerDestroy(server);
      }
   }

   /* An unconnected object for `path` at the stand-in `t`. */
   QuillanVM *NewVM(const std::string &path, const Target &t)
   {
      QuillanServer *server =
         Quillan_ServerNew(t.host.c_str(), t.port, user.c_str(), password.c_str());
      servers_.push_back(server);
      QuillanVM *vm = Quillan_VMNew(server, path.c_str());
      made_.push_back(vm);
      return vm;
   }

   QuillanVM *Connected(const std::string &path, const Target *t = NULL)
   {
      QuillanVM *vm = NewVM(path, t != NULL ? *t : v11);
      EXPECT_TRUE(Quillan_VMConnect(vm, false)) << LastText(vm);
      return vm;
   }

   std::string LastText(QuillanVM *vm)
   {
      char *text = NULL;
      Quillan_VMGetLastError(vm, &text);
      std::string copy = text != NULL ? text : "";
      Quillan_Free(text);
      return copy;
   }

   /*
    * Sends the lines, then the flip of the commit word, and handles what
    * comes back until that flip arrived.  false when the wait failed.
    */
   bool Run(QuillanVM *vm, std::initializer_list<const char *> lines)
   {
      int32_t flipped = vm->appState[3] == 1880 ? 1881 : 1880;
      std::string marker = "state 3 " + std::to_string(flipped);
      std::vector<const char *> all(lines);
      all.push_back(marker.c_str());
      for (const char *line : all) {
         if (!QuillanVMIsUp(vm)) {
            return false;
         }
         DAZavo_SendMsg(445, vm->ipcThread, line);
      }
      while (QuillanVMIsUp(vm) && vm->appState[3] != flipped) {
         if (!QuillanVMWaitForChange(vm, &vm->appState[3], NULL, kGenerousUs)) {
            return false;
         }
      }
      return vm->appState[3] == flipped;
   }

   static const uint64_t kGenerousUs = 120000000;   // never reached while the peer is up
   Target v11, v9, v810;
   std::string user, password;
   std::vector<QuillanVM *> made_;
   std::vector<QuillanServer *> servers_;
};

} // namespace quillantest
