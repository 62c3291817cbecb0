/*
 * vslot.cpp --
 *
 *    Plain-function signals and slots (see vslot.h).
 */

#include "vslot.h"

#include <stdarg.h>

#include <gtk/gtk.h>

#include "log.h"
#include "panic.h"
#include "util.h"

/* The most words one call hands over: target, call words, bound words. */
enum { VSLOT_MAX_WORDS = 1 + VSLOT_MAX_CALL_ARGS + VSLOT_MAX_BOUND };

// One function type for each count from 0 to 12. Calling a function through a type with a
// different number of parameters is undefined in C and C++, so the count picks the type.
#define W VSlotWord
typedef W (*VSlotFn0)(void);
typedef W (*VSlotFn1)(W);
typedef W (*VSlotFn2)(W, W);
typedef W (*VSlotFn3)(W, W, W);
typedef W (*VSlotFn4)(W, W, W, W);
typedef W (*VSlotFn5)(W, W, W, W, W);
typedef W (*VSlotFn6)(W, W, W, W, W, W);
typedef W (*VSlotFn7)(W, W, W, W, W, W, W);
typedef W (*VSlotFn8)(W, W, W, W, W, W, W, W);
typedef W (*VSlotFn9)(W, W, W, W, W, W, W, W, W);
typedef W (*VSlotFn10)(W, W, W, W, W, W, W, W, W, W);
typedef W (*VSlotFn11)(W, W, W, W, W, W, W, W, W, W, W);
typedef W (*VSlotFn12)(W, W, W, W, W, W, W, W, W, W, W, W);
#undef W

/* Calls `f` as a function of exactly `n` words. */
static VSlotWord
VSlotInvoke(VSlotFunc f, const VSlotWord *w, int n)
{
   switch (n) {
   case 0: return ((VSlotFn0)f)();
   case 1: return ((VSlotFn1)f)(w[0]);
   case 2: return ((VSlotFn2)f)(w[0], w[1]);
   case 3: return ((VSlotFn3)f)(w[0], w[1], w[2]);
   case 4: return ((VSlotFn4)f)(w[0], w[1], w[2], w[3]);
   case 5: return ((VSlotFn5)f)(w[0], w[1], w[2], w[3], w[4]);
   case 6: return ((VSlotFn6)f)(w[0], w[1], w[2], w[3], w[4], w[5]);
   case 7: return ((VSlotFn7)f)(w[0], w[1], w[2], w[3], w[4], w[5], w[6]);
   case 8: return ((VSlotFn8)f)(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
   case 9: return ((VSlotFn9)f)(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8]);
   case 10:
      return ((VSlotFn10)f)(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9]);
   case 11:
      return ((VSlotFn11)f)(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9],
                            w[10]);
   case 12:
      return ((VSlotFn12)f)(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9],
                            w[10], w[11]);
   default:
      // VSlotCallWords gathers at most 1 + 7 + 4 = 12 words. Raising a limit in vslot.h needs a
      // new type and a new case here.
      NOT_REACHED();
   }
}

/* ---------------------------------------------------------------------
 * Slots.
 */

/* The target's "destroy": later calls are skipped; the slot itself lives
 * on until its last reference goes. */
static void
VSlotOnDestroy(GtkObject *object, gpointer data)
{
   VSlot *that = (VSlot *)data;
   // Set before anything else, so VSlotCallWords skips the function from here on and never passes
   // the dead target.
   that->destroyed = TRUE;
   if (that->con == 0) {
      Warning("VSlotOnDestroy: that->con == -1\n");
      return;
   }
   g_signal_handler_disconnect(object, that->con);
   // Zero tells VSlotFree that no handler is left; otherwise it would disconnect from an object
   // that may be gone.
   that->con = 0;
}

// The slot starts with a count of 0, so the first VSignal_Connect makes its connection the sole
// owner, and disconnecting it frees the slot. The target itself is not referenced, only watched
// for "destroy" when it is a GtkObject.
VSlot *
VSlot_New(void *object, VSlotFunc function)
{
   VSlot *slot = (VSlot *)Util_SafeCalloc(1, sizeof *slot);
   slot->object = object;
   slot->function = function;
   if (object != NULL && GTK_IS_OBJECT(object)) {
      slot->con = g_signal_connect(object, "destroy", G_CALLBACK(VSlotOnDestroy), slot);
   }
   return slot;
}

// Without a target there is nothing to watch, and the function receives just the call words and
// the bound words.
VSlot *
VSlot_NewFunc(VSlotFunc function)
{
   return VSlot_New(NULL, function);
}

