/*
 * vmDbViewerTest.cpp --
 *
 *    The database viewer over a database of the test's own on the GTK
 *    loop: rendering with values and separators, selection and the value
 *    choices by schema type, set, unset, transactions and their
 *    sensitivity, array elements removed and missing parents added as the
 *    database changes, dereference of a relative reference, and what
 *    peer-filled trees may hold: unknown change kinds, paths longer than
 *    the viewer's records, reads that fail, a one-of without branches and
 *    a reference into an empty array.
 */
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtkmm/window.h>

#include "guiSession.h"
#include "guiWait.h"
#include "logCapture.h"
#include "vmdb.h"
#include "vmdbPoll.h"
#include "vmdbCb.h"
#include "vmdbSchemaDecl.h"
#include "vmdbviewer/vmDbViewer.h"
#include "viewerWindow.h"

namespace {

const VmdbSchemaDeclStep kTree[] = {
   SD_NODE("a"), SD_ENTER,
      SD_NODE("b"), SD_ENTER,
         SD_XREF("ref", "../../x"),
         SD_BOOL("flag", "0"),
      SD_LEAVE,
      SD_NODE("x"), SD_ENTER,
         SD_STR("name"),
      SD_LEAVE,
      SD_NODE("y"), SD_ENTER,
         SD_STR("name"),
      SD_LEAVE,
      SD_NODE("list"), SD_ENTER,
         SD_NODE("#"), SD_ENTER,
            SD_STR("v"),
            SD_NODE("deep"), SD_ENTER,
               SD_STR("leaf"),
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
};

/* What a peer's tree may hold beside the test's own: a one-of without
 * branches and a reference into an array (its template "#" is the array's
 * only child). */
const VmdbSchemaDeclStep kPeerTree[] = {
   SD_NODE("p"), SD_ENTER,
      SD_ONEOF("choice"), SD_ENTER,
      SD_LEAVE,
      SD_NODE("none"), SD_ENTER,
         SD_NODE("#"), SD_ENTER,
            SD_STR("v"),
         SD_LEAVE,
      SD_LEAVE,
      SD_XREF("toNone", "../none/#"),
   SD_LEAVE,
};

/* A security policy that refuses reads of paths holding `refused`, as a
 * mounted host refuses what its user may not see. */
struct RefusingPolicy {
   VmdbSecPolicy base;
   int refs = 0;
   std::string refused;
};

int
PolicyAddRef(VmdbSecPolicy *p)
{
   return ++reinterpret_cast<RefusingPolicy *>(p)->refs;
}

int
PolicyRelease(VmdbSecPolicy *p)
{
   return --reinterpret_cast<RefusingPolicy *>(p)->refs;
}

void
PolicyLock(VmdbSecPolicy *, bool)
{
}

VmdbResult
PolicyCheck(VmdbSecPolicy *sp, const char *, const char *path, VmdbAction action, const char *,
            uint64_t *, uint64_t *)
{
   RefusingPolicy *p = reinterpret_cast<RefusingPolicy *>(sp);
   return action == VMDB_ACTION_GET && strstr(path, p->refused.c_str()) != nullptr
             ? VMDB_E_ACCESS
             : VMDB_S_OK;
}

const VmdbSecPolicyOps kRefusingOps = {PolicyAddRef, PolicyRelease, PolicyLock, PolicyCheck,
                                       nullptr};

class VmDbViewerTest : public testing::Test
{
protected:
   void SetUp() override
   {
      ASSERT_TRUE(guitest::Session::Start());
      poll = VmdbPoll_AllocOnGtk();
      ASSERT_GE(Vmdb_AllocDb(&db), 0);
      VmdbSchemaDeclCtx decl;
      ASSERT_EQ(VMDB_S_OK, VmdbSchemaDecl_InitCtx(&decl, db, "/"));
      VMDB_SCHEMA_DECL_RUN(&decl, "vmDbViewerTest", kTree);
      ASSERT_GE(decl.status, 0);
      ASSERT_GE(Vmdb_AllocCtx(db, &ctx), 0);
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/a/x/name/", "ex"));
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/a/list/#1/v/", "one"));
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/a/list/#2/v/", "two"));

      ASSERT_NO_FATAL_FAILURE(viewertest::ShowViewer(db, poll, &widget, &viewer, &window));
   }

   void TearDown() override
   {
      window.reset();
      guitest::Settle();
      if (db != nullptr && VmdbDb_GetSecPolicy(db) != nullptr) {
         VmdbDb_ClearSecPolicy(db);
      }
      if (ctx != nullptr) {
         Vmdb_FreeCtx(ctx);
      }
      if (db != nullptr) {
         VmdbDb_Release(db);
      }
      if (poll != nullptr) {
         VmdbPoll_Release(poll);
      }
   }

