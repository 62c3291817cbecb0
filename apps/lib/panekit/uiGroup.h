/*
 * uiGroup.h --
 *
 *    panekit::UIGroup: a set of UI-manager elements (menu items, tool items,
 *    separators, popups) that goes into and out of a Gtk::UIManager as one
 *    unit.  Elements are merged in the order they were added; an element
 *    added with `top` true goes before its siblings that are already there,
 *    otherwise after them.  A popup added under "/" is found at "/" + name.
 *
 *    Clear forgets the elements but leaves whatever is merged alone: the
 *    owner announces the change with EmitChanged and whoever merged the
 *    group unmerges and merges it anew.  A group may be merged into several
 *    managers at once; each keeps its own merge id.  A separator is always
 *    merged as a separator, whatever item type its caller names.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include <glibmm/object.h>
#include <gtkmm/uimanager.h>
#include <sigc++/signal.h>

namespace panekit {

class UIGroup : public Glib::Object
{
public:
   UIGroup();
   ~UIGroup() override;

   static Glib::RefPtr<UIGroup> create();

   void AddUI(const Glib::ustring &path, const Glib::ustring &name,
              const Glib::ustring &action, Gtk::UIManagerItemType type,
              bool top);
   void AddUISeparator(const Glib::ustring &path, const Glib::ustring &name,
                       Gtk::UIManagerItemType type, bool top);

   void Merge(const Glib::RefPtr<Gtk::UIManager> &ui);
   void Unmerge(const Glib::RefPtr<Gtk::UIManager> &ui);
   bool IsMergedInto(const Glib::RefPtr<Gtk::UIManager> &ui) const;

   void Clear();
   bool IsEmpty() const { return mEntries.empty(); }

   void EmitChanged() { mChanged.emit(); }
   sigc::signal<void> &signal_changed() { return mChanged; }

private:
   struct Entry {
      std::string path;
      std::string name;
      std::string action;        // empty for separators and bare popups
      Gtk::UIManagerItemType type;
      bool top;
      bool separator;
   };

   std::vector<Entry> mEntries;
   std::map<GtkUIManager *, guint> mMergeIds;
   sigc::signal<void> mChanged;
};

} // namespace panekit
