/*
 * gtkext-1.2.cpp --
 *
 *    Small helpers over plain GTK.
 */
#include "gtkext-1.2/gtkext-1.2.h"

#include <locale.h>
#include <string.h>
#include <strings.h>

#include "panic.h"

/* What a widget asks for beyond its text (frame and inner border of an entry). */
static const int NUMBER_WIDTH_FRAME = 22;

// Passes a colour map in place of a drawable, so the widget needs no window of its own yet. The
// caller owns the returned pixmap and the mask and must unreference both, as PixmapWidget does.
GdkPixmap *
GtkExt_CreatePixmapFromXpmFile(GtkWidget *widget, const char *fileName, GdkBitmap **mask)
{
   return gdk_pixmap_colormap_create_from_xpm(NULL, gtk_widget_get_colormap(widget), mask,
                                              NULL, fileName);
}

GdkPixmap *
GtkExt_CreatePixmapFromXpmData(GtkWidget *widget, char **data, GdkBitmap **mask)
{
   return gdk_pixmap_colormap_create_from_xpm_d(NULL, gtk_widget_get_colormap(widget), mask,
                                                NULL, data);
}

/* The pixmap widget keeps its own references to the pictures it is given. */
static GtkWidget *
PixmapWidget(GdkPixmap *pixmap, GdkBitmap *mask)
{
   // No mask exists either in this case, so nothing is left to release.
   if (pixmap == NULL) {
      return NULL;
   }
   GtkWidget *w = gtk_pixmap_new(pixmap, mask);
   // Creating the pictures gave this function a reference to each. Dropping them leaves the widget
   // as sole owner, so the pictures go when it does.
   g_object_unref(pixmap);
   if (mask != NULL) {
      g_object_unref(mask);
   }
   return w;
}

GtkWidget *
GtkExt_PixmapNewFromXpmFile(GtkWidget *widget, const char *fileName)
{
   // Must start as NULL: PixmapWidget unreferences whatever is not NULL, and an image without a
   // transparent colour has no mask.
   GdkBitmap *mask = NULL;
   GdkPixmap *pixmap = GtkExt_CreatePixmapFromXpmFile(widget, fileName, &mask);
   return PixmapWidget(pixmap, mask);
}

GtkWidget *
GtkExt_PixmapNewFromXpmData(GtkWidget *widget, char **data)
{
   GdkBitmap *mask = NULL;
   GdkPixmap *pixmap = GtkExt_CreatePixmapFromXpmData(widget, data, &mask);
   return PixmapWidget(pixmap, mask);
}

/*
 * Each character is laid out alone.  The text is walked by UTF-8
 * character, not by byte: a locale's separator may take several bytes,
 * and a lone byte of it is not text the layout accepts.  Bytes that are not
 * UTF-8 are skipped.
 */
int
GtkExt_GetMaxCharWidth(GtkWidget *widget, const char *chars)
{
   int widest = 0;
   PangoLayout *layout = gtk_widget_create_pango_layout(widget, NULL);
   const char *end = chars + strlen(chars);
   for (const char *p = chars; p < end;) {
      // -1 means invalid and -2 an incomplete sequence at the end. Stepping a single byte finds
      // the next valid character, and p never passes `end`.
      gunichar c = g_utf8_get_char_validated(p, end - p);
      if (c == (gunichar)-1 || c == (gunichar)-2) {
         p++;
         continue;
      }
      const char *next = g_utf8_next_char(p);
      pango_layout_set_text(layout, p, (int)(next - p));
      int width, height;
      pango_layout_get_pixel_size(layout, &width, &height);
      // For "iiW" this compares the widths of i, i and W and ends with that of W, not with the
      // width of the whole text.
      widest = MAX(widest, width);
      p = next;
   }
   g_object_unref(layout);
   return widest;
}

int
GtkExt_GetMaxDigitWidth(GtkWidget *widget)
{
   return GtkExt_GetMaxCharWidth(widget, "0123456789");
}

int
GtkExt_GetNumberWidth(GtkWidget *widget, int count)
{
   // localeconv's strings may be overwritten by later locale calls, so they are joined into a copy
   // at once. In the C locale the result is ".0123456789", as the thousands separator is empty.
   const struct lconv *lc = localeconv();
   char *chars = g_strconcat(lc->decimal_point, lc->thousands_sep, "0123456789", NULL);
   const int widest = GtkExt_GetMaxCharWidth(widget, chars);
   g_free(chars);
   GtkRequisition req;
   gtk_widget_size_request(widget, &req);
   // Only the first term depends on `count`. With a widest character of 8 and a request of 158,
   // five characters give 40 + 158 - 22 = 176, and six give 184.
   return count * widest + req.width - NUMBER_WIDTH_FRAME;
}

void
GtkExt_MarshalIntPointerPointer(GtkObject *object, GtkSignalFunc func, gpointer funcData,
                                GtkArg *args)
{
   typedef gint (*Handler)(GtkObject *, gpointer, gpointer, gpointer);
   // The slot after the two parameters holds the address for the result. `func` must really have
   // the Handler signature, since the cast hides any mismatch.
   gint *result = GTK_RETLOC_INT(args[2]);
   *result = ((Handler)func)(object, GTK_VALUE_POINTER(args[0]), GTK_VALUE_POINTER(args[1]),
                             funcData);
}

