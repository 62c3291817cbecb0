/*
 * vmDevicePipeBackend.cpp --
 *
 *    A named pipe behind a virtual device.
 */

#include "cui/vmDevicePipeBackend.h"

#include "cui/cfgValue.h"
namespace cui {
namespace vmdevice {

// Keeps the pipe settings of a device and moves them to and from "hostif/pipe/". Read makes the
// pipe the active backing only when the stored word is "pipe", and Write does nothing unless it is
// active, which leaves the keys to whichever backing is in use.
PipeBackend::PipeBackend(VMEditable *owner)
   : Device(owner)
{
}

PipeBackend::~PipeBackend() = default;

void
PipeBackend::Read(vmdb::Ref<vmdb::Context> ctx, const std::string &path)
{
   if (ctx[path + "hostif/"] != "pipe") {
      return;
   }
   SetPipe();
   SetPipePath(ctx[path + "hostif/pipe/filePath/"]);
   // Any word other than "client", a missing one included, gives the server end.
   SetClientEnd(ctx[path + "hostif/pipe/endPoint/"] == "client");
   SetTryNoRxLoss(ReadCfgValue(ctx[path + "hostif/pipe/tryNoRxLoss/"], false));
}

void
PipeBackend::Write(vmdb::Ref<vmdb::Context> ctx, const std::string &path)
{
   if (!IsPipe()) {
      return;
   }
   ctx[path + "hostif/"] = vmdb::Value("pipe");
   ctx[path + "hostif/pipe/filePath/"] = vmdb::Value(pipePath);
   ctx[path + "hostif/pipe/endPoint/"] = vmdb::Value(clientEnd == 1 ? "client" : "server");
   ctx[path + "hostif/pipe/tryNoRxLoss/"] = vmdb::Value(tryNoRxLoss == 1);
}

void
PipeBackend::SetPipePath(const std::string &path)
{
   if (path != pipePath) {
      pipePath = path;
      changed.emit();
   }
}

void
PipeBackend::SetClientEnd(bool value)
{
   // The flag is held as an int, so the bool is converted to 0 or 1 before comparing; Write's test
   // against 1 depends on no other value being stored.
   if ((int)value != clientEnd) {
      clientEnd = value;
      changed.emit();
   }
}

void
PipeBackend::SetTryNoRxLoss(bool value)
{
   if ((int)value != tryNoRxLoss) {
      tryNoRxLoss = value;
      changed.emit();
   }
}

} // namespace vmdevice
} // namespace cui
