/*
 * duzInterface.cpp --
 *
 *    The remote-display bridge.  Module state: the database and the poll
 *    implementation shared by every bridge, set once at start-up and
 *    cleared once at tear-down by the owner of both, so no lock is taken.
 *    Each bridge has its own context whose current path is the machine's
 *    "duz/"; its registrations carry the handler to call, and one
 *    dispatcher hands the change data on.
 */
#include "duzInterface.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "log.h"
#include "panic.h"
#include "util.h"
#include "vmdbCb.h"
#include "vmdbPoll.h"

static VmdbDb *duzDb;
static VmdbPoll *duzPoll;

struct DUZInterface {
   void *data;
   DUZInterfaceCallbacks cb;
   VmdbCtx *ctx;
   std::string vmPath;
   /* The request element each pending state request made, so that its
    * completion can remove it whatever the peer leaves behind. */
   std::string grabRequest, windowRequest;
};

typedef void (*DUZIFHandler)(DUZInterface *bridge, VmdbTuple *changes);

namespace {

const uint32_t CB_PLAIN = 0;

bool
IsSet(const VmdbTuple *t)
{
   return t->action == VMDB_ACTION_SET;
}

/* Callback fields are read through this: a null one is skipped. */
#define DUZIF_CALL(bridge, name, ...)                                   \
   do {                                                                 \
      if ((bridge)->cb.name != NULL) {                                  \
         (bridge)->cb.name((bridge), (bridge)->data, ##__VA_ARGS__);    \
      }                                                                 \
   } while (0)

void
Dispatch(uintptr_t data, uintptr_t registration, VmdbTuple *changes)
{
   ((DUZIFHandler)registration)((DUZInterface *)data, changes);
}

int
ReadIntOr(DUZInterface *bridge, const char *path, int fallback)
{
   int32_t value = 0;
   return Vmdb_GetInt(bridge->ctx, path, &value) >= 0 ? value : fallback;
}

void
OnPresent(DUZInterface *bridge, VmdbTuple *)
{
   DUZIF_CALL(bridge, presentCb, ReadIntOr(bridge, "present", -1));
}

void
OnVirtualScreen(DUZInterface *bridge, VmdbTuple *)
{
   DUZIF_CALL(bridge, virtualScreenCb);
}

void
OnGrabState(DUZInterface *bridge, VmdbTuple *)
{
   if (bridge->cb.grabStateCb != NULL) {
      DUZIF_CALL(bridge, grabStateCb, DUZInterface_GetGrabState(bridge));
   }
}

void
OnReleaseEvent(DUZInterface *bridge, VmdbTuple *changes)
{
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      if (!IsSet(t)) {
         continue;
      }
      bool released = false;
      if (Vmdb_GetBool(bridge->ctx, "releaseEvent", &released) < 0) {
         Log("MKSIFForwardReleaseEventChange unable to retrieve value\n");
         continue;
      }
      DUZIF_CALL(bridge, releaseEventCb, released);
   }
}

void
OnWindowState(DUZInterface *bridge, VmdbTuple *)
{
   if (bridge->cb.windowStateCb != NULL) {
      DUZIF_CALL(bridge, windowStateCb, DUZInterface_GetWindowState(bridge));
   }
}

void
OnHookedKey(DUZInterface *bridge, VmdbTuple *changes)
{
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      if (IsSet(t) && t->value != NULL) {
         DUZIF_CALL(bridge, hookedKeyCb, t->value);
      }
   }
}

void
OnEventMessage(DUZInterface *bridge, VmdbTuple *changes)
{
   DUZIF_CALL(bridge, eventMessageCb, changes);
}

void
OnRemoteConnected(DUZInterface *bridge, VmdbTuple *changes)
{
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      if (!IsSet(t) || t->value == NULL) {
         Log("DUZInterface: ignoring a change of remote/connected of kind %d\n", (int)t->action);
         continue;
      }
      DUZIF_CALL(bridge, remoteConnectedCb, strtol(t->value, NULL, 10) != 0);
   }
}

void
OnLocalConsoles(DUZInterface *bridge, VmdbTuple *)
{
   DUZIF_CALL(bridge, localConsolesCb);
}

void
OnResolutionSetCap(DUZInterface *bridge, VmdbTuple *changes)
{
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      if (!IsSet(t)) {
         continue;
      }
      bool capable = false;
      if (Vmdb_GetBool(bridge->ctx, t->path, &capable) < 0) {
         capable = false;
      }
      DUZIF_CALL(bridge, resolutionSetCapCb, capable);
   }
}

