/*
 * uiGroup.cpp --
 *
 *    UI-manager elements merged and unmerged as one unit.
 */
#include "panekit/uiGroup.h"

#include <gtk/gtk.h>

namespace panekit {

UIGroup::UIGroup()
   : Glib::ObjectBase(typeid(UIGroup)),
     Glib::Object()
{
}

UIGroup::~UIGroup() = default;

Glib::RefPtr<UIGroup>
UIGroup::create()
{
   return Glib::RefPtr<UIGroup>(new UIGroup());
}

void
UIGroup::AddUI(const Glib::ustring &path, const Glib::ustring &name,
               const Glib::ustring &action, Gtk::UIManagerItemType type,
               bool top)
{
   mEntries.push_back(Entry{path, name, action, type, top, false});
}

void
UIGroup::AddUISeparator(const Glib::ustring &path, const Glib::ustring &name,
                        Gtk::UIManagerItemType type, bool top)
{
   mEntries.push_back(Entry{path, name, std::string(), type, top, true});
}

void
UIGroup::Merge(const Glib::RefPtr<Gtk::UIManager> &ui)
{
   // Merging twice would leave two copies of every element.
   Unmerge(ui);
   guint id = ui->new_merge_id();
   for (const Entry &e : mEntries) {
      /*
       * The C call, because a popup or menu bar element may have no action
       * and the manager wants NULL for that, not an empty name.
       */
      GtkUIManagerItemType type = e.separator
         ? GTK_UI_MANAGER_SEPARATOR
         : GtkUIManagerItemType(e.type);
      gtk_ui_manager_add_ui(ui->gobj(), id, e.path.c_str(), e.name.c_str(),
                            e.action.empty() ? NULL : e.action.c_str(),
                            type, e.top);
   }
   mMergeIds[ui->gobj()] = id;
   ui->ensure_update();
}

void
UIGroup::Unmerge(const Glib::RefPtr<Gtk::UIManager> &ui)
{
   auto it = mMergeIds.find(ui->gobj());
   if (it == mMergeIds.end()) {
      return;
   }
   ui->remove_ui(it->second);
   mMergeIds.erase(it);
   ui->ensure_update();
}

bool
UIGroup::IsMergedInto(const Glib::RefPtr<Gtk::UIManager> &ui) const
{
   return mMergeIds.count(ui->gobj()) != 0;
}

void
UIGroup::Clear()
{
   mEntries.clear();
}

} // namespace panekit
