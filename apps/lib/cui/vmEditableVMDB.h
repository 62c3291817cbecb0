/*
 * vmEditableVMDB.h --
 *
 *    cui::VMEditableVMDB: the editable configuration that knows where a
 *    configuration lives in the database.  It fills the copy from a
 *    machine open in the console and writes it as configuration values
 *    below any node it is given (a live machine's "setCfgState" input, or
 *    a new machine's "createVMCfg" input); committing and the staleness
 *    test belong to the subclasses.
 *
 *    Words of the machine's configuration that the copy's values cannot
 *    hold (an autostart "softpoweron", an autostop "suspend", a power type
 *    "default") are remembered at load and written back as stored until
 *    the user changes that setting, so that an unrelated edit never
 *    rewrites them.  A live copy carries the machine's hardware version,
 *    and writes the snapshot-disabled flag only once it was changed.
 */
#pragma once

#include <map>
#include <string>

#include <sigc++/connection.h>

#include "cui/vmEditable.h"
#include "vmdbxx/context.h"

namespace cui {

class VM;

class VMEditableVMDB : public VMEditable
{
public:
   /* `contextPath` is the machine's "ruk/cfgState/" (empty for a machine
    * still to be made); `valueSubpath` the node below a root under which
    * the values stand ("val/" or "cfgVal/"). */
   VMEditableVMDB(Host *host, VM *vm, const std::string &contextPath,
                  const std::string &valueSubpath);
   ~VMEditableVMDB() override;

   /* Needs a valid machine. */
   void Load() override;
   /* Below `prefix` + the value subpath of `ctx`, whose current path is
    * the same afterwards. */
   virtual void WriteConfig(vmdb::Ref<vmdb::Context> ctx, const std::string &prefix);
   VM *GetVM() override { return vm; }

   void OnExecStateChanged();

protected:
   vmdb::Ref<vmdb::Context> ownCtx;
   VM *vm;
   std::string valueSubpath;
   bool guestOSChanged = false;

private:
   /* A stored word and the value it loaded as. */
   struct Kept {
      int loaded;
      std::string word;
   };

   void Keep(const std::string &key, int loaded);
   /* The kept word while `value` is still the loaded one, else `mapped`. */
   std::string WordFor(const std::string &key, int value, const std::string &mapped) const;

   std::string contextPath;
   sigc::connection execStateConnection;
   std::map<std::string, Kept> kept;
   bool loadedUndopointDisabled = false;
};

} // namespace cui
