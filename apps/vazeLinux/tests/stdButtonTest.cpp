/*
 * stdButtonTest.cpp --
 *
 *    The stock buttons: each function's icon, label and mnemonic key; a
 *    stock id without a label takes the stock item's own; a plain button
 *    needs its label.
 */
#include <gdk/gdkkeysyms.h>

#include "guiFixture.h"
#include "stdButton.h"

namespace {

/* What a button shows: the stock icon (empty for none) and its label. */
struct Face {
   std::string stock;
   std::string label;
   // The same value GTK returns for a label without a mnemonic, so a face with no label and one
   // with a plain label such as "Advanced" compare alike here.
   guint mnemonic = GDK_VoidSymbol;
};

// gtk_container_foreach visits direct children only, while a button may nest its icon and label in
// inner boxes, so this calls itself for each container that is neither image nor label. If a
// button held several labels, the last one visited would win.
void
CollectFace(GtkWidget *widget, gpointer data)
{
   Face *face = static_cast<Face *>(data);
   // The storage type is checked first because gtk_image_get_stock is valid only for a stock or
   // empty image; an image of another kind leaves the icon name empty.
   if (GTK_IS_IMAGE(widget) && gtk_image_get_storage_type(GTK_IMAGE(widget)) == GTK_IMAGE_STOCK) {
      gchar *id = NULL;
      gtk_image_get_stock(GTK_IMAGE(widget), &id, NULL);
      // The image keeps ownership of the id, so it is copied and not freed.
      face->stock = id != NULL ? id : "";
   } else if (GTK_IS_LABEL(widget)) {
      // Returns the text with its underscores, so "B_rowse..." can be compared as written;
      // gtk_label_get_text would drop them.
      face->label = gtk_label_get_label(GTK_LABEL(widget));
      face->mnemonic = gtk_label_get_mnemonic_keyval(GTK_LABEL(widget));
   } else if (GTK_IS_CONTAINER(widget)) {
      gtk_container_foreach(GTK_CONTAINER(widget), CollectFace, face);
   }
}

Face
FaceOf(GtkWidget *button)
{
   Face face;
   gtk_container_foreach(GTK_CONTAINER(button), CollectFace, &face);
   return face;
}

class StdButtonTest : public guitest::WindowTest {
protected:
   /* Buttons are owned by the container they go into. */
   GtkWidget *Keep(GtkWidget *button)
   {
      // Packing takes over the floating reference of a new button, so tests never unref it.
      gtk_box_pack_start(GTK_BOX(mBox), button, FALSE, FALSE, 0);
      return button;
   }

   void SetUp() override
   {
      WindowTest::SetUp();
      mBox = gtk_vbox_new(FALSE, 0);
      gtk_container_add(GTK_CONTAINER(mWindow->gobj()), mBox);
   }

   GtkWidget *mBox = nullptr;
};

TEST_F(StdButtonTest, EachFunctionHasItsIconLabelAndMnemonic)
{
   const struct Case {
      const char *name;
      GtkWidget *(*make)();
      const char *stock;
      const char *label;
      // GTK lowers the key after the underscore: "_OK" gives GDK_o, "B_rowse..." gives GDK_r.
      guint mnemonic;
   } cases[] = {
      {"Ok", StdButton_Ok, "gtk-ok", "_OK", GDK_o},
      {"Cancel", StdButton_Cancel, "gtk-cancel", "_Cancel", GDK_c},
      {"Back", StdButton_Back, "gtk-go-back", "_Back", GDK_b},
      {"Next", StdButton_Next, "gtk-go-forward", "_Next", GDK_n},
      {"Help", StdButton_Help, "gtk-help", "_Help", GDK_h},
      {"Add", StdButton_Add, "gtk-add", "_Add...", GDK_a},
      {"Remove", StdButton_Remove, "gtk-remove", "_Remove", GDK_r},
      {"Save", StdButton_Save, "gtk-save", "_Save", GDK_s},
      {"Discard", StdButton_Discard, "gtk-delete", "_Discard", GDK_d},
      {"Browse", StdButton_Browse, "gtk-open", "B_rowse...", GDK_r},
      {"Finish", StdButton_Finish, "gtk-jump-to", "_Finish", GDK_f},
      {"Properties", StdButton_Properties, "gtk-properties", "_Properties", GDK_p},
      {"AdvancedOptions", StdButton_AdvancedOptions, "gtk-execute", "Advanced...",
       GDK_VoidSymbol},
      {"Advanced", StdButton_Advanced, "gtk-go-forward", "Advanced", GDK_VoidSymbol},
      {"Label", [] { return StdButton_Label("_Snapshot"); }, "", "_Snapshot", GDK_s},
   };
   for (const Case &c : cases) {
      GtkWidget *button = Keep(c.make());
      ASSERT_TRUE(GTK_IS_BUTTON(button)) << c.name;
      const Face face = FaceOf(button);
      EXPECT_EQ(c.stock, face.stock) << c.name;
      EXPECT_EQ(c.label, face.label) << c.name;
      EXPECT_EQ(c.mnemonic, face.mnemonic) << c.name;
   }
   // All the buttons are still in the box, so they are shown together once.
   ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));
}

TEST_F(StdButtonTest, AStockIdWithoutALabelShowsTheStockItemsLabel)
{
   GtkStockItem item;
   ASSERT_TRUE(gtk_stock_lookup("gtk-save", &item));
   for (const char *label : {"", static_cast<const char *>(nullptr)}) {
      const Face face = FaceOf(Keep(StdButton_New("gtk-save", label)));
      EXPECT_EQ("gtk-save", face.stock);
      // Compared with the looked-up item, not a literal, since the toolkit may translate its stock
      // labels.
      EXPECT_EQ(item.label, face.label);
      EXPECT_EQ(GDK_s, face.mnemonic);
   }
   /* An id of the program's own stock, used before it is registered. */
   const Face own = FaceOf(Keep(StdButton_New("vaze_option_power", "_Power")));
   // The image stores the id as given, whether or not an icon is registered for it.
   EXPECT_EQ("vaze_option_power", own.stock);
   EXPECT_EQ("_Power", own.label);
}

TEST_F(StdButtonTest, APlainButtonWithoutALabelStops)
{
   // EXPECT_DEATH runs the call in a child process and matches its error output, so the test
   // itself carries on.
   EXPECT_DEATH(StdButton_Label(nullptr), "ASSERT .*stdButton");
   EXPECT_DEATH(StdButton_New(nullptr, nullptr), "ASSERT .*stdButton");
}

} // namespace