// Only for data set without a destroy function: clearing the slot would run that function, and
// g_free would then release the block twice.
void
GtkExt_CListFreeRowData(GtkCList *clist)
{
   for (int row = 0; row < clist->rows; row++) {
      gpointer data = gtk_clist_get_row_data(clist, row);
      if (data != NULL) {
         // Cleared first: the list must never hand out freed data.
         gtk_clist_set_row_data(clist, row, NULL);
         g_free(data);
      }
   }
}

int
GtkExt_CListFindRowByString(GtkCList *clist, const char *string)
{
   // strcmp cannot take NULL.
   if (string == NULL) {
      return -1;
   }
   for (int row = 0; row < clist->rows; row++) {
      const char *data = (const char *)gtk_clist_get_row_data(clist, row);
      // Compares the attached row data, not the text shown in the cells, so any data in the list
      // must be a C string.
      if (data != NULL && strcmp(data, string) == 0) {
         return row;
      }
   }
   return -1;
}

void
GtkExt_CListSetFocusRow(GtkCList *clist, int row)
{
   // Only a row that exists: the list reads its focus row as an index.
   if (row < 0 || row >= clist->rows) {
      return;
   }
   // Written straight into the widget, which leaves selection and scrolling alone and also means
   // nothing repaints by itself. A frozen list is repainted when it is thawed.
   clist->focus_row = row;
   if (clist->freeze_count == 0) {
      gtk_widget_queue_draw(GTK_WIDGET(clist));
   }
}

void
GtkExt_ConnectDeleteEventIgnore(GtkWidget *widget)
{
   // Returning TRUE stops GTK's default for a delete event, which destroys the window.
   g_signal_connect(widget, "delete_event", G_CALLBACK(gtk_true), NULL);
}

void
GtkExt_ConnectDeleteEventHide(GtkWidget *widget)
{
   g_signal_connect(widget, "delete_event", G_CALLBACK(gtk_widget_hide_on_delete), NULL);
}

static gboolean
UnrefOnce(gpointer object)
{
   g_object_unref(object);
   // FALSE removes the timeout source, so it cannot fire again.
   return FALSE;
}

// The caller hands one reference over to the timeout. Removing the source by the returned id
// before it fires leaves that reference with the caller.
guint
GtkExt_AddUnrefTimeout(gpointer object, guint ms)
{
   return g_timeout_add(ms, UnrefOnce, object);
}

GtkWidget *
GtkExt_ButtonNew(const char *label, GtkBox *box, GCallback callback, gpointer data)
{
   ASSERT(label != NULL);
   GtkWidget *button = gtk_button_new_with_label(label);
   if (callback != NULL) {
      ASSERT(data != NULL);
      // Swapped, so the callback receives `data` first and the button last.
      g_signal_connect_swapped(button, "clicked", callback, data);
   }
   if (box != NULL) {
      gtk_box_pack_start(box, button, FALSE, FALSE, 0);
   }
   return button;
}

/* Packs `child` and moves it to the sibling's index plus `offset`. */
static void
BoxPackBeside(GtkBox *box, GtkWidget *child, GtkWidget *sibling, gboolean expand,
              gboolean fill, guint padding, int offset)
{
   // Packing comes first, so without a sibling, or with one from elsewhere, the child simply stays
   // last.
   gtk_box_pack_start(box, child, expand, fill, padding);
   if (sibling == NULL) {
      return;
   }
   int index = 0;
   for (GList *l = box->children; l != NULL; l = l->next, index++) {
      if (((GtkBoxChild *)l->data)->widget == sibling) {
         // The child sits behind the sibling, so taking it out does not shift the index. In a, b,
         // c, new with sibling a, offset 1 gives a, new, b, c and offset 0 gives new, a, b, c.
         gtk_box_reorder_child(box, child, index + offset);
         return;
      }
   }
}

void
GtkExt_BoxPackAfter(GtkBox *box, GtkWidget *child, GtkWidget *sibling, gboolean expand,
                    gboolean fill, guint padding)
{
   BoxPackBeside(box, child, sibling, expand, fill, padding, 1);
}

void
GtkExt_BoxPackBefore(GtkBox *box, GtkWidget *child, GtkWidget *sibling, gboolean expand,
                     gboolean fill, guint padding)
{
   BoxPackBeside(box, child, sibling, expand, fill, padding, 0);
}

void
GtkExt_ComboSetStrings(GtkCombo *combo, GList *strings)
{
   if (strings == NULL) {
      // Only the list is emptied; the entry keeps its text.
      gtk_list_clear_items(GTK_LIST(combo->list), 0, -1);
      return;
   }
   // A copy, because the entry owns its text and replacing the strings changes it.
   char *text = g_strdup(gtk_entry_get_text(GTK_ENTRY(combo->entry)));
   gboolean keep = text[0] != '\0' || combo->ok_if_empty;
   // A combo restricted to its list keeps the text only if the new strings contain it.
   if (keep && combo->value_in_list) {
      keep = FALSE;
      for (GList *l = strings; l != NULL && !keep; l = l->next) {
         const char *s = (const char *)l->data;
         keep = (combo->case_sensitive ? strcmp(s, text) : strcasecmp(s, text)) == 0;
      }
   }
   gtk_combo_set_popdown_strings(combo, strings);
   // Otherwise the entry is left with what the combo chose from the new strings.
   if (keep) {
      gtk_entry_set_text(GTK_ENTRY(combo->entry), text);
   }
   g_free(text);
}
