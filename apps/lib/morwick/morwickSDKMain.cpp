/*
 * morwickSDKMain.cpp --
 *
 *    Library start-up, global state and the host-level operations
 *    (morwickSDKMain.h).  Connect and disconnect come from the
 *    application's main thread; the once-flags need no lock.
 */
#include "morwick/morwickSDKMain.h"
#include "morwick/morwickVM.h"

#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include "asyncsocket.h"
#include "cnx.h"
#include "diskLib.h"
#include "duzInterface.h"
#include "hostinfo.h"
#include "log.h"
#include "morwick/morwickJob.h"
#include "panic.h"
#include "preference.h"
#include "runtimeHooks.h"
#include "ssl.h"
#include "util.h"
#include "vmdbPoll.h"

static const char kLeakReportKey[] = "OmnelHandleLeakReportFile";
/* The library's own log: the file the preference names, else one in the
 * private temporary directory. */
static const char kLogFileKey[] = "Omnel.log.filename";
static const char kLogPrefix[] = "Omnel";
/* Where the run-time loading form of the SSL layer would look, and the
 * preference that moves it. */
static const char kDefaultLibDir[] = "/usr/lib/tamric-server-console";
static const char kLibDirKey[] = "libdir";

static MorwickGlobalState *globalState;
static bool typesInitialized;
static bool runtimeInitialized;
static bool socketsInitialized;
/* Once per process: the log stays open after a teardown, and a later
 * set-up goes on writing to it. */
static bool logInitialized;

MorwickGlobalState *
Morwick_GetGlobalState(void)
{
   return globalState;
}

/* ---- Global state ---- */

/* Passes of the poll loop that the host services get to let go of the
 * database after they were told to exit (each at most 10 ms when idle). */
static const int kDrainPasses = 500;

/* The host services free their instance on the poll loop: run it until
 * their watches are gone, since the workers have stopped by now. */
static void
MorwickDrainHostServices(VmdbPoll *poll)
{
   for (int pass = 0; pass < kDrainPasses; pass++) {
      if (VmdbPoll_IsGtk(poll)) {
         if (!g_main_context_iteration(nullptr, FALSE)) {
            return;
         }
      } else {
         if (VmdbPollPlain_WatchCount(poll) == 0) {
            return;
         }
         VmdbPollPlain_RunOnce(poll, 10);
      }
   }
}

static void
MorwickFreeGlobal(MorwickGlobalState *global)
{
   if (global->queue != nullptr) {
      MorwickAsyncOps_Exit(global->queue);
   }
   MorwickVM_ChannelShutdown(global->poll);
   if (global->hostServices != nullptr) {
      VMHS_Exit(global->hostServices);
      MorwickDrainHostServices(global->poll);
   }
   if (global->db != nullptr) {
      VmdbDb_Release(global->db);
   }
   if (!(global->options & MORWICK_OPTION_CALLER_DRIVEN)) {
      DUZInterface_Exit();
   }
   if (global->poll != nullptr) {
      VmdbPoll_Release(global->poll);
   }
   free(global->programDir);
   free(global->leakReportFile);
   free(global);
}

/* The pieces of the runtime the library owns when the caller has not set
 * the runtime up (no option 0x1). */
static OmnelError
MorwickInitRuntime(uint32_t options)
{
   if (runtimeInitialized) {
      return OMNEL_OK;
   }
   if (CommonState_Get() == nullptr) {
      CommonState_Init();
   }
   /* The library has no GLib loop of its own to save preferences from, so
    * the preference state is always allocated before the load (the state
    * option 0x4 asks for) in the form that schedules no poll. */
   Preference_IDontWantPoll();
   Preference_Init();
   SSL_Init(nullptr, kDefaultLibDir, kLibDirKey);
   if (!Cnx_Init()) {
      SSL_Exit();
      Preference_Exit();
      return OMNEL_E_FAIL;
   }
   /* A program that opened its own log keeps it: the library's lines go
    * there. */
   if (!(options & MORWICK_OPTION_NO_LOG) && !logInitialized) {
      if (!Log_IsInitialized()) {
         Log_Init(nullptr, kLogFileKey, "", kLogPrefix, "1");
      }
      logInitialized = true;
   }
   if (!DiskLib_Init()) {
      Cnx_Exit();
      SSL_Exit();
      Preference_Exit();
      return OMNEL_E_OUT_OF_MEMORY;
   }
   runtimeInitialized = true;
   return OMNEL_OK;
}

