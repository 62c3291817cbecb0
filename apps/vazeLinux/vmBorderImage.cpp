/*
 * vmBorderImage.cpp --
 *
 *    A picture with stretched edges: a 3 by 3 table whose centre is the
 *    picture and whose other cells are one-pixel slices of its edges.
 */
#include "vmBorderImage.h"

#include "panic.h"
#include "vmImage.h"

GType
VmBorderImage_GetType(void)
{
   static gsize type = 0;
   if (g_once_init_enter(&type)) {
      GType t = g_type_register_static_simple(GTK_TYPE_TABLE, "VmBorderImage",
                                              sizeof(VmBorderImageClass), NULL,
                                              sizeof(VmBorderImage), NULL, (GTypeFlags)0);
      g_once_init_leave(&type, t);
   }
   return (GType)type;
}

namespace {

/* One column or row of the table: its size for the edge pieces and
 * whether they take spare space.  The middle one keeps natural sizes. */
struct Band {
   int size;   // -1: natural
   gboolean expand;
};

} // namespace

GtkWidget *
VmBorderImage_New(GdkPixbuf *picture, int leftWidth, gboolean leftExpand, int rightWidth,
                  gboolean rightExpand, int topHeight, gboolean topExpand, int bottomHeight,
                  gboolean bottomExpand)
{
   ASSERT(picture != NULL);
   GtkTable *table = GTK_TABLE(g_object_new(VmBorderImage_GetType(), "n-rows", 3,
                                            "n-columns", 3, NULL));
   const int w = gdk_pixbuf_get_width(picture);
   const int h = gdk_pixbuf_get_height(picture);
   const Band cols[3] = {{leftWidth, leftExpand}, {-1, FALSE}, {rightWidth, rightExpand}};
   const Band rows[3] = {{topHeight, topExpand}, {-1, FALSE}, {bottomHeight, bottomExpand}};
   /* Where each column's and row's slice starts in the picture, and how
    * long it is along the edge. */
   const int sliceX[3] = {0, 0, w - 1};
   const int sliceW[3] = {1, w, 1};
   const int sliceY[3] = {0, 0, h - 1};
   const int sliceH[3] = {1, h, 1};

   for (guint r = 0; r < 3; r++) {
      for (guint c = 0; c < 3; c++) {
         GtkWidget *piece;
         if (r == 1 && c == 1) {
            piece = gtk_image_new_from_pixbuf(picture);
         } else {
            if (cols[c].size == 0 || rows[r].size == 0) {
               continue;
            }
            piece = VmImage_New(gdk_pixbuf_new_subpixbuf(picture, sliceX[c], sliceY[r],
                                                         sliceW[c], sliceH[r]));
            gtk_widget_set_size_request(piece, cols[c].size, rows[r].size);
         }
         const GtkAttachOptions x =
            (GtkAttachOptions)(cols[c].expand ? GTK_EXPAND | GTK_FILL : GTK_FILL);
         const GtkAttachOptions y =
            (GtkAttachOptions)(rows[r].expand ? GTK_EXPAND | GTK_FILL : GTK_FILL);
         gtk_widget_show(piece);
         gtk_table_attach(table, piece, c, c + 1, r, r + 1, x, y, 0, 0);
      }
   }
   return GTK_WIDGET(table);
}