struct Registration {
   const char *path;
   uint32_t flags;
   DUZIFHandler handler;
};

const Registration DUZ_REGISTRATIONS[] = {
   {"present", CB_PLAIN, OnPresent},
   {"virtualScreen", VMDB_CB_RECURSIVE, OnVirtualScreen},
   {"grabState/val", CB_PLAIN, OnGrabState},
   {"releaseEvent", VMDB_CB_CHANGES, OnReleaseEvent},
   {"windowState/val", CB_PLAIN, OnWindowState},
   {"uiHookedKeys/pressed", VMDB_CB_CHANGES, OnHookedKey},
   {"msg/event/#/id", VMDB_CB_HOLDABLE, OnEventMessage},
   {"remote/connected", VMDB_CB_CHANGES, OnRemoteConnected},
   {"consoles/local/#", VMDB_CB_RECURSIVE, OnLocalConsoles},
};

std::string &
PendingRequest(DUZInterface *bridge, const char *name)
{
   return strcmp(name, "grabState") == 0 ? bridge->grabRequest : bridge->windowRequest;
}

void OnStateChangeComplete(DUZInterface *bridge, VmdbTuple *changes);

/* Whether a state request of `name` is in flight: its "new" node names an
 * element. */
bool
RequestPending(DUZInterface *bridge, const char *name)
{
   char value[VMDB_PATH_SIZE] = "";
   std::string node = std::string(name) + "/new";
   return Vmdb_Get(bridge->ctx, node.c_str(), value, sizeof value) >= 0 && value[0] != '\0';
}

bool
RequestState(DUZInterface *bridge, const char *name, const char *value)
{
   if (Vmdb_BeginTransaction(bridge->ctx) < 0) {
      return false;
   }
   bool ok = false;
   char element[VMDB_PATH_SIZE];
   char abs[VMDB_PATH_SIZE];
   std::string array = std::string(name) + "/req/#";
   std::string newNode = std::string(name) + "/new";
   VmdbResult ret;
   if (RequestPending(bridge, name)) {
      /* One request per state at a time. */
   } else if ((ret = Vmdb_NewArrayIndex(bridge->ctx, array.c_str(), element)) < 0) {
      Log("Vmdb_NewArrayIndex(%s): fail, code %d\n", array.c_str(), ret);
   } else if ((ret = Vmdb_Set(bridge->ctx, (std::string(element) + "val").c_str(), value)) < 0) {
      Log("Vmdb_Set(%s): fail, code %d\n", element, ret);
   } else if ((ret = Vmdb_GetAbsPath(bridge->ctx, element, abs)) < 0) {
      Log("Vmdb_GetAbsPath: fail, code %d\n", ret);
   } else if ((ret = Vmdb_Set(bridge->ctx, newNode.c_str(), abs)) < 0) {
      Log("Vmdb_Set(%s/new): fail, code %d\n", name, ret);
   } else {
      ok = true;
   }
   if (Vmdb_EndTransaction(bridge->ctx, ok) < 0) {
      return false;
   }
   if (ok) {
      PendingRequest(bridge, name) = abs;
      ret = Vmdb_RegisterCallback(bridge->ctx, newNode.c_str(), VMDB_CB_CHANGES,
                                  (uintptr_t)OnStateChangeComplete);
      if (ret < 0) {
         Log("Vmdb_RegisterCallback(%s): fail, code %d\n", newNode.c_str(), ret);
      }
   }
   return ok;
}

/* The peer has taken a state request: its "new" node is cleared.  The
 * request element goes. */
void
OnStateChangeComplete(DUZInterface *bridge, VmdbTuple *changes)
{
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      bool cleared = !IsSet(t) || t->value == NULL || t->value[0] == '\0';
      if (!cleared) {
         continue;
      }
      const char *name = strstr(t->path, "/grabState/new") != NULL ? "grabState" : "windowState";
      VmdbResult ret = Vmdb_UnregisterCallback(bridge->ctx, t->path,
                                               (uintptr_t)OnStateChangeComplete);
      if (ret < 0) {
         Log("MKSIFHandleStateChangeComplete: can't unregister cb (%d)\n", ret);
      }
      std::string &element = PendingRequest(bridge, name);
      if (element.empty()) {
         Log("MKSIFHandleStateChangeComplete: can't compute path (%d)\n", VMDB_E_NOT_FOUND);
         continue;
      }
      ret = Vmdb_Unset(bridge->ctx, element.c_str());
      if (ret < 0) {
         Log("MKSIFHandleStateChangeComplete: can't destroy job (%d)\n", ret);
      }
      element.clear();
   }
}

