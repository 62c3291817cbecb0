/*
 * vmDbViewer.cpp --
 *
 *    The tree database viewer, on the toolkit's older tree, list and combo
 *    widgets (deprecated in GTK 2; with gtkext-1.2 their only user, see
 *    CMakeLists.txt).
 */
#include "vmdbviewer/vmDbViewer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gtkext-1.2/gtkext-1.2.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "vmdbCb.h"

// NODE_PATH_MAX limits the characters of a rendered path, while NODE_PATH_FIELD sizes the local
// buffers that hold a path together with its ending NUL.
#define NODE_PATH_MAX VM_DB_VIEWER_PATH_MAX
#define NODE_PATH_FIELD VM_DB_VIEWER_PATH_FIELD

namespace {

const int NODE_SPACING = 5;
const int TREE_INDENT = 21;
const int TREE_SPACING = 6;
const int LOG_COLUMN_WIDTH = 80;
const int BUTTON_ICON_GAP = 5;

/* The "no value" read result of the database. */
const VmdbResult NO_VALUE = VMDB_E_ONE_OF;

// Set once in ClassInit and needed by Destroy to pass the destruction on to the box class.
GtkVBoxClass *parentClass = NULL;

/*
 * The viewer's pictures: 8 x 8 patterns drawn at twice their size in
 * two colours ('#' is #0000FF, anything else transparent).
 */
typedef const char *Pattern[8];

// Indexed directly by the schema's type number in BuildMain and IconForPath, so the order of the
// rows must follow the VMDB_TYPE values.
const Pattern kTypePatterns[VM_DB_VIEWER_TYPES] = {
   {"........", ".######.", ".#....#.", ".#....#.", ".#....#.", ".#....#.", ".######.", "........"},  // none
   {"........", "..####..", ".#......", "..###...", ".....#..", ".....#..", ".####...", "........"},  // string
   {"........", "..#..#..", ".######.", "..#..#..", "..#..#..", ".######.", "..#..#..", "........"},  // int
   {"........", "...##...", "..#..#..", ".#....#.", ".#....#.", "..#..#..", "...##...", "........"},  // bool
   {"........", ".######.", ".#......", ".#####..", ".#......", ".#......", ".######.", "........"},  // enum
   {"........", ".#....#.", "..#..#..", "...##...", "...##...", "..#..#..", ".#....#.", "........"},  // xref
   {"........", "...#....", "..###...", ".#####..", "...#....", "...#....", "...#....", "........"},  // one of
   {"........", "...#....", "..###...", ".#####..", "...#....", "...#....", "...#....", "........"},  // binary
};

// BuildMain picks these by position, 0 for Set up to 5 for Dereference, so a reordering here must
// be matched there.
const Pattern kButtonPatterns[] = {
   {"........", "......#.", ".....#..", "#...#...", ".#.#....", "..#.....", "........", "........"},  // set
   {"........", ".#....#.", "..#..#..", "...##...", "...##...", "..#..#..", ".#....#.", "........"},  // unset
   {"........", "..#.....", "..##....", "..###...", "..####..", "..###...", "..##....", "..#....."},  // begin
   {"........", ".######.", ".#....#.", ".#....#.", ".#....#.", ".#....#.", ".######.", "........"},  // commit
   {"........", "...#....", "..#.....", ".######.", "..#....#", "...#...#", "......#.", "........"},  // rollback
   {"........", "....#...", ".....#..", "########", ".....#..", "....#...", "........", "........"},  // dereference
};

const Pattern kTabPatterns[] = {
   {"...#....", "...#....", "...#....", "...#....", ".#####..", "..###...", "...#....", "########"},  // in
   {"########", "...#....", "..###...", ".#####..", "...#....", "...#....", "...#....", "...#...."},  // out
};

/* A 16 x 16 two-colour XPM of a pattern, as GtkExt_PixmapNewFromXpmData takes it. */
GtkWidget *
PixmapOf(GtkWidget *widget, const Pattern &pattern)
{
   // The XPM header gives width, height, colour count and characters per pixel; the two colour
   // lines follow, then 16 pixel rows, 19 strings in all.
   std::vector<std::string> lines = {"16 16 2 1", "  c None", "# c #0000FF"};
   for (int y = 0; y < 8; y++) {
      std::string row;
      for (int x = 0; x < 8; x++) {
         char c = pattern[y][x] == '#' ? '#' : ' ';
         // Each pattern cell becomes two characters here and two equal rows below, so ".######."
         // turns into 2 blanks, 12 '#' and 2 blanks, twice.
         row += c;
         row += c;
      }
      lines.push_back(row);
      lines.push_back(row);
   }
   // The pointers are taken only once `lines` is complete, because a growing vector may move its
   // strings and leave earlier pointers dangling. The strings themselves live until this function
   // returns.
   std::vector<char *> data;
   for (std::string &l : lines) {
      data.push_back(&l[0]);
   }
   return GtkExt_PixmapNewFromXpmData(widget, data.data());
}

/* The last component of an absolute path ending in "/", without its "/". */
std::string
LastComponent(const char *path)
{
   // "/a/x/" gives "x", a bare "a/" gives "a", and the root "/" gives an empty string.
   std::string p = path;
   if (!p.empty() && p.back() == '/') {
      p.pop_back();
   }
   size_t slash = p.rfind('/');
   return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Returns NULL for a path without a row, and also while there is no table, which is the case
// before VmDbViewer_New creates it and after Destroy drops it.
VmDbViewerNode *
FindNode(VmDbViewer *viewer, const char *path)
{
   return viewer->nodes != NULL ? (VmDbViewerNode *)g_hash_table_lookup(viewer->nodes, path)
                                : NULL;
}

/* The children of absolute path `path`, as names without their "/". */
std::vector<std::string>
ChildNames(VmDbViewer *viewer, const char *path)
{
   std::vector<std::string> names;
   char child[VMDB_PATH_SIZE];
   // The loop ends at the first result other than VMDB_S_OK, so a missing node, an empty one and a
   // failed read all just end the list, with the names found so far kept.
   VmdbResult res = Vmdb_GetFirstChild(viewer->ctx, path, child);
   while (res == VMDB_S_OK) {
      names.push_back(LastComponent(child));
      char next[VMDB_PATH_SIZE];
      res = Vmdb_GetNextSibling(viewer->ctx, child, next);
      memcpy(child, next, sizeof child);
   }
   return names;
}

/*
 * The node's value for a label or the value entry.  `separator` gets " + "
 * (result 0) or " - " (result 1), or stays empty when there is no value.
 * A result the viewer does not know is shown, not fatal: the trees include
 * ones peers fill.
 */
std::string
ReadValue(VmDbViewer *viewer, const char *path, const char **separator)
{
   // Starts as NULL so that the free at the end is harmless when the read hands back nothing.
   char *value = NULL;
   VmdbResult res = Vmdb_AllocGet(viewer->ctx, NULL, path, &value);
   std::string text;
   *separator = "";
   if (res == VMDB_S_OK || res == VMDB_S_FALSE) {
      // A successful result without a string leaves both the separator and the text empty, which
      // RenderNode takes as a node to be labelled by its name alone.
      if (value != NULL) {
         *separator = res == VMDB_S_OK ? " + " : " - ";
         text = value;
      }
   } else if (res != NO_VALUE) {
      *separator = " ";
      // A refused read of "name" is labelled "name <error N>", N being the result code, and the
      // same text goes into the value entry when the row is selected.
      text = "<error " + std::to_string(res) + ">";
   }
   free(value);
   return text;
}

// The returned picture still belongs to the viewer's typeIcons, so callers must not release it. A
// path whose schema cannot be read gets the picture for no type.
GtkPixmap *
IconForPath(VmDbViewer *viewer, const char *path)
{
   VmdbSchemaInfo info;
   memset(&info, 0, sizeof info);
   int type = VMDB_TYPE_NONE;
   if (Vmdb_GetSchema(viewer->db, path, &info) >= 0) {
      type = info.type;
      VmdbDb_FreeSchemaInfo(viewer->db, &info);
   }
   // The type is used as an array index below, so a number outside the table must not get through.
   if (type < 0 || type >= VM_DB_VIEWER_TYPES) {
      type = VMDB_TYPE_NONE;   // the generic picture
   }
   return viewer->typeIcons[type];
}

// Labels a row from the current state of the database, so calling it again refreshes the row. With
// "name" and the value "ex" the label is "name + ex"; once the value is unset it is just "name".
void
RenderNode(VmDbViewer *viewer, GtkCTreeNode *node, const char *path, const std::string &name)
{
   const char *separator = "";
   std::string value = ReadValue(viewer, path, &separator);
   // The test is on the separator and not on the value, so a value that is set but empty still
   // shows as "name + ".
   std::string label = separator[0] == '\0' ? name : name + separator + value;
   GtkPixmap *icon = IconForPath(viewer, path);
   GdkPixmap *pixmap = NULL;
   GdkBitmap *mask = NULL;
   // The pixmap and mask are borrowed from the icon, so nothing is released here.
   gtk_pixmap_get(icon, &pixmap, &mask);
   guint8 spacing = NODE_SPACING;
   gboolean leaf = FALSE, expanded = FALSE;
   // gtk_ctree_set_node_info replaces all the attributes of a row at once. Spacing, leaf and
   // expanded are read back first, or a mere relabelling would collapse a branch the user has
   // open.
   gtk_ctree_get_node_info(viewer->tree, node, NULL, &spacing, NULL, NULL, NULL, NULL, &leaf,
                           &expanded);
   gtk_ctree_set_node_info(viewer->tree, node, label.c_str(), spacing, pixmap, mask, pixmap,
                           mask, leaf, expanded);
}

// The destroy function of the row data: the tree calls it for each row it drops, whether through
// gtk_ctree_remove_node or gtk_clist_clear. It is the one place that frees a record, which keeps
// the table and `current` free of dangling pointers.
void
FreeNode(gpointer data)
{
   VmDbViewerNode *record = (VmDbViewerNode *)data;
   VmDbViewer *viewer = record->viewer;
   // With the selected record gone there is nothing to dereference, so the button is switched off
   // together with clearing `current`.
   if (viewer->current == record) {
      gtk_widget_set_sensitive(viewer->derefButton, FALSE);
      viewer->current = NULL;
   }
   if (viewer->nodes != NULL) {
      // The table's key is the path inside the record, so the entry has to go before the record is
      // freed.
      g_hash_table_remove(viewer->nodes, record->path);
   }
   g_free(record);
}

void RenderSubtree(VmDbViewer *viewer, const char *relPath, GtkCTreeNode *parent);

/* Renders the child `child` (relative to the root, ending in "/") under `parent`. */
void
RenderChild(VmDbViewer *viewer, const char *child, GtkCTreeNode *parent)
{
   std::string path = std::string("/") + child;
   // The limit applies to the absolute path, which is one character longer than `child` because of
   // the leading "/".
   bool cut = path.size() > NODE_PATH_MAX;
   if (cut) {
      Log("VMDBVIEWER: a path too long for the viewer is shown cut: %s\n", path.c_str());
      path.resize(NODE_PATH_MAX);
   }
   // Looking for an existing record first makes rendering repeatable: a known path has its row
   // refreshed and only an unknown one gets a new row. RefreshNode and RenderNewPath rely on this
   // when they render a subtree that is partly there.
   VmDbViewerNode *record = FindNode(viewer, path.c_str());
   if (record == NULL) {
      const char *text[1] = {""};
      GtkCTreeNode *node = gtk_ctree_insert_node(viewer->tree, parent, NULL, (gchar **)text,
                                                 NODE_SPACING, NULL, NULL, NULL, NULL, FALSE,
                                                 FALSE);
      record = g_new0(VmDbViewerNode, 1);
      record->viewer = viewer;
      // After the cut above the path has at most NODE_PATH_MAX characters, and the extra byte
      // copies the NUL.
      memcpy(record->path, path.c_str(), path.size() + 1);
      record->length = path.size();
      record->node = node;
      // The table stores the pointer to record->path without copying it, so the path must not
      // change while the record is in the table.
      g_hash_table_insert(viewer->nodes, record->path, record);
      // From here the row owns the record: dropping the row runs FreeNode, and nobody else may
      // free it.
      gtk_ctree_node_set_row_data_full(viewer->tree, node, record, FreeNode);
   }
   RenderNode(viewer, record->node, path.c_str(), LastComponent(child));
   // Paths below a cut one begin with the same characters and would be cut to the same string, so
   // they would find this very record again instead of rows of their own.
   if (!cut) {
      RenderSubtree(viewer, child, record->node);
   }
}

// Renders all nodes below `relPath`, calling itself through RenderChild for each level. Paths here
// are relative to the root and end in "/", with "" for the root itself; a NULL parent puts the
// rows at the top level. Rows whose nodes have vanished are not taken away here.
void
RenderSubtree(VmDbViewer *viewer, const char *relPath, GtkCTreeNode *parent)
{
   char child[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetFirstChild(viewer->ctx, relPath, child);
   while (res == VMDB_S_OK) {
      RenderChild(viewer, child, parent);
      char next[VMDB_PATH_SIZE];
      res = Vmdb_GetNextSibling(viewer->ctx, child, next);
      memcpy(child, next, sizeof child);
   }
   // The plain end of the children is a result that is not negative, so only a real failure is
   // logged. Rows rendered before it stay.
   if (res < 0) {
      Log("VMDBVIEWER: cannot list %s: %s\n", relPath, Vmdb_GetErrorText(res));
   }
}

// `columns` is taken by value because the list wants pointers to writable text; gtk_clist_append
// copies that text. It must have as many entries as the list has columns, 3 for In and 4 for Out,
// since the list reads one pointer per column.
void
LogRow(GtkCList *list, std::vector<std::string> columns)
{
   // A viewer made without logs passes NULL, which lets the callers log without checking.
   if (list == NULL) {
      return;
   }
   std::vector<gchar *> text;
   for (std::string &c : columns) {
      text.push_back(&c[0]);
   }
   gtk_clist_append(list, text.data());
}

// The state is asked of the context and not derived from the button pressed, so a Begin or Commit
// that fails still leaves the buttons matching the real transaction. It needs viewer->ctx, so
// VmDbViewer_New calls it only after allocating that.
void
UpdateTransactionButtons(VmDbViewer *viewer)
{
   const gboolean outside = Vmdb_IsOutsideTransaction(viewer->ctx);
   gtk_widget_set_sensitive(viewer->beginButton, outside);
   gtk_widget_set_sensitive(viewer->commitButton, !outside);
   gtk_widget_set_sensitive(viewer->rollbackButton, !outside);
}

void
LogOut(VmDbViewer *viewer, const char *operation, const std::string &path,
       const std::string &value, VmdbResult res)
{
   // The lists live inside the notebook, so the notebook's presence decides whether outList may be
   // used.
   LogRow(viewer->logNotebook != NULL ? viewer->outList : NULL,
          {operation, path, value, Vmdb_GetErrorText(res)});
}

void
OnSet(GtkWidget *, VmDbViewer *viewer)
{
   // The entries own the text they return, so it is copied before the database call, and the log
   // row shows what was actually sent.
   std::string path = gtk_entry_get_text(viewer->pathEntry);
   std::string value = gtk_entry_get_text(viewer->valueEntry);
   // The set runs while the arguments are evaluated, so its result lands in the Status column. The
   // tree is not touched here: while tracking is on, the change comes back through OnDbUpdate, and
   // for a set inside a transaction that happens after the commit.
   LogOut(viewer, "Set", path, value, Vmdb_Set(viewer->ctx, path.c_str(), value.c_str()));
}

void
OnUnset(GtkWidget *, VmDbViewer *viewer)
{
   std::string path = gtk_entry_get_text(viewer->pathEntry);
   LogOut(viewer, "Unset", path, "", Vmdb_Unset(viewer->ctx, path.c_str()));
}

void
OnBegin(GtkWidget *, VmDbViewer *viewer)
{
   LogOut(viewer, "Begin", "", "", Vmdb_BeginTransaction(viewer->ctx));
   UpdateTransactionButtons(viewer);
}

void
OnCommit(GtkWidget *, VmDbViewer *viewer)
{
   // The flag picks commit (true) or rollback (false, in OnRollback). With no transaction open the
   // call fails, and the log row then carries the error text.
   LogOut(viewer, "Commit", "", "", Vmdb_EndTransaction(viewer->ctx, true));
   UpdateTransactionButtons(viewer);
}

void
OnRollback(GtkWidget *, VmDbViewer *viewer)
{
   LogOut(viewer, "Rollback", "", "", Vmdb_EndTransaction(viewer->ctx, false));
   UpdateTransactionButtons(viewer);
}

/* The target of the current node's reference, absolute with its "/". */
std::string
ReferenceTarget(VmDbViewer *viewer, const char *path)
{
   char *value = NULL;
   VmdbResult res = Vmdb_AllocGet(viewer->ctx, NULL, path, &value);
   std::string target;
   // A reference with a value of its own follows that value; an unset, empty or unreadable one
   // falls back to the target declared in the schema.
   if (res >= 0 && value != NULL && value[0] != '\0') {
      target = value;
   } else {
      VmdbSchemaInfo info;
      memset(&info, 0, sizeof info);
      if (Vmdb_GetSchema(viewer->db, path, &info) >= 0) {
         if (info.xrefTarget != NULL) {
            target = info.xrefTarget;
         }
         VmdbDb_FreeSchemaInfo(viewer->db, &info);
      }
   }
   free(value);
   // Must come before the lines below, which look at the first and last character. An empty result
   // tells OnDereference that there is nothing to follow.
   if (target.empty()) {
      return target;
   }
   // Records are keyed by paths that end in "/", so the target needs one for the lookup to match.
   if (target.back() != '/') {
      target += "/";
   }
   if (target[0] != '/') {
      char resolved[NODE_PATH_FIELD];
      // A relative target starts from the reference node itself, not its parent: from "/a/b/ref/"
      // the target "../../x/" goes through "/a/b/" and "/a/" to "/a/x/".
      if (!VmDbViewer_PathResolve(path, target.c_str(), resolved, sizeof resolved)) {
         return std::string();
      }
      target = resolved;
   }
   return target;
}

// Finds the row of the target, opens the branches above it, scrolls to it if needed and selects
// it; OnSelectRow then makes it the current node. If any step before that finds nothing, the
// selection stays as it is.
void
OnDereference(GtkWidget *, VmDbViewer *viewer)
{
   if (viewer->current == NULL) {
      return;
   }
   const std::string target = ReferenceTarget(viewer, viewer->current->path);
   VmDbViewerNode *record = target.empty() ? NULL : FindNode(viewer, target.c_str());
   if (record == NULL) {
      // A reference to a node the tree does not hold: nothing to show.
      return;
   }
   char up[NODE_PATH_FIELD];
   std::string at = target;
   // Expands from the target's parent upwards and leaves the target itself as it was. It stops at
   // "/", which has no row: for "/a/x/" only "/a/" is expanded.
   while (VmDbViewer_PathParent(at.c_str(), up, sizeof up) && strcmp(up, "/") != 0) {
      VmDbViewerNode *ancestor = FindNode(viewer, up);
      if (ancestor != NULL) {
         gtk_ctree_expand(viewer->tree, ancestor->node);
      }
      at = up;
   }
   // This comes after the expansion, because a row inside a collapsed branch cannot be scrolled
   // to. The two 0.5 values ask for the middle of the view.
   if (gtk_ctree_node_is_visible(viewer->tree, record->node) != GTK_VISIBILITY_FULL) {
      gtk_ctree_node_moveto(viewer->tree, record->node, 0, 0.5, 0.5);
   }
   // A selection made by the program reaches OnSelectRow with a column other than 0. It is
   // accepted because `current` is set only after a click has lifted the guard.
   gtk_ctree_select(viewer->tree, record->node);
}

// The list and the copied strings in it belong to the caller, who gives them back with
// FreeStringList. An empty vector yields NULL, the empty GList.
GList *
StringList(const std::vector<std::string> &items)
{
   GList *list = NULL;
   for (const std::string &s : items) {
      list = g_list_append(list, g_strdup(s.c_str()));
   }
   return list;
}

void
FreeStringList(GList *list)
{
   g_list_free_full(list, g_free);
}

/* What the value list offers for the selected node, by its schema type. */
std::vector<std::string>
OfferedValues(VmDbViewer *viewer, const char *path)
{
   std::vector<std::string> items;
   VmdbSchemaInfo info;
   memset(&info, 0, sizeof info);
   // Returning early skips VmdbDb_FreeSchemaInfo, which is called only after a successful read.
   // Each case of the switch below leaves by break so that it does reach that call.
   if (Vmdb_GetSchema(viewer->db, path, &info) < 0) {
      return items;
   }
   switch (info.type) {
   case VMDB_TYPE_BOOL:
      items = {"0", "1"};
      break;
   case VMDB_TYPE_ENUM:
      for (uint32_t i = 0; i < info.numEnumValues; i++) {
         items.push_back(info.enumValues[i]);
      }
      break;
   case VMDB_TYPE_XREF: {
      // A side effect on the viewer: this is the only place that enables Dereference. OnSelectRow
      // must therefore disable the button before calling, or this would be undone.
      gtk_widget_set_sensitive(viewer->derefButton, TRUE);
      std::string target = info.xrefTarget != NULL ? info.xrefTarget : "";
      if (target.empty()) {
         break;
      }
      std::string withSlash = target.back() == '/' ? target : target + "/";
      char resolved[NODE_PATH_FIELD];
      char parent[NODE_PATH_FIELD];
      bool absolute = target[0] == '/';
      // Brings the target to absolute form and takes its parent, whose children are the
      // candidates. A path that does not fit its buffer or climbs above the root ends the case
      // with nothing offered.
      if (!(absolute ? snprintf(resolved, sizeof resolved, "%s", withSlash.c_str()) <
                          (int)sizeof resolved
                     : VmDbViewer_PathResolve(path, withSlash.c_str(), resolved,
                                              sizeof resolved)) ||
          !VmDbViewer_PathParent(resolved, parent, sizeof parent)) {
         break;
      }
      // The choices are written in the same style as the declared target. At "/a/b/ref/" with
      // target "../../x" the parent is "/a/" and the prefix "../../", so its children b, x, y and
      // list are offered as "../../b", "../../x" and so on.
      std::string prefix = absolute ? std::string(parent) : target.substr(0, target.rfind('/') + 1);
      if (!absolute && target.find('/') == std::string::npos) {
         prefix.clear();
      }
      for (const std::string &name : ChildNames(viewer, parent)) {
         items.push_back(prefix + name);
      }
      break;
   }
   case VMDB_TYPE_ONEOF:
      // The value of a one-of is the name of one of its branches, so the children's names are the
      // choices.
      items = ChildNames(viewer, path);
      break;
   default:
      break;
   }
   VmdbDb_FreeSchemaInfo(viewer->db, &info);
   return items;
}

// Runs for user clicks (column 0) and for selections made by the program. It makes the row's
// record current, then fills the path entry, the list of choices and the value entry.
void
OnSelectRow(GtkCTree *tree, GtkCTreeNode *node, gint column, VmDbViewer *viewer)
{
   // VmDbViewer_SetTracking raises the guard before rendering, since a tree in browse mode may
   // select a row on its own as rows arrive. Such selections are undone until the first click
   // lowers the guard for good, or until tracking is switched on anew.
   if (column == 0) {
      viewer->selectionGuard = FALSE;
   }
   if (viewer->selectionGuard) {
      gtk_ctree_unselect(tree, node);
      return;
   }
   VmDbViewerNode *record = (VmDbViewerNode *)gtk_ctree_node_get_row_data(tree, node);
   if (record == NULL) {
      return;
   }
   viewer->current = record;
   gtk_entry_set_text(viewer->pathEntry, record->path);

   // Clearing the list first makes sure that a node with no choices does not keep those of the
   // node selected before it.
   GtkExt_ComboSetStrings(viewer->valueCombo, NULL);
   gtk_widget_set_sensitive(viewer->derefButton, FALSE);
   std::vector<std::string> items = OfferedValues(viewer, record->path);
   if (!items.empty()) {
      GList *list = StringList(items);
      GtkExt_ComboSetStrings(viewer->valueCombo, list);
      FreeStringList(list);
   }
   const char *separator = "";
   // Filled last, so that the entry ends up with the node's value whatever replacing the combo's
   // list did to it.
   gtk_entry_set_text(viewer->valueEntry, ReadValue(viewer, record->path, &separator).c_str());
}

// Brings an existing row up to date after a change. For a one-of the rows below are rendered as
// well, since changing its branch can alter what they show; other nodes get a new label only.
void
RefreshNode(VmDbViewer *viewer, VmDbViewerNode *record)
{
   RenderNode(viewer, record->node, record->path, LastComponent(record->path));
   VmdbSchemaInfo info;
   memset(&info, 0, sizeof info);
   if (Vmdb_GetSchema(viewer->db, record->path, &info) >= 0) {
      bool oneOf = info.type == VMDB_TYPE_ONEOF;
      VmdbDb_FreeSchemaInfo(viewer->db, &info);
      if (oneOf) {
         // Skipping the first character turns the record's absolute path into the root-relative
         // form that RenderSubtree takes, "/a/b/" into "a/b/".
         RenderSubtree(viewer, record->path + 1, record->node);
      }
   }
}

/* Renders what is missing of `path` under its nearest rendered ancestor. */
void
RenderNewPath(VmDbViewer *viewer, const char *path)
{
   char at[NODE_PATH_FIELD];
   // A path too long for the buffer gets no row, and the caller goes on with the next change.
   if (snprintf(at, sizeof at, "%s", path) >= (int)sizeof at) {
      Log("VMDBVIEWER: a path too long for the viewer: %s\n", path);
      return;
   }
   char up[NODE_PATH_FIELD];
   // For "/a/list/#7/deep/leaf/" with no rows from "#7" down, the walk tries "/a/list/#7/deep/"
   // and "/a/list/#7/" and stops at "/a/list/". Rendering below that row adds the whole missing
   // chain and refreshes the siblings already there.
   while (VmDbViewer_PathParent(at, up, sizeof up) && strcmp(up, "/") != 0) {
      VmDbViewerNode *ancestor = FindNode(viewer, up);
      if (ancestor != NULL) {
         RenderSubtree(viewer, ancestor->path + 1, ancestor->node);
         return;
      }
      memcpy(at, up, sizeof at);
   }
   // No ancestor has a row, so the whole tree is rendered from the top level.
   RenderSubtree(viewer, "", NULL);
}

// Brings a path from a change list to the form used as table key: "a/b" becomes "/a/b/", and NULL
// or an empty string becomes "/". The trailing slash is added first, so the string is never empty
// when its first character is read.
std::string
WithSlash(const char *path)
{
   std::string p = path != NULL ? path : "";
   if (p.empty() || p.back() != '/') {
      p += "/";
   }
   if (p[0] != '/') {
      p = "/" + p;
   }
   return p;
}

// The change callback of the viewer's context. It walks the list in order, logs each known change
// in the In list and updates the tree to match: a set refreshes or adds rows, an unset removes an
// array element or relabels any other node.
void
OnDbUpdate(uintptr_t callbackData, uintptr_t, VmdbTuple *changes)
{
   VmDbViewer *viewer = (VmDbViewer *)callbackData;
   if (!viewer->tracking) {
      return;
   }
   GtkCList *in = viewer->logNotebook != NULL ? viewer->inList : NULL;
   if (in != NULL) {
      gtk_clist_freeze(in);
   }
   // Holds back redrawing until all the changes are in; each freeze needs its matching thaw below.
   gtk_clist_freeze(GTK_CLIST(viewer->tree));
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      const std::string path = WithSlash(t->path);
      // Looked up anew for each change, because an earlier one in the same list may have added the
      // row or removed it and freed its record.
      VmDbViewerNode *record = FindNode(viewer, path.c_str());
      // Read as a number: a kind this viewer does not know is not one of
      // the enumeration's values.
      int kind = 0;
      static_assert(sizeof kind == sizeof t->action, "the action is an int");
      memcpy(&kind, &t->action, sizeof kind);
      switch (kind) {
      case VMDB_ACTION_SET:
         LogRow(in, {"Set", path, t->value != NULL ? t->value : ""});
         if (record != NULL) {
            RefreshNode(viewer, record);
         } else {
            RenderNewPath(viewer, path.c_str());
         }
         break;
      case VMDB_ACTION_UNSET:
         LogRow(in, {"Unset", path, ""});
         if (record != NULL) {
            // An array element ceases to exist when unset, so its row goes, along with those below
            // it, and FreeNode drops their records. Other nodes are fixed by the schema and merely
            // lose their value, so they keep their rows.
            if (VmDbViewer_PathIsArrayElement(path.c_str())) {
               gtk_ctree_remove_node(viewer->tree, record->node);
            } else {
               RefreshNode(viewer, record);
            }
         }
         break;
      default:
         Log("VMDBVIEWER: skipped a change of kind %d on %s\n", kind, path.c_str());
         break;
      }
   }
   gtk_clist_thaw(GTK_CLIST(viewer->tree));
   if (in != NULL) {
      gtk_clist_thaw(in);
   }
}

// The button is returned without a parent, so the caller must pack it. The viewer is handed to
// `onClick` as its data, which is why the handlers take it as second parameter.
GtkWidget *
IconButton(VmDbViewer *viewer, const char *label, const Pattern &icon, GCallback onClick)
{
   GtkWidget *button = gtk_button_new();
   GtkWidget *row = gtk_hbox_new(FALSE, BUTTON_ICON_GAP);
   gtk_box_pack_start(GTK_BOX(row), PixmapOf(GTK_WIDGET(viewer), icon), TRUE, TRUE, 0);
   gtk_box_pack_start(GTK_BOX(row), gtk_label_new(label), FALSE, FALSE, 0);
   GtkWidget *centre = gtk_alignment_new(0.5, 0.5, 0, 0);
   gtk_container_add(GTK_CONTAINER(centre), row);
   gtk_container_add(GTK_CONTAINER(button), centre);
   g_signal_connect(button, "clicked", onClick, viewer);
   return button;
}

GtkWidget *
FramedBox(const char *title, GtkWidget *content, int spacing)
{
   GtkWidget *frame = gtk_frame_new(title);
   gtk_container_set_border_width(GTK_CONTAINER(content), (guint)spacing);
   gtk_container_add(GTK_CONTAINER(frame), content);
   return frame;
}

void
BuildMain(VmDbViewer *viewer, int spacing)
{
   GtkBox *box = GTK_BOX(viewer);
   gtk_box_set_spacing(box, spacing);

   for (int t = 0; t < VM_DB_VIEWER_TYPES; t++) {
      GtkWidget *icon = PixmapOf(GTK_WIDGET(viewer), kTypePatterns[t]);
      // The icons are never packed into a container, so the viewer takes a reference of its own on
      // each and gives it back in Destroy.
      g_object_ref_sink(icon);
      viewer->typeIcons[t] = GTK_PIXMAP(icon);
   }

   GtkWidget *treeBox = gtk_vbox_new(FALSE, spacing);
   GtkWidget *scroller = gtk_scrolled_window_new(NULL, NULL);
   gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC,
                                  GTK_POLICY_AUTOMATIC);
   viewer->tree = GTK_CTREE(gtk_ctree_new(1, 0));
   GtkCList *clist = GTK_CLIST(viewer->tree);
   gtk_clist_set_column_auto_resize(clist, 0, TRUE);
   gtk_clist_set_column_widget(clist, 0, gtk_label_new("label1"));
   gtk_clist_column_titles_hide(clist);
   // Browse mode keeps a single row selected, in line with the single `current` record.
   gtk_clist_set_selection_mode(clist, GTK_SELECTION_BROWSE);
   gtk_ctree_set_indent(viewer->tree, TREE_INDENT);
   gtk_ctree_set_spacing(viewer->tree, TREE_SPACING);
   gtk_ctree_set_line_style(viewer->tree, GTK_CTREE_LINES_DOTTED);
   g_signal_connect(viewer->tree, "tree_select_row", G_CALLBACK(OnSelectRow), viewer);
   gtk_container_add(GTK_CONTAINER(scroller), GTK_WIDGET(viewer->tree));
   gtk_box_pack_start(GTK_BOX(treeBox), scroller, TRUE, TRUE, 0);
   // The button has to exist before rows can be selected or dropped, as OnSelectRow, OfferedValues
   // and FreeNode all switch it.
   viewer->derefButton =
      IconButton(viewer, "Dereference", kButtonPatterns[5], G_CALLBACK(OnDereference));
   gtk_widget_set_sensitive(viewer->derefButton, FALSE);
   gtk_box_pack_start(GTK_BOX(treeBox), viewer->derefButton, FALSE, FALSE, 0);
   gtk_box_pack_start(box, FramedBox("Tree", treeBox, spacing), TRUE, TRUE, 0);

   GtkWidget *valueBox = gtk_vbox_new(FALSE, spacing);
   viewer->pathEntry = GTK_ENTRY(gtk_entry_new());
   gtk_box_pack_start(GTK_BOX(valueBox), GTK_WIDGET(viewer->pathEntry), FALSE, TRUE, 0);
   viewer->valueCombo = GTK_COMBO(gtk_combo_new());
   // The combo's own entry, so a choice from the list and typed text end up in the same place,
   // where OnSet reads it.
   viewer->valueEntry = GTK_ENTRY(viewer->valueCombo->entry);
   gtk_box_pack_start(GTK_BOX(valueBox), GTK_WIDGET(viewer->valueCombo), FALSE, TRUE, 0);
   GtkWidget *setRow = gtk_hbox_new(FALSE, spacing);
   gtk_box_pack_start(GTK_BOX(setRow), IconButton(viewer, "Set", kButtonPatterns[0], G_CALLBACK(OnSet)),
                      TRUE, TRUE, 0);
   gtk_box_pack_start(GTK_BOX(setRow),
                      IconButton(viewer, "Unset", kButtonPatterns[1], G_CALLBACK(OnUnset)), TRUE,
                      TRUE, 0);
   gtk_box_pack_start(GTK_BOX(valueBox), setRow, TRUE, TRUE, 0);
   gtk_box_pack_start(box, FramedBox("Path and value", valueBox, spacing), FALSE, TRUE, 0);

   GtkWidget *txRow = gtk_hbox_new(FALSE, spacing);
   viewer->beginButton = IconButton(viewer, "Begin", kButtonPatterns[2], G_CALLBACK(OnBegin));
   viewer->commitButton = IconButton(viewer, "Commit", kButtonPatterns[3], G_CALLBACK(OnCommit));
   viewer->rollbackButton =
      IconButton(viewer, "Rollback", kButtonPatterns[4], G_CALLBACK(OnRollback));
   gtk_box_pack_start(GTK_BOX(txRow), viewer->beginButton, TRUE, TRUE, 0);
   gtk_box_pack_start(GTK_BOX(txRow), viewer->commitButton, TRUE, TRUE, 0);
   gtk_box_pack_start(GTK_BOX(txRow), viewer->rollbackButton, TRUE, TRUE, 0);
   gtk_box_pack_start(box, FramedBox("Transaction", txRow, spacing), FALSE, TRUE, 0);
   gtk_widget_show_all(GTK_WIDGET(viewer));
}

// Appends a page to viewer->logNotebook, which must exist already. `titles` must hold `columns`
// strings, and the rows given to LogRow must have the same width.
GtkCList *
LogPage(VmDbViewer *viewer, int spacing, const char *tab, const Pattern &icon,
        const char *const *titles, int columns)
{
   GtkWidget *scroller = gtk_scrolled_window_new(NULL, NULL);
   gtk_container_set_border_width(GTK_CONTAINER(scroller), (guint)spacing);
   gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC,
                                  GTK_POLICY_AUTOMATIC);
   GtkCList *list = GTK_CLIST(gtk_clist_new_with_titles(columns, (gchar **)titles));
   for (int c = 0; c < columns; c++) {
      gtk_clist_set_column_width(list, c, LOG_COLUMN_WIDTH);
   }
   gtk_clist_column_titles_show(list);
   gtk_container_add(GTK_CONTAINER(scroller), GTK_WIDGET(list));
   GtkWidget *label = gtk_hbox_new(FALSE, BUTTON_ICON_GAP);
   gtk_box_pack_start(GTK_BOX(label), PixmapOf(GTK_WIDGET(viewer), icon), FALSE, FALSE, 0);
   gtk_box_pack_start(GTK_BOX(label), gtk_label_new(tab), FALSE, FALSE, 0);
   gtk_widget_show_all(label);
   gtk_widget_show_all(scroller);
   gtk_notebook_append_page(viewer->logNotebook, scroller, label);
   return list;
}

