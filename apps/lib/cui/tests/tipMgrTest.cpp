/*
 * The tip of the day on the console's own host services: the host's tip
 * command, the user's tip preferences and a recording dialog manager.
 */

#include "cmdRecorder.h"
#include "consoleHostFixture.h"
#include "cui/tipMgr.h"
#include "recordingDlgMgr.h"

namespace {

class TipMgrTest : public hostfixture::ConsoleHostFixture {
protected:
   const std::string kPrefs = "/user/prefState/val/vaze/tip/";
   cuitest::RecordingDlgMgr dlgs;

   void SetPref(const std::string &node, const vmdb::Value &value)
   {
      appCtx()[kPrefs + node] = value;
   }
   /* Until `n` dialogs were created. */
   bool AwaitDialogs(size_t n)
   {
      return RunUntil([&] { return dlgs.created.size() >= n; });
   }
};

TEST_F(TipMgrTest, StartUpNextTipAndClose)
{
   cui::TipMgr tips;
   tips = cui::TipMgr(appCtx(), &dlgs, host.get(), "");
   cuitest::CmdRecorder rec(appCtx());

   /* Tips off at start-up: nothing is asked, nothing shown. */
   SetPref("startup", vmdb::Value(false));
   tips.ShowTip(false);
   Drain();
   EXPECT_TRUE(rec.recorded.empty());
   EXPECT_TRUE(dlgs.created.empty());

   /* The menu shows one regardless; the host's number is stored. */
   SetPref("index", vmdb::Value(5));
   tips.ShowTip(true);
   ASSERT_TRUE(AwaitDialogs(1));
   const std::string stored = Get(kPrefs + "index");
   const std::vector<cuitest::Recorded> asked = {
      {"cmd", kPath + "util/tip/", "getNextTip", {{"index", "5"}, {"locale", ""}}}};
   EXPECT_EQ(asked, rec.recorded);
   const cuitest::Created &tip = dlgs.created[0];
   EXPECT_EQ("tip", tip.kind);
   EXPECT_EQ((std::vector<std::string>{"Close", "Next Tip"}), tip.choices);
   EXPECT_EQ(0, tip.cancelIndex);
   EXPECT_EQ(0, tip.defaultIndex);
   EXPECT_FALSE(tip.dlg->suppressed);   // the box shows the start-up preference
   EXPECT_NE("5", stored);

   /* Next Tip: the same dialog, its text replaced, the next number asked. */
   rec.recorded.clear();
   EXPECT_EQ(cui::Dlg::KEEP, dlgs.Press(tip.dlg, 1));
   ASSERT_TRUE(RunUntil([&] { return !tip.dlg->texts.empty(); }));
   EXPECT_EQ(1u, dlgs.created.size());
   ASSERT_EQ(1u, rec.recorded.size());
   EXPECT_EQ((cuitest::Recorded{"cmd", kPath + "util/tip/", "getNextTip",
                                {{"index", stored}, {"locale", ""}}}),
             rec.recorded[0]);

   /* Close stores the box. */
   EXPECT_EQ(cui::Dlg::DESTROY, dlgs.Press(tip.dlg, 0, true));
   EXPECT_EQ("1", Get(kPrefs + "startup"));
   EXPECT_EQ(nullptr, dlgs.created[0].dlg);

   /* Start-up with tips on opens a new dialog. */
   tips.ShowTip(false);
   ASSERT_TRUE(AwaitDialogs(2));
   EXPECT_EQ("tip", dlgs.created[1].kind);
   EXPECT_TRUE(dlgs.created[1].dlg->suppressed);
}

} // namespace