void
OnJobStatus(DUZInterface *bridge, VmdbTuple *changes)
{
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      if (!IsSet(t) || t->value == NULL) {
         continue;
      }
      bool success = strcmp(t->value, "done") == 0;
      if (strcmp(t->value, "error") == 0) {
         Log("Resolution set job failed '%s'\n", t->value);
      }
      char job[VMDB_PATH_SIZE];
      if (Vmdb_GetParent(bridge->ctx, t->path, job) < 0) {
         continue;
      }
      DUZIF_CALL(bridge, resolutionSetDoneCb, DUZInterface_JobIdOf(job), success);
      Vmdb_UnregisterCallback(bridge->ctx, t->path, (uintptr_t)OnJobStatus);
      Vmdb_Unset(bridge->ctx, job);
      return;   // the first value ends the job
   }
}

void
OnReconnectComplete(DUZInterface *bridge, VmdbTuple *changes)
{
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      if (!IsSet(t)) {
         Log("DUZInterface: ignoring a change of the reconnect command's status of kind %d\n",
             (int)t->action);
         continue;
      }
      /* The first value ends the command; what came with it (the error's
       * code and text) has nobody left to go to. */
      int further = 0;
      for (VmdbTuple *r = t->next; r != NULL; r = r->next) {
         further++;
      }
      if (further > 0) {
         Log("DUZInterface: ignoring %d further records of the reconnect command's status\n",
             further);
      }
      char cmd[VMDB_PATH_SIZE];
      bool ok = Vmdb_GetParent(bridge->ctx, t->path, cmd) >= 0 &&
                Vmdb_BeginTransaction(bridge->ctx) >= 0;
      if (ok) {
         ok = Vmdb_LocalArrayUnset(bridge->ctx, cmd, true) >= 0;
         Vmdb_UnregisterCallback(bridge->ctx, t->path, (uintptr_t)OnReconnectComplete);
         ok = Vmdb_EndTransaction(bridge->ctx, true) >= 0 && ok;
      }
      if (!ok) {
         Log("MKSIFReconnectCmdComplete failed to clean up command state\n");
      }
      return;
   }
}

bool
SetBool(DUZInterface *bridge, const char *path, bool value)
{
   ASSERT(bridge != NULL);
   return Vmdb_SetBool(bridge->ctx, path, value) >= 0;
}

bool
SetInt(DUZInterface *bridge, const char *path, int value)
{
   ASSERT(bridge != NULL);
   return Vmdb_SetInt(bridge->ctx, path, value) >= 0;
}

} // namespace

bool
DUZInterface_Init(VmdbDb *db, VmdbPoll *poll)
{
   if (db != nullptr) {
      VmdbDb_AddRef(db);
   }
   duzDb = db;
   duzPoll = poll;
   if (poll != nullptr) {
      VmdbPoll_AddRef(poll);
   }
   return true;
}

bool
DUZInterface_Exit(void)
{
   if (duzPoll != nullptr) {
      VmdbPoll_Release(duzPoll);
      duzPoll = nullptr;
   }
   if (duzDb != nullptr) {
      VmdbDb_Release(duzDb);
      duzDb = nullptr;
   }
   return true;
}

VmdbDb *
DUZInterface_GetDb(void)
{
   return duzDb;
}

VmdbPoll *
DUZInterface_GetPoll(void)
{
   return duzPoll;
}

DUZInterface *
DUZInterface_Create(const char *vmPath, const DUZInterfaceCallbacks *callbacks, void *data)
{
   VmdbCtx *ctx = NULL;
   DUZInterface *bridge = NULL;
   VmdbResult ret = duzDb != NULL ? Vmdb_AllocCtx(duzDb, &ctx) : VMDB_E_NULL;
   if (ret < 0) {
      Log("Unable to create ctx: %d.\n", ret);
   } else {
      if (duzPoll == NULL) {
         NOT_IMPLEMENTED();
      }
      ret = Vmdb_PollRegister(ctx, duzPoll);
      if (ret < 0) {
         Log("Vmdb_PollRegister: fail, code %d\n", ret);
      } else {
         bridge = DUZInterface_CreateFromCtx(ctx, vmPath, callbacks, data);
      }
   }
   if (bridge == NULL) {
      Log("DUZInterface_Create: fail\n");
   }
   if (ctx != NULL) {
      Vmdb_FreeCtx(ctx);
   }
   return bridge;
}

