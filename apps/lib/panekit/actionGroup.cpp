/*
 * actionGroup.cpp --
 *
 *    Action groups ordered by insert position.
 */
#include "panekit/actionGroup.h"

namespace panekit {

ActionGroup::ActionGroup(const Glib::ustring &name)
   : Gtk::ActionGroup(name)
{
}

Glib::RefPtr<ActionGroup>
ActionGroup::create(const Glib::ustring &name)
{
   return Glib::RefPtr<ActionGroup>(new ActionGroup(name));
}

int
ActionGroup::PositionOf(const Glib::RefPtr<Gtk::ActionGroup> &group)
{
   // A plain Gtk::ActionGroup or an empty RefPtr makes the cast yield null, hence position 0.
   ActionGroup *ours = dynamic_cast<ActionGroup *>(group.operator->());
   return ours != nullptr ? ours->GetPosition() : 0;
}

int
ActionGroup::GetInsertIndex(const Glib::RefPtr<Gtk::UIManager> &ui) const
{
   int index = 0;
   for (const Glib::RefPtr<Gtk::ActionGroup> &group : ui->get_action_groups()) {
      // Stopping at the first larger position relies on the list being sorted already. Equal
      // positions are passed over: with groups at 0, 5, 5, 9 and mPosition 5, the index is 3.
      if (PositionOf(group) > mPosition) {
         break;
      }
      index++;
   }
   return index;
}

void
ActionGroup::InsertInto(const Glib::RefPtr<Gtk::UIManager> &ui)
{
   const int index = GetInsertIndex(ui);
   reference();   // the RefPtr below takes over one reference
   // Without the extra reference, destroying this temporary would release one that the caller's
   // RefPtr still counts on.
   ui->insert_action_group(Glib::RefPtr<Gtk::ActionGroup>(this), index);
}

} // namespace panekit
