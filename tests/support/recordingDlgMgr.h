/*
 * recordingDlgMgr.h --
 *
 *    A cui::DlgMgr for tests of the model: it records every create call
 *    (kind, texts, title, choices, indexes, browser arguments) and hands out
 *    dialogs of every kind whose answers the test sets.  Press() answers a
 *    dialog through cui::Dlg::Answer and acts on the disposition as the
 *    toolkit does: 0 and 1 keep the dialog, 2 deletes it, anything else
 *    fails the test.  Close() deletes a dialog unanswered (the user closed
 *    its window).  Dialogs deleted by the model itself are dropped from the
 *    list; the rest are deleted with the manager.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sigc++/adaptors/bind.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/dlgMgr.h"

namespace cuitest {

/* One dialog of every kind. */
class FakeDlg : public cui::DlgInfo,
                public cui::DlgWarning,
                public cui::DlgError,
                public cui::DlgHint,
                public cui::DlgQuestion,
                public cui::DlgSQuestion,
                public cui::DlgPassword,
                public cui::DlgProgress,
                public cui::DlgTip,
                public cui::DlgFileBrowser
{
public:
   int choice = -1;
   bool suppressed = false;
   int choiceReadsOutsideAnswer = 0;
   std::vector<int> progress;   // every percentage set, in order
   std::vector<std::string> texts;   // every text a tip dialog was given after it opened
   bool cancellable = true;
   std::string password, confirmation;   // what a password dialog answers
   bool cancelled = false;               // what a file browser answers
   std::string fileName;

   int GetChoice() const override
   {
      if (!IsActive()) {
         const_cast<FakeDlg *>(this)->choiceReadsOutsideAnswer++;
      }
      return choice;
   }
   void SetProgress(int percent) override { progress.push_back(percent); }
   void SetCancellable(bool c) override { cancellable = c; }
   void SetSuppressed(bool s) override { suppressed = s; }
   void SetText(const std::string &text) override { texts.push_back(text); }
   bool IsSuppressed() const override { return suppressed; }
   std::string GetPassword() const override { return password; }
   std::string GetConfirmation() const override { return confirmation; }
   bool IsCancelled() const override { return cancelled; }
   std::string GetFileName() const override { return fileName; }
};

struct Created {
   std::string kind;   // "info", "warning", "error", "hint", "question", "squestion", ...
   std::string text;
   std::string title;       // of the message and question kinds
   std::string secondary;   // the file browser's start path
   std::vector<std::string> choices;
   int cancelIndex = -1;
   int defaultIndex = -1;
   std::vector<cui::DlgFileBrowser::Filter> filters;
   std::string fileName;    // what a host file browser proposed
   int filterIndex = -1;    // and the filter it preselected
   cui::Host *host = nullptr;
   FakeDlg *dlg = nullptr;   // null once the dialog is gone
};

class RecordingDlgMgr : public cui::DlgMgr
{
public:
   std::vector<Created> created;

   RecordingDlgMgr() = default;
   RecordingDlgMgr(const RecordingDlgMgr &) = delete;
   RecordingDlgMgr &operator=(const RecordingDlgMgr &) = delete;

   ~RecordingDlgMgr()
   {
      for (const Created &c : created) {
         delete c.dlg;   // each one clears its entry as it goes
      }
   }

   /* The dialog of the last create call, while it lives. */
   FakeDlg *Last() { return created.empty() ? nullptr : created.back().dlg; }

   /* The user pressed button `choice` (box ticked or not): the disposition. */
   int Press(FakeDlg *dlg, int choice, bool suppressed = false)
   {
      dlg->choice = choice;
      dlg->suppressed = suppressed;
      int disposition = dlg->Answer();
      if (disposition == cui::Dlg::DESTROY) {
         delete dlg;
      } else if (disposition != cui::Dlg::KEEP && disposition != cui::Dlg::KEEP_DISABLED) {
         ADD_FAILURE() << "disposition " << disposition;
      }
      return disposition;
   }

   /* The user closed the dialog without answering. */
   void Close(FakeDlg *dlg) { delete dlg; }

   cui::DlgInfo *CreateInfo(const std::string &text, const std::string &title) override
   {
      return Add("info", text, title);
   }
   cui::DlgWarning *CreateWarning(const std::string &text, const std::string &title) override
   {
      return Add("warning", text, title);
   }
   cui::DlgError *CreateError(const std::string &text, const std::string &title) override
   {
      return Add("error", text, title);
   }
   cui::DlgHint *CreateHint(const std::string &text, const std::string &title) override
   {
      return Add("hint", text, title);
   }
   cui::DlgQuestion *CreateQuestion(const std::string &text,
                                    const std::vector<std::string> &choices, int cancelIndex,
                                    int defaultIndex, const std::string &title) override
   {
      return AddChoice("question", text, choices, cancelIndex, defaultIndex, title);
   }
   cui::DlgSQuestion *CreateSQuestion(const std::string &text,
                                      const std::vector<std::string> &choices, int cancelIndex,
                                      int defaultIndex, const std::string &title) override
   {
      return AddChoice("squestion", text, choices, cancelIndex, defaultIndex, title);
   }
   cui::DlgPassword *CreatePassword(const std::string &text) override
   {
      return Add("password", text);
   }
   cui::DlgProgress *CreateProgress(const std::string &text) override
   {
      return Add("progress", text);
   }
   cui::DlgTip *CreateTip(const std::string &text, const std::vector<std::string> &choices,
                          int cancelIndex, int defaultIndex) override
   {
      return AddChoice("tip", text, choices, cancelIndex, defaultIndex, "");
   }
   cui::DlgFileBrowser *CreateFileBrowser(const std::string &title,
                                          const std::vector<cui::DlgFileBrowser::Filter> &filters,
                                          const std::string &startPath) override
   {
      FakeDlg *d = Add("fileBrowser", title);
      created.back().secondary = startPath;
      created.back().filters = filters;
      return d;
   }

   cui::DlgFileBrowser *CreateHostFileBrowser(cui::Host *host, const std::string &title,
                                              const std::string &startDir,
                                              const std::string &fileName,
                                              const std::vector<cui::DlgFileBrowser::Filter> &filters,
                                              int filterIndex) override
   {
      cui::DlgFileBrowser *d = CreateFileBrowser(title, filters, startDir);
      created.back().kind = "hostFileBrowser";
      created.back().fileName = fileName;
      created.back().filterIndex = filterIndex;
      created.back().host = host;
      return d;
   }

private:
   FakeDlg *Add(const char *kind, const std::string &text, const std::string &title = "")
   {
      FakeDlg *d = new FakeDlg;
      Created c;
      c.kind = kind;
      c.text = text;
      c.title = title;
      c.dlg = d;
      created.push_back(c);
      d->cui::Dlg::destroyedSignal.connect(
         sigc::bind(sigc::mem_fun(*this, &RecordingDlgMgr::Forget), d));
      return d;
   }
   FakeDlg *AddChoice(const char *kind, const std::string &text,
                      const std::vector<std::string> &choices, int cancelIndex, int defaultIndex,
                      const std::string &title)
   {
      FakeDlg *d = Add(kind, text, title);
      created.back().choices = choices;
      created.back().cancelIndex = cancelIndex;
      created.back().defaultIndex = defaultIndex;
      return d;
   }
   void Forget(FakeDlg *d)
   {
      for (Created &c : created) {
         if (c.dlg == d) {
            c.dlg = nullptr;
         }
      }
   }
};

} // namespace cuitest
