/*
 * The dialog base and the file-browser filters.
 */

#include <gtest/gtest.h>

#include <vector>

#include <sigc++/connection.h>

#include "cui/dlgFileBrowser.h"
#include "cui/dlgKinds.h"

namespace {

// Checks the dialog base through a subclass that adds nothing, then the file browser's predefined
// filters. Answer emits answerSignal and returns a disposition taken from its slots, with the
// dialog active while they run; destroyedSignal marks the end of the dialog's life.
class PlainDlg : public cui::Dlg {};

TEST(CuiDlg, AnswerDispositionsAndTheActiveWindow)
{
   PlainDlg none;
   EXPECT_EQ(2, none.Answer());   // nobody listens: the toolkit deletes it

   PlainDlg blocked;
   sigc::connection c = blocked.answerSignal.connect([] { return 1; });
   c.block();
   // A blocked slot still counts as a listener: the result is 0, neither the 2 of a dialog without
   // slots nor the slot's own 1.
   EXPECT_EQ(0, blocked.Answer());

   PlainDlg dlg;
   std::vector<bool> seen;
   // Activity is sampled inside the slots because it holds only during Answer; the checks around
   // the call see false.
   dlg.answerSignal.connect([&] { seen.push_back(dlg.IsActive()); return 2; });
   dlg.answerSignal.connect([&] { seen.push_back(dlg.IsActive()); return 1; });
   EXPECT_FALSE(dlg.IsActive());
   EXPECT_EQ(1, dlg.Answer());   // the last slot decides
   EXPECT_FALSE(dlg.IsActive());
   EXPECT_EQ((std::vector<bool>{true, true}), seen);
}

TEST(CuiDlg, ASlotMayDeleteTheDialogItAnswers)
{
   PlainDlg *dlg = new PlainDlg;
   int destroyed = 0;
   dlg->destroyedSignal.connect([&] { destroyed++; });
   // Answer must carry the slot's 2 out without reading a member afterwards, since the dialog is
   // gone once the slot returns.
   dlg->answerSignal.connect([&] { delete dlg; return 2; });
   EXPECT_EQ(2, dlg->Answer());   // nothing of the deleted dialog is touched
   EXPECT_EQ(1, destroyed);
}

TEST(CuiDlg, DestroyedFiresWhileTheDialogExists)
{
   int fired = 0;
   PlainDlg *dlg = new PlainDlg;
   // The handler calls into the dialog, so the signal has to fire before the object is torn down.
   dlg->destroyedSignal.connect([&] { fired++; EXPECT_FALSE(dlg->IsActive()); });
   delete dlg;
   EXPECT_EQ(1, fired);
}

TEST(CuiDlgFileBrowser, FiltersCarryOnePatternAndTheUnlocalizedLabel)
{
   const struct {
      const cui::DlgFileBrowser::Filter &filter;
      const char *label, *pattern;
   } cases[] = {
      {cui::DlgFileBrowser::FilterVMs, "@&!*@*@(msg.cui.filter.VMs)Virtual Machines (*.ruk)",
       "*.ruk"},
      {cui::DlgFileBrowser::FilterLegacyVMs,
       "@&!*@*@(msg.cui.filter.LegacyVMs)Legacy Virtual Machines (*.cfg)", "*.cfg"},
      {cui::DlgFileBrowser::FilterXmlVMs,
       "@&!*@*@(msg.cui.filter.XmlVMs)Virtual Machine Metadata Files (*.rukf)", "*.rukf"},
      {cui::DlgFileBrowser::FilterTeams, "@&!*@*@(msg.cui.filter.Teams)Teams (*.rktm)", "*.rktm"},
      {cui::DlgFileBrowser::FilterSnapshots,
       "@&!*@*@(msg.cui.filter.Snapshots)Snapshots (*.rksn)", "*.rksn"},
      {cui::DlgFileBrowser::FilterDisks, "@&!*@*@(msg.cui.filter.Disks)Virtual Disks (*.rkdk)",
       "*.rkdk"},
      {cui::DlgFileBrowser::FilterLegacyDisks,
       "@&!*@*@(msg.cui.filter.LegacyDisks)Legacy Virtual Disks (*.dsk)", "*.dsk"},
   };
   for (const auto &c : cases) {
      // Labels are compared raw, with the message id still in front of the English text, so a
      // filter that stored a translated label would fail.
      EXPECT_EQ(c.label, c.filter.label);
      // Comparing whole vectors also fails on an extra pattern, not just a wrong one.
      EXPECT_EQ(std::vector<std::string>{c.pattern}, c.filter.patterns);
   }
}

} // namespace
