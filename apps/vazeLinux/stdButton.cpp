/*
 * stdButton.cpp --
 *
 *    Stock buttons over the toolkit's button class.
 */
#include "stdButton.h"

#include "lui/button.h"
#include "panic.h"

// Builds GTK buttons through the C++ wrapper class and hands them out as plain C widgets. The
// named functions each pass a fixed stock id and label to StdButton_New, while StdButton_Label
// passes no stock id and so needs a label. An underscore in a label marks the mnemonic letter, as
// in "B_rowse...".
GtkWidget *
StdButton_New(const char *stockId, const char *label)
{
   lui::Button *button;
   if (stockId != NULL) {
      button = new lui::Button(Gtk::StockID(stockId), label != NULL ? label : "", true);
   } else {
      // Checked first, because a Glib::ustring cannot be built from a null pointer.
      ASSERT(label != NULL);
      button = new lui::Button(Glib::ustring(label));
   }
   // Gtk::manage leaves the C++ wrapper to the container, so callers holding only the C pointer
   // need not delete it.
   return GTK_WIDGET(Gtk::manage(button)->gobj());
}

GtkWidget *
StdButton_Ok(void)
{
   return StdButton_New("gtk-ok", "_OK");
}

GtkWidget *
StdButton_Cancel(void)
{
   return StdButton_New("gtk-cancel", "_Cancel");
}

GtkWidget *
StdButton_Back(void)
{
   return StdButton_New("gtk-go-back", "_Back");
}

GtkWidget *
StdButton_Next(void)
{
   return StdButton_New("gtk-go-forward", "_Next");
}

GtkWidget *
StdButton_Help(void)
{
   return StdButton_New("gtk-help", "_Help");
}

GtkWidget *
StdButton_Add(void)
{
   return StdButton_New("gtk-add", "_Add...");
}

GtkWidget *
StdButton_Remove(void)
{
   return StdButton_New("gtk-remove", "_Remove");
}

GtkWidget *
StdButton_Save(void)
{
   return StdButton_New("gtk-save", "_Save");
}

GtkWidget *
StdButton_Discard(void)
{
   return StdButton_New("gtk-delete", "_Discard");
}

GtkWidget *
StdButton_Browse(void)
{
   return StdButton_New("gtk-open", "B_rowse...");
}

GtkWidget *
StdButton_Finish(void)
{
   return StdButton_New("gtk-jump-to", "_Finish");
}

GtkWidget *
StdButton_Properties(void)
{
   return StdButton_New("gtk-properties", "_Properties");
}

GtkWidget *
StdButton_AdvancedOptions(void)
{
   return StdButton_New("gtk-execute", "Advanced...");
}

GtkWidget *
StdButton_Advanced(void)
{
   return StdButton_New("gtk-go-forward", "Advanced");
}

GtkWidget *
StdButton_Label(const char *label)
{
   return StdButton_New(NULL, label);
}
