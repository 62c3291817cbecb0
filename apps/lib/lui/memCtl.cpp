/*
 * memCtl.cpp --
 *
 *    The memory-size section.
 */
#include "lui/memCtl.h"

#include <climits>

#include "cui/cui.h"
#include "lui/vmSpacer.h"
#include "panekit/wrapLabel.h"

namespace lui {

namespace {

// Builds a memory-size section in which a slider and a spin button share one adjustment, so moving
// either moves the other. Three legend rows below them show sizes that SetRange caps, rounds and
// stores in mSizes; a click on a row's mark writes its stored size to the same adjustment.
// SetRange also sets the adjustment's bounds and the slider's marks, so it belongs before
// SetValue. Two steps wait for signals: the legend marks are drawn when the slider is realized,
// and the slider is centred on the spin button when that row's size is requested.
const int MEM_STEP = 4;
const int SPACING = 10;

struct RowText {
   // Pango markup, not plain text: a literal "&" or "<" in a caption has to be escaped.
   const char *caption;
   // Passed both to VmSlider_SetMark and to VmSlider_DrawMark, so that a legend matches its mark
   // on the slider.
   const char *color;
};

// The order must match mSizes, because the row number indexes both: minimum, recommended, largest
// recommended.
const RowText kRows[MemCtl::ROWS] = {
   {"Guest OS recommended minimum:", "Yellow"},
   {"Recommended memory:", "Green"},
   {"Maximum recommended memory:\n<small>(Memory swapping may occur beyond this size)</small>",
    "Blue"},
};

// A limit of -1 caps nothing. A value of -1 also comes through a real limit unchanged (512 is not
// below -1), so RoundMemSize still sees "none".
int
Capped(int value, int limit)
{
   return limit != -1 && limit < value ? limit : value;
}

} // namespace

int
RoundMemSize(int mb)
{
   if (mb == -1) {
      return -1;
   }
   // Integer division drops the remainder: 130 holds 32 whole steps and gives 128, while 2 gives 4
   // rather than 0.
   return mb > 3 ? mb / MEM_STEP * MEM_STEP : MEM_STEP;
}

// The slider and the spin button are built from mAdjustment, which therefore has to stay declared
// before them. The bounds given here, 0 to 1024, hold only until SetRange replaces them.
MemCtl::MemCtl()
   : Frame("Memory"),
     mAdjustment(128, 0, 1024, MEM_STEP, MEM_STEP, 0),
     mSlider(Glib::wrap(VmSlider_New(mAdjustment.gobj()))),
     mSpin(mAdjustment, 4, 0),
     mSizes{-1, -1, -1},
     mLegendsDrawn(false),
     mTable(4, 4, false),
     mSliderOffset(nullptr),
     mSpinRow(nullptr)
{
   Gtk::VBox *content = Gtk::manage(new Gtk::VBox(false, SPACING));
   panekit::WrapLabel *intro = Gtk::manage(new panekit::WrapLabel(
      "Specify the amount of memory allocated to this virtual machine. The memory size must be "
      "a multiple of 4 MB."));
   intro->set_justify(Gtk::JUSTIFY_LEFT);
   intro->set_alignment(0.0, 0.5);
   intro->show();
   content->pack_start(*intro, false, false);

   Gtk::VBox *tableBox = Gtk::manage(new Gtk::VBox(false, 0));
   Gtk::Label *caption = Gtk::manage(new Gtk::Label("Memory for this virtual machine:"));
   caption->set_alignment(0.0, 0.5);
   caption->show();
   tableBox->pack_start(*caption, false, false);
   mTable.set_row_spacings(SPACING);
   mTable.set_col_spacings(SPACING);
   mTable.set_col_spacing(0, 0);
   mTable.signal_size_allocate().connect(sigc::mem_fun(*this, &MemCtl::OnTableAllocate));
   mTable.show();
   tableBox->pack_start(mTable, false, false);
   tableBox->show();
   content->pack_start(*tableBox, false, false);

   GtkWidget *corner = VmSpacer_New(0, 0);
   gtk_widget_show(corner);
   // Only this empty cell asks to expand, so column 0 takes the spare width: the slider, which
   // spans columns 0 to 2, grows while the legend columns keep their size.
   gtk_table_attach(mTable.gobj(), corner, 0, 1, 0, 1, GtkAttachOptions(GTK_EXPAND | GTK_FILL),
                    GtkAttachOptions(0), 0, 0);

   Gtk::VBox *sliderBox = Gtk::manage(new Gtk::VBox(false, 0));
   mSliderOffset = VmSpacer_New(0, 0);
   gtk_widget_show(mSliderOffset);
   // Packed above the slider; AlignSliderWithSpin changes its height to push the slider down.
   gtk_box_pack_start(GTK_BOX(sliderBox->gobj()), mSliderOffset, FALSE, FALSE, 0);
   mSlider->show();
   sliderBox->pack_start(*Gtk::manage(mSlider), false, false);
   sliderBox->show();
   mTable.attach(*sliderBox, 0, 3, 0, 1, Gtk::FILL, Gtk::FILL);
   mSlider->signal_realize().connect(sigc::mem_fun(*this, &MemCtl::OnSliderRealize));

   Gtk::VBox *spinBox = Gtk::manage(new Gtk::VBox(false, 0));
   GtkWidget *spinTop = VmSpacer_New(0, 0);
   gtk_widget_show(spinTop);
   gtk_box_pack_start(GTK_BOX(spinBox->gobj()), spinTop, FALSE, FALSE, 0);
   mSpinRow = Gtk::manage(new Gtk::HBox(false, 0));
   mSpin.set_numeric(true);
   mSpin.set_snap_to_ticks(true);
   mSpin.set_update_policy(Gtk::UPDATE_ALWAYS);
   mSpin.show();
   // Both at the end, the unit first: it stands right of the spin button.
   Gtk::Label *mb = Gtk::manage(new Gtk::Label("MB"));
   mb->set_alignment(1.0, 0.5);
   mb->show();
   mSpinRow->pack_end(*mb, false, false);
   mSpinRow->pack_end(mSpin, false, false);
   mSpinRow->show();
   mSpinRow->signal_size_request().connect(sigc::mem_fun(*this, &MemCtl::AlignSliderWithSpin));
   spinBox->pack_start(*mSpinRow, false, false);
   spinBox->show();
   mTable.attach(*spinBox, 3, 4, 0, 1, Gtk::FILL, Gtk::FILL);

   for (int r = 0; r < ROWS; r++) {
      // Table row 0 holds the slider and the spin button, so legend r sits in row r + 1.
      const int top = r + 1;
      mLegendBoxes[r].set_visible_window(false);
      mLegendBoxes[r].add_events(Gdk::BUTTON_PRESS_MASK | Gdk::ENTER_NOTIFY_MASK);
      mLegendBoxes[r].signal_button_press_event().connect(
         sigc::bind(sigc::mem_fun(*this, &MemCtl::OnLegendPress), r));
      // The connection is kept so that OnLegendEnter can end it once the cursor is set.
      mEnterConnections[r] = mLegendBoxes[r].signal_enter_notify_event().connect(
         sigc::bind(sigc::mem_fun(*this, &MemCtl::OnLegendEnter), r));
      mLegendBoxes[r].show();
      mTable.attach(mLegendBoxes[r], 1, 2, top, top + 1, Gtk::AttachOptions(0),
                    Gtk::AttachOptions(0));

      Gtk::Label *rowCaption = Gtk::manage(new Gtk::Label());
      rowCaption->set_markup(kRows[r].caption);
      rowCaption->set_alignment(0.0, 0.5);
      rowCaption->show();
      mTable.attach(*rowCaption, 2, 3, top, top + 1, Gtk::FILL, Gtk::AttachOptions(0));

      // Placeholder until SetRange writes the real size.
      mValueLabels[r].set_text("XXX");
      mValueLabels[r].set_alignment(1.0, 0.5);
      mValueLabels[r].show();
      mTable.attach(mValueLabels[r], 3, 4, top, top + 1, Gtk::FILL, Gtk::AttachOptions(0));
   }

   content->show();
   SetChild(*content);
}

MemCtl::~MemCtl()
{
}

int
MemCtl::GetValue()
{
   return mSpin.get_value_as_int();
}

// The adjustment clamps the value to its bounds: 2048 set before any SetRange call stops at 1024.
void
MemCtl::SetValue(int mb)
{
   mSpin.set_value(mb);
}

void
MemCtl::SetRange(int guestMin, int maxRecommended, int, int maximum, int limit, int recommended)
{
   mSizes[0] = RoundMemSize(Capped(guestMin, limit));
   mSizes[1] = RoundMemSize(Capped(recommended, limit));
   mSizes[2] = RoundMemSize(Capped(maxRecommended, limit));
   // The cap comes before the rounding, so the result stays a multiple of 4: a maximum of 3600
   // with a limit of 2050 becomes 2050, then 2048.
   const int upper = RoundMemSize(Capped(maximum, limit));
   for (int r = 0; r < ROWS; r++) {
      mValueLabels[r].set_text(r == 2 && mSizes[r] == -1 ? "Unlimited"
                                                         : cui::Format("%dMB", mSizes[r]));
   }
   mAdjustment.set_lower(MEM_STEP);
   // With neither a maximum nor a limit, upper is -1, which as a bound would lie below the lower
   // one; INT_MAX leaves the range open instead.
   mAdjustment.set_upper(upper == -1 ? INT_MAX : upper);

   VmSlider *slider = GetSlider();
   // Old marks go first, so that a repeated call does not add to them.
   VmSlider_ClearMarks(slider);
   VmSlider_SetMark(slider, guestMin, kRows[0].color);
   VmSlider_SetMark(slider, recommended, kRows[1].color);
   VmSlider_SetMark(slider, maxRecommended, kRows[2].color);
}

void
MemCtl::OnTableAllocate(Gtk::Allocation &)
{
   mTable.queue_draw();
}

// Half of the extra height of the spin row goes above the slider: a row of 30 over a scale of 20
// gives 5. When the scale is the taller one the offset is 0, since a negative number cast to guint
// would become huge.
void
MemCtl::AlignSliderWithSpin(Gtk::Requisition *requisition)
{
   const int scale = VmSlider_GetScaleHeight(GetSlider());
   const int excess = requisition->height - scale;
   VmSpacer_SetRowSpacing(VM_SPACER(mSliderOffset), excess > 0 ? (guint)(excess / 2) : 0);
}

void
MemCtl::OnSliderRealize()
{
   // A widget can be realized more than once, but an event box holds a single child, so the marks
   // are added only the first time.
   if (mLegendsDrawn) {
      return;
   }
   for (int r = 0; r < ROWS; r++) {
      GtkWidget *mark = VmSlider_DrawMark(GetSlider(), kRows[r].color);
      if (mark != nullptr) {
         gtk_widget_show(mark);
         gtk_container_add(GTK_CONTAINER(mLegendBoxes[r].gobj()), mark);
      }
   }
   mLegendsDrawn = true;
}

bool
MemCtl::OnLegendPress(GdkEventButton *, int row)
{
   // The slider and the spin button both follow, as they share this adjustment.
   mAdjustment.set_value(mSizes[row]);
   return true;
}

bool
MemCtl::OnLegendEnter(GdkEventCrossing *event, int row)
{
   /* A legend box has no visible window: its events come through an
    * input-only window of its own, which gets the hand.  The window it
    * shares for drawing belongs to the whole page and keeps its cursor. */
   gpointer owner = NULL;
   // GDK keeps the owning widget as the window's user data, which tells the box's own window from
   // a shared one.
   gdk_window_get_user_data(event->window, &owner);
   if (owner != (gpointer)mLegendBoxes[row].gobj()) {
      return false;
   }
   GdkCursor *hand = gdk_cursor_new(GDK_HAND2);
   gdk_window_set_cursor(event->window, hand);
   // The window holds its own reference to the cursor, so ours can go.
   gdk_cursor_unref(hand);
   // The cursor stays with the window, so later entries need no work. Disconnecting only after the
   // ownership test lets an event from another window leave the handler in place.
   mEnterConnections[row].disconnect();
   return false;
}

} // namespace lui
