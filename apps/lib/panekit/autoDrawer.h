/*
 * autoDrawer.h --
 *
 *    panekit::AutoDrawer: an OvBox whose over part (a toolbar, say) hides
 *    itself.  Inactive, the over part is shown whole and the under part
 *    starts below it, so nothing is covered.  Active, the under part takes
 *    the box from NoOverlapPixels down, the over part is slid up out of
 *    sight except for OverlapPixels at the top edge, and it slides in when
 *    the pointer has stayed on that edge for the slide delay, and out again
 *    once the pointer has been off it for the same delay.
 *
 *    C callers: PanekitAutoDrawer_New makes one (floating, like any new
 *    widget); the setters take its GtkWidget.
 */
#pragma once

#include "panekit/ovBox.h"

#ifdef __cplusplus

#include <sigc++/connection.h>

namespace panekit {

class AutoDrawer : public OvBox
{
public:
   AutoDrawer();
   ~AutoDrawer() override;

   void SetActive(bool active);
   bool GetActive() const { return mActive; }
   void SetSlideDelay(unsigned ms) { mSlideDelayMs = ms; }
   void SetOverlapPixels(unsigned pixels);
   void SetNoOverlapPixels(unsigned pixels);

   /* Whether the over part is (or is sliding) in. */
   bool IsOpen() const { return mOpen; }
   /* Whether the pointer is on the over part (its edge, when hidden). */
   bool HasPointer() const { return mPointerIn; }

private:
   bool OnEnter(GdkEventCrossing *event);
   bool OnLeave(GdkEventCrossing *event);
   bool OnDelayOver();
   bool OnSlideStep();
   void Update();

   bool mActive = false;
   bool mOpen = false;            // where the over part is going
   bool mPointerIn = false;
   unsigned mSlideDelayMs = 250;
   int mOverlapPixels = 1;
   int mNoOverlapPixels = 1;
   sigc::connection mDelay;
   sigc::connection mSlide;
};

} // namespace panekit

extern "C" {
#endif

GtkWidget *PanekitAutoDrawer_New(void);
void PanekitAutoDrawer_SetActive(GtkWidget *drawer, gboolean active);
void PanekitAutoDrawer_SetSlideDelay(GtkWidget *drawer, guint delayMs);
void PanekitAutoDrawer_SetOverlapPixels(GtkWidget *drawer, guint pixels);
void PanekitAutoDrawer_SetNoOverlapPixels(GtkWidget *drawer, guint pixels);

#ifdef __cplusplus
}
#endif
