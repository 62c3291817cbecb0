/*
 * vmBackgroundJobMgr.h --
 *
 *    A small bar in a machine's status bar with the mean progress of the
 *    machine's background jobs and their texts as its tooltip; hidden
 *    while no job reports progress.
 */
#pragma once

#include <string>

#include <gtkmm/eventbox.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/tooltips.h>

#include "cui/vmBackgroundJobMgr.h"

namespace cui {
class VM;
}

namespace lui {

class VMBackgroundJobMgr : public cui::VMBackgroundJobMgr, public Gtk::EventBox
{
public:
   explicit VMBackgroundJobMgr(cui::VM *vm);
   /* Over the machine whose tree is at `vmdbPath`, read through `ctx`
    * (the indicator's own context). */
   explicit VMBackgroundJobMgr(const std::string &vmdbPath,
                               vmdb::Ref<vmdb::Context> ctx = cui::NewVmdbCtx());
   ~VMBackgroundJobMgr() override;

   void Update();

   Gtk::ProgressBar &GetBar() { return mBar; }
   Glib::ustring GetTooltipText();

private:
   void Build();

   Gtk::ProgressBar mBar;
   Gtk::Tooltips mTooltips;
};

} // namespace lui