static void
MorwickExitRuntime(void)
{
   if (runtimeInitialized) {
      DiskLib_Exit();
      Cnx_Exit();
      SSL_Exit();
      Preference_Exit();
      runtimeInitialized = false;
   }
}

OmnelError
Morwick_SetupGlobalState(uint32_t options, int32_t threadCount, VmdbPoll *poll, VmdbDb *db,
                         MorwickGlobalState **out)
{
   bool embedded = (options & MORWICK_OPTION_CALLER_DRIVEN) != 0;
   OmnelError err;
   if (!typesInitialized) {
      if ((err = Morwick_InitHandleTypes()) != OMNEL_OK) {
         return err;
      }
      typesInitialized = true;
   }
   if (!embedded && (err = MorwickInitRuntime(options)) != OMNEL_OK) {
      return err;
   }
   Log("Morwick Init: setting up global state (%d threads)\n", threadCount);
   if (!socketsInitialized) {
      if (AsyncSocket_Init() != 0) {
         if (!embedded) {
            MorwickExitRuntime();
         }
         return OMNEL_E_OUT_OF_MEMORY;
      }
      socketsInitialized = true;
   }

   auto *global = (MorwickGlobalState *)Util_SafeCalloc(1, sizeof(MorwickGlobalState));
   global->options = options;
   if (embedded) {
      if (poll == nullptr) {
         free(global);
         return OMNEL_E_INVALID_ARG;
      }
      VmdbPoll_AddRef(poll);
      global->poll = poll;
   } else {
      /* Workers run the plain form's own loop; without workers the
       * application's GLib loop runs the queue. */
      global->poll = (options & MORWICK_OPTION_NO_WORKERS) ? VmdbPoll_AllocOnGtk()
                                                           : VmdbPollPlain_Alloc();
      if (global->poll == nullptr) {
         free(global);
         return OMNEL_E_OUT_OF_MEMORY;
      }
      global->ownPoll = true;
   }
   if (db != nullptr) {
      VmdbDb_AddRef(db);
      global->db = db;
   } else if (Vmdb_AllocDb(&global->db) != VMDB_S_OK) {
      global->db = nullptr;
      MorwickFreeGlobal(global);
      return RUKI_VMDB_ERROR;
   } else {
      global->ownDb = true;
   }
   if (!(options & MORWICK_OPTION_NO_HOST_SERVICES)) {
      uint32_t mode = (options & MORWICK_OPTION_ALLOC_PREFERENCES)
                         ? (VMHS_SINGLE_USER | VMHS_DAEMON)
                         : VMHS_SINGLE_USER;
      if (VMHS_Init(global->db, global->poll, nullptr, mode, &global->hostServices) !=
          VMDB_S_OK) {
         global->hostServices = nullptr;
         MorwickFreeGlobal(global);
         return RUKI_VMDB_ERROR;
      }
   }
   if (!embedded && !DUZInterface_Init(global->db, global->poll)) {
      MorwickFreeGlobal(global);
      return RUKI_VMDB_ERROR;
   }
   if ((err = MorwickAsyncOps_Init(options, threadCount, global->poll, &global->queue)) !=
       OMNEL_OK) {
      global->queue = nullptr;
      MorwickFreeGlobal(global);
      return err;
   }
   MorwickAsyncOps_SetCurrent(global->queue);
   global->leakReportFile = Preference_GetPathName(nullptr, kLeakReportKey);
   *out = global;
   return OMNEL_OK;
}

void
Morwick_TeardownGlobalState(MorwickGlobalState *global)
{
   if (global->leakReportFile != nullptr) {
      Morwick_WriteLeakReport(global->leakReportFile);
   }
   uint32_t options = global->options;
   MorwickFreeGlobal(global);
   typesInitialized = false;
   socketsInitialized = false;
   if (!(options & MORWICK_OPTION_CALLER_DRIVEN)) {
      MorwickExitRuntime();
   }
   if (globalState == global) {
      globalState = nullptr;
   }
}

/* ---- Connect and disconnect ---- */

