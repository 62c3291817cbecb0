/*
 * vmMissingFiles.cpp --
 *
 *    cui::VM before an operation that needs all of the machine's files:
 *    the host checks them ("checkMissingFiles") and reports one missing
 *    file at a time; the user is told which file and why it is needed,
 *    locates it with a file browser on the machine's host, the host records
 *    the new place ("supplyMissingFile"), and the whole check runs again,
 *    until nothing is missing, the user cancels or a command fails.  The
 *    state of a loop lives in the slots bound from step to step, so several
 *    loops may run at once.
 *
 *    Also the answers to a machine that claims a team that cannot be found
 *    and the texts of a failed repair.
 */

#include "cui/vm.h"

#include <memory>

#include <sigc++/adaptors/bind.h>
#include <sigc++/adaptors/hide.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/confirm.h"
#include "cui/dlgFileBrowser.h"
#include "cui/dlgMgr.h"
#include "cui/slotCall.h"
#include "morwickxx/morwick.h"
#include "runtimeHooks.h"
#include "vmdbLayout/cmd.h"
#include "vmdbxx/error.h"

namespace cui {

namespace {

const char kFileNotFound[] = "@&!*@*@(msg.cui.VM.missingFile.prompt)File not found: %s\n\n%s";
const char kBrowseTitle[] =
   "@&!*@*@(msg.cui.VM.missingFile.browse.title)Locate missing file: %s";
const char kBrowse[] = "@&!*@*@(button.browse)Browse...";
const char kCancel[] = "@&!*@*@(button.cancel)Cancel";
const char kReset[] = "@&!*@*@(button.reset)Reset";
const char kMissingTeam[] =
   "@&!*@*@(msg.cui.vm.checkForProblems.missingTeam)The virtual machine \"%s\" claims to be "
   "a member of the team \"%s\", but the team cannot be found or opened. To open this "
   "virtual machine you must either locate the team or reset the virtual machine to no "
   "longer consider itself a member of the team.";
const char kNoTeamBrowse[] = "@&!*@*@(msg.cui.vm.checkForProblems.noTeamBrowse)Teams cannot "
                             "be located from this console.";
const char kNeedDifferentRepair[] = "@&!*@*@(msg.cui.vm.needDifferentRepair)The virtual "
                                    "machine cannot be repaired this way";
const char kRepairFailed[] = "@&!*@*@(msg.cui.vm.onRepairFailure)Error while attempting to "
                             "repair virtual machine: %s.";
const char kRukfFixFailed[] = "@&!*@*@(msg.cui.vm.checkForProblems.rukfFixFailure)Error while "
                              "attempting to repair \"%s\": %s";

/* The browser's filters for a kind the host reports, in offer order. */
std::vector<DlgFileBrowser::Filter>
FiltersFor(const std::string &kind)
{
   if (kind == "config") {
      return {DlgFileBrowser::FilterVMs, DlgFileBrowser::FilterLegacyVMs};
   }
   if (kind == "snapshot") {
      return {DlgFileBrowser::FilterSnapshots};
   }
   if (kind == "disk") {
      return {DlgFileBrowser::FilterDisks, DlgFileBrowser::FilterLegacyDisks};
   }
   if (kind != "unknown") {
      Log("VM: missing file of unknown kind \"%s\": no filters\n", kind.c_str());
   }
   return {};
}

/* The first filter listing "*" and the name's extension, byte for byte;
 * -1 when none does or the name has no extension. */
int
PreselectedFilter(const std::string &base, const std::vector<DlgFileBrowser::Filter> &filters)
{
   size_t dot = base.rfind('.');
   if (dot == std::string::npos) {
      return -1;
   }
   const std::string pattern = "*" + base.substr(dot);
   for (size_t i = 0; i < filters.size(); i++) {
      for (const std::string &p : filters[i].patterns) {
         if (p == pattern) {
            return (int)i;
         }
      }
   }
   return -1;
}

/*
 * A dialog the toolkit may delete without an answer (its window closed):
 * that is a cancel, unless the dialog was answered first.  Connected
 * before the model's own answer slot, whose result is the one returned.
 */
void
CancelIfClosedUnanswered(Dlg *dlg, const CompletionSlot &onError)
{
   auto answered = std::make_shared<bool>(false);
   dlg->answerSignal.connect([answered] {
      *answered = true;
      return (int)Dlg::DESTROY;
   });
   dlg->destroyedSignal.connect([answered, onError] {
      if (!*answered) {
         ReportCancelled(onError);
      }
   });
}

} // namespace

void
VM::CheckMissingFiles(const std::string &prompt, bool disksRW, const CompletionSlot &onError,
                      const sigc::slot<void> &onContinue)
{
   try {
      vmdbLayout::rpc::Cmd cmd = NewCmd("checkMissingFiles");
      cmd->doneSignal.connect(sigc::bind(sigc::mem_fun(*this, &VM::OnCheckMissingFilesDone),
                                         prompt, disksRW, onError, onContinue));
      cmd->errorSignal.connect(MakeErrorSlot(onError));
      cmd.In("disksRW/") = disksRW;
      cmd->Invoke();
   } catch (const vmdb::Error &e) {
      CallSlot(onError, false, static_cast<const Error &>(e));
   }
}

/*
 * A failure past this point ends the loop at its error slot: the caller
 * waits for one of its slots, and the command's own error report would
 * come only for a database failure.
 */
void
VM::OnCheckMissingFilesDone(vmdbLayout::rpc::Cmd cmd, const std::string &prompt, bool disksRW,
                            const CompletionSlot &onError, const sigc::slot<void> &onContinue)
{
   Confirm *c = nullptr;
   try {
      const std::string path = cmd.Out("filename/");
      if (path.empty()) {
         CallSlot(onContinue);
         return;
      }
      Warning("Missing VM file: %s\n", path.c_str());
      const std::string kind = cmd.Out("fileType/");
      const std::string text =
         Format(GetLocalizedMsg(kFileNotFound).c_str(), path.c_str(), prompt.c_str());
      c = new Confirm("", dlgMgr, text,
                      MakeChoiceList(GetLocalizedMsg(kBrowse), GetLocalizedMsg(kCancel)), 0);
      c->firstChoiceSignal.connect(sigc::bind(sigc::mem_fun(*this, &VM::BrowseMissingFile),
                                              path, kind, prompt, disksRW, onError,
                                              onContinue));
      c->secondChoiceSignal.connect(MakeCancelSlot(onError));
      c->Run();
   } catch (const Error &e) {
      if (c != nullptr) {
         c->DecRef();   // Run did not take the creator's reference
      }
      CallSlot(onError, false, e);
   }
}

void
VM::BrowseMissingFile(const std::string &path, const std::string &kind,
                      const std::string &prompt, bool disksRW, const CompletionSlot &onError,
                      const sigc::slot<void> &onContinue)
{
   try {
      const std::vector<DlgFileBrowser::Filter> filters = FiltersFor(kind);
      const std::string base = GetBaseName(path, false);
      const std::string title = Format(GetLocalizedMsg(kBrowseTitle).c_str(), base.c_str());
      DlgFileBrowser *browser = dlgMgr->CreateHostFileBrowser(
         host, title, GetDirName(GetCfgPath()), base, filters, PreselectedFilter(base, filters));
      CancelIfClosedUnanswered(browser, onError);
      browser->answerSignal.connect(sigc::bind(sigc::mem_fun(*this, &VM::SupplyMissingFile),
                                               browser, path, kind, prompt, disksRW, onError,
                                               onContinue));
   } catch (const Error &e) {
      CallSlot(onError, false, e);
   }
}

int
VM::SupplyMissingFile(DlgFileBrowser *browser, const std::string &path, const std::string &kind,
                      const std::string &prompt, bool disksRW, const CompletionSlot &onError,
                      const sigc::slot<void> &onContinue)
{
   if (browser->IsCancelled()) {
      ReportCancelled(onError);
      return Dlg::DESTROY;
   }
   const std::string chosen = browser->GetFileName();
   Log("Supplied new VM file: %s\n", chosen.c_str());
   try {
      vmdbLayout::rpc::Cmd cmd = NewCmd("supplyMissingFile");
      cmd.In("filename/") = path;
      cmd.In("fileType/") = kind;
      cmd.In("newFilename/") = chosen;
      /* The whole check runs again: another file may be missing too. */
      cmd->doneSignal.connect(sigc::hide(sigc::bind(sigc::mem_fun(*this, &VM::CheckMissingFiles),
                                                    prompt, disksRW, onError, onContinue)));
      cmd->errorSignal.connect(MakeErrorSlot(onError));
      cmd->Invoke();
   } catch (const vmdb::Error &e) {
      CallSlot(onError, false, static_cast<const Error &>(e));
   }
   return Dlg::DESTROY;
}

void
VM::AskMissingTeam(const std::string &team, const CompletionSlot &onError,
                   const sigc::slot<void> &onDone)
{
   try {
      const std::string text =
         Format(GetLocalizedMsg(kMissingTeam).c_str(), GetName().c_str(), team.c_str());
      const std::vector<std::string> choices = {GetLocalizedMsg(kBrowse),
                                                GetLocalizedMsg(kReset), "Cancel"};
      DlgQuestion *q = dlgMgr->CreateQuestion(text, choices, 2, 2, "");
      CancelIfClosedUnanswered(q, onError);
      q->answerSignal.connect(sigc::bind(sigc::mem_fun(*this, &VM::OnMissingTeamAnswer), q,
                                         team, onError, onDone));
   } catch (const Error &e) {
      CallSlot(onError, false, e);
   }
}

/*
 * Reset makes the machine forget its team.  Browse cannot be offered its
 * way: this console opens no team to locate, which the user is told
 * through the error slot.
 */
int
VM::OnMissingTeamAnswer(DlgQuestion *question, const std::string &, const CompletionSlot &onError,
                        const sigc::slot<void> &onDone)
{
   switch (question->GetChoice()) {
   case 0:
      CallSlot(onError, false, Error(GetLocalizedMsg(kNoTeamBrowse)));
      break;
   case 1:
      ClearInVMTeam(onError, onDone);
      break;
   default:
      ReportCancelled(onError);
      break;
   }
   return Dlg::DESTROY;
}

void
VM::OnRepairFailed(bool cancelled, const Error &error, const std::string &team,
                   const CompletionSlot &onError, const sigc::slot<void> &onDone)
{
   AskMissingTeam(team, onError, onDone);
   std::string text = error.what();
   /* The library's own text would only say the handle needs another
    * repair; the user is told what that means for the machine. */
   auto *automation = dynamic_cast<const morwick::Error *>(&error);
   if (automation != nullptr && automation->GetCode() == RUKI_NEED_DIFFERENT_REPAIR) {
      text = GetLocalizedMsg(kNeedDifferentRepair);
   }
   if (!cancelled) {
      dlgMgr->CreateError(Format(GetLocalizedMsg(kRepairFailed).c_str(), text.c_str()), "");
   }
}

void
VM::OnRukfFixFailed(bool cancelled, const Error &error, const CompletionSlot &slot)
{
   CallSlot(slot, cancelled,
            Error(Format(GetLocalizedMsg(kRukfFixFailed).c_str(), GetRukfPath().c_str(),
                         error.what())));
}

} // namespace cui
