/*
 * icons.cpp --
 *
 *    The icon table.
 */
#include "lui/icons.h"

#include <string.h>

#include <map>
#include <memory>

#include "lui/pixbufEmblemer.h"
#include "lui/pixbufIconThemeIcon.h"
#include "lui/pixbufRasterFile.h"
#include "lui/pixbufSvgFile.h"
#include "lui/pixmaps/pixmapNames.h"
#include "panic.h"

namespace lui {
namespace icons {

namespace {

// Builds one table of icon objects and serves it to C++ views by file, theme or emblem name and to
// C pages as opaque handles. Files, theme icons and emblems share one map of names, and later
// kinds are built from earlier ones. The table owns the icons, so callers get plain pointers that
// stay valid until the program's static objects are destroyed.
#define LUI_ICON_FILE(name) name,
const char *const kFileNames[] = {LUI_PIXMAP_NAMES(LUI_ICON_FILE)};

struct ThemeRow {
   const char *name;
   const char *fallback;   // a file name, or a theme name listed above this row
};

const ThemeRow kThemeRows[] = {
   {"gnome-fs-directory", "shared-on.png"},
   {"gnome-fs-directory-accept", "gnome-fs-directory"},
   {"stock_lock", "ssl-on.xpm"},
   {"stock_lock-open", "ssl-off.xpm"},
   {"gnome-fs-client", "option-general.png"},
};

struct EmblemRow {
   const char *base;
   const char *emblem;
};

const EmblemRow kEmblemRows[] = {
   {"gnome-fs-directory", "disabled.png"},  {"dev-cd.png", "disabled.png"},
   {"dev-floppy.png", "disabled.png"},      {"dev-hd.png", "disabled.png"},
   {"dev-nic.png", "disabled.png"},         {"dev-parallel.png", "disabled.png"},
   {"dev-scsi.png", "disabled.png"},        {"dev-serial.png", "disabled.png"},
   {"dev-sound.png", "disabled.png"},       {"dev-usb.png", "disabled.png"},
   {"snap-shot.svg", "template-on.svg"},    {"snap-shot.svg", "template-pause.svg"},
};

/* The handle name of the one emblem icon the plain pages use. */
const char kFolderDisabledHandle[] = "folder-disabled";

bool
EndsWith(const std::string &s, const char *suffix)
{
   // The size test comes first because s.size() - n would wrap around for a string shorter than
   // the suffix.
   size_t n = strlen(suffix);
   return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

class Table
{
public:
   // The three loops must keep this order: Lookup returns null for a name not added yet, and theme
   // icons need their fallbacks, emblems both their parts. Among the theme rows,
   // "gnome-fs-directory-accept" likewise needs "gnome-fs-directory" before it.
   Table()
   {
      for (const char *name : kFileNames) {
         std::string n = name;
         // The extension picks the reader: "snap-shot.svg" becomes an SvgFile, "ssl-on.xpm" a
         // RasterFile.
         Add(n, EndsWith(n, ".svg") ? (pixbuf::Base *)new pixbuf::SvgFile(n)
                                    : (pixbuf::Base *)new pixbuf::RasterFile(n));
      }
      for (const ThemeRow &row : kThemeRows) {
         Add(row.name, new pixbuf::IconThemeIcon(row.name, Gtk::ICON_SIZE_MENU,
                                                 Lookup(row.fallback)));
      }
      for (const EmblemRow &row : kEmblemRows) {
         Add(EmblemKey(row.base, row.emblem),
             new pixbuf::Emblemer(Lookup(row.base), Lookup(row.emblem)));
      }
   }

   ~Table()
   {
      // The reverse of construction: an emblem goes before its parts.
      for (auto it = mOrder.rbegin(); it != mOrder.rend(); ++it) {
         delete *it;
      }
   }

   static std::string EmblemKey(const std::string &base, const std::string &emblem)
   {
      // Gives keys such as "dev-cd.png|disabled.png", which keep emblems apart from the plain
      // files in the same map.
      return base + "|" + emblem;
   }

   pixbuf::Base *Lookup(const std::string &key) const
   {
      auto it = mByName.find(key);
      return it == mByName.end() ? nullptr : it->second;
   }

   const std::vector<pixbuf::Base *> &Order() const { return mOrder; }

private:
   void Add(const std::string &key, pixbuf::Base *icon)
   {
      mOrder.push_back(icon);
      // A repeated key would replace the map entry, while mOrder keeps both icons so that each is
      // still deleted once.
      mByName[key] = icon;
   }

   std::map<std::string, pixbuf::Base *> mByName;
   std::vector<pixbuf::Base *> mOrder;
};

Table &
GetTable()
{
   // Built on the first call, so static initializers of other files can ask for icons whatever
   // order they run in.
   static Table table;
   return table;
}

/* The table exists before main, as the views expect of static icons. */
const bool kMadeBeforeMain = (GetTable(), true);

} // namespace

pixbuf::Base *
Find(const std::string &fileName)
{
   // Without this test a theme name such as "stock_lock" would be found too, as the map holds all
   // kinds.
   if (fileName.find('.') == std::string::npos) {
      return nullptr;   // theme names have no extension
   }
   return GetTable().Lookup(fileName);
}

pixbuf::Base *
File(const std::string &fileName)
{
   pixbuf::Base *icon = Find(fileName);
   ASSERT(icon != nullptr);
   return icon;
}

pixbuf::Base *
Theme(const std::string &themeName)
{
   pixbuf::Base *icon = GetTable().Lookup(themeName);
   ASSERT(icon != nullptr && themeName.find('.') == std::string::npos);
   return icon;
}

pixbuf::Base *
Emblem(const std::string &base, const std::string &emblem)
{
   pixbuf::Base *icon = GetTable().Lookup(Table::EmblemKey(base, emblem));
   ASSERT(icon != nullptr);
   return icon;
}

const std::vector<pixbuf::Base *> &
All()
{
   (void)kMadeBeforeMain;
   return GetTable().Order();
}

} // namespace icons
} // namespace lui

void *
LuiIcon_GetHandle(const char *name)
{
   // Null has to be caught before the comparisons and before Lookup, which makes a std::string of
   // the name.
   if (name == NULL || strcmp(name, "gnome-fs-client") == 0) {
      return NULL;
   }
   if (strcmp(name, lui::icons::kFolderDisabledHandle) == 0) {
      return lui::icons::Emblem("gnome-fs-directory", "disabled.png");
   }
   return lui::icons::GetTable().Lookup(name);
}

GdkPixbuf *
LuiIcon_GetGdkPixbuf(void *handle)
{
   ASSERT(handle != NULL);
   // The cast is valid only for pointers from LuiIcon_GetHandle, which were pixbuf::Base pointers
   // when they became void pointers.
   return ((lui::pixbuf::Base *)handle)->GetGdkPixbuf();
}