   VmDbViewerNode *Node(const char *path)
   {
      return (VmDbViewerNode *)g_hash_table_lookup(viewer->nodes, path);
   }

   std::string Label(const char *path)
   {
      VmDbViewerNode *rec = Node(path);
      if (rec == nullptr) {
         return "<no row>";
      }
      gchar *text = nullptr;
      gtk_ctree_get_node_info(viewer->tree, rec->node, &text, NULL, NULL, NULL, NULL, NULL, NULL,
                              NULL);
      return text != nullptr ? text : "";
   }

   GtkCTreeNode *TreeNode(const char *path)
   {
      VmDbViewerNode *rec = Node(path);
      return rec != nullptr ? rec->node : nullptr;
   }

   /* A click's selection (column 0), as the tree reports a user's. */
   void ClickRow(const char *path)
   {
      g_signal_emit_by_name(viewer->tree, "tree_select_row", TreeNode(path), 0);
   }

   std::vector<std::string> Offered()
   {
      std::vector<std::string> items;
      GtkList *list = GTK_LIST(viewer->valueCombo->list);
      for (GList *l = list->children; l != NULL; l = l->next) {
         GtkWidget *label = gtk_bin_get_child(GTK_BIN(l->data));
         items.push_back(gtk_label_get_text(GTK_LABEL(label)));
      }
      return items;
   }

