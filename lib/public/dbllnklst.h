/*
 * dbllnklst.h --
 *
 *    Intrusive circular doubly linked lists: the links live inside the
 *    caller's records and nothing is ever allocated.
 *
 *    A lone link points to itself both ways.  A list is usually reached
 *    through a head link that belongs to no record; walking forward follows
 *    `next` from the head until the head comes back.  A link is initialised
 *    before it is inserted, and a record is unlinked before it is freed.
 *
 *    Link and unlink are one exchange: both swap the `prev` pointers of the
 *    two links and point each old predecessor's `next` at the other link.
 *    On links of two lists it joins them, on two links of one list it splits
 *    it.  No locking.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

typedef struct DblLnkLst_Links {
   struct DblLnkLst_Links *prev;
   struct DblLnkLst_Links *next;
} DblLnkLst_Links;

/* The record that embeds `addr` as its member `field`. */
#define DblLnkLst_Container(addr, type, field) \
   ((type *)((char *)(addr) - offsetof(type, field)))

/* Walks the list forward from (not including) `head`; the body must not
 * unlink `curr` (use DblLnkLst_ForEachSafe for that). */
#define DblLnkLst_ForEach(curr, head) \
   for ((curr) = (head)->next; (curr) != (head); (curr) = (curr)->next)
#define DblLnkLst_ForEachSafe(curr, nextElem, head)                          \
   for ((curr) = (head)->next, (nextElem) = (curr)->next; (curr) != (head);  \
        (curr) = (nextElem), (nextElem) = (curr)->next)

void DblLnkLst_Init(DblLnkLst_Links *l);
/* Joins the list of l2 into that of l1: walking forward, the links from l2
 * up to l2's old predecessor come right before l1. */
void DblLnkLst_Link(DblLnkLst_Links *l1, DblLnkLst_Links *l2);
/* Splits one list: the links from l1 up to (not including) l2 form one
 * list, those from l2 up to (not including) l1 the other.  Both must be in
 * the same list; nothing checks it. */
void DblLnkLst_Unlink(DblLnkLst_Links *l1, DblLnkLst_Links *l2);
/* Takes `l` out of its list; it becomes a list of its own. */
void DblLnkLst_Unlink1(DblLnkLst_Links *l);
/* Inserts the lone link `l` right after `head` (first element). */
void DblLnkLst_LinkFirst(DblLnkLst_Links *head, DblLnkLst_Links *l);
/* Inserts the lone link `l` right before `head` (last element). */
void DblLnkLst_LinkLast(DblLnkLst_Links *head, DblLnkLst_Links *l);
/* True when `l` is in a list with other links. */
bool DblLnkLst_IsLinked(const DblLnkLst_Links *l);
