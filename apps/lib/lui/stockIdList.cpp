/*
 * stockIdList.cpp --
 *
 *    The debugging window "-L" shows: every row of the two stock tables
 *    with its pictures, size, id and source.
 */
#include "lui/stockIcons.h"

#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/table.h>

#include "cui/cui.h"
#include "lui/dlgNoChoice.h"
#include "lui/stockTables.h"
#include "lui/vmDlg.h"
#include "panekit/baseBGBox.h"
#include "panekit/header.h"
#include "panekit/wrapLabel.h"

namespace lui {

namespace {

// Builds a dialog that lists the registered stock ids in a scrolled grid, one row for each table
// entry. The constructor does all the work: it lays out the texts and the scroller, writes the
// header row, then walks the single entries and after them the state entries. The small Add
// helpers each make one managed widget and place it through Attach in the row mRow names. Within a
// row the pictures must come first, because AddSizeIdSource also moves on to the next row.
const int LIST_WIDTH = 965;
const int LIST_HEIGHT = 600;
const int LIST_SPACING = 10;

class StockIdListDlg : public DlgNoChoice
{
public:
   StockIdListDlg();

private:
   void Attach(Gtk::Widget &widget, int column);
   void AddLabel(const Glib::ustring &text, int column);
   void AddImage(const Glib::ustring &stockId, GtkIconSize size, int column,
                 Gtk::StateType state);
   void AddSizeIdSource(GtkIconSize size, bool wildcarded, const Glib::ustring &stockId,
                        const Glib::ustring &source);

   // A plain member, destroyed with the dialog, unlike the managed widgets packed around it and
   // inside it.
   Gtk::Table mTable;
   // The grid row being filled. Attach reads it, and it moves on after the header and at the end
   // of AddSizeIdSource.
   int mRow;
};

StockIdListDlg::StockIdListDlg()
   : mRow(0)
{
   SetButton("Close");
   set_default_size(LIST_WIDTH, LIST_HEIGHT);
   set_title("Registered Stock IDs");

   Gtk::VBox *column = Gtk::manage(new Gtk::VBox(false, LIST_SPACING));
   column->pack_start(*Gtk::manage(new panekit::WrapLabel(
                         "Below is the list of GTK+ stock IDs registered by this application.")),
                      false, false);
   column->pack_start(*Gtk::manage(new panekit::WrapLabel(cui::Format(
                         "All file paths are relative to \"%s\".",
                         pixbuf::GetPixmapDir().c_str()))),
                      false, false);
   Gtk::ScrolledWindow *scroller = Gtk::manage(new Gtk::ScrolledWindow());
   scroller->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
   panekit::BaseBGBox *background =
      Gtk::manage(new panekit::BaseBGBox(panekit::BaseBGBox::PALETTE_BASE));
   mTable.set_border_width(LIST_SPACING);
   mTable.set_row_spacings(LIST_SPACING);
   mTable.set_col_spacings(LIST_SPACING);
   background->add(mTable);
   scroller->add(*background);
   column->pack_start(*scroller, true, true);

   const char *titles[] = {"Normal", "Prelight", "Insensitive", "Size", "Stock ID", "Source"};
   // The bound 6 must match the number of titles, and their order must match the columns the
   // helpers use: pictures in 0 to 2, then size, id and source in 3 to 5.
   for (int i = 0; i < 6; i++) {
      Attach(*Gtk::manage(new panekit::Header(titles[i], Gtk::ALIGN_LEFT)), i);
   }
   mRow++;

   for (const stock::SingleEntry &entry : stock::SingleEntries()) {
      // A single entry has one picture, so columns 1 and 2 stay empty in its row.
      AddImage(entry.stockId, entry.size, 0, Gtk::STATE_NORMAL);
      AddSizeIdSource(entry.size, entry.sizeWildcarded, entry.stockId,
                      stock::Resolve(entry.icon)->Describe());
   }
   for (const stock::StateEntry &entry : stock::StateEntries()) {
      AddImage(entry.stockId, entry.size, 0, Gtk::STATE_NORMAL);
      if (!entry.prelight.empty()) {
         AddImage(entry.stockId, entry.size, 1, Gtk::STATE_PRELIGHT);
      }
      if (!entry.insensitive.empty()) {
         AddImage(entry.stockId, entry.size, 2, Gtk::STATE_INSENSITIVE);
      }
      // The source column describes the normal picture alone, even where the row also shows a
      // prelight or an insensitive one.
      AddSizeIdSource(entry.size, entry.sizeWildcarded, entry.stockId,
                      stock::Resolve(entry.normal)->Describe());
   }

   column->show_all();
   VmDlg_SetContent(VM_DLG(Gtk::Window::gobj()), GTK_WIDGET(column->gobj()), LIST_SPACING);
}

void
StockIdListDlg::Attach(Gtk::Widget &widget, int column)
{
   // Covers one cell: column 3 in row 2 spans 3 to 4 and 2 to 3. FILL without EXPAND leaves spare
   // room outside the cells.
   mTable.attach(widget, column, column + 1, mRow, mRow + 1, Gtk::FILL, Gtk::FILL);
}

void
StockIdListDlg::AddLabel(const Glib::ustring &text, int column)
{
   Gtk::Label *label = Gtk::manage(new Gtk::Label(text));
   label->set_alignment(0.0, 0.5);
   Attach(*label, column);
}

void
StockIdListDlg::AddImage(const Glib::ustring &stockId, GtkIconSize size, int column,
                         Gtk::StateType state)
{
   Gtk::Image *image = Gtk::manage(new Gtk::Image(Gtk::StockID(stockId), Gtk::IconSize(size)));
   // Insensitivity goes through the widget's own flag, from which GTK+ derives the state; the
   // other states are set directly.
   if (state == Gtk::STATE_INSENSITIVE) {
      image->set_sensitive(false);
   } else {
      image->set_state(state);
   }
   Attach(*image, column);
}

void
StockIdListDlg::AddSizeIdSource(GtkIconSize size, bool wildcarded, const Glib::ustring &stockId,
                                const Glib::ustring &source)
{
   // An id with two sizes gives two rows: vaze_tools shows "gtk-menu" for its small picture and
   // "gtk-dnd (default)" for its wildcarded one.
   AddLabel(Gtk::IconSize::get_name(Gtk::IconSize(size)) + (wildcarded ? " (default)" : ""), 3);
   AddLabel(stockId, 4);
   AddLabel(source, 5);
   mRow++;
}

} // namespace

cui::Dlg *
ShowStockIdList()
{
   return new StockIdListDlg();
}

} // namespace lui