void
BuildLogs(VmDbViewer *viewer, int spacing)
{
   viewer->logNotebook = GTK_NOTEBOOK(gtk_notebook_new());
   // The notebook is not part of the viewer's own box: the caller gets it to place where it likes.
   // The viewer's own reference keeps the lists valid for logging until Destroy.
   g_object_ref_sink(viewer->logNotebook);
   static const char *const inTitles[] = {"Update", "Path", "Value"};
   static const char *const outTitles[] = {"Operation", "Path", "Value", "Status"};
   viewer->inList = LogPage(viewer, spacing, "In", kTabPatterns[0], inTitles, 3);
   viewer->outList = LogPage(viewer, spacing, "Out", kTabPatterns[1], outTitles, 4);
   gtk_widget_show(GTK_WIDGET(viewer->logNotebook));
}

void
Destroy(GtkObject *object)
{
   VmDbViewer *viewer = VM_DB_VIEWER(object);
   // GTK may run destroy more than once on the same object, so the cleared context marks the work
   // as done. Only the call to the parent class is repeated.
   if (viewer->ctx != NULL) {
      // Comes first because it unregisters the callback, which needs the context, and clears the
      // tree, which runs FreeNode on each row while the table and the button still exist.
      VmDbViewer_SetTracking(viewer, FALSE);
      g_hash_table_destroy(viewer->nodes);
      viewer->nodes = NULL;
      if (viewer->logNotebook != NULL) {
         g_object_unref(viewer->logNotebook);
         // Cleared along with the reference, because OnDbUpdate and LogOut take a set pointer to
         // mean that the lists are usable.
         viewer->logNotebook = NULL;
      }
      Vmdb_FreeCtx(viewer->ctx);
      viewer->ctx = NULL;
      for (int t = 0; t < VM_DB_VIEWER_TYPES; t++) {
         g_object_unref(viewer->typeIcons[t]);
         viewer->typeIcons[t] = NULL;
      }
   }
   GTK_OBJECT_CLASS(parentClass)->destroy(object);
}

