/*
 * stockTables.h --
 *
 *    The two tables of stock ids the console registers (internal to the
 *    stock icons and their listing window).  An entry names its pictures
 *    as the icon table does: a file name ("vm-new.png"), a theme name
 *    ("gnome-fs-directory") or an emblem pair ("dev-cd.png|disabled.png").
 */
#pragma once

#include <string>
#include <vector>

#include <gtkmm/enums.h>

#include "lui/pixbufBase.h"

namespace lui {
namespace stock {

struct SingleEntry {
   const char *icon;
   const char *stockId;
   GtkIconSize size;
   bool sizeWildcarded;
};

struct StateEntry {
   std::string stockId;
   GtkIconSize size;
   bool sizeWildcarded;
   std::string normal;
   std::string prelight;      // empty: none
   std::string insensitive;   // empty: none
};

const std::vector<SingleEntry> &SingleEntries();
const std::vector<StateEntry> &StateEntries();
/* The icon an entry names; stops on a name the icon table lacks. */
pixbuf::Base *Resolve(const std::string &icon);

} // namespace stock
} // namespace lui
