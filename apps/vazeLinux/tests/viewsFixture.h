/*
 * viewsFixture.h --
 *
 *    What the tests of the summary pages, their actions and the tree view
 *    share: stock icons of plain colours under the names the actions use
 *    (so a capture shows which icon a button carries), a walk over a
 *    widget's descendants, and what a command button's face shows.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtkmm/container.h>
#include <gtkmm/iconfactory.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include "guiCapture.h"

namespace viewstest {

/* The colours of the test icons: one per power icon suffix, two commands. */
const guitest::Rgb ICON_DISABLED = {0x80, 0x80, 0x80};
const guitest::Rgb ICON_ENABLED = {0x00, 0xc8, 0x00};
const guitest::Rgb ICON_CURRENT = {0xc8, 0x00, 0x00};
const guitest::Rgb ICON_HOT = {0xff, 0x80, 0x00};
const guitest::Rgb ICON_CLONE = {0x00, 0x00, 0xc8};
const guitest::Rgb ICON_SETTINGS = {0xc8, 0x00, 0xc8};

inline guint32
Rgba(guitest::Rgb c)
{
   return guint32(c.r) << 24 | guint32(c.g) << 16 | guint32(c.b) << 8 | 0xff;
}

/* Registers the test's stock ids once per process ("test_clone",
 * "test_settings" and the four power families). */
inline void
RegisterStockIcons()
{
   static bool registered = false;
   if (registered) {
      return;
   }
   registered = true;
   Glib::RefPtr<Gtk::IconFactory> factory = Gtk::IconFactory::create();
   auto add = [&factory](const std::string &id, guitest::Rgb colour) {
      Glib::RefPtr<Gdk::Pixbuf> p = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, 16, 16);
      p->fill(Rgba(colour));
      factory->add(Gtk::StockID(id), Gtk::IconSet(p));
   };
   add("test_clone", ICON_CLONE);
   add("test_settings", ICON_SETTINGS);
   for (const char *base : {"vaze_power-on_", "vaze_power-off_", "vaze_power-suspend_",
                            "vaze_power-reset_"}) {
      add(std::string(base) + "disabled", ICON_DISABLED);
      add(std::string(base) + "enabled", ICON_ENABLED);
      add(std::string(base) + "current", ICON_CURRENT);
      add(std::string(base) + "hot", ICON_HOT);
   }
   factory->add_default();
}

/* Every descendant of `widget` (internal children included), depth first. */
inline void
ForEachDescendant(Gtk::Widget &widget, const std::function<void(Gtk::Widget &)> &visit)
{
   Gtk::Container *container = dynamic_cast<Gtk::Container *>(&widget);
   if (container == nullptr) {
      return;
   }
   struct Walk {
      const std::function<void(Gtk::Widget &)> *visit;
      static void Each(GtkWidget *child, gpointer data)
      {
         const Walk *walk = static_cast<const Walk *>(data);
         Gtk::Widget *w = Glib::wrap(child);
         (*walk->visit)(*w);
         ForEachDescendant(*w, *walk->visit);
      }
   } walk = {&visit};
   gtk_container_forall(container->gobj(), &Walk::Each, &walk);
}

template <typename T>
std::vector<T *>
DescendantsOfType(Gtk::Widget &widget)
{
   std::vector<T *> found;
   ForEachDescendant(widget, [&found](Gtk::Widget &w) {
      if (T *t = dynamic_cast<T *>(&w)) {
         found.push_back(t);
      }
   });
   return found;
}

/* What a button shows: the stock ids of its images and the texts of its labels. */
struct Face {
   std::vector<std::string> stock;
   std::vector<std::string> texts;
};

inline Face
FaceOf(Gtk::Widget &button)
{
   Face face;
   for (Gtk::Image *image : DescendantsOfType<Gtk::Image>(button)) {
      if (image->get_storage_type() == Gtk::IMAGE_STOCK) {
         Gtk::StockID id;
         Gtk::IconSize size;
         image->get_stock(id, size);
         face.stock.push_back(id.get_string());
      }
   }
   for (Gtk::Label *label : DescendantsOfType<Gtk::Label>(button)) {
      face.texts.push_back(label->get_text());
   }
   return face;
}

/* Set when the GObject is finalized. */
inline void
WatchFinalize(Gtk::Widget &widget, bool *gone)
{
   *gone = false;
   g_object_weak_ref(G_OBJECT(widget.gobj()), [](gpointer data, GObject *) {
      *static_cast<bool *>(data) = true;
   }, gone);
}

} // namespace viewstest