DUZInterface *
DUZInterface_CreateFromCtx(VmdbCtx *ctx, const char *vmPath,
                           const DUZInterfaceCallbacks *callbacks, void *data)
{
   ASSERT(ctx != NULL && vmPath != NULL && callbacks != NULL);
   DUZInterface *bridge = new DUZInterface();
   bridge->data = data;
   bridge->cb = *callbacks;
   bridge->vmPath = vmPath;
   if (!bridge->vmPath.empty() && bridge->vmPath.back() != '/') {
      bridge->vmPath += '/';
   }
   VmdbResult ret = Vmdb_CloneCtx(ctx, 15, &bridge->ctx);
   bool ok = ret >= 0;
   if (ok && (ret = Vmdb_SetCtxParam(bridge->ctx, VMDB_P_CALLBACK_FN, (uintptr_t)Dispatch)) < 0) {
      Log("Vmdb_SetCtxParam(CALLBACK_FN): fail, code %d\n", ret);
      ok = false;
   }
   if (ok && (ret = Vmdb_SetCtxParam(bridge->ctx, VMDB_P_CALLBACK_CTX, (uintptr_t)bridge)) < 0) {
      Log("Vmdb_SetCtxParam(CALLBACK_CTX): fail, code %d\n", ret);
      ok = false;
   }
   if (ok && (ret = Vmdb_SetCurrentPath(bridge->ctx, bridge->vmPath.c_str())) < 0) {
      Log("Vmdb_SetCurrentPath: fail, path %s, code %d\n", vmPath, ret);
      ok = false;
   }
   if (ok && Vmdb_RegisterCallback(bridge->ctx, "guest/caps/resolutionSet", VMDB_CB_CHANGES,
                                   (uintptr_t)OnResolutionSetCap) < 0) {
      ok = false;
   }
   if (ok && (ret = Vmdb_SetCurrentPath(bridge->ctx, "duz/")) < 0) {
      Log("Vmdb_SetCurrentPath: fail, path duz/, code %d\n", ret);
      ok = false;
   }
   for (const Registration &r : DUZ_REGISTRATIONS) {
      if (ok && Vmdb_RegisterCallback(bridge->ctx, r.path, r.flags, (uintptr_t)r.handler) < 0) {
         ok = false;
      }
   }
   if (!ok) {
      Log("DUZInterface_CreateFromCtx: fail\n");
      if (bridge->ctx != NULL) {
         Vmdb_FreeCtx(bridge->ctx);
      }
      delete bridge;
      return NULL;
   }
   return bridge;
}

void
DUZInterface_Destroy(DUZInterface *bridge)
{
   if (bridge == NULL) {
      return;
   }
   for (const Registration &r : DUZ_REGISTRATIONS) {
      Vmdb_UnregisterCallback(bridge->ctx, r.path, (uintptr_t)r.handler);
   }
   Vmdb_FreeCtx(bridge->ctx);
   delete bridge;
}

bool
DUZInterface_IsPresent(DUZInterface *bridge)
{
   ASSERT(bridge != NULL);
   return ReadIntOr(bridge, "present", 0) != 0;
}

int
DUZInterface_GetGrabState(DUZInterface *bridge)
{
   ASSERT(bridge != NULL);
   char value[64];
   if (Vmdb_Get(bridge->ctx, "grabState/val", value, sizeof value) < 0) {
      Log("Bad value for grabState: (unreadable)\n");
      return DUZIF_UNGRABBED_HARD;
   }
   if (strcmp(value, "grabbed") == 0) {
      return DUZIF_GRABBED;
   }
   if (strcmp(value, "ungrabbedSoft") == 0) {
      return DUZIF_UNGRABBED_SOFT;
   }
   if (strcmp(value, "ungrabbedHard") != 0) {
      Log("Bad value for grabState: %s\n", value);
   }
   return DUZIF_UNGRABBED_HARD;
}

int
DUZInterface_GetWindowState(DUZInterface *bridge)
{
   ASSERT(bridge != NULL);
   if (Vmdb_IsSet(bridge->ctx, "windowState/val") != 0) {
      return DUZIF_WINDOW_UNSET;
   }
   char value[64];
   if (Vmdb_Get(bridge->ctx, "windowState/val", value, sizeof value) < 0) {
      Log("Bad value for windowState: (unreadable)\n");
      return DUZIF_WINDOW_UNSET;
   }
   if (strcmp(value, "fullScreen") == 0) {
      return DUZIF_FULL_SCREEN;
   }
   if (strcmp(value, "windowed") == 0) {
      return DUZIF_WINDOWED;
   }
   Log("Bad value for windowState: %s\n", value);
   return DUZIF_WINDOW_UNSET;
}