   /* The viewer's button labelled `label`. */
   GtkButton *FindButton(const char *label)
   {
      GtkButton *found = nullptr;
      std::function<void(GtkWidget *)> visit = [&](GtkWidget *w) {
         if (GTK_IS_LABEL(w) && strcmp(gtk_label_get_text(GTK_LABEL(w)), label) == 0) {
            for (GtkWidget *p = w; p != nullptr && found == nullptr; p = gtk_widget_get_parent(p)) {
               if (GTK_IS_BUTTON(p)) {
                  found = GTK_BUTTON(p);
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
      EXPECT_NE(nullptr, found) << label;
      return found;
   }

   void Declare(const VmdbSchemaDeclStep *steps, size_t count)
   {
      VmdbSchemaDeclCtx decl;
      ASSERT_EQ(VMDB_S_OK, VmdbSchemaDecl_InitCtx(&decl, db, "/"));
      VmdbSchemaDecl_Run(&decl, "vmDbViewerTest", steps, count);
      ASSERT_GE(decl.status, 0);
   }

   /* A change list handed to the viewer as its context's callback gets
    * one: what a peer's commit brings, with what the test puts in it. */
   void Deliver(VmdbTuple *changes)
   {
      uintptr_t fn = 0, data = 0;
      ASSERT_EQ(VMDB_S_OK, Vmdb_GetCtxParam(viewer->ctx, VMDB_P_CALLBACK_FN, &fn));
      ASSERT_EQ(VMDB_S_OK, Vmdb_GetCtxParam(viewer->ctx, VMDB_P_CALLBACK_CTX, &data));
      ((VmdbCallbackFn)fn)(data, 0, changes);
   }

   /* Row `row`, column `column` of an In or Out log. */
   static std::string Cell(GtkCList *list, int row, int column)
   {
      gchar *text = nullptr;
      if (!gtk_clist_get_text(list, row, column, &text) || text == nullptr) {
         return "<no cell>";
      }
      return text;
   }

   /* Until the viewer has seen the database's change callbacks. */
   bool Until(const std::function<bool()> &done) { return guitest::RunUntil(done); }

   std::unique_ptr<Gtk::Window> window;
   GtkWidget *widget = nullptr;
   VmDbViewer *viewer = nullptr;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   VmdbPoll *poll = nullptr;
};

TEST_F(VmDbViewerTest, RendersTheTreeOnceWithValuesAndClearsIt)
{
   EXPECT_EQ(nullptr, Node("/a/"));
   VmDbViewer_SetTracking(viewer, TRUE);
   VmDbViewer_SetTracking(viewer, TRUE);
   EXPECT_EQ("a", Label("/a/"));
   EXPECT_EQ("name + ex", Label("/a/x/name/"));
   EXPECT_EQ(0u, Label("/a/list/#1/v/").find("v + one"));
   EXPECT_EQ(1, (int)g_list_length(GTK_CLIST(viewer->tree)->row_list) > 0);
   const int rows = GTK_CLIST(viewer->tree)->rows;
   VmDbViewer_SetTracking(viewer, FALSE);
   VmDbViewer_SetTracking(viewer, TRUE);
   EXPECT_EQ(rows, GTK_CLIST(viewer->tree)->rows);   // rendered once, not twice
   VmDbViewer_SetTracking(viewer, FALSE);
   EXPECT_EQ(0, GTK_CLIST(viewer->tree)->rows);
   EXPECT_EQ(nullptr, Node("/a/"));
   EXPECT_EQ(nullptr, viewer->current);
}

TEST_F(VmDbViewerTest, SelectionOffersValuesAndTheButtonsChangeTheDatabase)
{
   VmDbViewer_SetTracking(viewer, TRUE);
   // A selection the program makes before the first click is undone.
   gtk_ctree_select(viewer->tree, TreeNode("/a/x/"));
   EXPECT_EQ(nullptr, viewer->current);

   ClickRow("/a/b/flag/");
   EXPECT_STREQ("/a/b/flag/", gtk_entry_get_text(viewer->pathEntry));
   EXPECT_EQ((std::vector<std::string>{"0", "1"}), Offered());
   EXPECT_FALSE(gtk_widget_is_sensitive(viewer->derefButton));

   ClickRow("/a/b/ref/");
   EXPECT_TRUE(gtk_widget_is_sensitive(viewer->derefButton));
   EXPECT_EQ((std::vector<std::string>{"../../b", "../../list", "../../x", "../../y"}), Offered());

   // Set, then unset, through the entries.
   gtk_entry_set_text(viewer->pathEntry, "/a/y/name/");
   gtk_entry_set_text(viewer->valueEntry, "why");
   gtk_button_clicked(FindButton("Set"));
   char value[64] = "";
   EXPECT_EQ(VMDB_S_OK, Vmdb_Get(ctx, "/a/y/name/", value, sizeof value));
   EXPECT_STREQ("why", value);
   gtk_button_clicked(FindButton("Unset"));
   EXPECT_EQ(VMDB_S_FALSE, Vmdb_Get(ctx, "/a/y/name/", value, sizeof value));   // no value
   EXPECT_EQ(2, viewer->outList->rows);

   gtk_button_clicked(GTK_BUTTON(viewer->beginButton));
   EXPECT_FALSE(gtk_widget_is_sensitive(viewer->beginButton));
   EXPECT_TRUE(gtk_widget_is_sensitive(viewer->commitButton));
   EXPECT_TRUE(gtk_widget_is_sensitive(viewer->rollbackButton));
   gtk_button_clicked(GTK_BUTTON(viewer->rollbackButton));
   EXPECT_TRUE(gtk_widget_is_sensitive(viewer->beginButton));
   EXPECT_FALSE(gtk_widget_is_sensitive(viewer->commitButton));
   EXPECT_EQ(4, viewer->outList->rows);
}

TEST_F(VmDbViewerTest, ACommittedTransactionReachesTheDatabaseAndIsLogged)
{
   VmDbViewer_SetTracking(viewer, TRUE);
   gtk_button_clicked(GTK_BUTTON(viewer->beginButton));
   gtk_entry_set_text(viewer->pathEntry, "/a/y/name/");
   gtk_entry_set_text(viewer->valueEntry, "in a transaction");
   gtk_button_clicked(FindButton("Set"));
   char value[64] = "";
   // Nobody else sees the value before the commit.
   EXPECT_EQ(VMDB_S_FALSE, Vmdb_Get(ctx, "/a/y/name/", value, sizeof value));
   EXPECT_STREQ("", value);
   gtk_button_clicked(GTK_BUTTON(viewer->commitButton));
   EXPECT_EQ(VMDB_S_OK, Vmdb_Get(ctx, "/a/y/name/", value, sizeof value));
   EXPECT_STREQ("in a transaction", value);

   EXPECT_TRUE(gtk_widget_is_sensitive(viewer->beginButton));
   EXPECT_FALSE(gtk_widget_is_sensitive(viewer->commitButton));
   EXPECT_FALSE(gtk_widget_is_sensitive(viewer->rollbackButton));
   ASSERT_EQ(3, viewer->outList->rows);
   EXPECT_EQ("Set", Cell(viewer->outList, 1, 0));
   EXPECT_EQ("in a transaction", Cell(viewer->outList, 1, 2));
   EXPECT_EQ("Commit", Cell(viewer->outList, 2, 0));
   EXPECT_EQ(Vmdb_GetErrorText(VMDB_S_OK), Cell(viewer->outList, 2, 3));
   // The commit's own change comes back to the tree.
   ASSERT_TRUE(Until([this]() { return Label("/a/y/name/") == "name + in a transaction"; }));

   // Commit with nothing open is refused by the database, and says so.
   gtk_button_clicked(GTK_BUTTON(viewer->commitButton));
   ASSERT_EQ(4, viewer->outList->rows);
   EXPECT_EQ(Vmdb_GetErrorText(VMDB_E_NOT_IN_TRANSACTION), Cell(viewer->outList, 3, 3));
   EXPECT_TRUE(gtk_widget_is_sensitive(viewer->beginButton));
}

TEST_F(VmDbViewerTest, TheTreeFollowsTheDatabase)
{
   VmDbViewer_SetTracking(viewer, TRUE);
   // A set under parents that have no rows yet adds them.
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/a/list/#7/deep/leaf/", "new"));
   ASSERT_TRUE(Until([this]() { return Node("/a/list/#7/deep/leaf/") != nullptr; }));
   EXPECT_EQ("leaf + new", Label("/a/list/#7/deep/leaf/"));
   EXPECT_NE(nullptr, Node("/a/list/#7/deep/"));

   // A changed value relabels its row.
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/a/x/name/", "changed"));
   ASSERT_TRUE(Until([this]() { return Label("/a/x/name/") == "name + changed"; }));

   // An unset value keeps its row, relabelled without the value.
   ASSERT_EQ(VMDB_S_OK, Vmdb_Unset(ctx, "/a/x/name/"));
   ASSERT_TRUE(Until([this]() { return Label("/a/x/name/") == "name"; }));

   // An unset array element takes its row (and what is under it) away.
   ASSERT_EQ(VMDB_S_OK, Vmdb_Unset(ctx, "/a/list/#1/"));
   ASSERT_TRUE(Until([this]() { return Node("/a/list/#1/") == nullptr; }));
   EXPECT_EQ(nullptr, Node("/a/list/#1/v/"));
   EXPECT_NE(nullptr, Node("/a/list/#2/"));
   EXPECT_GE(viewer->inList->rows, 3);
}

TEST_F(VmDbViewerTest, DereferenceSelectsTheTargetAndExpandsItsParents)
{
   VmDbViewer_SetTracking(viewer, TRUE);
   ClickRow("/a/b/ref/");
   ASSERT_NE(nullptr, viewer->current);
   gtk_button_clicked(GTK_BUTTON(viewer->derefButton));
   ASSERT_NE(nullptr, viewer->current);
   EXPECT_STREQ("/a/x/", viewer->current->path);
   gboolean expanded = FALSE;
   gtk_ctree_get_node_info(viewer->tree, TreeNode("/a/"), NULL, NULL, NULL, NULL, NULL, NULL,
                           NULL, &expanded);
   EXPECT_TRUE(expanded);
   gtk_ctree_get_node_info(viewer->tree, TreeNode("/a/x/"), NULL, NULL, NULL, NULL, NULL, NULL,
                           NULL, &expanded);
   EXPECT_FALSE(expanded);

}

/* A change list is what a peer's commit brings: a kind the viewer does
 * not know is logged and skipped, and the rest of the list still counts. */
TEST_F(VmDbViewerTest, AnUnknownChangeKindIsLoggedAndSkipped)
{
   VmDbViewer_SetTracking(viewer, TRUE);
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/a/y/name/", "late"));
   VmdbTuple set = {};
   set.path = "/a/y/name/";
   set.value = "late";
   set.action = VMDB_ACTION_SET;
   VmdbTuple odd = {};
   odd.next = &set;
   odd.path = "/a/x/name/";
   const int unknownKind = 9;   // written as the bytes a peer could send
   memcpy(&odd.action, &unknownKind, sizeof unknownKind);
   LogCapture log;
   Deliver(&odd);
   EXPECT_NE(std::string::npos, log.Log().find("skipped a change of kind 9 on /a/x/name/"))
      << log.Log();
   EXPECT_EQ("name + late", Label("/a/y/name/"));
}

/*
 * A change whose path is longer than the viewer's records is logged and
 * given no row; the rest of the list still counts.  (The database itself
 * refuses paths of more than 253 characters, so a listed child always
 * fits: the cut the rendering makes for a longer one is a guard only.)
 */
TEST_F(VmDbViewerTest, AChangeWithAPathTooLongIsLoggedAndNotShown)
{
   VmDbViewer_SetTracking(viewer, TRUE);
   const std::string longPath = "/a/list/#1/" + std::string(300, 'n') + "/";
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/a/y/name/", "after"));
   VmdbTuple set = {};
   set.path = "/a/y/name/";
   set.value = "after";
   set.action = VMDB_ACTION_SET;
   VmdbTuple tooLong = {};
   tooLong.next = &set;
   tooLong.path = longPath.c_str();
   tooLong.value = "x";
   tooLong.action = VMDB_ACTION_SET;
   LogCapture log;
   Deliver(&tooLong);
   EXPECT_NE(std::string::npos,
             log.Log().find("VMDBVIEWER: a path too long for the viewer: " + longPath))
      << log.Log();
   EXPECT_EQ(nullptr, Node(longPath.c_str()));
   EXPECT_EQ("name + after", Label("/a/y/name/"));
}

/* A read the database refuses shows its code on the row and in the value
 * entry; the rows around it are as before. */
TEST_F(VmDbViewerTest, AReadTheDatabaseRefusesShowsItsError)
{
   RefusingPolicy policy;
   policy.base.ops = &kRefusingOps;
   policy.refused = "/a/x/name";
   VmdbDb_SetSecPolicy(db, &policy.base);
   LogCapture log;   // the database's own warning for each refused read
   VmDbViewer_SetTracking(viewer, TRUE);
   const std::string shown = "<error " + std::to_string(VMDB_E_ACCESS) + ">";
   EXPECT_EQ("name " + shown, Label("/a/x/name/"));
   EXPECT_EQ(0u, Label("/a/list/#1/v/").find("v + one"));
   ClickRow("/a/x/name/");
   EXPECT_STREQ("/a/x/name/", gtk_entry_get_text(viewer->pathEntry));
   EXPECT_EQ(shown, gtk_entry_get_text(viewer->valueEntry));
   VmdbDb_ClearSecPolicy(db);
}

/* Nothing to offer and nothing to follow: the selection stays, the list
 * is empty, and Dereference to a target without a row (an element the
 * array does not hold) does nothing. */
TEST_F(VmDbViewerTest, EmptyChoicesAndAReferenceToNoRowLeaveTheViewerAsItWas)
{
   ASSERT_NO_FATAL_FAILURE(Declare(kPeerTree, sizeof kPeerTree / sizeof kPeerTree[0]));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/p/toNone/", "../none/#5"));
   VmDbViewer_SetTracking(viewer, TRUE);

   // No row selected yet: Dereference has nothing to start from.
   gtk_button_clicked(GTK_BUTTON(viewer->derefButton));
   EXPECT_EQ(nullptr, viewer->current);

   ClickRow("/a/b/flag/");
   ASSERT_FALSE(Offered().empty());
   ClickRow("/p/choice/");
   ASSERT_NE(nullptr, viewer->current);
   EXPECT_STREQ("/p/choice/", viewer->current->path);
   EXPECT_TRUE(Offered().empty());   // the previous node's values are gone too

   ClickRow("/p/toNone/");
   EXPECT_EQ((std::vector<std::string>{"../none/#"}), Offered());
   EXPECT_TRUE(gtk_widget_is_sensitive(viewer->derefButton));
   VmDbViewerNode *before = viewer->current;
   ASSERT_NE(nullptr, before);
   ASSERT_EQ(nullptr, Node("/p/none/#5/"));
   gtk_button_clicked(GTK_BUTTON(viewer->derefButton));
   EXPECT_EQ(before, viewer->current);
   EXPECT_STREQ("/p/toNone/", gtk_entry_get_text(viewer->pathEntry));
   GList *selected = GTK_CLIST(viewer->tree)->selection;
   ASSERT_EQ(1u, g_list_length(selected));
   EXPECT_EQ(TreeNode("/p/toNone/"), GTK_CTREE_NODE(selected->data));
}

TEST(VmDbViewerPath, ParentResolveAndArrayElements)
{
   char out[256];
   EXPECT_TRUE(VmDbViewer_PathParent("/a/bc/", out, sizeof out));
   EXPECT_STREQ("/a/", out);
   EXPECT_TRUE(VmDbViewer_PathParent("/a/", out, sizeof out));
   EXPECT_STREQ("/", out);
   EXPECT_FALSE(VmDbViewer_PathParent("/", out, sizeof out));
   EXPECT_TRUE(VmDbViewer_PathResolve("/a/b/", "../x/", out, sizeof out));
   EXPECT_STREQ("/a/x/", out);
   EXPECT_TRUE(VmDbViewer_PathResolve("/a/b/", "c/d/", out, sizeof out));
   EXPECT_STREQ("/a/b/c/d/", out);
   EXPECT_FALSE(VmDbViewer_PathResolve("/a/", "../../../x/", out, sizeof out));
   EXPECT_TRUE(VmDbViewer_PathIsArrayElement("/a/#3/"));
   EXPECT_FALSE(VmDbViewer_PathIsArrayElement("/a/#/"));
   EXPECT_FALSE(VmDbViewer_PathIsArrayElement("/"));
}

} // namespace
