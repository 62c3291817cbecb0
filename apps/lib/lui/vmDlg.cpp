/*
 * vmDlg.cpp --
 *
 *    The console's dialog window as a plain GTK type.
 */
#include "lui/vmDlg.h"

#include <gdk/gdkkeysyms.h>

#include "panic.h"

// Registers a GtkWindow subclass whose instance initialiser builds the table and separator and
// connects two signal handlers. The setters later attach widgets to the free rows and record the
// cancel widget. Both handlers go through VmDlgActivateCancel, which hides nothing itself: what
// happens to the window is up to whatever handles the cancel widget's activation.
static const guint VMDLG_ROWS = 3;
static const guint VMDLG_ROW_CONTENT = 0;
static const guint VMDLG_ROW_SEPARATOR = 1;
static const guint VMDLG_ROW_BUTTONS = 2;
static const guint VMDLG_BUTTON_ROW_PADDING = 10;

/* Before 2.8 activating a button did not click it. */
static gboolean
VmDlgActivateClicksButton(void)
{
   // These variables describe the GTK library loaded at run time, not the headers built against:
   // 2.7 gives true, 2.8 gives false.
   return gtk_major_version < 2 || (gtk_major_version == 2 && gtk_minor_version <= 7);
}

static void
VmDlgActivateCancel(VmDlg *dlg)
{
   GtkWidget *cancel = dlg->cancel;
   if (cancel == NULL || !gtk_widget_get_sensitive(cancel)) {
      return;
   }
   if (VmDlgActivateClicksButton() && GTK_IS_BUTTON(cancel)) {
      gtk_button_clicked(GTK_BUTTON(cancel));
   } else {
      gtk_widget_activate(cancel);
   }
}

static gboolean
VmDlgOnDelete(GtkWidget *widget, GdkEvent *, gpointer)
{
   VmDlgActivateCancel(VM_DLG(widget));
   return TRUE;
}

static gboolean
VmDlgOnKeyPress(GtkWidget *widget, GdkEventKey *event, gpointer)
{
   // This handler runs before GtkWindow's own, so Escape never reaches the focused widget; FALSE
   // lets other keys go on to focus and mnemonic handling.
   if (event->keyval != GDK_Escape) {
      return FALSE;
   }
   VmDlgActivateCancel(VM_DLG(widget));
   return TRUE;
}

static void
VmDlgInit(GTypeInstance *instance, gpointer)
{
   VmDlg *dlg = (VmDlg *)instance;
   gtk_window_set_type_hint(GTK_WINDOW(dlg), GDK_WINDOW_TYPE_HINT_DIALOG);
   g_signal_connect(dlg, "delete-event", G_CALLBACK(VmDlgOnDelete), NULL);
   g_signal_connect(dlg, "key-press-event", G_CALLBACK(VmDlgOnKeyPress), NULL);

   dlg->table = gtk_table_new(VMDLG_ROWS, 1, FALSE);
   gtk_widget_show(dlg->table);
   gtk_container_add(GTK_CONTAINER(dlg), dlg->table);

   GtkWidget *separator = gtk_hseparator_new();
   gtk_widget_show(separator);
   // Without vertical expand the separator keeps its natural height, and extra window height goes
   // to the content row.
   gtk_table_attach(GTK_TABLE(dlg->table), separator, 0, 1, VMDLG_ROW_SEPARATOR,
                    VMDLG_ROW_SEPARATOR + 1, (GtkAttachOptions)(GTK_EXPAND | GTK_FILL),
                    (GtkAttachOptions)0, 0, 0);
   dlg->cancel = NULL;
}

GType
VmDlg_GetType(void)
{
   static gsize type = 0;
   // One thread registers the type while others wait here, since registering the same name twice
   // would fail.
   if (g_once_init_enter(&type)) {
      GType t = g_type_register_static_simple(GTK_TYPE_WINDOW, "VmDlg", sizeof(VmDlgClass),
                                              NULL, sizeof(VmDlg), VmDlgInit, (GTypeFlags)0);
      g_once_init_leave(&type, t);
   }
   return (GType)type;
}

GtkWidget *
VmDlg_New(void)
{
   return GTK_WIDGET(g_object_new(VmDlg_GetType(), NULL));
}

void
VmDlg_SetContent(VmDlg *dlg, GtkWidget *content, guint padding)
{
   ASSERT(dlg != NULL);
   ASSERT(content != NULL);
   // Attaching does not replace an earlier child or show the new one: call this once, with a
   // widget the caller shows.
   gtk_table_attach(GTK_TABLE(dlg->table), content, 0, 1, VMDLG_ROW_CONTENT,
                    VMDLG_ROW_CONTENT + 1, (GtkAttachOptions)(GTK_EXPAND | GTK_FILL),
                    (GtkAttachOptions)(GTK_EXPAND | GTK_FILL), padding, padding);
}

void
VmDlg_SetButtonBox(VmDlg *dlg, GtkWidget *buttonBox)
{
   ASSERT(dlg != NULL);
   ASSERT(buttonBox != NULL);
   gtk_table_attach(GTK_TABLE(dlg->table), buttonBox, 0, 1, VMDLG_ROW_BUTTONS,
                    VMDLG_ROW_BUTTONS + 1, (GtkAttachOptions)(GTK_EXPAND | GTK_FILL),
                    (GtkAttachOptions)0, VMDLG_BUTTON_ROW_PADDING, VMDLG_BUTTON_ROW_PADDING);
}

void
VmDlg_SetCancelButton(VmDlg *dlg, GtkWidget *cancel)
{
   ASSERT(dlg != NULL);
   ASSERT(cancel != NULL);
   // Nothing clears this pointer, so the widget must stay alive as long as the dialog can receive
   // keys or close requests.
   dlg->cancel = cancel;
}
