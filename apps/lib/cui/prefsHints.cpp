/*
 * prefsHints.cpp --
 *
 *    The hint settings: showing or hiding every enabled hint, enabling
 *    every hint again, and the cached "some hint is disabled" flag that
 *    the application's "enable all" action follows.
 */

#include <sigc++/adaptors/bind.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/cui.h"
#include "cui/prefs.h"
#include "cui/stateReq.h"
#include "runtimeHooks.h"
#include "vmdbLayout/req.h"

namespace cui {

static const char kHintsState[] = "/user/hintsState/";
static const char kHints[] = "/user/hintsState/val/hint/#";

/* A record that does not read as a boolean counts as enabled: it must not
 * keep "enable all" on offer for a hint that cannot be shown. */
static bool
IsEnabled(const vmdb::ProxyContext &node)
{
   try {
      return (bool)node;
   } catch (const vmdb::Error &e) {
      Log("Prefs: hint record %s does not read as a boolean (%s)\n", node.GetAbsPath().c_str(),
          e.what());
      return true;
   }
}

bool
Prefs::GetShowEnabledHints()
{
   try {
      return !(bool)mCtx["/user/hintsState/val/hideAll/"];
   } catch (const vmdb::Error &e) {
      Log("Prefs: hideAll does not read as a boolean (%s); showing hints\n", e.what());
      return true;
   }
}

void
Prefs::SetShowEnabledHints(bool show)
{
   vmdbLayout::rpc::Req req = NewStateReq(kHintsState);
   req["val/hideAll/"] = !show;
   req->retrySignal.connect(sigc::bind(sigc::mem_fun(*this, &Prefs::SetShowEnabledHints), show));
   req->Submit();
}

void
Prefs::OnHintsChanged()
{
   mSomeHintsDisabled = false;
   for (vmdb::ChildIter it = mCtx[kHints].Children(); it; ++it) {
      if (!IsEnabled(mCtx[*it + "enabled/"])) {
         mSomeHintsDisabled = true;
         break;
      }
   }
   hintsChanged.emit();
}

void
Prefs::EnableAllHints()
{
   /* A retry can arrive after another change has enabled every hint. */
   if (!mSomeHintsDisabled) {
      Log("Prefs: no hint is disabled; nothing to enable\n");
      return;
   }
   vmdbLayout::rpc::Req req = NewStateReq(kHintsState);
   for (vmdb::ChildIter it = req["val/hint/#"].Children(); it; ++it) {
      req[*it + "enabled/"] = true;
   }
   req->retrySignal.connect(sigc::mem_fun(*this, &Prefs::EnableAllHints));
   req->Submit();
}

} // namespace cui
