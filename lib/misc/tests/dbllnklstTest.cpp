/*
 * Circular lists: insertion order seen by a forward walk, the join and the
 * split of the one exchange, and that every list stays circular both ways.
 */

#include <gtest/gtest.h>
#include <vector>

#include "dbllnklst.h"

namespace {

struct Item {
   int id;
   DblLnkLst_Links links;
};

// Ids met walking forward from `head` (not included), after checking that
// every link's neighbours point back at it.
std::vector<int> Walk(DblLnkLst_Links *head, bool headIsItem = false)
{
   std::vector<int> ids;
   if (headIsItem) {
      ids.push_back(DblLnkLst_Container(head, Item, links)->id);
   }
   DblLnkLst_Links *curr = head;
   do {
      EXPECT_EQ(curr, curr->next->prev);
      EXPECT_EQ(curr, curr->prev->next);
      curr = curr->next;
      if (curr != head) {
         ids.push_back(DblLnkLst_Container(curr, Item, links)->id);
      }
   } while (curr != head && ids.size() < 100);
   return ids;
}

struct Items {
   Item item[6];
   Items()
   {
      for (int i = 0; i < 6; i++) {
         item[i].id = i;
         DblLnkLst_Init(&item[i].links);
      }
   }
};

}  // namespace

TEST(DblLnkLst, InsertionOrder)
{
   Items it;
   DblLnkLst_Links head;
   DblLnkLst_Init(&head);
   EXPECT_FALSE(DblLnkLst_IsLinked(&head));
   for (int i = 0; i < 3; i++) {
      DblLnkLst_LinkLast(&head, &it.item[i].links);
   }
   EXPECT_EQ((std::vector<int>{0, 1, 2}), Walk(&head));

   DblLnkLst_Links first;
   DblLnkLst_Init(&first);
   for (int i = 3; i < 6; i++) {
      DblLnkLst_LinkFirst(&first, &it.item[i].links);
   }
   EXPECT_EQ((std::vector<int>{5, 4, 3}), Walk(&first));

   // Removing from the middle, the ends, and the last one left.
   DblLnkLst_Unlink1(&it.item[1].links);
   EXPECT_EQ((std::vector<int>{0, 2}), Walk(&head));
   EXPECT_FALSE(DblLnkLst_IsLinked(&it.item[1].links));
   DblLnkLst_Unlink1(&it.item[0].links);
   DblLnkLst_Unlink1(&it.item[2].links);
   EXPECT_EQ(std::vector<int>{}, Walk(&head));
   EXPECT_EQ(&head, head.next);
   EXPECT_EQ(&head, head.prev);
}

TEST(DblLnkLst, LinkJoinsAndUnlinkSplits)
{
   Items it;
   // Two headless rings: 0 1 2 and 3 4 5.
   DblLnkLst_Link(&it.item[0].links, &it.item[2].links);
   DblLnkLst_Link(&it.item[2].links, &it.item[1].links);
   EXPECT_EQ((std::vector<int>{0, 1, 2}), Walk(&it.item[0].links, true));
   DblLnkLst_Link(&it.item[3].links, &it.item[5].links);
   DblLnkLst_Link(&it.item[5].links, &it.item[4].links);
   EXPECT_EQ((std::vector<int>{3, 4, 5}), Walk(&it.item[3].links, true));

   // The ring of l2 goes right before l1.
   DblLnkLst_Link(&it.item[1].links, &it.item[3].links);
   EXPECT_EQ((std::vector<int>{0, 3, 4, 5, 1, 2}), Walk(&it.item[0].links, true));

   // Splitting at the same two links gives back the two rings.
   DblLnkLst_Unlink(&it.item[1].links, &it.item[3].links);
   EXPECT_EQ((std::vector<int>{1, 2, 0}), Walk(&it.item[1].links, true));
   EXPECT_EQ((std::vector<int>{3, 4, 5}), Walk(&it.item[3].links, true));
}

TEST(DblLnkLst, SafeWalkMayUnlink)
{
   Items it;
   DblLnkLst_Links head;
   DblLnkLst_Init(&head);
   for (Item &item : it.item) {
      DblLnkLst_LinkLast(&head, &item.links);
   }
   DblLnkLst_Links *curr, *next;
   DblLnkLst_ForEachSafe(curr, next, &head) {
      if (DblLnkLst_Container(curr, Item, links)->id % 2 == 0) {
         DblLnkLst_Unlink1(curr);
      }
   }
   EXPECT_EQ((std::vector<int>{1, 3, 5}), Walk(&head));
}
