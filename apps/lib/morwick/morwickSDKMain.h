/*
 * morwickSDKMain.h --
 *
 *    Library start-up: connecting to a host sets up, once per process, the
 *    global state (handle types, the runtime pieces the library owns, its
 *    poll object and database, the host services, the remote-display
 *    bridge's module state and the operation queue) and creates a Host
 *    handle.  Every connect reports through a job whose property 3010 is
 *    the Host handle.  The last disconnect writes the leak report (when
 *    "OmnelHandleLeakReportFile" is set) and tears everything down.
 *
 *    Host type 1 is the local host.  Server hosts (2) complete their
 *    connect, register and unregister with 6 until the server host proxy
 *    exists; host type 3 is not provided and answers 6.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "morwick/morwickAsyncOps.h"
#include "morwick/morwickCallback.h"
#include "vmhs.h"

enum {
   MORWICK_HOST_LOCAL = 1,
   MORWICK_HOST_SERVER = 2,
   MORWICK_HOST_GUEST_PROXY = 3,
};

typedef struct MorwickGlobalState {
   int32_t refCount; /* atomic: one per Host handle */
   uint32_t options;
   VmdbPoll *poll;
   bool ownPoll;
   VmdbDb *db;
   bool ownDb;
   VMHSState *hostServices;
   char *programDir;
   MorwickAsyncOpQueue *queue;
   char *leakReportFile;
} MorwickGlobalState;

typedef struct MorwickHostRecord {
   int32_t hostType;
   MorwickHandle handleId;
   MorwickHandleState *handle;
   bool connected;
   MorwickGlobalState *global;
   uint32_t options;
   VmdbCtx *ctx;
} MorwickHostRecord;

MorwickHandle Morwick_HostConnect(int32_t apiVersion, int32_t hostType, const char *hostName,
                                  int32_t hostPort, const char *userName, const char *password,
                                  uint32_t options, MorwickHandle propertyList,
                                  OmnelEventProc callback, void *clientData);
MorwickHandle Morwick_Init(int32_t apiVersion, int32_t hostType, const char *hostName,
                           int32_t hostPort, const char *userName, const char *password,
                           uint32_t options, MorwickHandle propertyList, VmdbPoll *poll,
                           VmdbDb *db, int32_t threadCount, MorwickGlobalState *global,
                           OmnelEventProc callback, void *clientData);
void Morwick_HostDisconnect(MorwickHandle host);
OmnelError Morwick_SetupGlobalState(uint32_t options, int32_t threadCount, VmdbPoll *poll,
                                    VmdbDb *db, MorwickGlobalState **global);
void Morwick_TeardownGlobalState(MorwickGlobalState *global);
MorwickGlobalState *Morwick_GetGlobalState(void);

MorwickHandle Morwick_RegisterVM(MorwickHandle host, const char *path, OmnelEventProc callback,
                                 void *clientData);
MorwickHandle Morwick_UnregisterVM(MorwickHandle host, const char *path, OmnelEventProc callback,
                                   void *clientData);
void Morwick_SetProgramDirectory(const char *directory);
void Morwick_NormalizePath(char *path);
/* One pass of the queue's poll loop in the caller (no workers only). */
void Morwick_PumpEvents(MorwickHandle host);
bool Morwick_IsWorkerThread(MorwickHandle host);
