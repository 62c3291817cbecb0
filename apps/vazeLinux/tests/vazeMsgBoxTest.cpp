/*
 * The page message boxes as real top-level windows on the harness's Xvfb:
 * their texts, the question's answers by button set, and how they wait
 * before and inside a running main loop.
 */

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "guiFixture.h"
#include "vazeMsg.h"
#include "vazeMsgLegacy.h"

namespace {

/* The shown top-level windows other than the test's own. */
std::vector<GtkWindow *>
ShownBoxes(GtkWidget *own)
{
   std::vector<GtkWindow *> out;
   GList *all = gtk_window_list_toplevels();
   for (GList *l = all; l != nullptr; l = l->next) {
      GtkWidget *w = GTK_WIDGET(l->data);
      if (w != own && GTK_WIDGET_VISIBLE(w)) {
         out.push_back(GTK_WINDOW(w));
      }
   }
   g_list_free(all);
   return out;
}

void
Collect(GtkWidget *widget, gpointer data)
{
   auto *out = static_cast<std::vector<GtkWidget *> *>(data);
   out->push_back(widget);
   if (GTK_IS_CONTAINER(widget)) {
      gtk_container_forall(GTK_CONTAINER(widget), Collect, data);
   }
}

std::vector<GtkWidget *>
Descendants(GtkWindow *window)
{
   std::vector<GtkWidget *> out;
   gtk_container_forall(GTK_CONTAINER(window), Collect, &out);
   return out;
}

/* The label texts of the window, mnemonics removed, in widget order. */
std::string
Texts(GtkWindow *window)
{
   std::string out;
   for (GtkWidget *w : Descendants(window)) {
      if (GTK_IS_LABEL(w)) {
         out += std::string(gtk_label_get_text(GTK_LABEL(w))) + "|";
      }
   }
   return out;
}

/* Clicks the button whose label reads `name`; false when there is none. */
bool
ClickButton(GtkWindow *window, const std::string &name)
{
   for (GtkWidget *w : Descendants(window)) {
      if (!GTK_IS_BUTTON(w)) {
         continue;
      }
      std::vector<GtkWidget *> inner;
      Collect(w, &inner);
      for (GtkWidget *l : inner) {
         if (GTK_IS_LABEL(l) && name == gtk_label_get_text(GTK_LABEL(l))) {
            gtk_button_clicked(GTK_BUTTON(w));
            return true;
         }
      }
   }
   return false;
}

/* Runs `start` from inside gtk_main, and the loop until `done` holds
 * (checked every few milliseconds, bounded). */
bool
InGtkMain(const std::function<void()> &start, const std::function<bool()> &done)
{
   struct Run {
      const std::function<void()> *start;
      const std::function<bool()> *done;
      bool ok = false;
      guint bound = 0;
   } run{&start, &done};
   g_idle_add(
      [](gpointer data) -> gboolean {
         (*static_cast<Run *>(data)->start)();
         return G_SOURCE_REMOVE;
      },
      &run);
   guint check = g_timeout_add(
      5,
      [](gpointer data) -> gboolean {
         auto *r = static_cast<Run *>(data);
         if ((*r->done)()) {
            r->ok = true;
            gtk_main_quit();
         }
         return G_SOURCE_CONTINUE;
      },
      &run);
   run.bound = g_timeout_add(30000, [](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
   }, nullptr);
   gtk_main();
   g_source_remove(check);
   if (!run.ok) {
      return false;
   }
   g_source_remove(run.bound);
   return true;
}

class MsgBoxTest : public guitest::WindowTest {
protected:
   GtkWidget *Parent() { return GTK_WIDGET(mWindow->gobj()); }
};

/* A step run from the box's own loop: the box on the screen is answered
 * there (what a user does while the call blocks). */
struct Answerer {
   GtkWidget *own;
   std::string button;
   std::string texts;
   bool transient = false;
   bool modal = false;
   bool clicked = false;
};

gboolean
AnswerOnce(gpointer data)
{
   auto *a = static_cast<Answerer *>(data);
   std::vector<GtkWindow *> boxes = ShownBoxes(a->own);
   if (boxes.size() != 1) {
      return G_SOURCE_CONTINUE;   // not mapped yet
   }
   a->texts = Texts(boxes[0]);
   a->transient = gtk_window_get_transient_for(boxes[0]) == GTK_WINDOW(a->own);
   a->modal = gtk_window_get_modal(boxes[0]);
   a->clicked = ClickButton(boxes[0], a->button);
   return G_SOURCE_REMOVE;
}

/* Before any main loop runs, each box blocks until it is answered and is
 * gone when the call returns; -37 shows the permission text whatever the
 * format. */
TEST_F(MsgBoxTest, ABoxShownBeforeAnyLoopBlocksUntilClosed)
{
   mWindow->show();
   ASSERT_TRUE(guitest::Settle());
   ASSERT_EQ(0u, gtk_main_level());
   const struct Case {
      const char *name;
      std::function<void(GtkWidget *)> show;
      const char *text;
   } cases[] = {
      {"info", [](GtkWidget *p) { VAZEMsg_Info(p, "Disk %s made", "a.rkdk"); }, "Disk a.rkdk made"},
      {"warning", [](GtkWidget *p) { VAZEMsg_Warning(p, "%d left", 3); }, "3 left"},
      {"error", [](GtkWidget *p) { VAZEMsg_Error(p, "no %s", "host1"); }, "no host1"},
      {"no permission", [](GtkWidget *p) { VAZEMsg_NoPermission(p); },
       VAZEMSG_NO_PERMISSION_TEXT},
      {"-37", [](GtkWidget *p) { VAZEMsg_DbError(p, VMDB_E_ACCESS, "failed: %s", "x"); },
       VAZEMSG_NO_PERMISSION_TEXT},
      {"other code", [](GtkWidget *p) { VAZEMsg_DbError(p, VMDB_E_FAIL, "failed: %s", "x"); },
       "failed: x"},
   };
   for (const Case &c : cases) {
      Answerer a{Parent(), "OK"};
      guint source = g_timeout_add(10, AnswerOnce, &a);
      c.show(Parent());   // returns only once the box is gone
      EXPECT_TRUE(a.clicked) << c.name;
      if (!a.clicked) {
         g_source_remove(source);
      }
      EXPECT_NE(std::string::npos, a.texts.find(std::string(c.text) + "|")) << c.name << ": "
                                                                           << a.texts;
      if (strcmp(c.text, VAZEMSG_NO_PERMISSION_TEXT) == 0) {
         EXPECT_EQ(std::string::npos, a.texts.find("failed")) << c.name;
      }
      EXPECT_TRUE(a.transient) << c.name;
      EXPECT_TRUE(a.modal) << c.name;
      EXPECT_TRUE(ShownBoxes(Parent()).empty()) << c.name;
   }
}

/* From a running loop the call returns at once; the box stays until it is
 * answered and then closes itself. */
TEST_F(MsgBoxTest, ABoxShownFromARunningLoopReturnsAtOnce)
{
   mWindow->show();
   ASSERT_TRUE(guitest::Settle());
   bool returned = false;
   bool shown = false;
   std::string texts;
   GtkWidget *parent = Parent();
   ASSERT_TRUE(InGtkMain(
      [&] {
         VAZEMsg_Info(parent, "from the loop");
         returned = true;
         std::vector<GtkWindow *> boxes = ShownBoxes(parent);
         shown = boxes.size() == 1;
         if (shown) {
            texts = Texts(boxes[0]);
            ClickButton(boxes[0], "OK");
         }
      },
      [&] { return returned && ShownBoxes(parent).empty(); }));
   EXPECT_TRUE(shown);
   EXPECT_NE(std::string::npos, texts.find("from the loop|")) << texts;
}

/* True only for the affirmative button of sets 4, 3, 5 and 6, before a
 * loop runs and from inside one. */
TEST_F(MsgBoxTest, AQuestionIsTrueOnlyForOkYesAndRetry)
{
   mWindow->show();
   ASSERT_TRUE(guitest::Settle());
   const struct Case {
      int set;
      const char *button;
      bool yes;
   } cases[] = {
      {VAZEMSG_SET_OK_CANCEL, "OK", true},       {VAZEMSG_SET_OK_CANCEL, "Cancel", false},
      {VAZEMSG_SET_YES_NO, "Yes", true},         {VAZEMSG_SET_YES_NO, "No", false},
      {VAZEMSG_SET_RETRY_CANCEL, "Retry", true}, {VAZEMSG_SET_RETRY_CANCEL, "Cancel", false},
      {VAZEMSG_SET_RETRY_ABORT, "Retry", true},  {VAZEMSG_SET_RETRY_ABORT, "Abort", false},
   };
   for (bool inLoop : {false, true}) {
      for (const Case &c : cases) {
         const std::string name = std::to_string(c.set) + " " + c.button +
                                  (inLoop ? " in a loop" : " before a loop");
         Answerer a{Parent(), c.button};
         g_timeout_add(10, AnswerOnce, &a);
         struct Ask {
            GtkWidget *parent;
            int set;
            bool answer = false;
            bool returned = false;
         } ask{Parent(), c.set};
         auto run = [](gpointer data) -> gboolean {
            auto *q = static_cast<Ask *>(data);
            q->answer = VAZEMsg_Question(q->parent, q->set, "Delete %s?", "a.rkdk");
            q->returned = true;
            return G_SOURCE_REMOVE;
         };
         if (inLoop) {
            ASSERT_TRUE(InGtkMain([&] { run(&ask); }, [&] { return ask.returned; })) << name;
         } else {
            run(&ask);
         }
         EXPECT_TRUE(a.clicked) << name;
         EXPECT_EQ(c.yes, ask.answer) << name;
         EXPECT_NE(std::string::npos, a.texts.find("Delete a.rkdk?|")) << name;
         EXPECT_TRUE(guitest::RunUntil([&] { return ShownBoxes(Parent()).empty(); })) << name;
      }
   }
}

} // namespace
