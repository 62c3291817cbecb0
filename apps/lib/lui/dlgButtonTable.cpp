/*
 * dlgButtonTable.cpp --
 *
 *    Button names to stock icons and labels.
 */
#include "lui/dlgButtonTable.h"

#include <locale.h>

#include <map>

#include <gtk/gtk.h>

#include "runtimeHooks.h"
#include "panic.h"

namespace lui {

namespace {

// Builds and searches a map from a normalised button name to a stock id and label. The first
// lookup makes GetTable fill the map, from HARDCODED_BUTTONS and then from GTK's stock items;
// later lookups only read it. ButtonKey makes the keys for filling and for searching, so the two
// cannot drift apart. The hardcoded flag lets AddStockItems tell an intended override from a clash
// between two stock items.
struct ButtonInfo {
   Glib::ustring stockId;
   Glib::ustring label;
   bool hardcoded;
};

typedef std::map<Glib::ustring, ButtonInfo> ButtonMap;

/* The console's own pairs, which win over the toolkit's stock items. */
const struct {
   const char *stockId;
   const char *label;
} HARDCODED_BUTTONS[] = {
   {GTK_STOCK_GO_FORWARD, "_Next"},
   {GTK_STOCK_JUMP_TO, "_Finish"},
   {GTK_STOCK_GO_FORWARD, "_Next Tip"},
   {GTK_STOCK_OPEN, "_Browse..."},
   {GTK_STOCK_JUMP_TO, "_Go To"},
   {"vaze_fullscreen", "Enter _Full Screen"},
   {GTK_STOCK_CONNECT, "C_onnect"},
};

void
AddHardcoded(ButtonMap &map)
{
   for (const auto &pair : HARDCODED_BUTTONS) {
      Glib::ustring key = ButtonKey(pair.label);
      auto it = map.find(key);
      if (it != map.end()) {
         Warning("Dlg::GetButtonInfo(): Duplicate hardcoded icon/label pair: %s and %s\n",
                 it->second.label.c_str(), pair.label);
         ASSERT(false);
      }
      map[key] = ButtonInfo{pair.stockId, pair.label, true};
   }
}

/*
 * The stock item's label in the "C" locale.  Only this thread's locale is
 * switched: other threads of the console (host service workers, the update
 * check) may format text meanwhile and must keep the user's.
 */
Glib::ustring
UntranslatedLabel(const gchar *stockId)
{
   locale_t cLocale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
   if (cLocale == (locale_t)0) {
      NOT_IMPLEMENTED();
   }
   locale_t saved = uselocale(cLocale);
   ASSERT(saved != (locale_t)0);
   GtkStockItem item;
   // GTK translates the label during this call, so the lookup must stand between the two uselocale
   // calls.
   gboolean found = gtk_stock_lookup(stockId, &item);
   Glib::ustring label = found && item.label != NULL ? item.label : "";
   // The saved locale goes back before cLocale is freed, since a locale still in use must not be
   // freed.
   uselocale(saved);
   freelocale(cLocale);
   ASSERT(found);
   return label;
}

void
AddStockItems(ButtonMap &map)
{
   GSList *ids = gtk_stock_list_ids();
   for (GSList *l = ids; l != NULL; l = l->next) {
      const gchar *id = (const gchar *)l->data;
      GtkStockItem item;
      // Without a label there is no text to make a key from, so the id is passed over.
      if (!gtk_stock_lookup(id, &item) || item.label == NULL) {
         continue;
      }
      const Glib::ustring label = item.label;
      const Glib::ustring key = ButtonKey(UntranslatedLabel(id));
      auto it = map.find(key);
      if (it == map.end()) {
         map[key] = ButtonInfo{id, label, false};
      } else if (!it->second.hardcoded) {
         // Of two stock items with the same key the first listed stays; a clash with a hardcoded
         // pair is expected and passes silently.
         Warning("Dlg::GetButtonInfo(): Duplicate GTK icon/label pair: %s and %s\n",
                 it->second.label.c_str(), label.c_str());
      }
   }
   // gtk_stock_list_ids hands over both the list and its strings; the map holds copies, so freeing
   // them is fine.
   for (GSList *l = ids; l != NULL; l = l->next) {
      g_free(l->data);
   }
   g_slist_free(ids);
}

const ButtonMap &
GetTable()
{
   // Stock items registered with GTK after the first lookup are not picked up.
   static ButtonMap *table = nullptr;   // kept until exit
   if (table == nullptr) {
      ButtonMap *map = new ButtonMap;
      AddHardcoded(*map);
      AddStockItems(*map);
      table = map;
   }
   return *table;
}

} // namespace

// Examples: "_Go To" gives "go to" and "A__b" gives "a_b". A lone underscore at the end is dropped
// too.
Glib::ustring
ButtonKey(const Glib::ustring &name)
{
   Glib::ustring plain;
   for (auto it = name.begin(); it != name.end(); ++it) {
      if (*it == '_') {
         auto next = it;
         ++next;
         if (next == name.end() || *next != '_') {
            continue;
         }
         it = next;   // a doubled underscore shows as one
      }
      plain += *it;
   }
   return plain.lowercase();
}

bool
LookupButton(const Glib::ustring &name, Gtk::StockID &stockId, Glib::ustring &label)
{
   const ButtonMap &table = GetTable();
   auto it = table.find(ButtonKey(name));
   // For an unknown name stockId and label keep what the caller put in them.
   if (it == table.end()) {
      return false;
   }
   stockId = Gtk::StockID(it->second.stockId);
   label = it->second.label;
   return true;
}

} // namespace lui
