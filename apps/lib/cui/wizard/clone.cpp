/*
 * clone.cpp --
 *
 *    The clone wizard's pages, its stages and the clone run through the
 *    machine object.
 */

#include "cui/wizard/clone.h"

#include <sigc++/functors/mem_fun.h>

#include "cui/cuiAssert.h"
#include "cui/vm.h"

namespace cui {
namespace wizard {

namespace {

const char kUnit[] = CUI_UNIT("wizard/clone");

// Indexed by PageIndex, so the entries must stay in the order of that enum, one for each input
// page.
const struct {
   const char *title;
   const char *subtitle;
} kPages[] = {
   {"@&!*@*@(msg.cui.wizard.clone.welcome.title)Welcome to the Clone Virtual Machine Wizard", ""},
   {"@&!*@*@(msg.cui.wizard.clone.src.title)Clone Source",
    "@&!*@*@(msg.cui.wizard.clone.src.subtitle)From what do you want to clone this virtual "
    "machine?"},
   {"@&!*@*@(msg.cui.wizard.clone.type.title)Clone Type",
    "@&!*@*@(msg.cui.wizard.clone.type.subtitle)How do you want to clone this virtual machine?"},
   {"@&!*@*@(msg.cui.wizard.clone.name.title)Name the Clone",
    "@&!*@*@(msg.cui.wizard.clone.name.subtitle)What name would you like to use for this "
    "virtual machine?"},
   {"@&!*@*@(msg.cui.wizard.clone.confirm.title)Summary",
    "@&!*@*@(msg.cui.wizard.clone.confirm.subtitle)Are you ready to clone?"},
};

/* The name as text inside a format: each of its percent signs doubled. */
std::string
FormatSafe(const std::string &text)
{
   // "50% off" becomes "50%% off", which a later formatting pass turns back into "50% off".
   std::string out;
   for (char c : text) {
      out += c;
      if (c == '%') {
         out += '%';
      }
   }
   return out;
}

} // namespace

Clone::Clone(VM *vm, Host *host, int32_t source)
   : New(host),
     vm(vm)
{
   CUI_ASSERT(kUnit, vm != nullptr);
   // The constructor's initializers leave the source unset; this call gives it its first value,
   // with the range test.
   SetSource(source);
   checkEscapedLength = true;
   SetFileInfo(".ruk", "",
               GetLocalizedMsg("@&!*@*@(msg.cui.wizard.clone.error.pathExists)Unable to create "
                               "clone: the specified path already exists"));
   // For a machine named "50%" the default name is "Clone of 50%" and the format is "Clone (%d) of
   // 50%%"; filled with attempt 2 it reads "Clone (2) of 50%".
   const std::string name = vm->GetName();
   /* The first format ends as the name; the second keeps one "%d", the
    * attempt number, followed by the name with its own signs doubled. */
   SetDefaultName(
      Format(GetLocalizedMsg("@&!*@*@(msg.cui.wizard.clone.defaultname)Clone of %s").c_str(),
             name.c_str()),
      Format(GetLocalizedMsg("@&!*@*@(msg.cui.wizard.clone.defaultformat)Clone (%%d) of %s")
                .c_str(),
             FormatSafe(name).c_str()));
}

Clone::~Clone() = default;

void
Clone::SetSource(int32_t value)
{
   CUI_ASSERT(kUnit, value >= 0);
   source = value;
}

void
Clone::SetType(uint32_t value)
{
   CUI_ASSERT(kUnit, value == VM::Linked || value == VM::Full);
   type = value;
}

Page *
Clone::GetFinalPage()
{
   // Null until CreatePages has run.
   return progressPage;
}

void
Clone::CreatePages()
{
   std::vector<Page *> list;
   for (int i = 0; i < PageCount; i++) {
      list.push_back(CreatePage(i, kPages[i].title, kPages[i].subtitle));
   }
   progressPage = CreateProgressPage(
      "@&!*@*@(msg.cui.wizard.clone.progress.title)Cloning Virtual Machine", "");
   CUI_ASSERT(kUnit, progressPage != nullptr);
   // The stages are built when the page starts, not here, so they follow the source and type
   // chosen on the input pages.
   progressPage->started.connect(sigc::mem_fun(*this, &Clone::OnProgressStarted));
   // The chain ends at the summary, which gets no next page here; the progress page is handed out
   // by GetFinalPage instead.
   for (int i = 0; i + 1 < PageCount; i++) {
      list[i]->SetNext(list[i + 1]);
   }
   list.push_back(progressPage);
   SetPages(list, PageWelcome);
   SetNamePage(list[PageName]);
}

void
Clone::OnProgressStarted()
{
   std::vector<std::string> stages = {
      "@&!*@*@(msg.cui.wizard.clone.stage.preparing)Preparing clone operation"};
   // Four stages for a linked clone of the current state, three otherwise. The number must match
   // the Advance calls in Finish, OnSnapshotTaken and OnCloneDone, or the page shows the wrong
   // stage.
   if (source == 0 && type == VM::Linked) {
      stages.push_back("@&!*@*@(msg.cui.wizard.clone.stage.snapshotting)Snapshotting virtual "
                       "machine");
   }
   stages.push_back("@&!*@*@(msg.cui.wizard.clone.stage.cloning)Cloning virtual machine");
   stages.push_back("@&!*@*@(msg.cui.wizard.clone.stage.done)Done");
   for (std::string &s : stages) {
      s = GetLocalizedMsg(s.c_str());
   }
   progressPage->SetStages(stages);
}

void
Clone::Finish(const DoneSlot &)
{
   int code = VM::None;
   // Asked before anything starts, so a refusal marks the Preparing stage as the failed one.
   if (!vm->CanClone((unsigned)source, (int)type, &code)) {
      progressPage->Fail(false, Error(vm->GetSnapshotErrorText(code)));
      return;
   }
   // Leaves Preparing before the clone is started, so that an error reported by the machine object
   // falls on a later stage.
   progressPage->Advance();
   vm->Clone((unsigned)source, (int)type, GetName(), GetCfgPath(),
             sigc::mem_fun(*this, &Clone::OnCloneError), sigc::mem_fun(*this, &Clone::OnCloneDone),
             sigc::mem_fun(*this, &Clone::OnSnapshotTaken));
}

void
Clone::OnCloneError(bool cancelled, const Error &error)
{
   progressPage->Fail(cancelled, error);
}

void
Clone::OnCloneDone()
{
   // Once for Cloning and once for Done. With the call in Finish that makes three, the length of
   // the short list; the snapshot's call is the fourth of the long one.
   progressPage->Advance();
   progressPage->Advance();
}

void
Clone::OnSnapshotTaken()
{
   // Ends the Snapshotting stage, which is listed for a linked clone of the current state alone; a
   // call in another case would put the stages one ahead.
   progressPage->Advance();
}

} // namespace wizard
} // namespace cui