void
ClassInit(gpointer klass, gpointer)
{
   parentClass = GTK_VBOX_CLASS(g_type_class_peek_parent(klass));
   GTK_OBJECT_CLASS(klass)->destroy = Destroy;
}

} // namespace

// Registers the type at the first call and returns the same number afterwards. There is no
// instance initialiser: GObject hands out zeroed memory, so a new viewer starts with tracking off
// and NULL for its context, table and current record.
GType
VmDbViewer_GetType(void)
{
   static GType type = 0;
   if (type == 0) {
      static const GTypeInfo info = {
         sizeof(VmDbViewerClass), NULL, NULL, ClassInit, NULL, NULL,
         sizeof(VmDbViewer),      0,    NULL,      NULL,
      };
      type = g_type_register_static(GTK_TYPE_VBOX, "VmDbViewer", &info, (GTypeFlags)0);
   }
   return type;
}

// Builds the widgets, then the context with its callback. The tree stays empty until
// VmDbViewer_SetTracking turns tracking on. Passing NULL for `logNotebook` makes a viewer without
// logs. A failure in setting up the context ends in Panic, so the caller gets no half-built
// viewer.
GtkWidget *
VmDbViewer_New(int spacing, VmdbDb *db, VmdbPoll *poll, GtkWidget **logNotebook)
{
   ASSERT(db != NULL && poll != NULL);
   VmDbViewer *viewer = VM_DB_VIEWER(g_object_new(VmDbViewer_GetType(), NULL));
   BuildMain(viewer, spacing);
   if (logNotebook != NULL) {
      BuildLogs(viewer, spacing);
      *logNotebook = GTK_WIDGET(viewer->logNotebook);
   }
   // The pointer is stored as given and no reference is taken here for it.
   viewer->db = db;
   if (Vmdb_AllocCtx(db, &viewer->ctx) < 0) {
      Panic("Vmdb_AllocCtx\n");
   }
   if (Vmdb_PollRegister(viewer->ctx, poll) < 0) {
      Panic("Vmdb_PollRegister\n");
   }
   /* Keyed by the records' own paths: no quark per path, which would
    * stay for the life of the process as peers add and drop elements. */
   viewer->nodes = g_hash_table_new(g_str_hash, g_str_equal);
   UpdateTransactionButtons(viewer);
   // The function and its data are put in place before VmDbViewer_SetTracking can register for
   // changes, so a change has somewhere to go from the start.
   if (Vmdb_SetCtxParam(viewer->ctx, VMDB_P_CALLBACK_FN, (uintptr_t)OnDbUpdate) < 0) {
      Panic("Vmdb_SetCtxParam(VMDB_P_CALLBACK_FN)\n");
   }
   if (Vmdb_SetCtxParam(viewer->ctx, VMDB_P_CALLBACK_CTX, (uintptr_t)viewer) < 0) {
      Panic("Vmdb_SetCtxParam(VMDB_P_CALLBACK_CTX)\n");
   }
   return GTK_WIDGET(viewer);
}

