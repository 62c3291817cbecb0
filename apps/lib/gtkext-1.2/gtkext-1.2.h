/*
 * gtkext-1.2.h --
 *
 *    Small free functions over plain GTK for the console's C pages and the
 *    database viewer: pixmap widgets from XPM images, character and number
 *    widths for sizing entries, row data of column lists, delete-event
 *    handlers, a timed unreference, a labelled button, packing next to a
 *    sibling, replacing a combo's strings and moving a column list's focus
 *    row.  Every function works on the widgets it is given and keeps no
 *    state.
 */
#pragma once

#include <gtk/gtk.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Pixmap and mask from an XPM file or XPM data, in the widget's colour map;
 * NULL (and no mask) when the image cannot be read. */
GdkPixmap *GtkExt_CreatePixmapFromXpmFile(GtkWidget *widget, const char *fileName,
                                          GdkBitmap **mask);
GdkPixmap *GtkExt_CreatePixmapFromXpmData(GtkWidget *widget, char **data,
                                          GdkBitmap **mask);
/* A GtkPixmap widget of such an image (it keeps pixmap and mask); NULL when
 * the image cannot be read. */
GtkWidget *GtkExt_PixmapNewFromXpmFile(GtkWidget *widget, const char *fileName);
GtkWidget *GtkExt_PixmapNewFromXpmData(GtkWidget *widget, char **data);

/* The pixel width of the widest single character of `chars` in the
 * widget's font; 0 for an empty text. */
int GtkExt_GetMaxCharWidth(GtkWidget *widget, const char *chars);
int GtkExt_GetMaxDigitWidth(GtkWidget *widget);
/* Room for `count` characters of a number in the locale's notation, plus
 * what the widget asks for beyond its text. */
int GtkExt_GetNumberWidth(GtkWidget *widget, int count);

/* Marshaller of signals (object, pointer, pointer) -> int, whose third
 * argument points at the int result. */
void GtkExt_MarshalIntPointerPointer(GtkObject *object, GtkSignalFunc func,
                                     gpointer funcData, GtkArg *args);

/* Frees (g_free) the row data of every row that has some, for lists whose
 * rows own their data; the rows then carry no data. */
void GtkExt_CListFreeRowData(GtkCList *clist);
/* The first row whose data is a string equal to `string`; -1 when none. */
int GtkExt_CListFindRowByString(GtkCList *clist, const char *string);
/* Makes an existing row the focus row (and redraws unless frozen). */
void GtkExt_CListSetFocusRow(GtkCList *clist, int row);

/* Closing the window does nothing, or only hides it. */
void GtkExt_ConnectDeleteEventIgnore(GtkWidget *widget);
void GtkExt_ConnectDeleteEventHide(GtkWidget *widget);

/* Drops one reference of `object` after `ms` milliseconds, once. */
guint GtkExt_AddUnrefTimeout(gpointer object, guint ms);

/* A button with `label`; with `callback`, "clicked" calls it with `data`
 * first (data must not be NULL then); with `box`, packed at its start. */
GtkWidget *GtkExt_ButtonNew(const char *label, GtkBox *box, GCallback callback,
                            gpointer data);

/* Packs `child` at the box's start, then right after or right before
 * `sibling` when that is a child of the box. */
void GtkExt_BoxPackAfter(GtkBox *box, GtkWidget *child, GtkWidget *sibling,
                         gboolean expand, gboolean fill, guint padding);
void GtkExt_BoxPackBefore(GtkBox *box, GtkWidget *child, GtkWidget *sibling,
                          gboolean expand, gboolean fill, guint padding);

/* Replaces the combo's strings (NULL: clears them), keeping the typed text
 * where the combo's rules allow. */
void GtkExt_ComboSetStrings(GtkCombo *combo, GList *strings);

#ifdef __cplusplus
}
#endif
