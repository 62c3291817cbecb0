/*
 * dlgFixture.h --
 *
 *    What the dialog tests share: a session on a screen 1280 pixels wide,
 *    an owner window that manages dialogs as the console's main window
 *    does, waits for a dialog on the screen, keys pressed into a window,
 *    and a recorder of answers that returns the disposition a test asks
 *    for.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include "guiCapture.h"
#include "guiInput.h"
#include "guiSession.h"
#include "guiWait.h"
#include "lui/dlg.h"
#include "lui/dlgMgr.h"

namespace dlgtest {

const int SCREEN_WIDTH = 1280;
const int SCREEN_HEIGHT = 1024;

/* A window that owns dialogs, as the console's main window and tabs do. */
class Owner : public Gtk::Window, public lui::DlgMgr
{
public:
   Owner() { Attach(); }

   std::vector<int> countChanges;   // every delta told, in order

protected:
   Gtk::Widget *GetParentWindow() override { return this; }
   void OnDialogCountChanged(int delta) override { countChanges.push_back(delta); }
};

/* Answers a dialog's answer signal: counts, remembers what the slot read,
 * and returns the disposition the test set. */
struct Answers {
   int count = 0;
   int disposition = cui::Dlg::DESTROY;
   int choice = -2;              // what a choice dialog answered
   std::function<void()> read;   // what the slot reads while the dialog answers

   void ConnectChoice(cui::DlgChoice *dlg)
   {
      read = [this, dlg]() { choice = dlg->GetChoice(); };
      Connect(dlg);
   }

   void Connect(cui::Dlg *dlg)
   {
      dlg->answerSignal.connect([this]() {
         count++;
         if (read) {
            read();
         }
         return disposition;
      });
   }
};

/* Whether a model dialog still exists (its destroyed signal not yet emitted). */
class Alive
{
public:
   explicit Alive(cui::Dlg *dlg)
      : mAlive(std::make_shared<bool>(true))
   {
      std::shared_ptr<bool> alive = mAlive;
      dlg->destroyedSignal.connect([alive]() { *alive = false; });
   }
   bool operator()() const { return *mAlive; }

private:
   std::shared_ptr<bool> mAlive;
};

class DlgTest : public testing::Test
{
protected:
   DlgTest()
   {
      guitest::SessionOptions options;
      options.width = SCREEN_WIDTH;
      options.height = SCREEN_HEIGHT;
      mStarted = guitest::Session::Start(options, &mWhy);
   }

   void SetUp() override
   {
      ASSERT_TRUE(mStarted) << mWhy;
      owner = std::make_unique<Owner>();
      owner->set_default_size(400, 300);
      owner->move(100, 100);
   }

   void TearDown() override
   {
      owner.reset();
      guitest::Settle();
   }

public:
   static std::string ArtifactName(const std::string &what)
   {
      const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
      return std::string(t->test_suite_name()) + "-" + t->name() + "-" + what;
   }

   /* Until the window is on the screen and drawn. */
   static bool WaitShown(Gtk::Window &window)
   {
      return guitest::RunUntil([&window]() { return window.get_mapped(); }) && guitest::Settle();
   }

   /* Presses a key into `window` once it has the keyboard focus. */
   static bool PressKeyIn(Gtk::Window &window, KeySym key)
   {
      window.present();
      auto focused = [&window]() { return window.property_has_toplevel_focus().get_value(); };
      if (!guitest::RunUntil(focused)) {
         return false;
      }
      guitest::PressKey(key);
      return guitest::Settle();
   }

   /* The label text a dialog button shows (mnemonic underscores kept). */
   static Glib::ustring ButtonLabel(Gtk::Widget *button)
   {
      Glib::ustring text;
      Forall(button, [&text](Gtk::Widget *w) {
         if (auto *l = dynamic_cast<Gtk::Label *>(w)) {
            text = l->get_label();
         }
      });
      return text;
   }

   static void Forall(Gtk::Widget *widget, const std::function<void(Gtk::Widget *)> &visit)
   {
      visit(widget);
      if (auto *c = dynamic_cast<Gtk::Container *>(widget)) {
         for (Gtk::Widget *child : c->get_children()) {
            Forall(child, visit);
         }
      }
   }

   /* The buttons of a dialog box, left to right. */
   static std::vector<Gtk::Widget *> BoxButtons(lui::ButtonBox &box)
   {
      std::vector<Gtk::Widget *> buttons;
      auto *row = dynamic_cast<Gtk::Container *>(box.get_child());
      for (Gtk::Widget *w : row->get_children()) {
         buttons.push_back(w);
      }
      return buttons;
   }

protected:
   std::unique_ptr<Owner> owner;
   bool mStarted = false;
   std::string mWhy;
};

} // namespace dlgtest
