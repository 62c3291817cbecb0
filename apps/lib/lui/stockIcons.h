/*
 * stockIcons.h --
 *
 *    The stock ids under which the console names every picture of its
 *    menus, toolbars, lists and dialogs: the program-wide icon factory and
 *    icon theme (set once by the application shell), the registration of
 *    every id at start-up from the icon table, the picture of a virtual
 *    device kind, and the debugging window that lists the ids ("-L").
 */
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtkmm/iconfactory.h>
#include <gtkmm/iconset.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/stockid.h>

#include "cui/dlg.h"

namespace lui {

/* Each holder is set exactly once; getting one before it is set stops. */
void SetIconFactory(const Glib::RefPtr<Gtk::IconFactory> &factory);
Glib::RefPtr<Gtk::IconFactory> GetIconFactory();
void SetIconTheme(const Glib::RefPtr<Gtk::IconTheme> &theme);
Glib::RefPtr<Gtk::IconTheme> GetIconTheme();

/* A copy of the set the factory holds under `stockId`, or an empty set. */
Gtk::IconSet CopyRegisteredSet(const Glib::ustring &stockId);

/* Registers every stock id; once, after both holders are set. */
void RegisterStockIcons();

/* The window listing the registered ids; the caller hands it to a dialog
 * manager, which shows it. */
cui::Dlg *ShowStockIdList();

/* The picture of a device kind as the model's devices number them (0
 * processor ... 16 CD-ROM).  A kind without one, or the processor
 * disabled, stops the program. */
Gtk::StockID GetDeviceStockId(unsigned int kind, bool disabled);

} // namespace lui

extern "C" {
/* lui::GetScaleInterp for the C widget types of the settings pages. */
GdkInterpType LuiStock_GetScaleInterp(int width, int height);
}
