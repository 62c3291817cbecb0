/*
 * vmDbViewer.h --
 *
 *    VmDbViewer: a debugging widget that shows a tree database live: every
 *    node with an icon for its schema type and its value; selecting a node
 *    shows its path and value and offers the values its schema allows;
 *    buttons set and unset values, follow a cross reference, and open,
 *    commit and roll back transactions.  It can keep two logs: the updates
 *    it received ("In") and the operations it performed ("Out").
 *
 *    The trees it shows include ones that peers fill (mounted hosts and
 *    machines), so nothing in them stops the program: a path longer than
 *    the viewer's buffers is shown cut (logged), an unexpected read result
 *    shows "<error N>", an unknown schema type gets the generic icon, and
 *    an unknown change kind is logged and skipped.
 */
#pragma once

#include <gtk/gtk.h>

#include "vmdb.h"

#define VM_DB_VIEWER_TYPES 8
/* Absolute node paths with their leading and trailing "/": at most this
 * many characters, the record's field one more. */
#define VM_DB_VIEWER_PATH_MAX 253
#define VM_DB_VIEWER_PATH_FIELD 256

struct VmDbViewer;

/* One tree row's node record, owned by the row. */
typedef struct VmDbViewerNode {
   struct VmDbViewer *viewer;
   char path[VM_DB_VIEWER_PATH_FIELD];
   size_t length;
   GtkCTreeNode *node;
} VmDbViewerNode;

typedef struct VmDbViewer {
   GtkVBox box;
   gboolean tracking;
   GtkWidget *beginButton;
   GtkWidget *commitButton;
   GtkWidget *rollbackButton;
   GtkCTree *tree;
   gboolean selectionGuard;
   GtkEntry *pathEntry;
   GtkEntry *valueEntry;
   GtkCombo *valueCombo;
   GtkWidget *derefButton;
   GtkNotebook *logNotebook;   // one reference; null without logs
   GtkCList *inList;
   GtkCList *outList;
   GtkPixmap *typeIcons[VM_DB_VIEWER_TYPES];
   VmdbDb *db;
   VmdbCtx *ctx;
   GHashTable *nodes;          // path -> VmDbViewerNode (the key is the record's own)
   VmDbViewerNode *current;
} VmDbViewer;

typedef struct VmDbViewerClass {
   GtkVBoxClass parentClass;
} VmDbViewerClass;

GType VmDbViewer_GetType(void);
/* `db` and `poll` must be given; with `logNotebook`, the logs are built
 * and returned there for the caller to place. */
GtkWidget *VmDbViewer_New(int spacing, VmdbDb *db, VmdbPoll *poll, GtkWidget **logNotebook);
void VmDbViewer_SetTracking(VmDbViewer *viewer, gboolean on);

#define VM_DB_VIEWER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), VmDbViewer_GetType(), VmDbViewer))

/* Path helpers, on absolute paths that end with "/" (exposed for tests). */
/* The parent of `path` into `out` (size bytes): /a/bc/ gives /a/, /a/ gives /. */
gboolean VmDbViewer_PathParent(const char *path, char *out, size_t size);
/* `rel` resolved against `base`, component by component ("../" goes up). */
gboolean VmDbViewer_PathResolve(const char *base, const char *rel, char *out, size_t size);
/* Whether the last component starts with "#" and is not "#" alone. */
gboolean VmDbViewer_PathIsArrayElement(const char *path);
