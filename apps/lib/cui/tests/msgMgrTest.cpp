/*
 * Machine messages as dialogs: events written through the control channel
 * of a running machine's stand-in, shown by the message manager on the
 * console's own host services, and the answers read back from the
 * machine's tree.
 */

#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cui/msgMgr.h"
#include "cuiHarness.h"
#include "recordingDlgMgr.h"
#include "standinControl.h"
#include "vmhs.h"

namespace {

// Each pair is a node's path below its event and the value to write there. A vector keeps the
// pairs in the order they are listed, which is the order Raise() sends them.
typedef std::vector<std::pair<std::string, std::string>> Nodes;

// A test raises an event in the machine with Raise(), runs the loop until the manager shows it in
// dlgs, presses a button, waits with AnswerSeen() and then asks the machine itself with
// MachineSees(). The two sides are separate: a value the machine has written shows in the
// console's tree only after the loop has run.
class MsgMgrTest : public cuitest::ControlledConsoleTest {
protected:
   std::string vmRoot;   // "/vm/#<key>/"
   // Stays -1 until the control channel is connected, which is how TearDown() tells whether
   // SetUp() got that far.
   int control = -1;
   cuitest::RecordingDlgMgr dlgs;

   void SetUp() override
   {
      ConsoleTest::SetUp();
      const std::string cfg = home / "alpha.ruk";
      std::ofstream(cfg) << vmhstest::kMachineCfg;
      char vmPath[VMDB_PATH_SIZE];
      ASSERT_EQ(VMDB_S_OK, VMClient_OpenVM(client, cfg.c_str(), VMHS_VM_START, 0, vmPath));
      vmRoot = vmPath;
      // Cuts the five characters of "/vm/#" and the closing slash: "/vm/#k1/" has 8 characters, so
      // substr(5, 2) gives "k1". The control socket is named after this bare key.
      const std::string key = vmRoot.substr(5, vmRoot.size() - 6);
      // The machine has only just been started and may not accept a connection yet, so the attempt
      // is repeated while the loop runs.
      ASSERT_TRUE(RunUntil([&] {
         return (control = standintest::ConnectControl(controlDir, key)) >= 0;
      }));
   }
   void TearDown() override
   {
      // TearDown() runs even when an assertion in SetUp() failed. The machine has to be closed
      // before the base class takes down the client used to close it.
      if (control >= 0) {
         close(control);
         VMClient_CloseVMAndWait(client, vmRoot.c_str());
      }
      ControlledConsoleTest::TearDown();
   }

   // `sub` ends in a slash: EventPath("msg/", 3) is the machine's root followed by
   // "msg/event/#3/".
   std::string EventPath(const std::string &sub, int n)
   {
      return vmRoot + sub + "event/#" + std::to_string(n) + "/";
   }

   /* The machine raises a message: every node first, "type/" last. */
   void Raise(const std::string &sub, int n, const Nodes &nodes, const char *type)
   {
      const std::string ev = EventPath(sub, n);
      for (const auto &nv : nodes) {
         // The path ends at the first space and the value is the rest of the line, so a text such
         // as "display says" needs no quoting. A failed assertion leaves only this helper, not the
         // test that called it.
         ASSERT_EQ("ok\n", standintest::ControlStatement(control, "value " + ev + nv.first + " " +
                                                                    nv.second))
            << nv.first;
      }
      ASSERT_EQ("ok\n", standintest::ControlStatement(control, "value " + ev + "type " + type));
   }

   /* The answer as the machine holds it. */
   std::string MachineSees(const std::string &sub, int n, const char *node)
   {
      // A dump names each node with a closing slash, then a space and the value. Searching for the
      // path with both keeps a longer node name from matching.
      const std::string path = EventPath(sub, n) + "input/" + node + "/";
      std::string dump = standintest::ControlStatement(control, "dump " + EventPath(sub, n) +
                                                                   "input/");
      size_t at = dump.find(path + " ");
      // A node the machine does not hold reads as an empty string, just like one with an empty
      // value.
      if (at == std::string::npos) {
         return "";
      }
      // For the line ".../input/choice/ 1", `from` is the position of the "1", and the text up to
      // the line's end is returned.
      size_t from = at + path.size() + 1;
      return dump.substr(from, dump.find('\n', from) - from);
   }

