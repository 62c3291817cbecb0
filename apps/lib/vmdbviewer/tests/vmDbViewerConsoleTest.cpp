/*
 * vmDbViewerConsoleTest.cpp --
 *
 *    The database viewer over the console's own database, where the
 *    console's host services have mounted their host tree: the mounted
 *    subtree rendered with its values, a change the host services make
 *    followed, and a set through the viewer's buttons that reaches them.
 */
#include <gtkmm/box.h>
#include <gtkmm/window.h>

#include "vmdbviewer/vmDbViewer.h"
#include "viewerWindow.h"
#include "luiConsoleFixture.h"

namespace {

class VmDbViewerConsoleTest : public luitest::ConsoleFixture
{
protected:
   void SetUpBeforeHost() override {}

   void TearDownAfterOwner() override
   {
      window.reset();
      guitest::Settle();
   }

   void Open()
   {
      ASSERT_NO_FATAL_FAILURE(viewertest::ShowViewer(db, poll, &widget, &viewer, &window));
   }

   std::string Label(const std::string &path)
   {
      auto *rec = (VmDbViewerNode *)g_hash_table_lookup(viewer->nodes, path.c_str());
      if (rec == nullptr) {
         return "<no row>";
      }
      gchar *text = nullptr;
      gtk_ctree_get_node_info(viewer->tree, rec->node, &text, NULL, NULL, NULL, NULL, NULL, NULL,
                              NULL);
      return text != nullptr ? text : "";
   }

   std::unique_ptr<Gtk::Window> window;
   GtkWidget *widget = nullptr;
   VmDbViewer *viewer = nullptr;
};

TEST_F(VmDbViewerConsoleTest, TheMountedHostTreeIsShownAndFollowed)
{
   ASSERT_NO_FATAL_FAILURE(Open());
   VmDbViewer_SetTracking(viewer, TRUE);
   const std::string hostname = Get(kHostPath + "info/hostname");
   ASSERT_FALSE(hostname.empty());
   EXPECT_EQ("hostname + " + hostname, Label(kHostPath + "info/hostname/"));
   EXPECT_EQ("#_client", Label("/host2/#_client/"));
   EXPECT_EQ("mode", Label("/appdata/Tamric/vaze/mode/"));   // the console's own node

   // A value the host services publish comes back to the tree.
   const std::string cpus = Get(kHostPath + "info/logCpuNum");
   const int other = cpus == "3" ? 5 : 3;
   appCtx()[kHostPath + "info/logCpuNum/"] = vmdb::Value(other);
   ASSERT_TRUE(RunUntil([&] {
      return Label(kHostPath + "info/logCpuNum/") == "logCpuNum + " + std::to_string(other);
   }));

   // A set through the viewer's entries and button lands in the mounted
   // tree; its own change is followed like any other.
   gtk_entry_set_text(viewer->pathEntry, (kHostPath + "info/logCpuNum/").c_str());
   gtk_entry_set_text(viewer->valueEntry, "7");
   const int before = viewer->outList->rows;
   GtkWidget *set = nullptr;
   std::function<void(GtkWidget *)> visit = [&](GtkWidget *w) {
      if (GTK_IS_LABEL(w) && strcmp(gtk_label_get_text(GTK_LABEL(w)), "Set") == 0) {
         for (GtkWidget *p = w; p != nullptr && set == nullptr; p = gtk_widget_get_parent(p)) {
            if (GTK_IS_BUTTON(p)) {
               set = p;
            }
         }
      }
      if (GTK_IS_CONTAINER(w)) {
         GList *children = gtk_container_get_children(GTK_CONTAINER(w));
         for (GList *l = children; l != NULL; l = l->next) {
            visit(GTK_WIDGET(l->data));
         }
         g_list_free(children);
      }
   };
   visit(widget);
   ASSERT_NE(nullptr, set);
   gtk_button_clicked(GTK_BUTTON(set));
   EXPECT_EQ(before + 1, viewer->outList->rows);
   ASSERT_TRUE(RunUntil([&] { return Label(kHostPath + "info/logCpuNum/") == "logCpuNum + 7"; }));
   EXPECT_EQ("7", Get(kHostPath + "info/logCpuNum"));

   VmDbViewer_SetTracking(viewer, FALSE);
   EXPECT_EQ("<no row>", Label(kHostPath + "info/hostname/"));
}

} // namespace