static void
MorwickHostFree(void *data)
{
   free(data);
}

static const MorwickTypeOps kHostOps = {
   .freeTypeData = MorwickHostFree,
};

static OmnelError
MorwickCreateHost(MorwickGlobalState *global, int32_t hostType, uint32_t options,
                  MorwickHandle *hostId)
{
   auto *host = (MorwickHostRecord *)Util_SafeCalloc(1, sizeof(MorwickHostRecord));
   host->hostType = hostType;
   host->options = options;
   host->global = global;
   __atomic_fetch_add(&global->refCount, 1, __ATOMIC_ACQ_REL);
   if (Vmdb_AllocCtx(global->db, &host->ctx) != VMDB_S_OK) {
      __atomic_fetch_sub(&global->refCount, 1, __ATOMIC_ACQ_REL);
      free(host);
      return RUKI_VMDB_ERROR;
   }
   /* Its callbacks run on the library's poll (freeing the context ends
    * the registration). */
   if (Vmdb_PollRegister(host->ctx, global->poll) < 0) {
      Vmdb_FreeCtx(host->ctx);
      __atomic_fetch_sub(&global->refCount, 1, __ATOMIC_ACQ_REL);
      free(host);
      return RUKI_VMDB_ERROR;
   }
   MorwickHandleState *h = Morwick_AllocHandle(MORWICK_HANDLE_HOST, nullptr, nullptr, hostId);
   if (h == nullptr) {
      Vmdb_FreeCtx(host->ctx);
      __atomic_fetch_sub(&global->refCount, 1, __ATOMIC_ACQ_REL);
      free(host);
      return OMNEL_E_TOO_MANY_HANDLES;
   }
   MORWICK_LOCK(h);
   h->typeData = host;
   h->ops = &kHostOps;
   MORWICK_UNLOCK(h);
   host->handleId = *hostId;
   host->handle = h;
   host->connected = true;
   MorwickHandles_SetCurrentHost(host);
   return OMNEL_OK;
}

MorwickHandle
Morwick_Init(int32_t apiVersion, int32_t hostType, const char *hostName, int32_t hostPort,
             const char *userName, const char *password, uint32_t options,
             MorwickHandle propertyList, VmdbPoll *poll, VmdbDb *db, int32_t threadCount,
             MorwickGlobalState *global, OmnelEventProc callback, void *clientData)
{
   (void)propertyList;
   (void)password;
   if (options & MORWICK_OPTION_NO_WORKERS) {
      options &= ~(uint32_t)MORWICK_OPTION_CALLER_DRIVEN;
   }
   if (global == nullptr) {
      if (globalState == nullptr &&
          Morwick_SetupGlobalState(options, threadCount, poll, db, &globalState) != OMNEL_OK) {
         globalState = nullptr;
         return MORWICK_INVALID_HANDLE;
      }
      global = globalState;
   }
   MorwickHandle job = Morwick_CreateJobWithCallback(callback, clientData);
   if (job == MORWICK_INVALID_HANDLE) {
      return MORWICK_INVALID_HANDLE;
   }
   Log("Morwick Init: version %d, hostType %d, hostName %s, hostPort %d, options 0x%x\n",
       apiVersion, hostType, hostName ? hostName : "(null)", hostPort, options);

   OmnelError err = OMNEL_OK;
   MorwickHandle hostId = MORWICK_INVALID_HANDLE;
   if (apiVersion >= 2 || hostType < MORWICK_HOST_LOCAL || hostType > MORWICK_HOST_GUEST_PROXY) {
      err = OMNEL_E_INVALID_ARG;
   } else if (hostType == MORWICK_HOST_SERVER && (userName == nullptr || *userName == '\0')) {
      err = OMNEL_E_HOST_USER_PERMISSIONS;
   } else if (hostType != MORWICK_HOST_LOCAL) {
      /* Server hosts need the server host proxy; the guest proxy is not provided. */
      err = OMNEL_E_NOT_SUPPORTED;
   } else {
      err = MorwickCreateHost(global, hostType, options, &hostId);
   }
   if (err != OMNEL_OK && hostId != MORWICK_INVALID_HANDLE) {
      Morwick_HostDisconnect(hostId);
      hostId = MORWICK_INVALID_HANDLE;
   }
   MorwickJob_FinishPartWithHandle(job, hostId, err, MORWICK_JOB_RESULT_HANDLE, hostId);
   return job;
}

