/*
 * vmSliderTest.cpp --
 *
 *    The slider on a real display: mouse drags through XTest snapped to
 *    the step towards where they started, marks drawn in their colours
 *    under the slider's centre for their values, the fourth mark ignored,
 *    the band under the scale only as high as it needs.
 */
#include <memory>

#include <gtkmm/window.h>

#include "guiCapture.h"
#include "guiInput.h"
#include "guiSession.h"
#include "guiWait.h"
#include "gtkmks/vmSlider.h"
#include "logCapture.h"

namespace {

const int SLIDER_WIDTH = 400;

class VmSliderTest : public testing::Test
{
protected:
   void SetUp() override
   {
      ASSERT_TRUE(guitest::Session::Start());
      adj = GTK_ADJUSTMENT(gtk_adjustment_new(100, 0, 1000, 4, 4, 0));
      widget = VmSlider_New(adj);
      slider = VM_SLIDER(widget);
      gtk_scale_set_digits(GTK_SCALE(widget), 0);
      window = std::make_unique<Gtk::Window>();
      window->add(*Glib::wrap(widget));
      window->set_size_request(SLIDER_WIDTH, -1);
      window->move(20, 20);
      ASSERT_TRUE(guitest::ShowAndSettle(*window));
   }

   /* One pixel of slider travel per unit of value, so a drag of n pixels
    * asks for exactly n more. */
   void OnePixelPerUnit()
   {
      GtkRange *range = GTK_RANGE(widget);
      const int travel = range->range_rect.width - (range->slider_end - range->slider_start);
      adj->upper = travel;
      gtk_adjustment_changed(adj);
      guitest::Settle();
   }

   /* The slider's centre on the screen at the adjustment's value. */
   void SliderCentre(int *x, int *y)
   {
      GtkRange *range = GTK_RANGE(widget);
      gdk_window_get_origin(widget->window, x, y);
      *x += widget->allocation.x + (range->slider_start + range->slider_end) / 2;
      *y += widget->allocation.y + range->range_rect.y + range->range_rect.height / 2;
   }

   /* Presses on the slider, drags `dx` pixels and lets go. */
   double Drag(int dx)
   {
      gtk_adjustment_set_value(adj, 100);
      guitest::Settle();
      int x = 0, y = 0;
      SliderCentre(&x, &y);
      Display *dpy = guitest::XDisplayOfGdk();
      guitest::MovePointer(x, y);
      XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
      XSync(dpy, False);
      guitest::Settle();
      for (int step = 1; step <= abs(dx); step++) {
         guitest::MovePointer(x + (dx > 0 ? step : -step), y);
         guitest::Settle();
      }
      XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
      XSync(dpy, False);
      guitest::Settle();
      return gtk_adjustment_get_value(adj);
   }

   std::unique_ptr<Gtk::Window> window;   // made once the session runs
   GtkAdjustment *adj = nullptr;
   GtkWidget *widget = nullptr;
   VmSlider *slider = nullptr;
};

TEST_F(VmSliderTest, DragsSnapToTheStepTowardsWhereTheyStarted)
{
   OnePixelPerUnit();
   int changes = 0;
   g_signal_connect_swapped(adj, "value_changed", G_CALLBACK(+[](int *n) { (*n)++; }),
                            &changes);
   const struct Case {
      int dx;
      double value;
   } cases[] = {{7, 104}, {-7, 96}, {-8, 92}};
   for (const Case &c : cases) {
      changes = 0;
      EXPECT_EQ(c.value, Drag(c.dx)) << "drag " << c.dx;
      // Each drag is told once per snapped step it reached, never per pixel.
      EXPECT_LE(changes, 3) << "drag " << c.dx;
   }
}

TEST_F(VmSliderTest, MarksAreDrawnUnderTheSliderCentreForTheirValues)
{
   const int heightWithout = widget->allocation.height;
   LogCapture log;
   VmSlider_SetMark(slider, 100, "no-such-colour");
   EXPECT_NE(std::string::npos, log.Warnings().find("unable to parse color spec 'no-such-colour'"));
   EXPECT_EQ(0u, slider->markCount);
   log.Clear();
   VmSlider_SetMark(slider, 250, "Yellow");
   VmSlider_SetMark(slider, 500, "Green");
   VmSlider_SetMark(slider, 750, "Blue");
   VmSlider_SetMark(slider, 900, "Red");   // a fourth: ignored, silently
   EXPECT_EQ(3u, slider->markCount);
   EXPECT_EQ("", log.Warnings());
   guitest::Settle();
   EXPECT_GE(widget->allocation.height, heightWithout);

   // Where the slider's centre is at each value.
   GtkRange *range = GTK_RANGE(widget);
   const double values[] = {250, 500, 750};
   int centres[3];
   for (int i = 0; i < 3; i++) {
      gtk_adjustment_set_value(adj, values[i]);
      guitest::Settle();
      centres[i] = (range->slider_start + range->slider_end) / 2;
      EXPECT_EQ(centres[i], slider->marks[i].x) << values[i];
   }
   gtk_adjustment_set_value(adj, 0);
   guitest::Settle();

   Glib::RefPtr<Gdk::Pixbuf> shot = guitest::Capture(*Glib::wrap(widget), "vmslider-marks");
   ASSERT_TRUE(shot);
   const char *names[] = {"Yellow", "Green", "Blue"};
   const int troughBottom = range->range_rect.y + range->range_rect.height;
   for (int i = 0; i < 3; i++) {
      GdkColor c;
      ASSERT_TRUE(gdk_color_parse(names[i], &c));
      guitest::Rect r = guitest::BoundsOfColour(shot, guitest::Rgb{c.red >> 8, c.green >> 8,
                                                                   c.blue >> 8});
      ASSERT_FALSE(r.Empty()) << i;
      EXPECT_LE(abs(r.x + r.width / 2 - centres[i]), 1) << i;
      EXPECT_GE(r.y, troughBottom) << i;
      EXPECT_LE(r.height, 2 * slider->markSize + 1) << i;
   }
   // The legend picture of a mark.
   GtkWidget *legend = VmSlider_DrawMark(slider, "Green");
   ASSERT_NE(nullptr, legend);
   g_object_ref_sink(legend);
   g_object_unref(legend);

   VmSlider_ClearMarks(slider);
   guitest::Settle();
   EXPECT_EQ(0u, slider->markCount);
}

TEST_F(VmSliderTest, WithoutMarksTheBandIsOnlyAsHighAsTheBoundTexts)
{
   const int scale = VmSlider_GetScaleHeight(slider);
   PangoLayout *layout = gtk_widget_create_pango_layout(widget, "1000");
   int w = 0, h = 0;
   pango_layout_get_pixel_size(layout, &w, &h);
   g_object_unref(layout);
   EXPECT_EQ(scale + h, widget->allocation.height);
   VmSlider_SetMark(slider, 10, "Blue");
   guitest::Settle();
   EXPECT_EQ(scale + std::max(h, 2 * slider->markSize + 1), widget->allocation.height);
}

TEST_F(VmSliderTest, ALegendNeedsARealizedSlider)
{
   LogCapture log;
   GtkWidget *loose = VmSlider_New(adj);
   g_object_ref_sink(loose);
   EXPECT_EQ(nullptr, VmSlider_DrawMark(VM_SLIDER(loose), "Green"));
   EXPECT_NE(std::string::npos, log.Warnings().find("VmSlider_DrawMark: widget not realized"));
   gtk_widget_destroy(loose);
   g_object_unref(loose);
}

} // namespace
