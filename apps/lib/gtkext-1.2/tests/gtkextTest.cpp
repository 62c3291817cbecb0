/*
 * gtkextTest.cpp --
 *
 *    The small GTK helpers on real widgets: character and number widths,
 *    a combo's strings under its rules, packing beside a sibling, column
 *    list row data and focus row, and the little handlers.
 */
#include "guiFixture.h"

#include "gtkext-1.2/gtkext-1.2.h"

#include <string>
#include <vector>

namespace {

// Checks the helpers on live widgets, mostly by running a table of cases through one loop and
// comparing the widget's state with the expected column. Widgets either go into the fixture's
// mWindow, which then owns them, or stay loose. Loose ones that are not windows are taken over
// with g_object_ref_sink, so that they can be destroyed and unreferenced at the end of each round.
// TextWidth supplies the expected widths by measuring a whole text independently of the helper
// under test.
typedef guitest::WindowTest GtkExtTest;

// Lays the text out in the widget's own font, so the numbers compare directly with the helper's
// whatever font is in use.
int
TextWidth(GtkWidget *widget, const char *text)
{
   PangoLayout *layout = gtk_widget_create_pango_layout(widget, text);
   int width, height;
   pango_layout_get_pixel_size(layout, &width, &height);
   g_object_unref(layout);
   return width;
}

TEST_F(GtkExtTest, CharacterAndNumberWidths)
{
   GtkWidget *entry = gtk_entry_new();
   gtk_container_add(GTK_CONTAINER(mWindow->gobj()), entry);
   struct Case {
      const char *chars;
      const char *widest;   // "" for none
   } cases[] = {
      {"", ""},
      {"i", "i"},
      {"iiW", "W"},
      {"Wii", "W"},
      {"1.1", "1"},
   };
   for (const Case &c : cases) {
      // The empty text is expected to give 0 without measuring. "iiW" and "Wii" put the widest
      // character last and first, so a helper that kept only one end would fail.
      EXPECT_EQ(GtkExt_GetMaxCharWidth(entry, c.chars),
                c.widest[0] == '\0' ? 0 : TextWidth(entry, c.widest))
         << c.chars;
   }
   // The digit width is also the unit for the number width below: 8 and 3 characters must differ
   // by 5 digits, whatever the entry requests for itself.
   const int digit = GtkExt_GetMaxDigitWidth(entry);
   EXPECT_GE(digit, TextWidth(entry, "1"));
   EXPECT_EQ(digit, TextWidth(entry, "0"));   // DejaVu's digits share one width
   // The C locale's number characters are the digits and ".": each more
   // character of room is one widest digit.
   EXPECT_EQ(GtkExt_GetNumberWidth(entry, 8) - GtkExt_GetNumberWidth(entry, 3), 5 * digit);
}

// Each round types a text, replaces the strings by host1 and host2, and looks at what the entry
// shows. Text that gives way turns into host1, the first string.
TEST_F(GtkExtTest, ComboStringsKeepTypedTextByItsRules)
{
   struct Case {
      const char *what;
      const char *typed;
      bool valueInList, caseSensitive, okIfEmpty;
      const char *expected;
   } cases[] = {
      {"free text is kept", "host9", false, true, false, "host9"},
      {"listed text is kept", "host2", true, true, false, "host2"},
      {"unlisted text gives way", "host9", true, true, false, "host1"},
      // Kept; the combo's own matching then shows the listed spelling.
      {"case differs, insensitive", "HOST2", true, false, false, "host2"},
      {"case differs, sensitive", "HOST2", true, true, false, "host1"},
      {"empty text gives way", "", false, true, false, "host1"},
      {"empty text kept when allowed", "", false, true, true, ""},
   };
   for (const Case &c : cases) {
      GtkCombo *combo = GTK_COMBO(gtk_combo_new());
      // The combo never gets a parent, so its floating reference is claimed here and dropped at
      // the end of the round.
      g_object_ref_sink(combo);
      // The rules are set before the strings are replaced, because the helper reads them from the
      // combo at that moment.
      gtk_combo_set_value_in_list(combo, c.valueInList, c.okIfEmpty);
      gtk_combo_set_case_sensitive(combo, c.caseSensitive);
      gtk_entry_set_text(GTK_ENTRY(combo->entry), c.typed);
      // The list nodes point at these arrays, so g_list_free releases the nodes alone.
      char s1[] = "host1", s2[] = "host2";
      GList *strings = g_list_append(g_list_append(NULL, s1), s2);
      GtkExt_ComboSetStrings(combo, strings);
      EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(combo->entry)), c.expected) << c.what;
      EXPECT_EQ(g_list_length(GTK_LIST(combo->list)->children), 2u) << c.what;

      // Clearing must empty the list yet leave the entry as the first call left it, so the same
      // expected text is checked twice.
      GtkExt_ComboSetStrings(combo, NULL);
      EXPECT_EQ(GTK_LIST(combo->list)->children, nullptr) << c.what;
      EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(combo->entry)), c.expected) << c.what;
      g_list_free(strings);
      gtk_widget_destroy(GTK_WIDGET(combo));
      g_object_unref(combo);
   }
}