void
VmDbViewer_SetTracking(VmDbViewer *viewer, gboolean on)
{
   // Brings any non-zero value to TRUE, so that the comparison below sees equal states as equal.
   on = on ? TRUE : FALSE;
   // Repeating the present state does nothing, which keeps the callback from being registered or
   // unregistered twice.
   if (viewer->tracking == on) {
      return;
   }
   viewer->tracking = on;
   if (on) {
      if (Vmdb_RegisterCallback(viewer->ctx, "/", VMDB_CB_RECURSIVE | VMDB_CB_CHANGES, 0) < 0) {
         Panic("Vmdb_RegisterCallback\n");
      }
      gtk_clist_freeze(GTK_CLIST(viewer->tree));
      // Must be raised before the first row is inserted, so that a selection the tree makes by
      // itself is undone in OnSelectRow.
      viewer->selectionGuard = TRUE;
      RenderSubtree(viewer, "", NULL);
      gtk_clist_thaw(GTK_CLIST(viewer->tree));
   } else {
      if (Vmdb_UnregisterCallback(viewer->ctx, "/", 0) < 0) {
         Panic("Vmdb_UnregisterCallback\n");
      }
      // Clearing runs FreeNode on each row, which also empties the table, resets `current` and
      // disables Dereference.
      gtk_clist_clear(GTK_CLIST(viewer->tree));
   }
}

