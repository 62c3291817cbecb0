/*
 * appVmdb.cpp --
 *
 *    The console database and the local host: the principal, the database
 *    (plain or on a named memory map), the console's schema additions, the
 *    application's context, the host-device client with the in-process
 *    host services, and the local host object.
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <selinux/selinux.h>

#include "app.h"
#include "cui/cui.h"
#include "cui/localHost.h"
#include "cui/prefs.h"
#include "hostDeviceInfo.h"
#include "log.h"
#include "panic.h"
#include "preference.h"
#include "vazeGtkVmdb.h"
#include "vazeVmdb.h"
#include "vmclient.h"
#include "vmdbMemMap.h"
#include "vmdbPath.h"
#include "vmdbPoll.h"
#include "vmdbSchemaDecl.h"
#include "vmlistMgr.h"
#include "window.h"

namespace ui {

// Brings up the console database and, on top of it, the host services and the local host object.
// InitVmdb settles the principal, allocates the database, adds the console's schema nodes and then
// makes mCtx; InitHostDevices builds the client on that context, and InitLocalHost publishes the
// client's root path. The order matters: allocating a context reads mDb and mPrincipal, and
// InitLocalHost reads mVMClient. Failures in these start-up steps end in Panic or an assertion, so
// their callers get no error to test.
static const size_t MEMMAP_SIZE = 16u * 1024 * 1024;
/* Flags of the host-device client; 4 more runs the host services under
 * the SELinux security policy. */
static const uint32_t VMCLIENT_FLAGS = 64;
static const uint32_t VMCLIENT_FLAG_SELINUX = 4;
static const int HOST_DEVICES_HOTPLUG = 2;

static const char *const MODE_VALUES[] = {"console", "atelier", NULL};