TEST_F(GtkExtTest, PackBeforeAndAfterSibling)
{
   struct Case {
      const char *what;
      bool after;
      int sibling;   // index among a, b, c; -1 for none; 3 for a stranger
      std::vector<std::string> expected;
   } cases[] = {
      {"after the first", true, 0, {"a", "new", "b", "c"}},
      {"after the last", true, 2, {"a", "b", "c", "new"}},
      {"before the first", false, 0, {"new", "a", "b", "c"}},
      {"before the middle", false, 1, {"a", "new", "b", "c"}},
      {"no sibling", false, -1, {"a", "b", "c", "new"}},
      {"not in the box", true, 3, {"a", "b", "c", "new"}},
   };
   for (const Case &c : cases) {
      GtkWidget *box = gtk_hbox_new(FALSE, 0);
      g_object_ref_sink(box);
      GtkWidget *widgets[4];
      const char *names[] = {"a", "b", "c"};
      for (int i = 0; i < 3; i++) {
         // Each button is packed as it is made, which gives the order a, b, c. Without a callback
         // the helper accepts NULL data.
         widgets[i] = GtkExt_ButtonNew(names[i], GTK_BOX(box), NULL, NULL);
         gtk_widget_set_name(widgets[i], names[i]);
      }
      widgets[3] = gtk_label_new("stranger");
      // The stranger is never packed, so no container owns it and the round has to release it
      // itself.
      g_object_ref_sink(widgets[3]);
      GtkWidget *child = gtk_label_new("new");
      gtk_widget_set_name(child, "new");
      GtkWidget *sibling = c.sibling < 0 ? NULL : widgets[c.sibling];
      if (c.after) {
         // TRUE, FALSE and 3 all differ from the packing the buttons got, so a dropped or swapped
         // argument shows up in the query below.
         GtkExt_BoxPackAfter(GTK_BOX(box), child, sibling, TRUE, FALSE, 3);
      } else {
         GtkExt_BoxPackBefore(GTK_BOX(box), child, sibling, TRUE, FALSE, 3);
      }
      std::vector<std::string> order;
      // Returns a new list of the children in box order; only the list is freed, not the widgets.
      GList *children = gtk_container_get_children(GTK_CONTAINER(box));
      for (GList *l = children; l != NULL; l = l->next) {
         order.push_back(gtk_widget_get_name(GTK_WIDGET(l->data)));
      }
      g_list_free(children);
      EXPECT_EQ(order, c.expected) << c.what;
      gboolean expand, fill;
      guint padding;
      GtkPackType pack;
      gtk_box_query_child_packing(GTK_BOX(box), child, &expand, &fill, &padding, &pack);
      // Moving the child beside its sibling must not alter how it was packed.
      EXPECT_TRUE(expand && !fill && padding == 3 && pack == GTK_PACK_START) << c.what;
      g_object_unref(widgets[3]);
      gtk_widget_destroy(box);
      g_object_unref(box);
   }
}

TEST_F(GtkExtTest, ColumnListRowDataAndFocusRow)
{
   GtkCList *clist = GTK_CLIST(gtk_clist_new(1));
   gtk_container_add(GTK_CONTAINER(mWindow->gobj()), GTK_WIDGET(clist));
   const char *rows[] = {"alice", "bob", "carol"};
   for (const char *r : rows) {
      char *text[] = {const_cast<char *>(r)};
      gtk_clist_append(clist, text);
   }
   // "bob" is on show in row 1 but is not row data, so it must not be found.
   EXPECT_EQ(GtkExt_CListFindRowByString(clist, "bob"), -1) << "rows without data";
   // Allocated with g_strdup because the rows are freed with g_free later. Row 1 stays without
   // data, so finding "host2.example" in row 2 means stepping over a NULL.
   gtk_clist_set_row_data(clist, 0, g_strdup("host1"));
   gtk_clist_set_row_data(clist, 2, g_strdup("host2.example"));
   struct {
      const char *string;
      int row;
   } finds[] = {{"host1", 0}, {"host2.example", 2}, {"host3", -1}, {nullptr, -1}};
   for (const auto &f : finds) {
      EXPECT_EQ(GtkExt_CListFindRowByString(clist, f.string), f.row)
         << (f.string ? f.string : "(null)");
   }

   // The cases build on each other: with three rows, 3 and -1 are refused and the focus stays on 2
   // from the first case, until 0 moves it.
   struct {
      int row;
      int expected;
   } focus[] = {{2, 2}, {3, 2}, {-1, 2}, {0, 0}};
   for (const auto &f : focus) {
      GtkExt_CListSetFocusRow(clist, f.row);
      EXPECT_EQ(clist->focus_row, f.expected) << f.row;
   }

   // Freed row data leaves no row pointing at it (the sanitizer checks the free).
   GtkExt_CListFreeRowData(clist);
   for (int row = 0; row < 3; row++) {
      EXPECT_EQ(gtk_clist_get_row_data(clist, row), nullptr) << row;
   }
   // Drawing the list last exercises it with a moved focus row and cleared data.
   ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));
}