// Writes the parent of an absolute path ending in "/" to `out`. It returns FALSE, with `out`
// untouched, for the root, for a path not in that form and for a buffer too small.
gboolean
VmDbViewer_PathParent(const char *path, char *out, size_t size)
{
   size_t n = strlen(path);
   // The shortest path with a parent is "/a/", three characters long.
   if (n < 3 || path[0] != '/' || path[n - 1] != '/') {
      return FALSE;
   }
   size_t end = n - 1;   // the trailing "/"
   // For "/a/bc/" `end` starts at 5 and steps back to 3, just after the slash before "bc", so the
   // first three characters "/a/" are the parent. That needs a buffer of at least 4 bytes.
   while (end > 0 && path[end - 1] != '/') {
      end--;
   }
   if (end + 1 > size) {
      return FALSE;
   }
   memcpy(out, path, end);
   out[end] = '\0';
   return TRUE;
}

// Walks `rel` component by component from `base`, which must be absolute and end in "/": "/a/b/"
// with "../x/" goes to "/a/" and then "/a/x/". A leading "/" in `rel` is skipped, not taken as the
// root, so callers handle absolute targets themselves. `out` is written only on success.
gboolean
VmDbViewer_PathResolve(const char *base, const char *rel, char *out, size_t size)
{
   std::string at = base;
   const char *p = rel;
   while (*p != '\0') {
      const char *slash = strchr(p, '/');
      std::string component = slash != NULL ? std::string(p, (size_t)(slash - p + 1))
                                            : std::string(p) + "/";
      if (component == "../") {
         char up[NODE_PATH_FIELD];
         // The root has no parent, so "../../../x/" from "/a/" fails at the second step up instead
         // of staying at the root.
         if (!VmDbViewer_PathParent(at.c_str(), up, sizeof up)) {
            return FALSE;
         }
         at = up;
      } else if (component != "./" && component != "/") {
         at += component;
      }
      p += slash != NULL ? (size_t)(slash - p + 1) : strlen(p);
   }
   if (at.size() + 1 > size) {
      return FALSE;
   }
   memcpy(out, at.c_str(), at.size() + 1);
   return TRUE;
}

gboolean
VmDbViewer_PathIsArrayElement(const char *path)
{
   std::string last = LastComponent(path);
   // "/a/#3/" is an element, while a bare "#" is the template that describes the array's elements
   // and must not count as one. The size test also covers the root, whose last component is empty.
   return last.size() > 1 && last[0] == '#';
}
