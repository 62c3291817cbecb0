/*
 * The host's small questions on the console's own host services: the
 * remote-display program's path, 64-bit and multiprocessor support, and a
 * machine's private-access flag.
 */

#include "cmdRecorder.h"
#include "consoleHostFixture.h"

namespace {

using hostfixture::Failure;
typedef hostfixture::ConsoleHostFixture HostUtilityTest;

TEST_F(HostUtilityTest, ProgramPathAndProcessorSupportFollowTheHostsNodes)
{
   const std::string executable = Get(kPath + "setup/rukFilePath/release");
   ASSERT_NE(std::string::npos, executable.rfind('/')) << executable;
   EXPECT_EQ(executable.substr(0, executable.rfind('/') + 1) + "tamric-remotemks",
             host->GetRemoteDuzPath());
   EXPECT_EQ(Get(kPath + "info/supports64Bit") == "1", host->Supports64Bit());
   EXPECT_EQ(atoi(Get(kPath + "info/logCpuNum").c_str()) > 1, host->IsMultiprocessor());
}

/* Two logical processors are the threshold; the schema's "-1" (not
 * known) and nonsense counts count as fewer. */
TEST_F(HostUtilityTest, LogicalCpuCountAnswersWhetherTwoProcessorsRun)
{
   const struct Case {
      int cpus;
      bool atLeastTwo;
   } cases[] = {{-1, false}, {0, false}, {1, false}, {2, true}, {16, true}};
   for (const Case &c : cases) {
      appCtx()[kPath + "info/logCpuNum/"] = vmdb::Value(c.cpus);
      EXPECT_EQ(c.atLeastTwo, host->GetLogicalCpuCount()) << c.cpus;
      EXPECT_EQ(c.atLeastTwo, host->IsMultiprocessor()) << c.cpus;
   }
}

/* The console's own services know no requesting user, so making a machine
 * private is refused there: the error slot alone hears it and the flag
 * stays clear. */
TEST_F(HostUtilityTest, PrivateAccessSetThenGet)
{
   Touch("m.ruk");
   const std::string cfg = dir + "/m.ruk";
   cuitest::CmdRecorder rec(appCtx());
   Failure fail;
   int got = -1;
   host->GetVmAccess(cfg, fail.Slot(), [&](bool p) { got = p; });
   ASSERT_TRUE(RunUntil([&] { return got >= 0 || fail.calls > 0; })) << fail.text;
   EXPECT_EQ(0, got);

   int done = 0;
   host->SetVmAccess(cfg, true, fail.Slot(), [&] { done++; });
   ASSERT_TRUE(RunUntil([&] { return done > 0 || fail.calls > 0; }));
   Drain();
   EXPECT_EQ(0, done);
   EXPECT_EQ(1, fail.calls);
   EXPECT_FALSE(fail.cancelled);
   EXPECT_LT(fail.code, 0);
   got = -1;
   host->GetVmAccess(cfg, fail.Slot(), [&](bool p) { got = p; });
   ASSERT_TRUE(RunUntil([&] { return got >= 0; }));
   EXPECT_EQ(0, got);

   const std::string area = kPath + "util/access/";
   const std::vector<cuitest::Recorded> expected = {
      {"cmd", area, "getVmAccess", {{"cfgPath", cfg}}},
      {"cmd", area, "setVmAccess", {{"access/private", "1"}, {"cfgPath", cfg}}},
      {"cmd", area, "getVmAccess", {{"cfgPath", cfg}}},
   };
   EXPECT_EQ(expected, rec.recorded);
}

} // namespace
