/*
 * viewerWindow.h --
 *
 *    The viewer as the tests show it: the viewer widget above its log, in a
 *    window of 500 x 700 mapped and settled.
 */
#pragma once

#include <memory>

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/window.h>

#include "guiWait.h"
#include "vmdbviewer/vmDbViewer.h"

namespace viewertest {

inline void
ShowViewer(VmdbDb *db, VmdbPoll *poll, GtkWidget **widget, VmDbViewer **viewer,
           std::unique_ptr<Gtk::Window> *window)
{
   GtkWidget *logs = nullptr;
   *widget = VmDbViewer_New(10, db, poll, &logs);
   *viewer = VM_DB_VIEWER(*widget);
   *window = std::make_unique<Gtk::Window>();
   Gtk::VBox *box = Gtk::manage(new Gtk::VBox());
   box->pack_start(*Glib::wrap(*widget));
   box->pack_start(*Glib::wrap(logs));
   (*window)->add(*box);
   (*window)->set_default_size(500, 700);
   ASSERT_TRUE(guitest::ShowAndSettle(**window));
}

}  // namespace viewertest
