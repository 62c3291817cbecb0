/*
 * vmFrame.cpp --
 *
 *    A titled, indented frame of one row.
 */
#include "vmFrame.h"

#include "lui/vmSpacer.h"
#include "panic.h"

// Stacks a bold title label over at most one content row, which is a horizontal box starting with
// a fixed spacer as indent. The label is made with the instance, so the title can be set at any
// time, while the row is made only when content is added.
static const int VMFRAME_SPACING = 10;
static const int VMFRAME_INDENT = 20;

static void
VmFrameInit(GTypeInstance *instance, gpointer)
{
   VmFrame *self = VM_FRAME(instance);
   gtk_box_set_spacing(GTK_BOX(self), VMFRAME_SPACING);
   self->title = gtk_label_new("XXX");
   PangoAttrList *attrs = pango_attr_list_new();
   PangoAttribute *bold = pango_attr_weight_new(PANGO_WEIGHT_BOLD);
   bold->start_index = 0;
   // The range runs to the largest index, so the bold weight covers a title of any length set
   // later, not just the placeholder.
   bold->end_index = G_MAXUINT;
   pango_attr_list_insert(attrs, bold);
   gtk_label_set_attributes(GTK_LABEL(self->title), attrs);
   // The label holds its own reference to the list, and the list owns the attribute, so only this
   // reference is left to drop.
   pango_attr_list_unref(attrs);
   gtk_label_set_justify(GTK_LABEL(self->title), GTK_JUSTIFY_LEFT);
   gtk_misc_set_alignment(GTK_MISC(self->title), 0, 0.5);
   gtk_widget_show(self->title);
   gtk_box_pack_start(GTK_BOX(self), self->title, FALSE, TRUE, 0);
   self->row = NULL;
}

GType
VmFrame_GetType(void)
{
   static gsize type = 0;
   if (g_once_init_enter(&type)) {
      GType t = g_type_register_static_simple(GTK_TYPE_VBOX, "VmFrame", sizeof(VmFrameClass),
                                              NULL, sizeof(VmFrame), VmFrameInit,
                                              (GTypeFlags)0);
      g_once_init_leave(&type, t);
   }
   return (GType)type;
}

GtkWidget *
VmFrame_New(const char *title)
{
   GtkWidget *frame = GTK_WIDGET(g_object_new(VmFrame_GetType(), NULL));
   VmFrame_SetTitle(VM_FRAME(frame), title);
   return frame;
}

void
VmFrame_SetTitle(VmFrame *frame, const char *text)
{
   ASSERT(frame != NULL);
   gtk_label_set_text(GTK_LABEL(frame->title), text != NULL ? text : "");
}

// The row takes the frame's spare height, and the widget takes the width left after the indent:
// 280 pixels in a row 300 wide. Showing the widget is left to the caller.
void
VmFrame_AddRow(VmFrame *frame, GtkWidget *widget)
{
   ASSERT(frame != NULL);
   // The row pointer doubles as the "already filled" mark, which is why VmFrameInit sets it to
   // NULL.
   ASSERT(frame->row == NULL);
   frame->row = gtk_hbox_new(FALSE, 0);
   gtk_widget_show(frame->row);
   gtk_box_pack_start(GTK_BOX(frame), frame->row, TRUE, TRUE, 0);
   GtkWidget *indent = VmSpacer_New(VMFRAME_INDENT, 0);
   gtk_widget_show(indent);
   gtk_box_pack_start(GTK_BOX(frame->row), indent, FALSE, TRUE, 0);
   gtk_box_pack_start(GTK_BOX(frame->row), widget, TRUE, TRUE, 0);
}