static const VmdbSchemaDeclStep CONSOLE_SCHEMA[] = {
   SD_NODE("vm"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_TYPED("pvnModel", VMDB_TYPE_STR, ""),
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("appdata"), SD_ENTER,
      SD_NODE("Tamric"), SD_ENTER,
         SD_NODE("vaze"), SD_ENTER,
            SD_STR("currentHost"),
            SD_STR("localHost"),
            SD_ENUM("mode", MODE_VALUES, "console"),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
};

/* The database calls back through the context: function(app, changes). */
static void
VAZEAppCallbackTrampoline(uintptr_t first, uintptr_t function, VmdbTuple *second)
{
   reinterpret_cast<void (*)(uintptr_t, VmdbTuple *)>(function)(first, second);
}

// The answer depends on mCmdLine, so the command line must be parsed first. With a security
// context the name is read once and kept in mUserName; the returned pointer then holds as long as
// that string is unchanged.
const char *
VAZEAppGetUserName(App *app)
{
   if (!app->mCmdLine.securityContext) {
      return "kvm";
   }
   if (!app->mUserName.empty()) {
      return app->mUserName.c_str();
   }
   char *context = nullptr;
   if (getcon(&context) != 0 || context == nullptr) {
      Panic("security_sid_to_context failed: %s\nAre you running on SE Linux?\n",
            strerror(errno));
   }
   // The text after the last colon is the name: a context of "a:b:c_t" gives "c_t", from which
   // InitVmdb builds the principal "U:c_t".
   const char *colon = strrchr(context, ':');
   if (colon == nullptr) {
      freecon(context);
      NOT_IMPLEMENTED();
   }
   // colon points into context, so the name has to be copied before freecon releases it.
   app->mUserName = colon + 1;
   freecon(context);
   Log("SELinux: VAZEAppGetUserName() return '%s'\n", app->mUserName.c_str());
   return app->mUserName.c_str();
}

// Each step runs only if the one before it succeeded, so the log line carries the first error. An
// empty principal is passed as a null pointer.
VmdbCtx *
VAZEAppAllocCtx(App *app)
{
   VmdbCtx *ctx = nullptr;
   VmdbResult res = Vmdb_AllocCtxEx(app->mDb, app->mPrincipal.empty() ? nullptr
                                                                      : app->mPrincipal.c_str(),
                                    &ctx);
   if (res >= 0) {
      res = Vmdb_PollRegister(ctx, app->mPoll);
   }
   if (res >= 0) {
      res = Vmdb_SetCtxParam(ctx, VMDB_P_WAIT_FN, (uintptr_t)&VAZEGtkVmdb_PumpEvents);
   }
   if (res < 0) {
      Log("VAZEAppAllocCtx: unable to allocate context: %s\n", Vmdb_GetErrorText(res));
   }
   return ctx;
}

int
VAZEAppFreeCtx(App *, VmdbCtx *ctx)
{
   if (ctx != nullptr) {
      // Undoes VAZEAppAllocCtx in reverse: the poll registration goes while the context still
      // exists.
      Vmdb_PollUnregister(ctx);
      Vmdb_FreeCtx(ctx);
   }
   return 0;
}

void
App::InitVmdb()
{
   mPrincipal = std::string("U:") + VAZEAppGetUserName(this);
   if (!mCmdLine.mapNameGiven) {
      if (Vmdb_AllocDb(&mDb) < 0) {
         Panic("InitVmdb(): Vmdb_AllocDb(): error\n");
      }
   } else {
      int res = Vmdb_AllocSimpleMemMap(mCmdLine.mapName.c_str(), MEMMAP_SIZE, &mMemMap);
      // -6 gets its own message; other negative results are described through errno, so nothing
      // that could change errno may come between the call and these tests.
      if (res == -6) {
         Panic("Invalid memory map name\n");
      } else if (res < 0) {
         Panic("Failed to allocate a memory mapping: %s\n", strerror(errno));
      }
      VmdbResult dbRes = Vmdb_AllocDbOnMemMap(mMemMap, &mDb);
      if (dbRes < 0) {
         Panic("InitVmdb: failed to initailize VMDB from memory mapping: %s\n",
               Vmdb_GetErrorText(dbRes));
      }
   }
   // The schema goes in before mCtx is made, so the application's context starts on a database
   // that already has the console's nodes.
   AugmentSchema();
   mCtx = VAZEAppAllocCtx(this);
   ASSERT(mCtx != nullptr);
   ASSERT(Vmdb_SetCtxParam(mCtx, VMDB_P_CALLBACK_FN, (uintptr_t)&VAZEAppCallbackTrampoline) >=
          0);
   ASSERT(Vmdb_SetCtxParam(mCtx, VMDB_P_WAIT_FN, (uintptr_t)&VAZEGtkVmdb_PumpEvents) >= 0);
   ASSERT(Vmdb_SetCtxParam(mCtx, VMDB_P_CALLBACK_CTX, (uintptr_t)this) >= 0);
}

void
App::AugmentSchema()
{
   VmdbSchemaDeclCtx decl;
   if (VmdbSchemaDecl_InitCtx(&decl, mDb, "/") < 0) {
      Panic("AugmentSchema(): error\n");
   }
   VMDB_SCHEMA_DECL_RUN(&decl, "app", CONSOLE_SCHEMA);
   if (decl.status >= 0) {
      // Depth is back at 0 when each SD_ENTER has its SD_LEAVE, five of each in the table. A
      // failed run is not held to this, as it may have stopped inside a node.
      ASSERT(decl.depth == 0);
   }
   if (decl.status < 0) {
      Panic("AugmentSchema(): error\n");
   }
}

VMClient *
App::InitHostDevices()
{
   if (Preference_GetBool(true, "useHAL")) {
      HostDeviceInfo_Init(HOST_DEVICES_HOTPLUG);
   } else {
      Log("App: host-device discovery is off (useHAL)\n");
   }
   uint32_t flags = VMCLIENT_FLAGS;
   if (mCmdLine.securityContext) {
      // With a security context the client gets 64 | 4 = 68, otherwise 64.
      flags |= VMCLIENT_FLAG_SELINUX;
   }
   char *err = nullptr;
   VMClient *client = nullptr;
   if (VMClient_AllocVMClient(mCtx, mPoll, flags, &err, &client) < 0) {
      Panic("Unable to alloc client: %s\n", err != nullptr ? err : "");
   }
   free(err);
   VMClient_SetRukArgs(client, mCmdLine.RukArgs());
   return client;
}

void
App::InitLocalHost()
{
   // Failing calls in this block throw vmdb::Error, so a single handler reports them and ends the
   // program.
   try {
      if (VmListMgr_Alloc(mDb, mPoll, &mVmListMgr) < 0) {
         throw vmdb::Error("list manager allocation failed");
      }
      char path[VMDB_PATH_SIZE] = "";
      VmdbResult res = VMClient_GetRootPath(mVMClient, path);
      if (res < 0) {
         throw vmdb::Error(res);
      }
      mAppCtx->Set(VAZEVMDB_LOCAL_HOST, std::string(path));
      mLocalHost = new cui::LocalHost(nullptr, mAppCtx, path);
      cui::SetLocalHost(mLocalHost);
      char word[16] = "";
      // word starts empty, and just "1" or "true" in any letter case selects atelier; with an
      // empty value InitProductMode gets 1 rather than 0.
      Vmdb_Get(mCtx, "/user/prefState/val/vaze/atelierMode/", word, sizeof word);
      const bool atelier = strcmp(word, "1") == 0 || strcasecmp(word, "true") == 0;
      mPrefs->InitProductMode(atelier ? 0 : 1);
      if (atelier) {
         // The current host object comes with host switching; its path
         // is the local host's from here on.
         res = VAZEVmdb_AppSetCurrentHost(mCtx, path);
         if (res < 0) {
            throw vmdb::Error(res);
         }
      }
      mAppCtx->RegisterCallback("/vm/#/duz/tabKeyEvent/",
                                vmdb::Context::ChangesSlot(
                                   sigc::mem_fun(*this, &App::OnTabKeyEvent)),
                                false);
   } catch (const vmdb::Error &e) {
      Panic("Unable to initialize host: %s\n", e.what());
   }
}

} // namespace ui
