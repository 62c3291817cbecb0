/*
 * cmd.h --
 *
 *    vmdbLayout::rpc::CmdImpl carries one command through its life: a new
 *    element <cmd> of a command array ("util/file/cmd/##/"), the operation's
 *    name in <cmd>"op/" and its inputs under <cmd>"op/"<op>"/in/", written
 *    in one transaction that Invoke commits; then the peer's reports in
 *    <cmd>"status/" ("inProgress" with "percentDone", "done", or "error"
 *    with "errCode" and "errMsg") and the outputs under "op/"<op>"/out/".
 *
 *    For a command that was invoked, exactly one of doneSignal or
 *    errorSignal comes first (both only when a done slot throws), then
 *    completedSignal once; the element is then removed.  The request
 *    manager holds the command from Invoke to completion, so a caller may
 *    drop its handle right after Invoke.  Nothing of a command that is never
 *    invoked reaches the tree.
 *
 *    vmdbLayout::rpc::Cmd is the caller's handle.
 */
#pragma once

#include <string>

#include <sigc++/signal.h>

#include "vmdbLayout/ioHandle.h"
#include "vmdbxx/context.h"
#include "vmdbxx/error.h"
#include "vmdbxx/object.h"
#include "vmdbxx/ref.h"

namespace vmdbLayout {
namespace rpc {

class Cmd;

class CmdImpl : public vmdb::Object, public IoSides
{
public:
   /* Throws vmdb::Error when a database call fails; a relative array
    * path stops the program. */
   CmdImpl(const vmdb::Ref<vmdb::Context> &parent, const std::string &arrayPath,
           const std::string &op);
   ~CmdImpl() override;

   void Invoke();
   bool CanCancel();
   void Cancel();
   /* Ends an invoked command that can no longer be answered (the mount
    * it runs on is going) as a failure with `error`: its callers hear it,
    * and the request manager lets it go. */
   void Abandon(const vmdb::Error &error);

   const std::string &GetPath() const { return path; }

   sigc::signal<void, Cmd, int> progressSignal;
   sigc::signal<void, Cmd> doneSignal;
   sigc::signal<void, const vmdb::Error &> errorSignal;

private:
   void Completed();
   void OnVmdbStatus();
   void Fail(const vmdb::Error &error);

   std::string path;

public:
   /* For the request manager. */
   sigc::signal<void, Cmd> invokedSignal;
   sigc::signal<void, Cmd> completedSignal;
};

class Cmd : public IoHandle<CmdImpl>
{
public:
   using IoHandle<CmdImpl>::IoHandle;
};

} // namespace rpc
} // namespace vmdbLayout
