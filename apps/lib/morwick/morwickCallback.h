/*
 * morwickCallback.h --
 *
 *    Event callbacks on handles.  Registrations are kept newest first;
 *    raising an event calls every registration for its type with (handle,
 *    event type, extra handle, client data).  Outside caller-driven mode a
 *    callback never runs inside the call that raised the event: delivery
 *    is queued to the runner of the operation queue.  Callbacks run without
 *    the handle's lock, so they may register, remove or release freely.
 *    A deleted handle (0x10) or one with events suppressed (0x100) raises
 *    nothing.
 */
#pragma once

#include <stdint.h>

#include "morwick/morwickHandles.h"

enum OmnelEventType {
   OMNEL_EVENT_HANDLE_CHANGED = 1,
   OMNEL_EVENT_JOB_COMPLETED = 2,
   OMNEL_EVENT_JOB_PROGRESS = 3,
   OMNEL_EVENT_VM_QUESTION = 4,
   OMNEL_EVENT_POWER_STATE_CHANGED = 5,
   OMNEL_EVENT_TEAM_VM_ADDED = 6,
   OMNEL_EVENT_TEAM_VM_REMOVED = 7,
   OMNEL_EVENT_ITEM_FOUND = 8,
   OMNEL_EVENT_TOOLS_STATE_CHANGED = 9,
   OMNEL_EVENT_JOB_STEP = 10,
};

typedef void (*OmnelEventProc)(MorwickHandle handle, uint32_t eventType, MorwickHandle extra,
                               void *clientData);

OmnelError Morwick_AddEventCallback(MorwickHandle id, uint32_t eventType, OmnelEventProc proc,
                                    void *clientData);
OmnelError Morwick_RemoveEventCallback(MorwickHandle id, uint32_t eventType, OmnelEventProc proc,
                                       void *clientData);
int32_t Morwick_CountEventCallbacks(MorwickHandleState *h, uint32_t eventType);
OmnelError Morwick_FireEvent(MorwickHandleState *h, uint32_t eventType, MorwickHandle extra);
void MorwickCallEventCallbacks(MorwickHandleState *h, uint32_t eventType, MorwickHandle extra);
/* Frees a destroyed handle's registrations (a handle hook). */
void MorwickCallback_FreeAll(MorwickHandleState *h);
