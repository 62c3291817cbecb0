/*
 * vmDevicePipeBackend.h --
 *
 *    cui::vmdevice::PipeBackend: a device backed by a named pipe, stored as
 *    "hostif/" = "pipe" with the pipe's path, which end this is ("client"
 *    or "server") and the no-receive-loss option.  A fresh pipe is the
 *    server end without that option, so a new device switched to a pipe
 *    writes defined values.
 */
#pragma once

#include "cui/vmDevice.h"

namespace cui {
namespace vmdevice {

class PipeBackend : public virtual Device
{
public:
   explicit PipeBackend(VMEditable *owner);
   ~PipeBackend() override;

   void Read(vmdb::Ref<vmdb::Context> ctx, const std::string &path) override;
   void Write(vmdb::Ref<vmdb::Context> ctx, const std::string &path) override;

   bool IsPipe() const { return GetBackend() == "pipe"; }
   void SetPipe() { SetBackend("pipe"); }
   const std::string &GetPipePath() const { return pipePath; }
   void SetPipePath(const std::string &path);
   bool IsClientEnd() const { return clientEnd != 0; }
   void SetClientEnd(bool value);
   bool GetTryNoRxLoss() const { return tryNoRxLoss != 0; }
   void SetTryNoRxLoss(bool value);

private:
   std::string pipePath;
   int clientEnd = 0;
   int tryNoRxLoss = 0;
};

} // namespace vmdevice
} // namespace cui