bool
DUZInterface_IsFullScreen(DUZInterface *bridge)
{
   return DUZInterface_GetWindowState(bridge) == DUZIF_FULL_SCREEN;
}

bool
DUZInterface_IsGrabbed(DUZInterface *bridge)
{
   return DUZInterface_GetGrabState(bridge) == DUZIF_GRABBED;
}

int
DUZInterface_GetVirtualScreenWidth(DUZInterface *bridge)
{
   ASSERT(bridge != NULL);
   return ReadIntOr(bridge, "virtualScreen/width", -1);
}

int
DUZInterface_GetVirtualScreenHeight(DUZInterface *bridge)
{
   ASSERT(bridge != NULL);
   return ReadIntOr(bridge, "virtualScreen/height", -1);
}

bool
DUZInterface_CanSetGuestResolution(DUZInterface *bridge)
{
   ASSERT(bridge != NULL);
   std::string path = bridge->vmPath + "guest/caps/resolutionSet/";
   int32_t value = 0;
   return Vmdb_GetInt(bridge->ctx, path.c_str(), &value) >= 0 && value != 0;
}

int
DUZInterface_GetDuzWindow(DUZInterface *bridge, int uiWindow)
{
   ASSERT(bridge != NULL);
   char el[VMDB_PATH_SIZE];
   for (VmdbResult r = Vmdb_GetFirstChild(bridge->ctx, "consoles/local", el); r == 0;
        r = Vmdb_GetNextSibling(bridge->ctx, el, el)) {
      size_t n = strlen(el);
      if (n >= 3 && strcmp(el + n - 3, "/#/") == 0) {
         continue;   // the schema's template
      }
      int32_t ui = 0, duz = 0;
      if (Vmdb_GetInt(bridge->ctx, (std::string(el) + "uiWindow").c_str(), &ui) < 0) {
         return 0;
      }
      if (uiWindow == 0 || ui == uiWindow) {
         if (Vmdb_GetInt(bridge->ctx, (std::string(el) + "duzWindow").c_str(), &duz) < 0) {
            return 0;
         }
         return duz;
      }
   }
   return 0;
}

bool
DUZInterface_SendFocusEvent(DUZInterface *bridge)
{
   return SetInt(bridge, "focusEvent", 1);
}

bool
DUZInterface_SendCtrlAltDel(DUZInterface *bridge)
{
   return SetInt(bridge, "ctrlAltDelEvent", 1);
}

bool
DUZInterface_SetView(DUZInterface *bridge, int window)
{
   return SetInt(bridge, "view/val", window);
}

bool
DUZInterface_SetFullscreenDesktop(DUZInterface *bridge, int desktop)
{
   return SetInt(bridge, "fullscreenDesktop", desktop);
}

bool
DUZInterface_SetReleaseEvent(DUZInterface *bridge, bool on)
{
   return SetBool(bridge, "releaseEvent", on);
}

bool
DUZInterface_SetAllowButtonDownMotionUngrab(DUZInterface *bridge, bool on)
{
   return SetBool(bridge, "allowButtonDownMotionUngrab", on);
}

bool
DUZInterface_SetAllowKeyboardUngrab(DUZInterface *bridge, bool on)
{
   return SetBool(bridge, "allowKeyboardUngrab", on);
}

bool
DUZInterface_SetHookedKeys(DUZInterface *bridge, const char *keys)
{
   ASSERT(bridge != NULL && keys != NULL);
   return Vmdb_Set(bridge->ctx, "uiHookedKeys/keylist", keys) >= 0;
}

bool
DUZInterface_SetAttemptReconnect(DUZInterface *bridge, bool on)
{
   return SetBool(bridge, "remote/attemptReconnect", on);
}

bool
DUZInterface_SetClip(DUZInterface *bridge, int x, int y, int width, int height)
{
   ASSERT(bridge != NULL);
   if (Vmdb_BeginTransaction(bridge->ctx) < 0) {
      return false;
   }
   bool ok = Vmdb_SetInt(bridge->ctx, "view/clip/x", x) >= 0 &&
             Vmdb_SetInt(bridge->ctx, "view/clip/y", y) >= 0 &&
             Vmdb_SetInt(bridge->ctx, "view/clip/width", width) >= 0 &&
             Vmdb_SetInt(bridge->ctx, "view/clip/height", height) >= 0;
   return Vmdb_EndTransaction(bridge->ctx, ok) >= 0 && ok;
}

