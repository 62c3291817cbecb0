/*
 * The command recorder on the console's own host services: a command
 * element is recorded with its area, operation and inputs, in commit order
 * beside requests.
 */

#include "cmdRecorder.h"
#include "cuiHarness.h"

namespace {

class CmdRecorderTest : public cuitest::ConsoleTest {};

TEST_F(CmdRecorderTest, CommandsAndRequestsInOrder)
{
   cuitest::CmdRecorder rec(appCtx());
   rec.Baseline("/user/prefState/");
   const std::string area = "/host2/#_client/util/file/";
   std::string inst = vmhstest::IssueCmd(ctx, area, "parse", {{"in/filename", "/vms/alpha.ruk"}});
   ASSERT_NE("", inst);
   prefs().SetKvm(true);
   ASSERT_TRUE(RunUntil([&] { return Get(inst + "status") == "done" && prefs().GetKvm(); }));
   const std::vector<cuitest::Recorded> expected = {
      {"cmd", area, "parse", {{"filename", "/vms/alpha.ruk"}}},
      {"req", "/user/prefState/", "", {{"val/vaze/kvm", "1"}}},
   };
   EXPECT_EQ(expected, rec.recorded);
}

} // namespace
