/*
 * wizardView.h --
 *
 *    A view of the wizard models for tests: it records the buttons'
 *    labels and states, the pages shown and the closes, answers the
 *    wizard's own dialog with a pressed button, and sends the wizard's
 *    dialogs to a recording factory.  Pages are plain pages the view owns.
 *    An Answer records what a validation or step told its done slot.
 *    NewWizard and DiskWizard are the two host wizards under such a view.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cui/wizard/disk.h"
#include "cui/wizard/new.h"
#include "cui/wizard/progressPage.h"
#include "cui/wizard/wizard.h"
#include "recordingDlgMgr.h"

namespace wiztest {

/* What one validation or step answered, and how many times. */
struct Answer {
   int calls = 0;
   bool ok = false;
   std::string message;
   cui::wizard::DoneSlot Slot()
   {
      return [this](bool o, const std::string &m) {
         calls++;
         ok = o;
         message = m;
      };
   }
};

/* A page with a name, for the records. */
class NamedPage : public virtual cui::wizard::Page
{
public:
   explicit NamedPage(const std::string &name) : name(name) {}
   std::string name;
};

/* Stages as the view shows them: "A:running" ... */
class StagesPage : public NamedPage, public cui::wizard::ProgressPage
{
public:
   explicit StagesPage(const std::string &name) : NamedPage(name) {}
   void SetStageState(uint32_t index, StageState state, const std::string &text) override
   {
      static const char *const kStates[] = {"pending", "running", "done", "failed"};
      if (shown.size() <= index) {
         shown.resize(index + 1);
      }
      shown[index] = GetStage(index) + ":" + kStates[state] + (text.empty() ? "" : " " + text);
   }
   std::string Shown() const
   {
      std::string out;
      for (const auto &s : shown) {
         out += (out.empty() ? "" : " ") + s;
      }
      return out;
   }
   std::vector<std::string> shown;
};

class View : public virtual cui::wizard::Wizard
{
public:
   cuitest::RecordingDlgMgr dlgs;
   std::vector<std::string> labels;
   bool visible[ButtonCount] = {true, true, true, true, true};
   bool sensitive[ButtonCount] = {true, true, true, true, true};
   std::vector<std::string> shownPages;
   int closed = 0;
   int choice = -1;
   std::vector<std::unique_ptr<cui::wizard::Page>> owned;

   /* The user pressed button `index`: the dialog's disposition. */
   int Press(int index)
   {
      choice = index;
      return Answer();
   }
   /* "Cancel Back Next Finish Close", each "+" sensitive, "-" not, or
    * "hidden". */
   std::string Buttons() const
   {
      static const char *const kNames[] = {"Cancel", "Back", "Next", "Finish", "Close"};
      std::string out;
      for (int i = 0; i < ButtonCount; i++) {
         out += std::string(out.empty() ? "" : " ") + kNames[i] +
                (!visible[i] ? "=hidden" : sensitive[i] ? "+" : "-");
      }
      return out;
   }
   std::string Current() const
   {
      auto *p = dynamic_cast<NamedPage *>(GetCurrentPage());
      return p != nullptr ? p->name : "<none>";
   }
   /* The texts of the error dialogs shown. */
   std::vector<std::string> Errors() const
   {
      std::vector<std::string> out;
      for (const auto &c : dlgs.created) {
         if (c.kind == "error") {
            out.push_back(c.text);
         }
      }
      return out;
   }

   int GetChoice() const override { return choice; }
   void Close() override { closed++; }
   void ShowPage(cui::wizard::Page *page) override
   {
      auto *p = dynamic_cast<NamedPage *>(page);
      shownPages.push_back(p != nullptr ? p->name : "?");
   }
   void OnPageAdded(cui::wizard::Page *) override {}
   void SetButtonSensitive(int index, bool s) override { sensitive[index] = s; }
   void SetButtonVisible(int index, bool v) override { visible[index] = v; }
   void CreateButtons(const std::vector<std::string> &l) override { labels = l; }

   cui::DlgInfo *CreateInfo(const std::string &t, const std::string &ti) override
   {
      return dlgs.CreateInfo(t, ti);
   }
   cui::DlgWarning *CreateWarning(const std::string &t, const std::string &ti) override
   {
      return dlgs.CreateWarning(t, ti);
   }
   cui::DlgError *CreateError(const std::string &t, const std::string &ti) override
   {
      return dlgs.CreateError(t, ti);
   }
   cui::DlgHint *CreateHint(const std::string &t, const std::string &ti) override
   {
      return dlgs.CreateHint(t, ti);
   }
   cui::DlgQuestion *CreateQuestion(const std::string &t, const std::vector<std::string> &c,
                                    int ci, int di, const std::string &ti) override
   {
      return dlgs.CreateQuestion(t, c, ci, di, ti);
   }
   cui::DlgSQuestion *CreateSQuestion(const std::string &t, const std::vector<std::string> &c,
                                      int ci, int di, const std::string &ti) override
   {
      return dlgs.CreateSQuestion(t, c, ci, di, ti);
   }
   cui::DlgPassword *CreatePassword(const std::string &t) override
   {
      return dlgs.CreatePassword(t);
   }
   cui::DlgProgress *CreateProgress(const std::string &t) override
   {
      return dlgs.CreateProgress(t);
   }
   cui::DlgTip *CreateTip(const std::string &t, const std::vector<std::string> &c, int ci,
                          int di) override
   {
      return dlgs.CreateTip(t, c, ci, di);
   }
   cui::DlgFileBrowser *CreateFileBrowser(const std::string &t,
                                          const std::vector<cui::DlgFileBrowser::Filter> &f,
                                          const std::string &s) override
   {
      return dlgs.CreateFileBrowser(t, f, s);
   }

   /* A plain page the view owns. */
   NamedPage *NewPage(const std::string &name)
   {
      auto *p = new NamedPage(name);
      owned.emplace_back(p);
      return p;
   }
};

/* The wizard with one name page. */
class NewWizard : public cui::wizard::New, public View
{
public:
   explicit NewWizard(cui::Host *host) : New(host) {}
   void CreatePages() override
   {
      page = NewPage("name");
      SetPages({page}, 0);
      SetNamePage(page);
   }
   cui::wizard::Page *page = nullptr;
};

/* The disk wizard with one plain page per page of its own. */
class DiskWizard : public cui::wizard::Disk, public View
{
public:
   explicit DiskWizard(cui::VMEditable *cfg) : Disk(cfg) {}
   cui::wizard::Page *CreatePage(int index, const std::string &title,
                                 const std::string &) override
   {
      titles.push_back(title);
      return NewPage(kNames[index]);
   }
   void Setup() override
   {
      std::vector<cui::wizard::Page *> list;
      CreatePages(list);
      size_t first = 0;
      while (list[first] != GetFirstPage()) {
         first++;
      }
      SetPages(list, first);
   }
   /* The pages from `from` on, by their links. */
   std::string Path(int from)
   {
      std::string out;
      for (cui::wizard::Page *p = GetPage(from); p != nullptr; p = p->GetNext()) {
         out += std::string(out.empty() ? "" : " ") + dynamic_cast<NamedPage *>(p)->name;
      }
      return out;
   }
   std::vector<std::string> titles;
   static constexpr const char *kNames[] = {"source", "bus", "capacity", "device", "partitions",
                                            "file"};
};

} // namespace wiztest
