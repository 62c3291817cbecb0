/*
 * The plain-function signals and slots: ids, emission results and order,
 * argument order with and without a target, destroyed targets, slots
 * shared between signals or disconnected during an emission, and the
 * GLib container helpers.
 */

#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "logCapture.h"
#include "vslot.h"

namespace {

typedef VSlotWord W;

/* What the callbacks of a test saw, in call order. */
std::vector<std::vector<W>> gCalls;

// Even a call without arguments leaves an entry, an empty one, so the size of gCalls is the number
// of calls.
W
Record0()
{
   gCalls.push_back({});
   return 0;
}

// A slot takes a plain function pointer, which cannot carry a captured value; the template makes a
// separate function for each result.
template <W kResult>
W
Returns1(W a)
{
   gCalls.push_back({a});
   return kResult;
}

// The sum as a result tells which of several slots gave the emission its value.
W
Record3(W a, W b, W c)
{
   gCalls.push_back({a, b, c});
   return a + b + c;
}

W
Record4(W a, W b, W c, W d)
{
   gCalls.push_back({a, b, c, d});
   return 4;
}

W
Record11(W a1, W a2, W a3, W a4, W a5, W a6, W a7, W a8, W a9, W a10, W a11)
{
   gCalls.push_back({a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11});
   return 11;
}

W
Record12(W a1, W a2, W a3, W a4, W a5, W a6, W a7, W a8, W a9, W a10, W a11, W a12)
{
   gCalls.push_back({a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12});
   return 12;
}

class VSlotTest : public ::testing::Test {
protected:
   // The record is global and outlives a test, so without this the counts would include calls of
   // earlier tests.
   void SetUp() override { gCalls.clear(); }
};

TEST_F(VSlotTest, IdsStartAt1638AndAreNeverReused)
{
   VSignal *signal = VSignal_New();
   VSlot *slot = VSlot_NewFunc(VSLOT_FUNC(Record0));
   EXPECT_EQ(1638, VSignal_Connect(signal, slot));
   // The same slot may be connected twice: each connection has its own id and holds its own
   // reference.
   EXPECT_EQ(1639, VSignal_Connect(signal, slot));
   VSignal_Disconnect(signal, 1638);
   VSignal_Disconnect(signal, 1639);   // the slot's last reference: freed here
   slot = VSlot_NewFunc(VSLOT_FUNC(Record0));
   // Ids 1638 and 1639 are free by now, yet the new connection gets 1640, so a stale id can never
   // hit a later slot.
   EXPECT_EQ(1640, VSignal_Connect(signal, slot));
   {
      LogCapture log;
      // An id that is already gone gives a warning and leaves the remaining connection alone.
      VSignal_Disconnect(signal, 1638);
      EXPECT_EQ("VSignal_Disconnect: null vslot\n", LogCapture::Warnings());
   }
   EXPECT_EQ(0u, VSignal_Emit0(signal));
   EXPECT_EQ(1u, gCalls.size()) << "the one slot left";
   VSignal_Free(signal);
}

TEST_F(VSlotTest, AnEmissionReturnsWhatTheLastConnectedSlotReturned)
{
   const struct Case {
      const char *name;
      std::vector<VSlotFunc> slots;
      W result;
      std::vector<W> order;   // what each call saw as its first word
   } cases[] = {
      {"no slot", {}, 0, {}},
      {"one slot", {VSLOT_FUNC(Returns1<7>)}, 7, {42}},
      {"two slots", {VSLOT_FUNC(Returns1<1>), VSLOT_FUNC(Returns1<2>)}, 2, {42, 42}},
   };
   for (const Case &c : cases) {
      gCalls.clear();
      VSignal *signal = VSignal_New();
      std::vector<VSlot *> slots;
      // A new slot has no references and each connection adds one, so VSignal_Free below also
      // frees the slots.
      for (VSlotFunc f : c.slots) {
         slots.push_back(VSlot_NewFunc(f));
         VSignal_Connect(signal, slots.back());
      }
      EXPECT_EQ(c.result, VSignal_Emit1(signal, 42)) << c.name;
      std::vector<W> seen;
      for (const auto &call : gCalls) {
         seen.push_back(call.at(0));
      }
      EXPECT_EQ(c.order, seen) << c.name;
      VSignal_Free(signal);
   }

   /* The order is the connection order. */
   gCalls.clear();
   VSignal *signal = VSignal_New();
   // The tags are out of order on purpose: sorting by value would give 1, 2, 3 and reversing would
   // give 2, 1, 3, both unlike the expected 3, 1, 2.
   for (W tag : {W(3), W(1), W(2)}) {
      VSlot *slot = VSlot_NewFunc(VSLOT_FUNC(Record3));
      VSlot_Bind(slot, 2, tag, W(0));
      VSignal_Connect(signal, slot);
   }
   // The last slot returns 9 + 2 + 0 = 11; the first would have given 12 and the second 10.
   EXPECT_EQ(W(9 + 2), VSignal_Emit1(signal, 9));
   ASSERT_EQ(3u, gCalls.size());
   EXPECT_EQ((std::vector<W>{9, 3, 0}), gCalls[0]);
   EXPECT_EQ((std::vector<W>{9, 1, 0}), gCalls[1]);
   EXPECT_EQ((std::vector<W>{9, 2, 0}), gCalls[2]);
   VSignal_Free(signal);
}

TEST_F(VSlotTest, CallWordsComeBeforeBoundWordsAndTheTargetFirst)
{
   /* A plain GObject: a target that is no GtkObject is passed, never watched. */
   GObject *target = (GObject *)g_object_new(G_TYPE_OBJECT, nullptr);
   const W obj = (W)target;
   const struct Case {
      const char *name;
      void *object;
      VSlotFunc f;
      std::vector<W> bound;
      std::vector<W> call;
      std::vector<W> expected;
   } cases[] = {
      {"f(m, x, y)", nullptr, VSLOT_FUNC(Record3), {20, 30}, {10}, {10, 20, 30}},
      {"f(obj, m, x, y)", target, VSLOT_FUNC(Record4), {20, 30}, {10}, {obj, 10, 20, 30}},
      {"4 bound, 7 call: 11 words", nullptr, VSLOT_FUNC(Record11), {8, 9, 10, 11},
       {1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"with a target: 12 words", target, VSLOT_FUNC(Record12), {8, 9, 10, 11},
       {1, 2, 3, 4, 5, 6, 7}, {obj, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
   };
   for (const Case &c : cases) {
      gCalls.clear();
      VSlot *slot = VSlot_New(c.object, c.f);
      // No destroy handler is connected here, since the target is either null or a GObject that is
      // no GtkObject.
      EXPECT_EQ(0ul, slot->con) << c.name;
      for (W b : c.bound) {
         // Binding one word at a time appends, so 8, 9, 10, 11 keep their order.
         VSlot_Bind(slot, 1, b);
      }
      const std::vector<W> &a = c.call;
      // The number of words is fixed where the call is written, so a case with another number of
      // call words needs its own branch; until then it ends the test through FAIL.
      switch (a.size()) {
      case 1: VSlot_Call(slot, 1, a[0]); break;
      case 7: VSlot_Call(slot, 7, a[0], a[1], a[2], a[3], a[4], a[5], a[6]); break;
      default: FAIL() << c.name;
      }
      ASSERT_EQ(1u, gCalls.size()) << c.name;
      EXPECT_EQ(c.expected, gCalls[0]) << c.name;
      // The slot was never connected, so no signal holds a reference that would free it.
      VSlotFree(slot);
   }
   g_object_unref(target);
}

TEST_F(VSlotTest, ADestroyedTargetIsSkippedAndLoggedOncePerCall)
{
   GtkObject *target = gtk_adjustment_new(0, 0, 1, 1, 1, 0);
   // The test's own reference keeps the memory after gtk_object_destroy, so the address in the log
   // cannot pass to another object.
   g_object_ref_sink(target);
   VSignal *signal = VSignal_New();
   VSlot *watched = VSlot_New(target, VSLOT_FUNC(Returns1<5>));
   VSignal_Connect(signal, watched);
   EXPECT_NE(0ul, watched->con);
   // The emission has no words of its own; the one argument of Returns1 is the target.
   EXPECT_EQ(5u, VSignal_Emit0(signal));

   gtk_object_destroy(target);
   EXPECT_TRUE(watched->destroyed);
   // The handler id is cleared along with the target, so nothing is left to disconnect when the
   // slot is freed.
   EXPECT_EQ(0ul, watched->con);
   LogCapture log;
   gCalls.clear();
   // A skipped slot counts as returning 0, not the 5 it gave before.
   EXPECT_EQ(0u, VSignal_Emit0(signal));
   EXPECT_EQ(0u, VSignal_Emit0(signal));
   EXPECT_TRUE(gCalls.empty());
   char expected[128];
   snprintf(expected, sizeof expected, "VSlot_Call: object %p has already been destroyed\n",
            (void *)target);
   // The whole log is compared, so two emissions must give exactly two lines and nothing else.
   EXPECT_EQ(std::string(expected) + expected, LogCapture::Log());
   VSignal_Free(signal);
   g_object_unref(target);
}

TEST_F(VSlotTest, ASlotSharedByTwoSignalsOutlivesEitherOne)
{
   VSignal *first = VSignal_New();
   VSignal *second = VSignal_New();
   VSlot *slot = VSlot_NewFunc(VSLOT_FUNC(Returns1<3>));
   VSignal_Connect(first, slot);
   VSignal_Connect(second, slot);
   EXPECT_EQ(2, slot->refCount);
   VSignal_Free(first);
   // Freeing a signal drops only its own reference; the slot stays usable through the second one.
   EXPECT_EQ(1, slot->refCount);
   EXPECT_EQ(3u, VSignal_Emit1(second, 1));
   EXPECT_EQ(1u, gCalls.size());
   VSignal_Free(second);   // frees the slot (no leak under the sanitizer)
}

/* Slots that change the signal they are called from. */
struct Changer {
   VSignal *signal = nullptr;
   int ownId = 0;
   int otherId = 0;
   int calls = 0;
};

W
DisconnectSelf(W data)
{
   Changer *c = (Changer *)data;
   c->calls++;
   // This drops the slot's only reference while its function is still running. The Changer lives
   // on the test's stack, so the data stays valid either way.
   VSignal_Disconnect(c->signal, c->ownId);
   return 21;
}

W
DisconnectOther(W data)
{
   Changer *c = (Changer *)data;
   c->calls++;
   VSignal_Disconnect(c->signal, c->otherId);
   return 22;
}

W
CountCall(W data)
{
   ((Changer *)data)->calls++;
   return 23;
}

TEST_F(VSlotTest, ASlotMayDisconnectItselfOrAnotherDuringAnEmission)
{
   VSignal *signal = VSignal_New();
   // The victim needs no signal, because CountCall only counts.
   Changer self, other, victim;
   self.signal = other.signal = signal;
   VSlot *selfSlot = VSlot_NewFunc(VSLOT_FUNC(DisconnectSelf));
   VSlot_Bind(selfSlot, 1, (W)&self);
   VSlot *otherSlot = VSlot_NewFunc(VSLOT_FUNC(DisconnectOther));
   VSlot_Bind(otherSlot, 1, (W)&other);
   VSlot *victimSlot = VSlot_NewFunc(VSLOT_FUNC(CountCall));
   VSlot_Bind(victimSlot, 1, (W)&victim);
   // An id is known only after connecting. The slots are bound to the address of their Changer, so
   // they see the ids filled in here when the emission comes.
   self.ownId = VSignal_Connect(signal, selfSlot);
   VSignal_Connect(signal, otherSlot);
   other.otherId = VSignal_Connect(signal, victimSlot);

   /* The slot that removed itself ran to its end (its memory stayed until
    * then); the slot removed before its turn is not called, and being the
    * last one, the emission gives 0. */
   EXPECT_EQ(0u, VSignal_Emit0(signal));
   EXPECT_EQ(1, self.calls);
   EXPECT_EQ(1, other.calls);
   EXPECT_EQ(0, victim.calls);

   LogCapture log;
   // Only the second slot is left and is now the last, so its 22 is the result.
   EXPECT_EQ(22u, VSignal_Emit0(signal));
   EXPECT_EQ(1, self.calls);
   EXPECT_EQ(2, other.calls);
   EXPECT_EQ("VSignal_Disconnect: null vslot\n", LogCapture::Warnings())
      << "the second call finds nothing to disconnect";
   VSignal_Free(signal);
}

TEST_F(VSlotTest, TheContainerHelpers)
{
   // The table has no destroy functions: the keys are literals, and the copied values must be
   // freed by hand.
   GHashTable *table = g_hash_table_new(g_str_hash, g_str_equal);
   g_hash_table_insert(table, (gpointer) "a", g_strdup("1"));
   g_hash_table_insert(table, (gpointer) "b", g_strdup("2"));

   GList *keys = VAZEUtil_HashGetKeys(table);
   GList *values = VAZEUtil_HashGetValues(table);
   ASSERT_EQ(2u, g_list_length(keys));
   ASSERT_EQ(2u, g_list_length(values));
   for (GList *k = keys, *v = values; k != nullptr; k = k->next, v = v->next) {
      EXPECT_STREQ((const char *)g_hash_table_lookup(table, k->data), (const char *)v->data)
         << "keys and values in the same table order";
   }
   // This frees the links alone; the strings still belong to the table.
   g_list_free(keys);
   g_list_free(values);

   VAZEUtil_HashFreeValues(table);   // the sanitizer reports a value left behind
   // The entries remain but their values now point to freed memory, so the table must be emptied
   // before anyone looks a value up.
   EXPECT_EQ(2u, g_hash_table_size(table));
   VAZEUtil_HashRemoveAll(table);
   EXPECT_EQ(0u, g_hash_table_size(table));
   g_hash_table_destroy(table);

   GList *list = nullptr;
   list = g_list_append(list, g_strdup("x"));
   list = g_list_append(list, g_strdup("y"));
   VAZEUtil_ListFreeData(list);
   // The links stay in place with dangling data, so all that may follow is freeing the list
   // itself.
   EXPECT_EQ(2u, g_list_length(list));
   g_list_free(list);
}

} // namespace
