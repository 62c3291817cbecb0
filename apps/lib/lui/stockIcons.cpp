/*
 * stockIcons.cpp --
 *
 *    The program-wide icon factory and theme, and the registration of the
 *    console's stock ids.
 */
#include "lui/stockIcons.h"

#include <gtkmm/iconset.h>
#include <gtkmm/iconsource.h>

#include "lui/pixbufBase.h"
#include "lui/scaleInterp.h"
#include "lui/stockTables.h"
#include "panic.h"
#include "runtimeHooks.h"

namespace lui {

namespace {

/* Stock ids registered straight from the desktop theme, when it has them. */
const char *const kThemeNames[] = {"stock_new-tab", "stock_disconnect", "stock_about",
                                   "gnome-spinner", "gnome-spinner-rest"};

// Holds the program's one icon factory and one theme, and fills the factory from the icon tables.
// Both setters must run before RegisterStockIcons, which adds the theme's names, then the single
// pictures, then the pictures that vary by widget state. The getters hand out further references
// to the same shared objects, and GetDeviceStockId maps a device number to a stock id.
Glib::RefPtr<Gtk::IconFactory> &
FactoryHolder()
{
   static Glib::RefPtr<Gtk::IconFactory> factory;
   return factory;
}

Glib::RefPtr<Gtk::IconTheme> &
ThemeHolder()
{
   static Glib::RefPtr<Gtk::IconTheme> theme;
   return theme;
}

// Adds one picture to `set`. With `stateWildcarded` true the source serves any state and `state`
// is ignored.
void
AddStateSource(Gtk::IconSet &set, const std::string &icon,
               const stock::StateEntry &entry, bool stateWildcarded, Gtk::StateType state)
{
   Gtk::IconSource source;
   source.set_pixbuf(stock::Resolve(icon)->Get());
   source.set_size(Gtk::IconSize(entry.size));
   source.set_size_wildcarded(entry.sizeWildcarded);
   source.set_state_wildcarded(stateWildcarded);
   if (!stateWildcarded) {
      source.set_state(state);
   }
   set.add_source(source);
}

} // namespace

void
SetIconFactory(const Glib::RefPtr<Gtk::IconFactory> &factory)
{
   ASSERT(!FactoryHolder() && factory);
   FactoryHolder() = factory;
}

Glib::RefPtr<Gtk::IconFactory>
GetIconFactory()
{
   ASSERT(FactoryHolder());
   return FactoryHolder();
}

void
SetIconTheme(const Glib::RefPtr<Gtk::IconTheme> &theme)
{
   ASSERT(!ThemeHolder() && theme);
   ThemeHolder() = theme;
}

Glib::RefPtr<Gtk::IconTheme>
GetIconTheme()
{
   ASSERT(ThemeHolder());
   return ThemeHolder();
}

// The lookup returns the factory's own set without a new reference, so it is copied before callers
// add sources to it. The false argument makes the wrapper take over the copy instead of copying
// again.
Gtk::IconSet
CopyRegisteredSet(const Glib::ustring &stockId)
{
   GtkIconSet *old = gtk_icon_factory_lookup(GetIconFactory()->gobj(), stockId.c_str());
   return old != NULL ? Gtk::IconSet(gtk_icon_set_copy(old), false) : Gtk::IconSet();
}

void
RegisterStockIcons()
{
   Glib::RefPtr<Gtk::IconFactory> factory = GetIconFactory();
   Glib::RefPtr<Gtk::IconTheme> theme = GetIconTheme();
   // Makes GTK's own stock lookups search this factory too.
   factory->add_default();
   // Appended, so the pixmap directory is searched after the theme's existing paths.
   theme->append_search_path(pixbuf::GetPixmapDir());

   for (const char *name : kThemeNames) {
      if (!theme->has_icon(name)) {
         continue;
      }
      Gtk::IconSource source;
      // The source carries a name, not pixels, so GTK looks the picture up in the theme when it
      // renders.
      source.set_icon_name(name);
      Gtk::IconSet set;
      set.add_source(source);
      factory->add(Gtk::StockID(name), set);
   }

   for (const stock::SingleEntry &entry : stock::SingleEntries()) {
      stock::Resolve(entry.icon)->RegisterStock(entry.stockId, Gtk::IconSize(entry.size),
                                                entry.sizeWildcarded);
   }

   for (const stock::StateEntry &entry : stock::StateEntries()) {
      ASSERT(!entry.stockId.empty() && entry.size != 0);
      ASSERT(!entry.normal.empty());
      Gtk::StockID id(entry.stockId);
      // Adding a set replaces the one held under the same id. Starting from a copy lets several
      // entries share an id: one for size A and one for size B end up in one set.
      Gtk::IconSet set = CopyRegisteredSet(entry.stockId);
      // The normal picture is wildcarded, so it also stands in for states without their own. An
      // entry with only normal and prelight pictures still has a source when insensitive.
      AddStateSource(set, entry.normal, entry, true, Gtk::STATE_NORMAL);
      if (!entry.prelight.empty()) {
         AddStateSource(set, entry.prelight, entry, false, Gtk::STATE_PRELIGHT);
      }
      if (!entry.insensitive.empty()) {
         AddStateSource(set, entry.insensitive, entry, false, Gtk::STATE_INSENSITIVE);
      }
      factory->add(id, set);
   }
}

Gtk::StockID
GetDeviceStockId(unsigned int kind, bool disabled)
{
   struct Row {
      unsigned int kind;
      const char *id;
   };
   static const Row kRows[] = {
      {0, "vaze_dev_cpu"},       {6, "vaze_dev_scsi"},  {7, "vaze_dev_floppy"},
      {8, "vaze_dev_nic"},       {9, "vaze_dev_serial"}, {10, "vaze_dev_parallel"},
      {11, "vaze_dev_usb"},      {12, "vaze_dev_sound"}, {15, "vaze_dev_hd"},
      {16, "vaze_dev_cd"},
   };
   for (const Row &row : kRows) {
      // Kind 8 disabled gives "vaze_dev_nic_disabled" and kind 16 enabled gives "vaze_dev_cd".
      // Kind 0 disabled matches no row and ends at the assertion, as do numbers absent from the
      // table, such as 1 or 13.
      if (row.kind == kind && !(kind == 0 && disabled)) {
         return Gtk::StockID(std::string(row.id) + (disabled ? "_disabled" : ""));
      }
   }
   Warning("Undefined icon for device type %u.\n", kind);
   ASSERT(false);
   return Gtk::StockID();
}

} // namespace lui

// The header declares this with C linkage, so C widgets share the 11-pixel rule.
GdkInterpType
LuiStock_GetScaleInterp(int width, int height)
{
   return lui::GetScaleInterp(width, height);
}