MorwickHandle
Morwick_HostConnect(int32_t apiVersion, int32_t hostType, const char *hostName, int32_t hostPort,
                    const char *userName, const char *password, uint32_t options,
                    MorwickHandle propertyList, OmnelEventProc callback, void *clientData)
{
   return Morwick_Init(apiVersion, hostType, hostName, hostPort, userName, password, options,
                       propertyList, nullptr, nullptr, 0, nullptr, callback, clientData);
}

static MorwickHostRecord *
MorwickHostLookup(MorwickHandle id)
{
   void *data = nullptr;
   return Morwick_GetHandleState(id, MORWICK_HANDLE_HOST, &data) ? (MorwickHostRecord *)data
                                                                 : nullptr;
}

void
Morwick_HostDisconnect(MorwickHandle id)
{
   MorwickHostRecord *host = MorwickHostLookup(id);
   if (host == nullptr) {
      return;
   }
   MorwickGlobalState *global = host->global;
   MorwickAsyncOps_WaitIdle(global->queue);
   /* Machine handles the caller still holds let go of the host now; they
    * keep only its handle (their lock is its), which goes with the last. */
   MorwickVM_ForgetHost(host);
   MorwickAsyncOps_WaitIdle(global->queue);
   Vmdb_FreeCtx(host->ctx);
   host->ctx = nullptr;
   bool last = __atomic_sub_fetch(&global->refCount, 1, __ATOMIC_ACQ_REL) == 0;
   bool current = MorwickHandles_GetCurrentHost() == host;
   Morwick_MarkHandleDeleted(id); /* frees the record */
   MORWICK_RELEASE(id);
   if (last) {
      Morwick_TeardownGlobalState(global);
   }
   if (current) {
      MorwickHandles_SetCurrentHost(nullptr);
   }
}

/* ---- Host-level operations ---- */

static MorwickHandle
MorwickHostCommand(MorwickHandle id, const char *path, OmnelEventProc callback, void *clientData)
{
   MorwickHandle job = Morwick_CreateJobWithCallback(callback, clientData);
   if (job == MORWICK_INVALID_HANDLE) {
      return MORWICK_INVALID_HANDLE;
   }
   MorwickHostRecord *host = MorwickHostLookup(id);
   /* Only server hosts, through their proxy, register machines. */
   OmnelError err = (path == nullptr || host == nullptr) ? OMNEL_E_INVALID_ARG
                                                         : OMNEL_E_NOT_SUPPORTED;
   MorwickJob_FinishPart(job, id, err);
   return job;
}

MorwickHandle
Morwick_RegisterVM(MorwickHandle host, const char *path, OmnelEventProc callback,
                   void *clientData)
{
   return MorwickHostCommand(host, path, callback, clientData);
}

MorwickHandle
Morwick_UnregisterVM(MorwickHandle host, const char *path, OmnelEventProc callback,
                     void *clientData)
{
   return MorwickHostCommand(host, path, callback, clientData);
}

void
Morwick_SetProgramDirectory(const char *directory)
{
   if (directory == nullptr || globalState == nullptr) {
      return;
   }
   free(globalState->programDir);
   globalState->programDir = UTIL_STRDUP(directory);
}

void
Morwick_NormalizePath(char *path)
{
   if (path == nullptr) {
      return;
   }
   size_t out = 0;
   for (size_t in = 0; path[in] != '\0';) {
      path[out++] = path[in];
      in += (path[in] == '/' && path[in + 1] == '/') ? 2 : 1;
   }
   if (out >= 2 && path[out - 1] == '/') {
      out--;
   }
   path[out] = '\0';
}

void
Morwick_PumpEvents(MorwickHandle host)
{
   MorwickHostRecord *record = MorwickHostLookup(host);
   MorwickGlobalState *global = record ? record->global : globalState;
   if (global != nullptr) {
      MorwickAsyncOps_Pump(global->queue);
   }
}

bool
Morwick_IsWorkerThread(MorwickHandle host)
{
   MorwickHostRecord *record = MorwickHostLookup(host);
   return record != nullptr && MorwickAsyncOps_IsWorkerThread(record->global->queue);
}
