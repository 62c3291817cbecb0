/*
 * dbllnklst.cpp --
 *
 *    Circular doubly linked lists.  Every operation below is the same
 *    exchange of two links (DblLnkLst_Link); see dbllnklst.h.
 */

#include "dbllnklst.h"
#include "panic.h"

// Joins and splits rings in which a lone element points at itself, so no link is NULL and an
// element must be initialised before it is linked.
void
DblLnkLst_Init(DblLnkLst_Links *l)
{
   ASSERT(l != NULL);
   l->prev = l;
   l->next = l;
}

void
DblLnkLst_Link(DblLnkLst_Links *l1, DblLnkLst_Links *l2)
{
   ASSERT(l1 != NULL);
   ASSERT(l2 != NULL);
   // Both old prev pointers are read before either is overwritten. With rings A-B and C, linking A
   // and C gives A-B-C, and the same call again cuts C off.
   DblLnkLst_Links *prev1 = l1->prev;
   DblLnkLst_Links *prev2 = l2->prev;
   l1->prev = prev2;
   l2->prev = prev1;
   prev2->next = l1;
   prev1->next = l2;
}

void
DblLnkLst_Unlink(DblLnkLst_Links *l1, DblLnkLst_Links *l2)
{
   DblLnkLst_Link(l1, l2);
}

void
DblLnkLst_Unlink1(DblLnkLst_Links *l)
{
   ASSERT(l != NULL);
   DblLnkLst_Link(l, l->next);
}

void
DblLnkLst_LinkFirst(DblLnkLst_Links *head, DblLnkLst_Links *l)
{
   ASSERT(head != NULL);
   ASSERT(l != NULL);
   DblLnkLst_Link(head->next, l);
}

void
DblLnkLst_LinkLast(DblLnkLst_Links *head, DblLnkLst_Links *l)
{
   ASSERT(head != NULL);
   ASSERT(l != NULL);
   DblLnkLst_Link(head, l);
}

bool
DblLnkLst_IsLinked(const DblLnkLst_Links *l)
{
   ASSERT(l != NULL);
   return l->next != l;
}
