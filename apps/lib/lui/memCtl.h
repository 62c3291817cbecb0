/*
 * memCtl.h --
 *
 *    The memory-size section of the machine settings and the new-machine
 *    wizard: a slider and a spin button on one adjustment (MB, step 4),
 *    with the guest's minimum, the recommended and the largest
 *    recommended sizes shown as coloured marks and rows whose legend sets
 *    the size when clicked.
 */
#pragma once

#include <gtkmm/adjustment.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/table.h>

#include "gtkmks/vmSlider.h"
#include "lui/frame.h"

namespace lui {

class MemCtl : public Frame
{
public:
   MemCtl();
   ~MemCtl() override;

   int GetValue();
   void SetValue(int mb);
   /* All in MB, -1 for none; `unused` is not shown. */
   void SetRange(int guestMin, int maxRecommended, int unused, int maximum, int limit,
                 int recommended);
   Gtk::Adjustment &GetAdjustment() { return mAdjustment; }

   VmSlider *GetSlider() { return VM_SLIDER(mSlider->gobj()); }
   Gtk::SpinButton &GetSpinButton() { return mSpin; }
   Gtk::EventBox &GetLegendBox(int row) { return mLegendBoxes[row]; }
   Gtk::Label &GetValueLabel(int row) { return mValueLabels[row]; }

   static const int ROWS = 3;

private:
   void OnTableAllocate(Gtk::Allocation &allocation);
   void OnSliderRealize();
   void AlignSliderWithSpin(Gtk::Requisition *requisition);
   bool OnLegendPress(GdkEventButton *event, int row);
   bool OnLegendEnter(GdkEventCrossing *event, int row);

   Gtk::Adjustment mAdjustment;
   Gtk::Widget *mSlider;
   Gtk::SpinButton mSpin;
   Gtk::EventBox mLegendBoxes[ROWS];
   Gtk::Label mValueLabels[ROWS];
   sigc::connection mEnterConnections[ROWS];
   int mSizes[ROWS];   // guest minimum, recommended, largest recommended
   bool mLegendsDrawn;
   Gtk::Table mTable;
   GtkWidget *mSliderOffset;
   Gtk::HBox *mSpinRow;
};

/* A size as the control shows it: -1 stays, above 3 down to a multiple
 * of 4, anything else 4. */
int RoundMemSize(int mb);

} // namespace lui