// Returns the sum of both arguments and the user data, so 2, 3 and 4 give 9 only if the marshaller
// passes each of them once.
gint
AddPointers(GtkObject *, gpointer a, gpointer b, gpointer data)
{
   return GPOINTER_TO_INT(a) + GPOINTER_TO_INT(b) + GPOINTER_TO_INT(data);
}

// Takes the counter as first parameter, which works only because the button connects its callback
// swapped.
void
CountClick(int *clicks)
{
   (*clicks)++;
}

TEST_F(GtkExtTest, HandlersButtonsAndTimedUnref)
{
   // Closing: ignored, or only hidden.
   GtkWidget *ignoring = gtk_window_new(GTK_WINDOW_TOPLEVEL);
   GtkWidget *hiding = gtk_window_new(GTK_WINDOW_TOPLEVEL);
   GtkExt_ConnectDeleteEventIgnore(ignoring);
   GtkExt_ConnectDeleteEventHide(hiding);
   for (GtkWidget *w : {ignoring, hiding}) {
      gtk_widget_show(w);
      GdkEvent *ev = gdk_event_new(GDK_DELETE);
      // gdk_event_free drops a reference to the event's window, so the event needs one of its own.
      ev->any.window = GDK_WINDOW(g_object_ref(w->window));
      // Goes through GTK's normal dispatch, where an unhandled delete event would destroy the
      // window.
      gtk_main_do_event(ev);
      gdk_event_free(ev);
   }
   EXPECT_TRUE(gtk_widget_get_visible(ignoring));
   EXPECT_FALSE(gtk_widget_get_visible(hiding));
   gtk_widget_destroy(ignoring);
   gtk_widget_destroy(hiding);

   // The marshaller's result goes where the third argument points.
   GtkArg args[3];
   gint result = 0;
   GTK_VALUE_POINTER(args[0]) = GINT_TO_POINTER(2);
   GTK_VALUE_POINTER(args[1]) = GINT_TO_POINTER(3);
   GTK_VALUE_POINTER(args[2]) = &result;
   // The object may be NULL here because AddPointers ignores it.
   GtkExt_MarshalIntPointerPointer(NULL, GTK_SIGNAL_FUNC(AddPointers), GINT_TO_POINTER(4), args);
   EXPECT_EQ(result, 9);

   int clicks = 0;
   GtkWidget *button = GtkExt_ButtonNew("Power On", NULL, G_CALLBACK(CountClick), &clicks);
   // With no box to own the button, its floating reference is claimed for the checks that follow.
   g_object_ref_sink(button);
   gtk_button_clicked(GTK_BUTTON(button));
   EXPECT_EQ(clicks, 1);
   EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Power On");

   // The timed unreference drops exactly one reference, once.
   bool finalized = false;
   g_object_weak_ref(G_OBJECT(button), [](gpointer done, GObject *) { *(bool *)done = true; },
                     &finalized);
   // A second reference for the timeout to drop. The count goes from 2 to 1, and the flag must
   // still be false then.
   g_object_ref(button);
   GtkExt_AddUnrefTimeout(button, 1);
   // The timeout fires only while the main loop runs, so the wait has to drive the loop.
   ASSERT_TRUE(guitest::RunUntil([&]() { return G_OBJECT(button)->ref_count == 1; }));
   EXPECT_FALSE(finalized);
   gtk_widget_destroy(button);
   g_object_unref(button);
   EXPECT_TRUE(finalized);
}

TEST_F(GtkExtTest, PixmapsFromXpm)
{
   // The header reads width 4, height 2, two colours, one character per pixel. A space is
   // transparent and x is red, so each row has two red pixels and two clear ones.
   static const char *xpm[] = {"4 2 2 1", "  c None", "x c #ff0000", "xx  ", "  xx"};
   GtkWidget *pixmap = GtkExt_PixmapNewFromXpmData(GTK_WIDGET(mWindow->gobj()),
                                                   const_cast<char **>(xpm));
   ASSERT_NE(pixmap, nullptr);
   GdkPixmap *picture = NULL;
   GdkBitmap *mask = NULL;
   // Hands out the widget's own pointers without adding references, so the count of 1 checked
   // below is the widget's alone.
   gtk_pixmap_get(GTK_PIXMAP(pixmap), &picture, &mask);
   ASSERT_NE(picture, nullptr);
   EXPECT_NE(mask, nullptr) << "the transparent colour gives a mask";
   int w, h;
   gdk_drawable_get_size(picture, &w, &h);
   EXPECT_EQ(w, 4);
   EXPECT_EQ(h, 2);
   EXPECT_EQ(G_OBJECT(picture)->ref_count, 1u) << "the widget holds the only reference";
   gtk_container_add(GTK_CONTAINER(mWindow->gobj()), pixmap);

   EXPECT_EQ(GtkExt_PixmapNewFromXpmFile(GTK_WIDGET(mWindow->gobj()), "/nonexistent/x.xpm"),
             nullptr);
}

} // namespace
