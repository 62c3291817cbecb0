/*
 * stdButton.h --
 *
 *    The stock buttons of the pages, dialogs and applets: one look (stock
 *    icon, then a mnemonic label) for every button of the same job.  Each
 *    returns a new widget owned by the container it is added to.
 */
#pragma once

#include <gtk/gtk.h>

/* With a stock id: its icon and `label`, or the stock item's own label when
 * `label` is empty or null.  Without one: `label` alone, which must then be
 * given (a missing one stops the program). */
GtkWidget *StdButton_New(const char *stockId, const char *label);

GtkWidget *StdButton_Ok(void);
GtkWidget *StdButton_Cancel(void);
GtkWidget *StdButton_Back(void);
GtkWidget *StdButton_Next(void);
GtkWidget *StdButton_Help(void);
GtkWidget *StdButton_Add(void);
GtkWidget *StdButton_Remove(void);
GtkWidget *StdButton_Save(void);
GtkWidget *StdButton_Discard(void);
GtkWidget *StdButton_Browse(void);
GtkWidget *StdButton_Finish(void);
GtkWidget *StdButton_Properties(void);
GtkWidget *StdButton_AdvancedOptions(void);
GtkWidget *StdButton_Advanced(void);
GtkWidget *StdButton_Label(const char *label);
