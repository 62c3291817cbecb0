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

#include "vmdbxx/context.h"
#include "vmdbxx/error.h"
#include "vmdbxx/object.h"
#include "vmdbxx/ref.h"

namespace vmdbLayout {
namespace rpc {

class Cmd;

class CmdImpl : public vmdb::Object
{
public:
   /* Throws vmdb::Error when a database call fails; a relative array
    * path stops the program. */
   CmdImpl(const vmdb::Ref<vmdb::Context> &parent, const std::string &arrayPath,
           const std::string &op);
   ~CmdImpl() override;

   /* Parameter proxies; vmdb::Error -16 when the operation has no such
    * side. */
   vmdb::ProxyContext In(const std::string &name);
   vmdb::ProxyContext Out(const std::string &name);

   void Invoke();
   bool CanCancel();
   void Cancel();

   const std::string &GetPath() const { return path; }

   sigc::signal<void, Cmd, int> progressSignal;
   sigc::signal<void, Cmd> doneSignal;
   sigc::signal<void, const vmdb::Error &> errorSignal;

private:
   void Completed();
   void OnVmdbStatus();
   void Fail(const vmdb::Error &error);

   vmdb::Ref<vmdb::Context> inCtx;
   vmdb::Ref<vmdb::Context> outCtx;
   std::string path;
   bool hasIn;
   bool hasOut;

public:
   /* For the request manager. */
   sigc::signal<void, Cmd> invokedSignal;
   sigc::signal<void, Cmd> completedSignal;
};

class Cmd : public vmdb::Ref<CmdImpl>
{
public:
   Cmd() = default;
   /* A new handle to an existing command: adds a reference. */
   explicit Cmd(CmdImpl *impl);

   vmdb::ProxyContext In(const std::string &name) const;
   vmdb::ProxyContext In(const char *name) const;
   vmdb::ProxyContext Out(const std::string &name) const;
   vmdb::ProxyContext Out(const char *name) const;
};

} // namespace rpc
} // namespace vmdbLayout