void
VSlot_Bind(VSlot *slot, int count, ...)
{
   // Repeated calls add up: after binding 3 words, one more fits and two would fail the assertion.
   ASSERT(count >= 0 && (int)g_list_length(slot->bound) + count <= VSLOT_MAX_BOUND);
   va_list ap;
   va_start(ap, count);
   for (int i = 0; i < count; i++) {
      // Each argument must really be passed as a VSlotWord. A plain int has another size on 64-bit
      // platforms and va_arg would read it wrongly.
      VSlotWord w = va_arg(ap, VSlotWord);
      slot->bound = g_list_append(slot->bound, (gpointer)w);
   }
   va_end(ap);
}

void
VSlot_Ref(VSlot *slot)
{
   slot->refCount++;
}

int
VSlot_Unref(VSlot *slot)
{
   // Kept in a local because the slot may be freed before the return.
   int count = --slot->refCount;
   if (count < 1) {
      VSlotFree(slot);
   }
   return count;
}

// Ignores the count, so it suits only a slot that no signal still holds. The bound words are plain
// values: the list goes, whatever they point to stays.
void
VSlotFree(VSlot *slot)
{
   if (slot->con != 0) {
      g_signal_handler_disconnect(slot->object, slot->con);
   }
   g_list_free(slot->bound);
   free(slot);
}

/* The call with its words already gathered. */
static VSlotWord
VSlotCallWords(VSlot *slot, const VSlotWord *args, int count)
{
   if (slot->destroyed) {
      Log("VSlot_Call: object %p has already been destroyed\n", slot->object);
      return 0;
   }
   ASSERT(count >= 0 && count <= VSLOT_MAX_CALL_ARGS);
   // With a target, two call words and one bound word, n ends at 4 and the order is target, call
   // words, bound word. The words sit on the stack and the slot is not read after the function
   // starts.
   VSlotWord words[VSLOT_MAX_WORDS];
   int n = 0;
   if (slot->object != NULL) {
      words[n++] = (VSlotWord)slot->object;
   }
   for (int i = 0; i < count; i++) {
      words[n++] = args[i];
   }
   for (GList *l = slot->bound; l != NULL; l = l->next) {
      ASSERT(n < VSLOT_MAX_WORDS);
      words[n++] = (VSlotWord)l->data;
   }
   return VSlotInvoke(slot->function, words, n);
}

VSlotWord
VSlot_Call(VSlot *slot, int count, ...)
{
   // Checked before the loop, since args has room for exactly that many words.
   ASSERT(count >= 0 && count <= VSLOT_MAX_CALL_ARGS);
   VSlotWord args[VSLOT_MAX_CALL_ARGS];
   va_list ap;
   va_start(ap, count);
   for (int i = 0; i < count; i++) {
      args[i] = va_arg(ap, VSlotWord);
   }
   va_end(ap);
   return VSlotCallWords(slot, args, count);
}

/* ---------------------------------------------------------------------
 * Signals.
 */

VSignal *
VSignal_New(void)
{
   VSignal *signal = (VSignal *)Util_SafeCalloc(1, sizeof *signal);
   // Ids are stored directly as pointer values, hence the direct hash. The table has no destroy
   // functions, so references are dropped by hand on disconnect and free.
   signal->slots = g_hash_table_new(g_direct_hash, g_direct_equal);
   signal->nextId = VSIGNAL_FIRST_ID;
   return signal;
}

void
VSignal_Free(VSignal *signal)
{
   // Walks the ids rather than the table, so a slot connected twice loses both of its references.
   for (GList *l = signal->ids; l != NULL; l = l->next) {
      VSlot *slot = (VSlot *)g_hash_table_lookup(signal->slots, l->data);
      if (slot != NULL) {
         VSlot_Unref(slot);
      } else {
         Warning("VSignal_Free: null vslot\n");
      }
   }
   g_list_free(signal->ids);
   g_hash_table_destroy(signal->slots);
   free(signal);
}

// Connecting the same slot twice gives two ids and two references, and an emission calls it twice.
// The list keeps the order, the table finds the slot; both must change together.
int
VSignal_Connect(VSignal *signal, VSlot *slot)
{
   int id = signal->nextId++;
   VSlot_Ref(slot);
   signal->ids = g_list_append(signal->ids, GINT_TO_POINTER(id));
   g_hash_table_insert(signal->slots, GINT_TO_POINTER(id), slot);
   return id;
}