bool
DUZInterface_SetFullScreen(DUZInterface *bridge, bool on)
{
   ASSERT(bridge != NULL);
   return RequestState(bridge, "windowState", on ? "fullScreen" : "windowed");
}

bool
DUZInterface_Grab(DUZInterface *bridge, int reason)
{
   ASSERT(bridge != NULL);
   int state = DUZInterface_GetGrabState(bridge);
   if (state == DUZIF_GRABBED) {
      return true;
   }
   if (reason < 0 || reason > 3 || (reason == 0 && state != DUZIF_UNGRABBED_SOFT)) {
      return false;
   }
   return RequestState(bridge, "grabState", "grabbed");
}

int
DUZInterface_JobIdOf(const char *elementPath)
{
   const char *hash = strrchr(elementPath, '#');
   if (hash == NULL) {
      return -1;
   }
   char *end = NULL;
   long id = strtol(hash + 1, &end, 16);
   if (end == hash + 1 || id < 0 || id > 0x7fffffff) {
      return -1;
   }
   return (int)id;
}

int
DUZInterface_SetGuestResolution(DUZInterface *bridge, int width, int height)
{
   ASSERT(bridge != NULL);
   if (!DUZInterface_CanSetGuestResolution(bridge)) {
      return 0;
   }
   const std::string &vm = bridge->vmPath;
   char state[64] = "";
   VmdbResult ret = Vmdb_Get(bridge->ctx, (vm + "ruk/execState/val").c_str(), state,
                             sizeof state);
   if (ret >= 0 && strcmp(state, "poweredOn") != 0) {
      return -1;
   }
   char job[VMDB_PATH_SIZE];
   int id = -1;
   if (ret >= 0) {
      ret = Vmdb_NewArrayIndex(bridge->ctx, (vm + "guest/resolutionSetJob/#").c_str(), job);
   }
   if (ret >= 0) {
      ret = Vmdb_SetInt(bridge->ctx, (std::string(job) + "in/width/").c_str(), width);
   }
   if (ret >= 0) {
      ret = Vmdb_SetInt(bridge->ctx, (std::string(job) + "in/height/").c_str(), height);
   }
   if (ret >= 0) {
      ret = Vmdb_RegisterCallback(bridge->ctx, (std::string(job) + "status/").c_str(),
                                  VMDB_CB_CHANGES, (uintptr_t)OnJobStatus);
   }
   if (ret >= 0) {
      ret = Vmdb_SetBool(bridge->ctx, (std::string(job) + "run/").c_str(), true);
   }
   if (ret >= 0 && (id = DUZInterface_JobIdOf(job)) < 0) {
      ret = VMDB_E_FAIL;
   }
   if (ret == VMDB_E_ACCESS) {
      Log("Resolution change permission denied\n");
   } else if (ret < 0) {
      Log("Resolution change failed: %d\n", ret);
   }
   return ret < 0 ? -1 : id;
}

bool
DUZInterface_Reconnect(DUZInterface *bridge, bool sslRequired)
{
   ASSERT(bridge != NULL);
   char cmd[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE], saved[VMDB_PATH_SIZE];
   if (Vmdb_NewArrayIndex(bridge->ctx, "remote/cmd/##", cmd) < 0 ||
       Vmdb_GetCurrentPath(bridge->ctx, saved) < 0 ||
       Vmdb_GetAbsPath(bridge->ctx, cmd, abs) < 0 ||
       Vmdb_SetCurrentPath(bridge->ctx, abs) < 0) {
      return false;
   }
   bool ok = Vmdb_BeginTransaction(bridge->ctx) >= 0;
   bool open = ok;
   ok = ok && Vmdb_Set(bridge->ctx, "op", "reconnect") >= 0 &&
        Vmdb_SetBool(bridge->ctx, "op/reconnect/in/sslRequired", sslRequired) >= 0 &&
        Vmdb_RegisterCallback(bridge->ctx, "status", VMDB_CB_RECURSIVE | VMDB_CB_CHANGES,
                              (uintptr_t)OnReconnectComplete) >= 0;
   ok = Vmdb_SetCurrentPath(bridge->ctx, saved) >= 0 && ok;
   if (open) {
      ok = Vmdb_EndTransaction(bridge->ctx, ok) >= 0 && ok;
   }
   return ok;
}
