/*
 * The host's utility commands: access rights with and without a per-user
 * policy, administrator rights, the memory limit, blank floppy images, raw
 * CD-ROM access, tips and printers, each issued as a client issues them.
 */

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "msg.h"
#include "vmhsHostCmds.h"
#include "vmhsInt.h"
#include "vmhsTestEnv.h"
#include "vmuserSecPolicy.h"

namespace {

using vmhstest::Get;
using vmhstest::Host;

// SetUp lets the base fixture prepare the home first, then starts the host; TearDown goes the
// other way round, so the host has stopped before the base fixture cleans up.
class HostCmdsTest : public vmhstest::HomeTest {
protected:
   Host host;

   void SetUp() override
   {
      HomeTest::SetUp();
      // A fatal failure here makes gtest skip the test body, but TearDown still runs, so Stop() is
      // also called on a host whose Start failed.
      ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   }
   void TearDown() override
   {
      host.Stop();
      HomeTest::TearDown();
   }
   // Nothing is put between Root() and "util/", so the root has to end in a slash; the result ends
   // in one too.
   std::string Util(const std::string &area) { return host.Root() + "util/" + area + "/"; }
};

TEST_F(HostCmdsTest, MemoryLimitIsComputedIn64Bits)
{
   // The answers fit 25 * hostMem / pct in whole numbers, times 4, with 3600 as the ceiling. 25 *
   // 1000 / 50 = 500 gives 2000, and 5000000000 / 2000000000 = 2 gives 8, where 100 * hostMem /
   // pct would give 10. A zero or negative percentage gives the ceiling instead of a division.
   const struct {
      int32_t hostMem, pct, answer;
   } cases[] = {
      {1000, 50, 2000}, {1000, 3, 3600}, {1000, 0, 3600}, {1000, -5, 3600},
      {200000000, 50, 3600},   // 25 times this is past 32 bits
      {200000000, 2000000000, 8},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.hostMem) + " " + std::to_string(c.pct));
      std::string inst;
      EXPECT_EQ("done", host.Run(Util("memory"), "getVmMaxMb",
                                 {{"in/hostMemForVms", std::to_string(c.hostMem)},
                                  {"in/minVmMemPct", std::to_string(c.pct)}},
                                 &inst));
      // Run reports through inst where this command instance lives in the database; its results
      // stand below that path under op/<command>/out.
      EXPECT_EQ(std::to_string(c.answer), Get(host.ctx, inst + "op/getVmMaxMb/out/vmMaxMb"));
   }
}

TEST_F(HostCmdsTest, FloppyImagesAreBlankPrivateAndNeverReplaceAFile)
{
   const std::string image = home / "a.flp";
   std::string inst;
   ASSERT_EQ("done", host.Run(Util("floppy"), "createFloppy", {{"in/file", image}}, &inst));
   struct stat st;
   ASSERT_EQ(0, stat(image.c_str(), &st));
   // 1474560 bytes is the 1.44 MB format: 80 tracks, 2 sides, 18 sectors of 512 bytes.
   EXPECT_EQ(1474560, st.st_size);
   EXPECT_EQ(0600u, st.st_mode & 0777);
   std::ifstream in(image, std::ios::binary);
   std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   // An empty string would pass this check as well, so it proves a blank image only together with
   // the size checked above.
   EXPECT_EQ(std::string::npos, bytes.find_first_not_of('\0'));

   const std::string kept = home / "kept.flp";
   // The temporary stream is closed at the end of the statement, so the text is on disk before the
   // command meets the file.
   std::ofstream(kept) << "alice's floppy";
   // An outcome is the word "error", a code and a message. Failures of the file system share code
   // -1 and differ in their system error text, while a missing argument is refused with -6.
   const struct {
      const char *name;
      vmhstest::Args in;
      std::string outcome;
   } errors[] = {
      {"existing file", {{"in/file", kept}}, "error -1 File exists"},
      {"no directory", {{"in/file", home / "none/b.flp"}}, "error -1 No such file or directory"},
      {"no file", {}, "error -6 Invalid argument"},
   };
   for (const auto &e : errors) {
      SCOPED_TRACE(e.name);
      EXPECT_EQ(e.outcome, host.Run(Util("floppy"), "createFloppy", e.in));
   }
   // Read only after all the refused requests, so damage done by any of them would show here.
   std::ifstream k(kept);
   std::string text((std::istreambuf_iterator<char>(k)), std::istreambuf_iterator<char>());
   EXPECT_EQ("alice's floppy", text);
}

TEST_F(HostCmdsTest, SmallCommandsAndTheirErrors)
{
   // A regular file exists and can be opened but is no CD-ROM device, so the command succeeds and
   // answers "0" instead of failing.
   const std::string plain = home / "plain.iso";
   std::ofstream(plain) << "x";
   // The administrator's expected answer is taken from the effective user at run time, so the
   // table holds both for root and for an ordinary user.
   const struct {
      const char *area, *op;
      vmhstest::Args in;
      std::string outcome;
      const char *out;     // output relative to the operation
      const char *value;
   } cases[] = {
      {"cdrom", "getRawSupport", {{"in/device", plain}}, "done", "out/rawSupport", "0"},
      {"cdrom", "getRawSupport", {}, "error -6 Invalid argument", nullptr, nullptr},
      {"printer", "enumPrinters", {}, "error -3 Not implemented", nullptr, nullptr},
      {"printer", "getDefaultPrinter", {}, "error -3 Not implemented", nullptr, nullptr},
      {"printer", "sharePrinter", {}, "error -3 Not implemented", nullptr, nullptr},
      {"access", "hasAdminPriv", {}, "done", "out/admin", geteuid() == 0 ? "1" : "0"},
      {"access", "getVmAccess", {}, "error -6 Invalid argument", nullptr, nullptr},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.area) + " " + c.op);
      std::string inst;
      EXPECT_EQ(c.outcome, host.Run(Util(c.area), c.op, c.in, &inst));
      // Rows that expect an error name no output, and nothing is looked up for them.
      if (c.out != nullptr) {
         EXPECT_EQ(c.value, Get(host.ctx, inst + "op/" + c.op + "/" + c.out));
      }
   }
}

