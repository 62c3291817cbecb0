/*
 * vmMovie.cpp --
 *
 *    cui::Movie: starting, following and ending one movie capture.
 */

#include "cui/vmMovie.h"

#include <vector>

#include <sigc++/functors/mem_fun.h>

#include "cui/cuiAssert.h"
#include "cui/slotCall.h"
#include "cui/vm.h"
#include "runtimeHooks.h"
#include "vmdbLayout/cmd.h"
#include "vmdbLayout/rpcMgr.h"
#include "vmdbxx/error.h"

namespace cui {

namespace {

const char kUnit[] = CUI_UNIT("vmMovie");
const char kCmdArray[] = "duz/cmd/##/";
const char kRecordings[] = "duz/recordings/";
const char kStatus[] = "status/";
/* The words of the recording's status node. */
const char kStatusRecording[] = "recording";
const char kStatusStopped[] = "stopped";
/* By Movie::Quality. */
const char *const kQualityNames[] = {"low", "medium", "high"};

} // namespace

Movie::Movie(const std::string &name, VM *v, int q, bool emptyFrames)
   : fileName(name),
     vm(v),
     quality(q),
     encodeEmptyFrames(emptyFrames),
     ctx(NewVmdbCtx())
{
   CUI_ASSERT(kUnit, vm != nullptr);
}

Movie::~Movie()
{
   if (statusWatch != nullptr) {
      ctx->UnregisterCallback(kStatus, statusWatch);
   }
}

void
Movie::BeginRecording(const CompletionSlot &onError)
{
   if (quality < Low || quality > High) {
      CUI_NOT_IMPLEMENTED(kUnit);
   }
   try {
      if (vm->GetExecState() != VM::PoweredOn) {
         throw vmdb::Error(VMDB_E_FAIL,
                           GetLocalizedMsg("@&!*@*@(msg.cui.movie.poweredOnVMOnly)The virtual "
                                           "machine must be powered on to capture a movie"));
      }
      vmdbLayout::rpc::Cmd cmd =
         GetRpcMgr()->NewCmd(vm->GetVmdbPath() + kCmdArray, "beginRecording");
      cmd.In("filename/") = fileName;
      cmd.In("quality/") = kQualityNames[quality];
      cmd.In("encodeEmptyFrames/") = encodeEmptyFrames;
      cmd->doneSignal.connect(sigc::mem_fun(*this, &Movie::OnBeginDone));
      cmd->errorSignal.connect(MakeErrorSlot(onError));
      cmd->Invoke();
   } catch (const vmdb::Error &e) {
      CallSlot(onError, false, static_cast<const Error &>(e));
   }
}

void
Movie::OnBeginDone(vmdbLayout::rpc::Cmd cmd)
{
   index = static_cast<std::string>(cmd.Out("index/"));
   if (index.empty()) {
      /* Nothing to follow; the state stays unknown. */
      Log("MOVIE: the recording of %s started without an index\n", fileName.c_str());
      return;
   }
   ctx->SetCurrentPath(vm->GetVmdbPath() + kRecordings + index + "/");
   statusWatch = ctx->RegisterCallback(kStatus, sigc::mem_fun(*this,
                                                             &Movie::OnRecordingStatusChanged),
                                       false);
   OnRecordingStatusChanged();
}

void
Movie::OnRecordingStatusChanged()
{
   bool isStopped = GetState() == Stopped;
   if (isStopped && statusWatch != nullptr) {
      ctx->UnregisterCallback(kStatus, statusWatch);
      statusWatch = nullptr;
   }
   stateChanged.emit();
   if (!isStopped) {
      return;
   }
   /*
    * Whoever hears the end may destroy this object (its machine does, and
    * a power operation waiting for the end is connected after it).  The
    * listeners run from copies, so all of them are reached and the signal
    * is not in the middle of an emission when it goes.
    */
   std::vector<sigc::slot<void>> listeners(stopped.slots().begin(), stopped.slots().end());
   for (sigc::slot<void> &listener : listeners) {
      if (!listener.empty() && !listener.blocked()) {
         listener();
      }
   }
}

Movie::State
Movie::GetState()
{
   if (index.empty()) {
      return Unknown;
   }
   try {
      std::string status = ctx[kStatus];
      if (status == kStatusRecording) {
         return Recording;
      }
      if (status == kStatusStopped) {
         return Stopped;
      }
      Log("MOVIE: recording %s reads \"%s\"; still watched\n", index.c_str(), status.c_str());
   } catch (const vmdb::Error &e) {
      Log("MOVIE: status of recording %s unreadable: %s\n", index.c_str(), e.what());
   }
   return Unknown;
}

/*
 * Before the peer named the recording there is nothing to end: an empty
 * index would name no recording, and the caller waiting for the end would
 * wait for ever, so the request fails here instead.
 */
void
Movie::EndRecording(const CompletionSlot &onError)
{
   try {
      if (index.empty()) {
         throw vmdb::Error(VMDB_E_FAIL, "The movie capture has not started yet.");
      }
      vmdbLayout::rpc::Cmd cmd = GetRpcMgr()->NewCmd(vm->GetVmdbPath() + kCmdArray,
                                                     "endRecording");
      cmd.In("index/") = index;
      cmd->errorSignal.connect(MakeErrorSlot(onError));
      cmd->Invoke();
   } catch (const vmdb::Error &e) {
      CallSlot(onError, false, static_cast<const Error &>(e));
   }
}

} // namespace cui
