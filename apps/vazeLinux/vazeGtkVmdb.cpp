/*
 * vazeGtkVmdb.cpp --
 *
 *    The console database on the GTK loop.
 */

#include "vazeGtkVmdb.h"

#include <stdio.h>
#include <string.h>

#include <glib.h>

#include "log.h"
#include "vazeVmdb.h"

/* The longest a wait step blocks when nothing is pending. */
static const guint PUMP_TICK_MS = 20;

// Running this timer is itself the event that ends the blocking turn of the loop; the flag tells
// the pump that the source has already removed itself.
static gboolean
PumpWake(gpointer data)
{
   *static_cast<bool *>(data) = true;
   return G_SOURCE_REMOVE;
}

void
VAZEGtkVmdb_PumpEvents(VmdbCtx *)
{
   if (g_main_context_pending(nullptr)) {
      g_main_context_iteration(nullptr, FALSE);
      return;
   }
   bool fired = false;
   guint tick = g_timeout_add(PUMP_TICK_MS, PumpWake, &fired);
   g_main_context_iteration(nullptr, TRUE);
   // When another event came first the timer is still installed. It must go before the return,
   // because it holds the address of the local flag.
   if (!fired) {
      g_source_remove(tick);
   }
}

// Builds a request element from a copy of the whole preference state with the four edges
// overwritten, so the other preferences travel along unchanged.
VmdbResult
VAZEGtkVmdb_SaveWindowPlacement(VmdbCtx *ctx, int x, int y, int width, int height,
                                char *reqOut)
{
   static const char fn[] = "VAZEGtkVmdb_SaveWindowPlacement";
   static const char STATE[] = "/user/prefState/";
   char rel[VMDB_PATH_SIZE];
   char saved[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, saved);
   Vmdb_SetCurrentPath(ctx, "/");
   VmdbResult res = Vmdb_NewArrayIndex(ctx, "user/prefState/req/#", rel);
   // Restored before the result is checked, so the caller's current path survives a failure too.
   Vmdb_SetCurrentPath(ctx, saved);
   if (res < 0) {
      Warning("%s: %d\n", fn, res);
      return res;
   }
   char req[VMDB_PATH_SIZE];
   const size_t len = strlen(rel);
   // Gives the path a slash at both ends: "user/prefState/req/5" becomes "/user/prefState/req/5/".
   snprintf(req, sizeof req, "%s%s%s", rel[0] == '/' ? "" : "/", rel,
            len > 0 && rel[len - 1] == '/' ? "" : "/");
   // Edges are stored, not sizes: x 100 with width 800 gives left 100 and right 900.
   const struct {
      const char *key;
      int value;
   } values[] = {
      {"left", x}, {"right", x + width}, {"top", y}, {"bottom", y + height},
   };
   res = Vmdb_BeginTransaction(ctx);
   if (res >= 0) {
      char from[VMDB_PATH_SIZE], to[VMDB_PATH_SIZE];
      snprintf(from, sizeof from, "%sval/", STATE);
      snprintf(to, sizeof to, "%sval/", req);
      res = Vmdb_CopyValuesIntoTransaction(ctx, ctx, from, to);
   }
   for (const auto &v : values) {
      if (res >= 0) {
         char path[VMDB_PATH_SIZE], text[16];
         snprintf(path, sizeof path, "%sval/vaze/placement/%s/", req, v.key);
         snprintf(text, sizeof text, "%d", v.value);
         res = Vmdb_Set(ctx, path, text);
      }
   }
   // Naming the request in "new" belongs to the same transaction, so it is committed together with
   // its contents.
   if (res >= 0) {
      char path[VMDB_PATH_SIZE];
      snprintf(path, sizeof path, "%snew", STATE);
      res = Vmdb_Set(ctx, path, req);
   }
   VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0);
   // The commit's code counts only if the steps before it succeeded; otherwise their first error
   // is reported.
   if (res >= 0) {
      res = end;
   }
   if (res < 0) {
      Warning("%s: %d\n", fn, res);
   } else if (reqOut != NULL) {
      snprintf(reqOut, VMDB_PATH_SIZE, "%s", req);
   }
   return res;
}

VmdbResult
VAZEGtkVmdb_BeginCmdElement(VmdbCtx *ctx, const char *host, const char *area,
                            char path[VMDB_PATH_SIZE])
{
   VmdbResult res;
   char hostPath[VMDB_PATH_SIZE];
   if (host == nullptr) {
      res = VAZEVmdb_AppGetCurrentHost(ctx, hostPath);
      if (res < 0) {
         return res;
      }
      host = hostPath;
   }
   res = Vmdb_BeginTransaction(ctx);
   if (res < 0) {
      return res;
   }
   char rel[VMDB_PATH_SIZE];
   // Nothing is put between the two parts, so the host path has to end in "/" itself.
   res = VAZEVmdb_NewArrayIndexF(ctx, rel, "%s%s", host, area);
   if (res >= 0) {
      res = Vmdb_GetAbsPath(ctx, rel, path);
   }
   if (res < 0) {
      Vmdb_EndTransaction(ctx, false);
      return res;
   }
   const size_t len = strlen(path);
   if (len == 0 || path[len - 1] != '/') {
      // The bound keeps one byte for the terminator.
      strncat(path, "/", VMDB_PATH_SIZE - len - 1);
   }
   return res;
}
