/*
 * duz.h --
 *
 *    lui::DUZ: the console display of one machine.  It is the machine's
 *    remote screen session (cui::DUZ) and a frame that shows a thumbnail of
 *    fixed height whose width follows the guest's aspect.  It owns the
 *    display widget (lui::OvDuz, the X window the peer draws into) and the
 *    scrolled container a console page shows; a reparenter moves the one
 *    display widget between that container (normal mode) and the
 *    thumbnail (thumbnail mode, the guest scaled down by the peer) without
 *    destroying its X window.
 *
 *    A mode switch is complete when the display is shown in its new place:
 *    at once when no peer draws, otherwise when the peer has finished
 *    scaling; a failed scale command completes it too.  The display
 *    registers with its lui::VM when built and unregisters when destroyed.
 *    Owners call cui::DUZ::Disconnect before destroying it.  Main loop
 *    only.
 */
#pragma once

#include <string>

#include <gtkmm/box.h>
#include <gtkmm/frame.h>
#include <gtkmm/image.h>
#include <sigc++/connection.h>
#include <sigc++/functors/slot.h>

#include "cui/duz.h"
#include "lui/ovDuz.h"
#include "lui/scrolledDuz.h"
#include "panekit/reparenter.h"
#include "panekit/widthHeight.h"

namespace Gtk {
class Adjustment;
}

namespace lui {

class VM;

class DUZ : public Gtk::Frame, public cui::DUZ
{
public:
   static const unsigned int THUMBNAIL_HEIGHT = 48;

   DUZ(VMClient *client, VM *vm);
   ~DUZ() override;

   ScrolledDuz &GetScrolledDuz() { return scrolled; }
   OvDuz &GetDisplay() { return display; }
   panekit::WidthHeight &GetSizer() { return sizer; }
   bool IsThumbnail() const { return thumbnail; }
   void SetThumbnail(bool on);
   /* The program-wide hooked-key list: one entry, Ctrl-Alt-Enter's code. */
   static const std::string *GetHookedKeys();
   /* The width of a thumbnail `driving` high for a guest `width` x
    * `height`, truncated; 0 for a height of 0. */
   static unsigned int ThumbnailWidth(unsigned int driving, unsigned int width,
                                      unsigned int height);

private:
   static VmDuz *NewDuzWidget(const vmdb::Ref<vmdb::Context> &ctx);
   void ApplyNormalScale(const sigc::slot<void> &done);
   void AfterNormalScale(sigc::slot<void> done);
   void ResizeToGuest();
   void ApplyThumbnailScale(const sigc::slot<void> &done);
   void AfterThumbnailScale(sigc::slot<void> done);
   void UpdateThumbnailWidth();
   void OnDuzWindowSizeChanged();
   void OnCooperatingChanged();
   void OnActivated();
   void OnPoweringOn();
   static void OnCooperatingChangedC(GtkWidget *, gpointer self);
   static void OnActivatedC(GtkWidget *, gpointer self);

   VM *luiVm;
   sigc::slot<void> sizeHandler;
   sigc::connection sizeConnection;
   bool thumbnail = false;
   bool sizeBlocked = false;
   bool focusOnConnect = false;
   OvDuz display;
   panekit::Reparenter reparenter;
   ScrolledDuz scrolled;
   panekit::WidthHeight sizer;
   Gtk::VBox box;
   Gtk::Image placeholder;
   /* Wrappers of the display widget's adjustments; they live as long as
    * the widget does. */
   Gtk::Adjustment *vAdj = nullptr;
   Gtk::Adjustment *hAdj = nullptr;
};

} // namespace lui
