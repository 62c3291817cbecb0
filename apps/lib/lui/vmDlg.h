/*
 * vmDlg.h --
 *
 *    VmDlg: the console's dialog window as a plain GTK type, for the C
 *    settings pages and wizards and beneath lui::Dlg.  Its only child is a
 *    table of three rows: the content, a separator, the button row.  One
 *    rule closes it: Escape and the window manager's close button both
 *    activate the cancel widget, and only while that widget is sensitive;
 *    either is reported handled, so the window manager never destroys the
 *    window and a dialog without a cancel widget cannot be closed that way.
 */
#pragma once

#include <gtk/gtk.h>

typedef struct VmDlg {
   GtkWindow window;
   GtkWidget *table;    // 3 rows x 1 column: content, separator, buttons
   GtkWidget *cancel;   // not owned: part of the dialog's own widget tree
} VmDlg;

typedef struct VmDlgClass {
   GtkWindowClass parentClass;
} VmDlgClass;

GType VmDlg_GetType(void);
GtkWidget *VmDlg_New(void);
/* The content fills row 0, with `padding` pixels around it. */
void VmDlg_SetContent(VmDlg *dlg, GtkWidget *content, guint padding);
void VmDlg_SetButtonBox(VmDlg *dlg, GtkWidget *buttonBox);
void VmDlg_SetCancelButton(VmDlg *dlg, GtkWidget *cancel);

#define VM_DLG(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), VmDlg_GetType(), VmDlg))
#define VM_IS_DLG(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), VmDlg_GetType()))
