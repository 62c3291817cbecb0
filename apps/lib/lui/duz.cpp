/*
 * duz.cpp --
 *
 *    The console display component: the two modes and the scale commands
 *    that go with them.  While the peer rescales the guest for the
 *    thumbnail, the size connection is blocked so that intermediate window
 *    sizes do not resize the thumbnail; it catches up once afterwards.
 */
#include "lui/duz.h"

#include <gtkmm/adjustment.h>

#include "lui/icons.h"
#include "lui/pixbufBase.h"
#include "lui/vm.h"
#include "panic.h"

namespace lui {

namespace {

/* Clone flags: the current path, the poll registration and the further
 * settings, not the callback function (the widget sets its own). */
const uint32_t DUZ_CLONE_FLAGS = 1 | 4 | 8;
const unsigned int HOOKED_KEY_CODE = 0x1c;

// Formats to "0x1c,0xffff". It has static storage, so the address that GetHookedKeys hands out
// stays valid while the program runs.
const std::string programHookedKeys = cui::Format("0x%x,0xffff", HOOKED_KEY_CODE);

} // namespace

// Static because it runs in the constructor's initializer list, before the display members exist.
// It does need the cui::DUZ base, which is built by then, for GetContext. A context that cannot be
// cloned stops the program.
VmDuz *
DUZ::NewDuzWidget(const vmdb::Ref<vmdb::Context> &ctx)
{
   VmdbCtx *clone = nullptr;
   VERIFY(Vmdb_CloneCtx(ctx->GetVmdbCtx(), DUZ_CLONE_FLAGS, &clone) >= 0);
   return VM_DUZ(VmDuz_New(clone));
}

// Members are built in the order the header declares them, so display must stay ahead of
// reparenter, which is constructed from it. vm may be null: the display then registers with no
// machine and hears of no power-on.
DUZ::DUZ(VMClient *client, VM *vm)
   : cui::DUZ(client, vm != nullptr ? static_cast<cui::VM *>(vm) : nullptr),
     luiVm(vm),
     display(NewDuzWidget(GetContext())),
     reparenter(display),
     sizer(panekit::WidthHeight::DIMENSION_HEIGHT, THUMBNAIL_HEIGHT),
     box(false, 0)
{
   vAdj = Glib::wrap(VmDuz_GetVAdjustment(display.GetDuz()));
   hAdj = Glib::wrap(VmDuz_GetHAdjustment(display.GetDuz()));
   if (luiVm != nullptr) {
      luiVm->SetDUZ(this);
   }
   set_shadow_type(Gtk::SHADOW_IN);
   sizer.show();
   add(sizer);
   // A new thumbnail height asks for a new scale; the empty slot means nobody waits for its end.
   sizer.signal_changed().connect(
      sigc::bind(sigc::mem_fun(*this, &DUZ::ApplyThumbnailScale), sigc::slot<void>()));
   // Kept as a slot as well as connected, because AfterThumbnailScale calls it directly to catch
   // up.
   sizeHandler = sigc::mem_fun(*this, &DUZ::OnDuzWindowSizeChanged);
   sizeConnection = windowSizeChanged.connect(sizeHandler);
   box.show();
   sizer.add(box);
   box.pack_start(placeholder, true, true, 0);
   pixbuf::Base *icon = icons::Find("atelier.png");
   if (icon != nullptr) {
      placeholder.set(icon->Get());
   }
   placeholder.show();
   display.show();
   // The display starts in the scrolled container, which agrees with thumbnail being false; the
   // box shows only the placeholder.
   scrolled.add(display);
   g_signal_connect(display.gobj(), "vm_cooperating_changed",
                    G_CALLBACK(&DUZ::OnCooperatingChangedC), this);
   g_signal_connect(display.gobj(), "vm_activated", G_CALLBACK(&DUZ::OnActivatedC), this);
   if (luiVm != nullptr) {
      luiVm->poweringOn.connect(sigc::mem_fun(*this, &DUZ::OnPoweringOn));
   }
}

DUZ::~DUZ()
{
   // Both C handlers were connected with this as their data, so matching on the data removes the
   // two at once, before the members they use are gone.
   g_signal_handlers_disconnect_matched(display.gobj(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                        nullptr, this);
   if (luiVm != nullptr) {
      luiVm->UnsetDUZ(this);
   }
   sizeConnection.disconnect();
}

const std::string *
DUZ::GetHookedKeys()
{
   return &programHookedKeys;
}

// Scales the width by driving / height in floating point; an integer division would give 0 for
// guests taller than the thumbnail. With driving 48, a 1024 x 768 guest gives 64, and 1366 x 768
// gives 85.375, cut to 85.
unsigned int
DUZ::ThumbnailWidth(unsigned int driving, unsigned int width, unsigned int height)
{
   if (height == 0) {
      return 0;
   }
   return (unsigned int)((double)driving / height * width);
}

// Moves the display, then runs both scale steps, the one for the mode being left first. That step
// finds the flag already changed, so it sends no command and only lifts its lock or block. The
// slot from Reparent goes to the second step, so it runs once the peer has finished scaling, or at
// once without a peer.
void
DUZ::SetThumbnail(bool on)
{
   if (on == thumbnail) {
      return;
   }
   thumbnail = on;
   VmDuz *w = display.GetDuz();
   if (on) {
      ASSERT(!sizeConnection.blocked());
      placeholder.hide();
      VmDuz_SetSuppressShow(w, TRUE);
      sigc::slot<void> done = reparenter.Reparent(box);
      VmDuz_SetSuppressShow(w, FALSE);
      ApplyNormalScale(sigc::slot<void>());
      // Scroll offsets left from normal mode would show the small picture from somewhere other
      // than its top left corner.
      vAdj->set_value(0);
      hAdj->set_value(0);
      ApplyThumbnailScale(done);
   } else {
      ASSERT(!VmDuz_IsSizeLocked(w));
      placeholder.show();
      VmDuz_SetSuppressShow(w, TRUE);
      sigc::slot<void> done = reparenter.Reparent(scrolled);
      VmDuz_SetSuppressShow(w, FALSE);
      ApplyThumbnailScale(sigc::slot<void>());
      ApplyNormalScale(done);
   }
}

// Locks the size while the command for factor 1.0 is under way. AfterNormalScale lifts the lock on
// success and on failure, and directly when the display is a thumbnail or no peer is connected.
void
DUZ::ApplyNormalScale(const sigc::slot<void> &done)
{
   sigc::slot<void> wrapped = sigc::bind(sigc::mem_fun(*this, &DUZ::AfterNormalScale), done);
   if (!thumbnail) {
      ResizeToGuest();
      VmDuz_SetSizeLocked(display.GetDuz(), TRUE);
      if (IsConnected()) {
         /* A failed command ends the switch as well. */
         SetScaleFactor(1.0, wrapped, wrapped);
         return;
      }
   }
   wrapped();
}

void
DUZ::AfterNormalScale(sigc::slot<void> done)
{
   VmDuz_SetSizeLocked(display.GetDuz(), FALSE);
   if (!done.empty()) {
      done();
   }
}

void
DUZ::ResizeToGuest()
{
   unsigned int width = 0, height = 0;
   GetVirtualScreenSize(&width, &height);
   VmDuz_SetGuestSize(display.GetDuz(), width, height);
}

// The connection is blocked once however many height changes arrive before the peer answers;
// sizeBlocked remembers that. Without a peer, or in normal mode, the width is computed from the
// guest's screen and the step ends at once.
void
DUZ::ApplyThumbnailScale(const sigc::slot<void> &done)
{
   sigc::slot<void> wrapped = sigc::bind(sigc::mem_fun(*this, &DUZ::AfterThumbnailScale), done);
   if (thumbnail && IsConnected()) {
      if (!sizeBlocked) {
         sizeConnection.block();
         sizeBlocked = true;
      }
      /* A failed command unblocks and ends the switch as well. */
      SetTargetHeight(sizer.GetDrivingSize(), wrapped, wrapped);
      return;
   }
   sizeBlocked = false;
   UpdateThumbnailWidth();
   wrapped();
}

void
DUZ::AfterThumbnailScale(sigc::slot<void> done)
{
   if (sizeConnection.blocked()) {
      sizeConnection.unblock();
      sizeBlocked = false;
      // Size changes during the block were dropped, so the handler runs once by hand and reads the
      // size that holds now.
      sizeHandler();
   }
   if (!done.empty()) {
      done();
   }
}

void
DUZ::UpdateThumbnailWidth()
{
   unsigned int width = 0, height = 0;
   GetVirtualScreenSize(&width, &height);
   sizer.SetDrivenSize(ThumbnailWidth(sizer.GetDrivingSize(), width, height));
}

void
DUZ::OnDuzWindowSizeChanged()
{
   if (!IsConnected()) {
      return;
   }
   // In normal mode the window has the guest's size, so the thumbnail width is computed; in
   // thumbnail mode the peer has already scaled the window and its width is taken as it is.
   if (!thumbnail) {
      UpdateThumbnailWidth();
   } else {
      unsigned int width = 0, height = 0;
      GetWindowSize(&width, &height);
      sizer.SetDrivenSize(width);
   }
}

void
DUZ::OnCooperatingChanged()
{
   // Set before anything below asks IsConnected.
   SetConnectedFlag(display.GetDuz()->cooperating);
   // A power-on asks for focus once: the request is dropped at the first connection, even if the
   // display was hidden or already had the focus.
   if (IsConnected() && focusOnConnect) {
      if (display.get_visible() && !display.has_focus()) {
         display.grab_focus();
      }
      focusOnConnect = false;
   }
   ApplyThumbnailScale(sigc::slot<void>());
}

void
DUZ::OnActivated()
{
   if (luiVm != nullptr) {
      luiVm->OnDuzActivated();
   }
}

void
DUZ::OnPoweringOn()
{
   focusOnConnect = true;
}

void
DUZ::OnCooperatingChangedC(GtkWidget *, gpointer self)
{
   static_cast<DUZ *>(self)->OnCooperatingChanged();
}

void
DUZ::OnActivatedC(GtkWidget *, gpointer self)
{
   static_cast<DUZ *>(self)->OnActivated();
}

} // namespace lui
