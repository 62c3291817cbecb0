/*
 * diskLibChain.h --
 *
 *    The chain and link levels of an open disk.  A link is one descriptor
 *    and the extents its lines name, back to back in descriptor order: an
 *    extent starts where the ones before it end and the link's capacity is
 *    their sum.  A chain is the newest link (the top, the file opened) over
 *    its parents down to the base link, whose parentCID is 0xFFFFFFFF.
 *    Every link of a chain has the top's capacity and only the top is ever
 *    written; the others are opened read only.  A child's parentCID equals
 *    its parent's CID; a link takes a new CID on the first write of an open
 *    and never the value 0xFFFFFFFF, which means "no parent".
 *
 *    A read falls through from a link to its parent for every range the
 *    link does not hold, and beneath the base it reads zeros.  Opening
 *    follows parent names (absolute, or relative to the child's directory)
 *    and refuses a link that names itself (INVALIDDISK) and a chain that
 *    comes back to a link already opened or grows past
 *    DISKCHAIN_MAX_LINKS links (TOOMANYREDO).
 *
 *    Creating a link writes the short first descriptor; growing one adds
 *    extent files behind its extents and replaces its descriptor file
 *    whole, so a failure at any step leaves the disk as it was.
 *
 *    No locks: a chain and its links are used by the thread that uses the
 *    disk.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "diskDescriptor.h"
#include "diskLibCompletion.h"
#include "diskLibExtent.h"
#include "diskLibLevels.h"

/* The most links a chain opens. */
#define DISKCHAIN_MAX_LINKS 255u

struct DiskLink {
   DiskLevelHeader header;        /* kind 1; priv: the opener's client area */
   DiskExtentNode *firstExtent;
   uint64_t capacity;             /* sectors */
   DiskDescriptor *descriptor;
   uint32_t openFlags;
   bool cidUpdated;               /* a new CID was given in this open */
   DiskLibDataKey *dataKey;       /* one reference, or NULL */
   void *blockList;               /* a block-list disk's BlockListMap, or NULL */
};

struct DiskLinkInfo {
   char *fileName;
   uint64_t capacity;             /* sectors */
   uint64_t allocatedBytes;
   uint32_t createType;           /* DiskCreateType */
   char *parentFileNameHint;      /* NULL when absent or empty */
   uint32_t CID;
   uint32_t parentCID;
   uint32_t keyID;
   uint32_t numExtents;
   DiskExtentInfo **extents;
   DiskLibDataKey *dataKey;       /* a reference of its own, or NULL */
   bool hasDataKeySafe;
   bool descriptorEncrypted;
   uint32_t firstExtentValue;
};

/* The chain's record of one link, in the link's client area. */
typedef struct DiskChainNode {
   DiskLink *link;                /* back pointer: the area's first word */
   struct DiskChainNode *next;    /* the parent's node, or NULL */
} DiskChainNode;

struct DiskChain {
   DiskLevelHeader header;        /* kind 0; priv: the opener's client area */
   DiskChainNode *firstLink;      /* the top link */
   uint64_t capacity;             /* sectors */
   bool isComplete;               /* the lowest link is a base */
};

struct DiskLibChainInfo {
   uint32_t numLinks;
   DiskLinkInfo **links;          /* top first */
};

/* What a copy between chains puts in front of the chain's own fall-through. */
typedef DiskLibError (*DiskCopyHookFunc)(DiskChain *chain, DiskLink *link, DiskExtent *extent,
                                         IOVector *iov, DiskLibCompletion *completion,
                                         int mode, DiskCopyHook *hook);

struct DiskCopyHook {
   uint32_t kind;                 /* 0 combine, 2 clone */
   DiskCopyHookFunc function;     /* takes over the chain's parentIO */
   void *target;
   DiskLink *targetTop;           /* clone only */
   DiskLibProgress *progress;     /* or NULL */
};

/*
 * The hooks of combine and clone, in the place of the chain's parentIO:
 * they take over the vector they are given and free it.
 */
DiskLibError DiskChain_CombineHook(DiskChain *chain, DiskLink *link, DiskExtent *extent,
                                   IOVector *iov, DiskLibCompletion *completion, int mode,
                                   DiskCopyHook *hook);
DiskLibError DiskChain_CloneHook(DiskChain *chain, DiskLink *link, DiskExtent *extent,
                                 IOVector *iov, DiskLibCompletion *completion, int mode,
                                 DiskCopyHook *hook);

/*
 * One entry of a check list: a link's list has one per extent (the result
 * is the extent's check data, freed by `ops`, an extent table); a chain's
 * one per link (the result is the link's list, freed by the link table).
 */
struct DiskLibCheckList {
   DiskLibCheckList *next;
   const void *ops;
   void *result;                  /* NULL: nothing found */
};

extern const DiskLinkOps DiskLink_Ops_Link;
/* A block-list disk's links: its database is the server's, read only. */
extern const DiskLinkOps DiskLink_Ops_BlockList;
extern const DiskChainOps DiskChain_Ops_Chain;

static inline void *
DiskLink_ClientArea(const DiskLink *link)
{
   return link->header.priv;
}

static inline void *
DiskChain_ClientArea(const DiskChain *chain)
{
   return chain->header.priv;
}

/* Chain helpers outside the table. */
bool DiskChain_GetSize(int kind, DiskChain *chain, uint64_t *sectors);
uint32_t DiskChain_NumLinks(const DiskChain *chain);
void DiskChain_Dump(DiskChain *chain);

/* Writes the short first descriptor of a new link. */
DiskLibError DiskLink_WriteNewDescriptor(const DiskLibCreateParam *params,
                                         DiskLibDataKey *dataKey);

/*
 * A new content identifier or key identifier: the two halves of the
 * processor's time-stamp counter combined, never 0xFFFFFFFF.
 */
uint32_t DiskLib_NewContentID(void);
/* Tests: the counter read (NULL restores the processor's). */
void DiskLib_SetTimeStampSourceForTest(uint64_t (*source)(void));
