/*
 * actionGroup.h --
 *
 *    panekit::ActionGroup: a Gtk::ActionGroup that carries the position at
 *    which it goes into a UI manager.  Position 0 is the front of the
 *    manager's list: the manager looks an action name up front to back, so a
 *    group nearer the front (a smaller position) shadows actions of the same
 *    name in groups behind it.  That lets an object's live action replace
 *    the application's placeholder of the same name.
 *
 *    Gtk::UIManager::insert_action_group takes a list index, which orders
 *    groups by their position only when they are inserted in position order;
 *    InsertInto keeps the order whatever the order of insertion.
 */
#pragma once

#include <gtkmm/actiongroup.h>
#include <gtkmm/uimanager.h>

namespace panekit {

class ActionGroup : public Gtk::ActionGroup
{
public:
   static Glib::RefPtr<ActionGroup> create(const Glib::ustring &name);

   int GetPosition() const { return mPosition; }
   void SetPosition(int position) { mPosition = position; }

   /*
    * The list index at which the group goes into `ui`: after every group
    * whose position is not greater than its own and before the others.
    * Plain Gtk::ActionGroups count as position 0.  For callers that call
    * Gtk::UIManager::insert_action_group themselves.
    */
   int GetInsertIndex(const Glib::RefPtr<Gtk::UIManager> &ui) const;

   /* Inserts the group into `ui` at GetInsertIndex. */
   void InsertInto(const Glib::RefPtr<Gtk::UIManager> &ui);

   static int PositionOf(const Glib::RefPtr<Gtk::ActionGroup> &group);

protected:
   explicit ActionGroup(const Glib::ustring &name);

private:
   int mPosition = 0;
};

} // namespace panekit
