/*
 * duzInterface.h --
 *
 *    The remote-display bridge for clients without the console's class
 *    layers: one bridge per machine follows and steers that machine's
 *    remote screen through its "duz/" subtree (presence, guest size, grab
 *    and window states, released and hooked keys, events, the peer's
 *    connection, local consoles) and sends the matching requests and
 *    commands.
 *
 *    The module keeps one database and one poll implementation on which
 *    every bridge runs: DUZInterface_Init takes a reference on the database
 *    and starts the poll implementation (its first entry);
 *    DUZInterface_Exit stops the poll implementation (its second entry) and
 *    drops the database reference.  Both are null before Init and after
 *    Exit; every bridge is destroyed before Exit.
 *
 *    Callbacks run from that poll implementation.  What the peer writes is
 *    read defensively: change data with several records is handled record
 *    by record, records of another kind are ignored (logged), and an
 *    unknown grab or window state reads as 0 (logged).
 */
#pragma once

#include <stdbool.h>

#include "vmdb.h"

typedef struct DUZInterface DUZInterface;

/* Grab states, as the callbacks and DUZInterface_Grab see them. */
#define DUZIF_UNGRABBED_HARD 0
#define DUZIF_UNGRABBED_SOFT 1
#define DUZIF_GRABBED 2
/* Window states. */
#define DUZIF_WINDOW_UNSET 0
#define DUZIF_WINDOWED 1
#define DUZIF_FULL_SCREEN 2

/* Each may be null. */
typedef struct DUZInterfaceCallbacks {
   void (*presentCb)(DUZInterface *bridge, void *data, int present);
   void (*grabStateCb)(DUZInterface *bridge, void *data, int grabState);
   void (*releaseEventCb)(DUZInterface *bridge, void *data, bool released);
   void (*virtualScreenCb)(DUZInterface *bridge, void *data);
   void (*windowStateCb)(DUZInterface *bridge, void *data, int windowState);
   void (*hookedKeyCb)(DUZInterface *bridge, void *data, const char *key);
   /* The database's change data, unchanged. */
   void (*eventMessageCb)(DUZInterface *bridge, void *data, VmdbTuple *changes);
   void (*resolutionSetDoneCb)(DUZInterface *bridge, void *data, int jobId, bool success);
   void (*resolutionSetCapCb)(DUZInterface *bridge, void *data, bool capable);
   void (*remoteConnectedCb)(DUZInterface *bridge, void *data, bool connected);
   void (*localConsolesCb)(DUZInterface *bridge, void *data);
} DUZInterfaceCallbacks;

bool DUZInterface_Init(VmdbDb *db, VmdbPoll *poll);
bool DUZInterface_Exit(void);

/* The module state, for callers that create bridges and for tests. */
VmdbDb *DUZInterface_GetDb(void);
VmdbPoll *DUZInterface_GetPoll(void);

/* `vmPath` is the machine's path ("/vm/#key/").  Null on failure (logged);
 * creation without a poll implementation stops the program. */
DUZInterface *DUZInterface_Create(const char *vmPath, const DUZInterfaceCallbacks *callbacks,
                                  void *data);
/* On a copy of `ctx` (its poll registration included). */
DUZInterface *DUZInterface_CreateFromCtx(VmdbCtx *ctx, const char *vmPath,
                                         const DUZInterfaceCallbacks *callbacks, void *data);
/* Null does nothing. */
void DUZInterface_Destroy(DUZInterface *bridge);

bool DUZInterface_IsPresent(DUZInterface *bridge);
bool DUZInterface_IsFullScreen(DUZInterface *bridge);
bool DUZInterface_IsGrabbed(DUZInterface *bridge);
int DUZInterface_GetGrabState(DUZInterface *bridge);
int DUZInterface_GetWindowState(DUZInterface *bridge);
/* -1 when unreadable. */
int DUZInterface_GetVirtualScreenWidth(DUZInterface *bridge);
int DUZInterface_GetVirtualScreenHeight(DUZInterface *bridge);
bool DUZInterface_CanSetGuestResolution(DUZInterface *bridge);
/* The "duzWindow" of the first local console whose "uiWindow" is
 * `uiWindow` (any console for 0); 0 when none. */
int DUZInterface_GetDuzWindow(DUZInterface *bridge, int uiWindow);

/* Plain writes: whether the database took them. */
bool DUZInterface_SendFocusEvent(DUZInterface *bridge);
bool DUZInterface_SendCtrlAltDel(DUZInterface *bridge);
bool DUZInterface_SetView(DUZInterface *bridge, int window);
bool DUZInterface_SetFullscreenDesktop(DUZInterface *bridge, int desktop);
bool DUZInterface_SetReleaseEvent(DUZInterface *bridge, bool on);
bool DUZInterface_SetAllowButtonDownMotionUngrab(DUZInterface *bridge, bool on);
bool DUZInterface_SetAllowKeyboardUngrab(DUZInterface *bridge, bool on);
bool DUZInterface_SetHookedKeys(DUZInterface *bridge, const char *keys);
bool DUZInterface_SetAttemptReconnect(DUZInterface *bridge, bool on);
/* The four values in one transaction: all or none. */
bool DUZInterface_SetClip(DUZInterface *bridge, int x, int y, int width, int height);

/* State requests: false while an earlier one of the same state is pending. */
bool DUZInterface_SetFullScreen(DUZInterface *bridge, bool on);
/* Reason 0 grabs only from a soft ungrab; 1 to 3 from any state. */
bool DUZInterface_Grab(DUZInterface *bridge, int reason);

/* The job's id, 0 when the guest cannot set its resolution, -1 on
 * failure (the machine not powered on among them). */
int DUZInterface_SetGuestResolution(DUZInterface *bridge, int width, int height);
bool DUZInterface_Reconnect(DUZInterface *bridge, bool sslRequired);

/* The id of a job element: the hexadecimal digits after its last '#';
 * -1 without them. */
int DUZInterface_JobIdOf(const char *elementPath);