   /* Waits until the machine's answer has come back to the console. */
   bool AnswerSeen(const std::string &sub, int n)
   {
      return RunUntil([&] { return Get(EventPath(sub, n) + "input/choice") != ""; });
   }
};

TEST_F(MsgMgrTest, EventsShownInOrderAnsweredOnesSkippedLaterOnesOnArrival)
{
   Raise("msg/", 1, {{"text", "first"}, {"choiceType", "ok"}}, "info");
   Raise("msg/", 2, {{"text", "answered"}, {"input/choice", "0"}}, "warning");
   Raise("msg/", 3, {{"text", "third"}, {"choiceType", "yesNo"}}, "question");
   const std::string ev3 = EventPath("msg/", 3);
   // The type is written last, so once the console sees it for event 3, everything raised before
   // Start() has arrived.
   ASSERT_TRUE(RunUntil([&] { return Get(ev3 + "type") == "question"; }));

   cui::MsgMgr mgr(appCtx(), vmRoot + "msg/", &dlgs);
   mgr.Start();
   // The loop has not run since Start(), so the waiting messages must be shown within that call.
   // Event 2 already has "input/choice" and gets no dialog, which leaves events 1 and 3.
   ASSERT_EQ(2u, dlgs.created.size());
   EXPECT_EQ("info", dlgs.created[0].kind);
   EXPECT_EQ("first", dlgs.created[0].text);
   EXPECT_EQ("question", dlgs.created[1].kind);
   EXPECT_EQ("third", dlgs.created[1].text);
   EXPECT_EQ((std::vector<std::string>{"Yes", "No"}), dlgs.created[1].choices);
   // -1 stands for a question without a cancel button, as no "cancelChoice" was given.
   EXPECT_EQ(-1, dlgs.created[1].cancelIndex);

   Raise("msg/", 4, {{"text", "later"}, {"choiceType", "ok"}}, "hint");
   ASSERT_TRUE(RunUntil([&] { return dlgs.created.size() == 3; }));
   EXPECT_EQ("hint", dlgs.created[2].kind);
   EXPECT_EQ("later", dlgs.created[2].text);

   /* Every message's window is titled with the machine's display name. */
   for (const cuitest::Created &c : dlgs.created) {
      EXPECT_EQ("alice's machine", c.title) << c.kind;
   }
}

TEST_F(MsgMgrTest, AnswersAreWrittenBackAndCloseTheDialog)
{
   // `press` is the index of the button pressed and `box` the state of the hint's check box at
   // that moment. `choice` and `suppress` are what the machine must hold afterwards.
   struct Case {
      const char *type;
      Nodes nodes;
      int press;
      bool box;
      const char *choice;
      const char *suppress;   // null: not asserted
   };
   const Case cases[] = {
      {"info", {{"text", "i"}, {"choiceType", "ok"}}, 0, false, "0", nullptr},
      {"hint", {{"text", "h"}, {"choiceType", "ok"}}, 0, true, "0", "1"},
      {"hintQuestion",
       {{"text", "q"}, {"choiceType", "okCancel"}, {"cancelChoice", "1"}, {"defaultChoice", "0"}},
       1, true, "1", "0"},   // Cancel never records the box
      {"hintQuestion",
       {{"text", "q"}, {"choiceType", "okCancel"}, {"cancelChoice", "1"}, {"defaultChoice", "0"}},
       0, true, "0", "1"},
      {"question", {{"text", "y"}, {"choiceType", "yesNo"}}, 1, false, "1", nullptr},
   };
   cui::MsgMgr mgr(appCtx(), vmRoot + "msg/", &dlgs);
   mgr.Start();
   int n = 10;
   for (const Case &c : cases) {
      n++;
      Raise("msg/", n, c.nodes, c.type);
      ASSERT_TRUE(RunUntil([&] { return dlgs.Last() != nullptr; })) << c.type;
      cuitest::FakeDlg *dlg = dlgs.Last();
      // The record in `created` outlives its dialog, so the check for closing goes through the
      // index and never touches `dlg` again.
      const size_t index = dlgs.created.size() - 1;
      // Pressing a button does not close the dialog. It stays up, disabled, until the answer has
      // come back from the machine.
      EXPECT_EQ(cui::Dlg::KEEP_DISABLED, dlgs.Press(dlg, c.press, c.box)) << c.type;
      ASSERT_TRUE(AnswerSeen("msg/", n)) << c.type;
      EXPECT_EQ(c.choice, MachineSees("msg/", n, "choice")) << c.type;
      if (c.suppress) {
         EXPECT_EQ(c.suppress, MachineSees("msg/", n, "suppress")) << c.type << c.press;
      }
      // This also separates the rounds: a dialog still open here could satisfy the next round's
      // wait for Last().
      EXPECT_TRUE(RunUntil([&] { return dlgs.created[index].dlg == nullptr; })) << c.type;
   }
}

TEST_F(MsgMgrTest, CustomButtonsAndProtocolBreaks)
{
   struct Case {
      const char *name;
      const char *type;
      Nodes nodes;
      std::string kind;
      std::vector<std::string> choices;
      int cancel;
   };
   // Custom buttons are ordered by id, not by element: ids 0, 2, 1 give Keep, Move, Drop. A cancel
   // index just past the last button, here 3, adds a "Cancel" button. Counting stops at the first
   // missing id, so ids 0, 1, 3 show only A and B, and a list without id 0 falls back to a single
   // "OK". A cancel index of 5 with two buttons is dropped.
   const Case cases[] = {
      {"ids 0,1,2 with cancel 3", "question",
       {{"text", "c"}, {"choiceType", "custom"},
        {"choiceType/custom/choice/#1/id", "0"}, {"choiceType/custom/choice/#1/text", "Keep"},
        {"choiceType/custom/choice/#2/id", "2"}, {"choiceType/custom/choice/#2/text", "Drop"},
        {"choiceType/custom/choice/#3/id", "1"}, {"choiceType/custom/choice/#3/text", "Move"},
        {"cancelChoice", "3"}},
       "question", {"Keep", "Move", "Drop", "Cancel"}, 3},
      {"ids 0,1,3 without cancel", "question",
       {{"text", "c"}, {"choiceType", "custom"},
        {"choiceType/custom/choice/#1/id", "0"}, {"choiceType/custom/choice/#1/text", "A"},
        {"choiceType/custom/choice/#2/id", "1"}, {"choiceType/custom/choice/#2/text", "B"},
        {"choiceType/custom/choice/#3/id", "3"}, {"choiceType/custom/choice/#3/text", "D"}},
       "question", {"A", "B"}, -1},
      // Breaks of the protocol: logged, shown with the nearest buttons.
      {"custom without button 0", "question",
       {{"text", "c"}, {"choiceType", "custom"},
        {"choiceType/custom/choice/#1/id", "1"}, {"choiceType/custom/choice/#1/text", "B"}},
       "question", {"OK"}, -1},
      {"cancel index past the buttons", "question",
       {{"text", "c"}, {"choiceType", "yesNo"}, {"cancelChoice", "5"}},
       "question", {"Yes", "No"}, -1},
      {"fixed kind with other buttons", "info",
       {{"text", "c"}, {"choiceType", "yesNo"}, {"cancelChoice", "1"}}, "info", {}, -1},
   };
   cui::MsgMgr mgr(appCtx(), vmRoot + "msg/", &dlgs);
   mgr.Start();
   int n = 20;
   for (const Case &c : cases) {
      n++;
      size_t before = dlgs.created.size();
      Raise("msg/", n, c.nodes, c.type);
      // No dialog is answered in this test, so the earlier ones stay open and a new one is
      // recognised by the count.
      ASSERT_TRUE(RunUntil([&] { return dlgs.created.size() == before + 1; })) << c.name;
      EXPECT_EQ(c.kind, dlgs.created.back().kind) << c.name;
      EXPECT_EQ(c.choices, dlgs.created.back().choices) << c.name;
      // The other kinds have fixed buttons, so the cancel index is compared for questions only.
      if (c.kind == "question") {
         EXPECT_EQ(c.cancel, dlgs.created.back().cancelIndex) << c.name;
      }
   }
}

TEST_F(MsgMgrTest, AnotherUserAnsweringFirstWinsAndBothDialogsClose)
{
   cuitest::RecordingDlgMgr otherDlgs;
   cui::MsgMgr mine(appCtx(), vmRoot + "msg/", &dlgs);
   cui::MsgMgr theirs(appCtx(), vmRoot + "msg/", &otherDlgs);
   mine.Start();
   theirs.Start();
   Raise("msg/", 1, {{"text", "which?"}, {"choiceType", "yesNo"}}, "question");
   ASSERT_TRUE(RunUntil([&] { return dlgs.Last() && otherDlgs.Last(); }));
   cuitest::FakeDlg *ours = dlgs.Last();
   // Both buttons are pressed before the loop runs again. The second press finds the first answer
   // in place, leaves it alone and opens a warning, so the machine receives "1" and not "0".
   EXPECT_EQ(cui::Dlg::KEEP_DISABLED, otherDlgs.Press(otherDlgs.Last(), 1));
   EXPECT_EQ(cui::Dlg::KEEP_DISABLED, dlgs.Press(ours, 0));
   ASSERT_EQ(2u, dlgs.created.size());
   EXPECT_EQ("warning", dlgs.created[1].kind);
   EXPECT_NE(std::string::npos, dlgs.created[1].text.find("Another user responded"));
   EXPECT_EQ("alice's machine", dlgs.created[0].title);
   EXPECT_EQ("", dlgs.created[1].title);
   ASSERT_TRUE(AnswerSeen("msg/", 1));
   EXPECT_EQ("1", MachineSees("msg/", 1, "choice"));
   // The one answer closes the question in both managers, also in the one whose own press came too
   // late.
   EXPECT_TRUE(RunUntil([&] {
      return dlgs.created[0].dlg == nullptr && otherDlgs.created[0].dlg == nullptr;
   }));
}

TEST_F(MsgMgrTest, RemoteDisplayMessagesToo)
{
   Raise("duz/msg/", 1, {{"text", "display says"}, {"choiceType", "ok"}}, "error");
   cui::MsgMgr mgr(appCtx(), vmRoot + "duz/msg/", &dlgs);
   // Waiting for the type, the last node written, makes sure the whole message is there when
   // Start() looks for it.
   ASSERT_TRUE(RunUntil([&] { return Get(EventPath("duz/msg/", 1) + "type") == "error"; }));
   mgr.Start();
   ASSERT_EQ(1u, dlgs.created.size());
   EXPECT_EQ("error", dlgs.created[0].kind);
   EXPECT_EQ("display says", dlgs.created[0].text);
   dlgs.Press(dlgs.Last(), 0);
   ASSERT_TRUE(AnswerSeen("duz/msg/", 1));
   EXPECT_EQ("0", MachineSees("duz/msg/", 1, "choice"));
}

// The function works on the path text alone, so no console is needed. It keeps "/vm/", the key and
// its slash. A path outside "/vm/", or one without a key, gives an empty string.
TEST(MsgMgrRoot, MachineRootOfAPath)
{
   EXPECT_EQ("/vm/#k1/", cui::MsgMgr::GetVMRoot("/vm/#k1/msg/event/#2/"));
   EXPECT_EQ("", cui::MsgMgr::GetVMRoot("/host/msg/event/#2/"));
   EXPECT_EQ("", cui::MsgMgr::GetVMRoot("/vm/"));
}

} // namespace