TEST_F(HostCmdsTest, TipsWrapToTheFirstAfterTheLast)
{
   const std::string catalog = home / "tips.vmsg";
   std::ofstream(catalog) << "tip.0 = \"Machines start faster when suspended.\"\n"
                             "tip.1 = \"Snapshots keep a machine's past.\"\n";
   // The tips come from the message catalog of the current locale, so the two of this test must be
   // loaded before the first command runs.
   ASSERT_TRUE(Msg_LoadMessageFile(Msg_GetLocale(), catalog.c_str()));
   // The input is the index of the tip shown last and the answer is the one after it: 0 gives 1,
   // and 1 wraps to 0. An index far past the end, such as 57, also starts again at 0. The index
   // that comes out is the one to pass in next time.
   const struct {
      const char *index;
      const char *text;
      const char *used;
   } cases[] = {
      {"0", "Snapshots keep a machine's past.", "1"},
      {"1", "Machines start faster when suspended.", "0"},
      {"57", "Machines start faster when suspended.", "0"},
   };
   for (const auto &c : cases) {
      std::string inst;
      EXPECT_EQ("done", host.Run(Util("tip"), "getNextTip", {{"in/index", c.index}}, &inst));
      EXPECT_EQ(c.text, Get(host.ctx, inst + "op/getNextTip/out/text")) << c.index;
      EXPECT_EQ(c.used, Get(host.ctx, inst + "op/getNextTip/out/index")) << c.index;
   }
}

/* The console's database has no per-user policy: a machine is never
 * private and cannot be made so. */
TEST_F(HostCmdsTest, AccessWithoutAPerUserPolicy)
{
   const std::string cfg = home / "a.ruk";
   std::ofstream(cfg) << vmhstest::kMachineCfg;
   std::string inst;
   EXPECT_EQ("done", host.Run(Util("access"), "getVmAccess", {{"in/cfgPath", cfg}}, &inst));
   EXPECT_EQ("0", Get(host.ctx, inst + "op/getVmAccess/out/access/private"));
   // Even asking for the state the machine is already in, not private, is an error without a
   // policy.
   EXPECT_EQ("error -1 Failed to set the private user",
             host.Run(Util("access"), "setVmAccess",
                      {{"in/cfgPath", cfg}, {"in/access/private", "0"}}));
}

/* With the per-user policy installed, a private machine reads as private
 * and clearing its private user makes it shared again. */
TEST_F(HostCmdsTest, AccessWithAPerUserPolicy)
{
   const std::string cfg = home / "a.ruk";
   std::ofstream(cfg) << vmhstest::kMachineCfg;
   // The policy is asked by the resolved path while the commands get the plain one, so both must
   // lead to the same machine even if the home lies behind a link. realpath allocates the string,
   // which is freed at the end of the test.
   char *canonical = realpath(cfg.c_str(), nullptr);
   ASSERT_EQ(nullptr, VmdbDb_GetSecPolicy(host.db));   // the console has none
   VmdbSecPolicy *sp = VmuSP_Create(host.db, nullptr, nullptr);
   ASSERT_NE(nullptr, sp);
   sp->ops->AddRef(sp);   // ours, beside the database's
   VmuSP_SetHostId(sp, host.Root().c_str());
   ASSERT_EQ(VMDB_S_OK, VmuSP_AddVM(sp, canonical, "/vm/#1", nullptr, "1"));
   VmdbDb_SetSecPolicy(host.db, sp);

   // Each call issues a new command, so the answer is read afresh. A failed command returns its
   // outcome text in place of the flag, which makes the reason appear in the failed comparison.
   auto isPrivate = [&] {
      std::string inst;
      std::string outcome = host.Run(Util("access"), "getVmAccess", {{"in/cfgPath", cfg}}, &inst);
      return outcome == "done" ? Get(host.ctx, inst + "op/getVmAccess/out/access/private")
                               : outcome;
   };
   EXPECT_EQ("0", isPrivate());
   /* Made private, the machine is the requester's: a command of this
    * process's own context has no requester to give it to. */
   EXPECT_EQ("error -6 Invalid argument",
             host.Run(Util("access"), "setVmAccess",
                      {{"in/cfgPath", cfg}, {"in/access/private", "1"}}));
   // Set directly in the policy, because the command refused just above for want of a requester.
   // The call reports success with a nonzero value.
   ASSERT_NE(0, VmuSP_SetPrivateUser(sp, canonical, "alice"));
   EXPECT_EQ("1", isPrivate());
   EXPECT_EQ("done", host.Run(Util("access"), "setVmAccess",
                              {{"in/cfgPath", cfg}, {"in/access/private", "0"}}));
   EXPECT_EQ("0", isPrivate());
   // Asks the policy itself, so that the command's answer is not the only evidence that the
   // private user is gone.
   EXPECT_EQ(nullptr, VmuSP_GetPrivateUser(sp, canonical));

   // The database gives up the policy before the test drops its own reference; that reference is
   // what keeps sp usable for the direct calls above.
   VmdbDb_ClearSecPolicy(host.db);
   sp->ops->Release(sp);
   free(canonical);
}

}  // namespace
