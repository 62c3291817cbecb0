/*
 * A new machine's configuration committed with "createVMCfg" on the
 * console's own host services: the recorder shows the element, the file
 * the host writes shows the outcome.
 */

#include "cfgCommitFixture.h"

#include "cui/vmEditableCreate.h"

namespace {

using committest::Commands;
using committest::Input;
using vmtest::Heard;

// VMEditableCreate is built from the host alone, so these tests leave the fixture's machine
// unstarted.
class EditableCreateTest : public vmtest::VMTest
{
protected:
   bool Started() override { return false; }
};

TEST_F(EditableCreateTest, ACommitWritesTheFileWithTheGuestAlwaysSent)
{
   // The recorder has to exist before the commit in order to see its command.
   cuitest::CmdRecorder rec(appCtx());
   cui::VMEditableCreate cfg(host.get());
   EXPECT_FALSE(cfg.IsStale());
   cfg.Load();
   EXPECT_EQ(1, cfg.GetExecState());
   const std::string path = std::string(home / "beta.ruk");
   cfg.SetCfgPath(path);
   cfg.SetName("New machine");
   // Read after Load and before the commit, this is the guest that both commands must carry
   // although no setter touches it.
   const std::string guest = cfg.GetGuestOSInfo().key;

   Heard h;
   cfg.Commit(h.Error(), h.Done());
   ASSERT_TRUE(Wait(h));
   EXPECT_EQ(1, h.done) << h.text;
   auto cmds = Commands(rec, "createVMCfg");
   ASSERT_EQ(1u, cmds.size());
   EXPECT_EQ(kHostPath + "util/vm/", cmds[0].area);
   EXPECT_EQ(path, Input(cmds[0], "file"));
   /* Never changed, and still sent. */
   EXPECT_EQ(guest, Input(cmds[0], "cfgVal/guestOS"));
   EXPECT_EQ("New machine", Input(cmds[0], "cfgVal/name"));
   EXPECT_NE(std::string::npos, ReadFile(path).find("displayName = \"New machine\""))
      << ReadFile(path);
   EXPECT_FALSE(cfg.IsStale());

   /* Committed again: another element, the guest sent again. */
   Heard again;
   // A second path and a second Heard keep the two outcomes apart. The recorder keeps the first
   // command, so the new one is at index 1.
   cfg.SetCfgPath(std::string(home / "gamma.ruk"));
   cfg.Commit(again.Error(), again.Done());
   ASSERT_TRUE(Wait(again));
   EXPECT_EQ(1, again.done) << again.text;
   cmds = Commands(rec, "createVMCfg");
   ASSERT_EQ(2u, cmds.size());
   EXPECT_EQ(guest, Input(cmds[1], "cfgVal/guestOS"));
}

// No path is set after Load. The command still goes out with an empty "file", so the check is the
// host's: one error with a text, not a cancel, and no done signal.
TEST_F(EditableCreateTest, AnEmptyPathIsSentAsItIsAndTheHostsRefusalReachesTheAbortSlot)
{
   cuitest::CmdRecorder rec(appCtx());
   cui::VMEditableCreate cfg(host.get());
   cfg.Load();
   Heard h;
   cfg.Commit(h.Error(), h.Done());
   ASSERT_TRUE(Wait(h));
   EXPECT_EQ(0, h.done);
   EXPECT_EQ(1, h.errors);
   EXPECT_FALSE(h.cancelled);
   EXPECT_FALSE(h.text.empty());
   auto cmds = Commands(rec, "createVMCfg");
   ASSERT_EQ(1u, cmds.size());
   EXPECT_EQ("", Input(cmds[0], "file"));
}

// Remove accepts an adapter that was just added and leaves the list empty; the pointer is not used
// after that.
TEST_F(EditableCreateTest, DevicesMayBeRemovedOnceLoaded)
{
   cui::VMEditableCreate cfg(host.get());
   cfg.Load();
   auto *nic = cfg.nicList.AddNew();
   EXPECT_NO_THROW(cfg.nicList.Remove(nic));
   EXPECT_TRUE(cfg.nicList.GetDevices().empty());
}

} // namespace