void
VSignal_Disconnect(VSignal *signal, int id)
{
   gpointer key = GINT_TO_POINTER(id);
   VSlot *slot = (VSlot *)g_hash_table_lookup(signal->slots, key);
   if (slot != NULL) {
      // The entry goes before the reference, so a running emission that looks up this id finds
      // nothing instead of a freed slot.
      g_hash_table_remove(signal->slots, key);
      VSlot_Unref(slot);
   } else {
      Warning("VSignal_Disconnect: null vslot\n");
   }
   // For an unknown id the list holds no such element and stays unchanged.
   signal->ids = g_list_remove(signal->ids, key);
}

/*
 * One emission of any arity.  The ids are copied first, and each one is
 * looked up again just before its call, so a slot that a completion
 * disconnects meanwhile is skipped rather than called after its end.  The
 * reference held around a call keeps a slot that disconnects itself alive
 * until it returns.
 */
static VSlotWord
VSignalEmitWords(VSignal *signal, const VSlotWord *args, int count)
{
   GList *ids = g_list_copy(signal->ids);
   VSlotWord result = 0;
   for (GList *l = ids; l != NULL; l = l->next) {
      VSlot *slot = (VSlot *)g_hash_table_lookup(signal->slots, l->data);
      VSlotWord r = 0;
      if (slot != NULL) {
         VSlot_Ref(slot);
         r = VSlotCallWords(slot, args, count);
         VSlot_Unref(slot);
      }
      // Only the last id of the copy decides the result. With ids 1638 and 1639, if the first slot
      // disconnects the second, the result is 0 and not the first slot's value.
      if (l->next == NULL) {
         result = r;
      }
   }
   g_list_free(ids);
   return result;
}

// The null array is never read, because the count is 0.
VSlotWord
VSignal_Emit0(VSignal *signal)
{
   return VSignalEmitWords(signal, NULL, 0);
}

VSlotWord
VSignal_Emit1(VSignal *signal, VSlotWord a1)
{
   const VSlotWord args[] = {a1};
   return VSignalEmitWords(signal, args, 1);
}

VSlotWord
VSignal_Emit2(VSignal *signal, VSlotWord a1, VSlotWord a2)
{
   const VSlotWord args[] = {a1, a2};
   return VSignalEmitWords(signal, args, 2);
}

VSlotWord
VSignal_Emit3(VSignal *signal, VSlotWord a1, VSlotWord a2, VSlotWord a3)
{
   const VSlotWord args[] = {a1, a2, a3};
   return VSignalEmitWords(signal, args, 3);
}

VSlotWord
VSignal_Emit4(VSignal *signal, VSlotWord a1, VSlotWord a2, VSlotWord a3, VSlotWord a4)
{
   const VSlotWord args[] = {a1, a2, a3, a4};
   return VSignalEmitWords(signal, args, 4);
}

// Even with a target and four bound words this makes 1 + 5 + 4 = 10 words, within the limit of 12.
VSlotWord
VSignal_Emit5(VSignal *signal, VSlotWord a1, VSlotWord a2, VSlotWord a3, VSlotWord a4,
              VSlotWord a5)
{
   const VSlotWord args[] = {a1, a2, a3, a4, a5};
   return VSignalEmitWords(signal, args, 5);
}

/* ---------------------------------------------------------------------
 * GLib container helpers.
 */

GList *
VAZEUtil_HashGetKeys(GHashTable *table)
{
   return g_hash_table_get_keys(table);
}

GList *
VAZEUtil_HashGetValues(GHashTable *table)
{
   return g_hash_table_get_values(table);
}

// Afterwards the entries hold freed pointers, so empty or destroy the table before any value is
// read again. The values must come from GLib's allocator, and the table must not have its own
// function that frees them.
void
VAZEUtil_HashFreeValues(GHashTable *table)
{
   GHashTableIter it;
   gpointer value;
   g_hash_table_iter_init(&it, table);
   while (g_hash_table_iter_next(&it, NULL, &value)) {
      g_free(value);
   }
}

// Runs the destroy functions the table was created with, if any; without them, keys and values are
// merely forgotten.
void
VAZEUtil_HashRemoveAll(GHashTable *table)
{
   g_hash_table_remove_all(table);
}

// The elements keep their freed pointers, so g_list_free is the natural next call.
void
VAZEUtil_ListFreeData(GList *list)
{
   for (GList *l = list; l != NULL; l = l->next) {
      g_free(l->data);
   }
}
