/*
 * vslot.h --
 *
 *    Plain-function signals and slots for the console's pages that are
 *    plain GTK widget types, and a few helpers over GLib containers.
 *
 *    Every argument and result is one machine word (`VSlotWord`); the
 *    library never looks at the values.
 *
 *    A VSlot is a function with an optional target object (passed first)
 *    and up to VSLOT_MAX_BOUND pre-bound words (passed last).  The call
 *    f(target, call words..., bound words...) goes through a function type
 *    of exactly that many words, so a callback is written with that many
 *    VSlotWord parameters.  When the target is a GtkObject the slot watches
 *    its "destroy" signal; calls after the destruction are skipped (logged,
 *    result 0).  The target is null, a GTypeInstance, or a record whose
 *    first word is null (the check reads the instance's class pointer).
 *
 *    Ownership: a slot is owned by its references.  A new slot has none;
 *    every signal connection takes one; VSlot_Unref frees the slot when the
 *    count falls below 1.  A slot that is only ever called directly stays
 *    the caller's to free with VSlot_Unref after a VSlot_Ref, or VSlotFree.
 *
 *    A VSignal is an ordered set of connections.  Ids start at
 *    VSIGNAL_FIRST_ID and are never reused.  An emission walks a copy of
 *    the ids taken when it starts: slots connected meanwhile are not
 *    called, slots disconnected meanwhile (by themselves or by another
 *    slot) are not called, and a slot being called stays alive until its
 *    call returns even when it disconnects itself.  Freeing a signal from
 *    inside its own emission is not supported.
 *
 *    Main thread only; no locks.
 */
#pragma once

#include <stdint.h>

#include <glib.h>

typedef uintptr_t VSlotWord;
/* The stored function; called through the type of its actual arity. */
typedef VSlotWord (*VSlotFunc)(void);

#define VSLOT_FUNC(f) ((VSlotFunc)(void (*)(void))(f))

enum {
   VSLOT_MAX_CALL_ARGS = 7,   // words given to one call
   VSLOT_MAX_BOUND = 4,       // words bound to one slot
   VSIGNAL_FIRST_ID = 1638,
};

typedef struct VSlot {
   void *object;          // target, passed first when not null
   VSlotFunc function;
   GList *bound;          // VSlotWord values, passed after the call words
   int refCount;
   gboolean destroyed;    // the GtkObject target was destroyed
   gulong con;            // "destroy" handler on the target, 0 for none
} VSlot;

typedef struct VSignal {
   GList *ids;            // connection ids (as words), in connection order
   GHashTable *slots;     // id -> VSlot *
   int nextId;
} VSignal;

VSignal *VSignal_New(void);
/* Drops one reference of every connected slot and frees the signal. */
void VSignal_Free(VSignal *signal);
/* Takes a reference on the slot; returns the connection's id. */
int VSignal_Connect(VSignal *signal, VSlot *slot);
void VSignal_Disconnect(VSignal *signal, int id);
/* Call every connected slot in connection order; the result of the slot
 * connected last (0 without connections or when it was not called). */
VSlotWord VSignal_Emit0(VSignal *signal);
VSlotWord VSignal_Emit1(VSignal *signal, VSlotWord a1);
VSlotWord VSignal_Emit2(VSignal *signal, VSlotWord a1, VSlotWord a2);
VSlotWord VSignal_Emit3(VSignal *signal, VSlotWord a1, VSlotWord a2, VSlotWord a3);
VSlotWord VSignal_Emit4(VSignal *signal, VSlotWord a1, VSlotWord a2, VSlotWord a3,
                        VSlotWord a4);
VSlotWord VSignal_Emit5(VSignal *signal, VSlotWord a1, VSlotWord a2, VSlotWord a3,
                        VSlotWord a4, VSlotWord a5);

VSlot *VSlot_New(void *object, VSlotFunc function);
VSlot *VSlot_NewFunc(VSlotFunc function);
/* Appends `count` words (variadic VSlotWord) to the bound words; at most
 * VSLOT_MAX_BOUND in all (a programming error otherwise). */
void VSlot_Bind(VSlot *slot, int count, ...);
void VSlot_Ref(VSlot *slot);
/* The new count; the slot is freed when it falls below 1. */
int VSlot_Unref(VSlot *slot);
/* `count` (0 .. VSLOT_MAX_CALL_ARGS) variadic VSlotWord call words. */
VSlotWord VSlot_Call(VSlot *slot, int count, ...);
void VSlotFree(VSlot *slot);

/* GLib container helpers.  The lists returned are new; the caller frees
 * them with g_list_free. */
GList *VAZEUtil_HashGetKeys(GHashTable *table);
GList *VAZEUtil_HashGetValues(GHashTable *table);
/* g_free on every value; the entries stay. */
void VAZEUtil_HashFreeValues(GHashTable *table);
void VAZEUtil_HashRemoveAll(GHashTable *table);
/* g_free on the data of every element; the list itself stays. */
void VAZEUtil_ListFreeData(GList *list);
