/*
 * sparseBitmap.cpp --
 *
 *    Three-level sparse bitmap; see sparseBitmap.h for the layout.
 *
 *    Entries of the two upper levels are words as wide as a pointer: 0
 *    marks a clear block, all ones a set block, anything else is a child.
 *    Filling a node with bytes 0x00 or 0xFF therefore makes every entry the
 *    matching marker on every level, whatever its width.
 */

#include <stdlib.h>
#include <string.h>

#include "panic.h"
#include "sparseBitmap.h"
#include "util.h"

static constexpr int BITMAP_LEVELS = 3;
static constexpr unsigned BITMAP_ENTRIES = 512;
static constexpr uint64_t BITMAP_WORDS = (uint64_t)1 << 27;   // 32-bit words in the index space

static const uintptr_t BITMAP_CLEAR = 0;
static const uintptr_t BITMAP_SET = ~(uintptr_t)0;

typedef struct BitmapNode {
   uint16_t count[2];   // [0] uniformly clear entries, [1] uniformly set ones
   union {
      uintptr_t entry[BITMAP_ENTRIES];   // levels 0 and 1
      uint32_t word[BITMAP_ENTRIES];     // level 2
   };
} BitmapNode;

struct Bitmap {
   BitmapNode root;
};

static unsigned
BitmapIndex(uint32_t w, int level)
{
   static const unsigned shift[BITMAP_LEVELS] = {18, 9, 0};
   unsigned index = (w >> shift[level]) % BITMAP_ENTRIES;
   ASSERT(index < BITMAP_ENTRIES);
   return index;
}

static bool
BitmapIsUniform(uintptr_t entry)
{
   return entry == BITMAP_CLEAR || entry == BITMAP_SET;
}

static BitmapNode *
BitmapNewNode(bool set)
{
   BitmapNode *node = (BitmapNode *)Util_SafeMalloc(sizeof *node);
   memset(node->entry, set ? 0xFF : 0x00, sizeof node->entry);
   node->count[set] = BITMAP_ENTRIES;
   node->count[!set] = 0;
   return node;
}

Bitmap *
Bitmap_Alloc(void)
{
   Bitmap *bitmap = (Bitmap *)Util_SafeMalloc(sizeof *bitmap);
   memset(bitmap->root.entry, 0, sizeof bitmap->root.entry);
   bitmap->root.count[0] = BITMAP_ENTRIES;
   bitmap->root.count[1] = 0;
   return bitmap;
}

static void
BitmapFreeNode(BitmapNode *node, int level)
{
   if (level < BITMAP_LEVELS - 1) {
      for (unsigned i = 0; i < BITMAP_ENTRIES; i++) {
         if (!BitmapIsUniform(node->entry[i])) {
            BitmapFreeNode((BitmapNode *)node->entry[i], level + 1);
         }
      }
   }
   free(node);
}

void
Bitmap_Free(Bitmap **bitmap)
{
   ASSERT(bitmap != NULL && *bitmap != NULL);
   // The root is the first member of the Bitmap record.
   BitmapFreeNode(&(*bitmap)->root, 0);
   *bitmap = NULL;
}

bool
Bitmap_Test(const Bitmap *bitmap, uint32_t bit)
{
   ASSERT(bitmap != NULL);
   uint32_t w = bit / 32;
   const BitmapNode *node = &bitmap->root;
   for (int level = 0; level < BITMAP_LEVELS - 1; level++) {
      uintptr_t entry = node->entry[BitmapIndex(w, level)];
      if (BitmapIsUniform(entry)) {
         return entry == BITMAP_SET;
      }
      node = (const BitmapNode *)entry;
   }
   return (node->word[BitmapIndex(w, 2)] >> (bit % 32)) & 1;
}

bool
Bitmap_Set(Bitmap *bitmap, uint32_t bit, bool value)
{
   ASSERT(bitmap != NULL);
   uint32_t w = bit / 32;
   uint32_t mask = 1u << (bit % 32);
   BitmapNode *path[BITMAP_LEVELS];
   unsigned index[BITMAP_LEVELS];

   BitmapNode *node = &bitmap->root;
   for (int level = 0; level < BITMAP_LEVELS - 1; level++) {
      path[level] = node;
      index[level] = BitmapIndex(w, level);
      uintptr_t *entry = &node->entry[index[level]];
      if (*entry == (value ? BITMAP_SET : BITMAP_CLEAR)) {
         return value;
      }
      if (BitmapIsUniform(*entry)) {
         // A block of the opposite kind: give it a node of its own.
         BitmapNode *child = BitmapNewNode(!value);
         node->count[!value]--;
         *entry = (uintptr_t)child;
      }
      node = (BitmapNode *)*entry;
   }
   path[2] = node;
   index[2] = BitmapIndex(w, 2);

   uint32_t *word = &node->word[index[2]];
   bool old = (*word & mask) != 0;
   if (old == value) {
      return old;
   }
   if (*word == 0 || *word == ~0u) {
      // One bit flipped in a uniform word leaves it mixed.
      node->count[old]--;
      *word ^= mask;
      return old;
   }
   *word ^= mask;
   if (*word != 0 && *word != ~0u) {
      return old;
   }

   // The word became uniform: count it, and fold every node that is now
   // uniform throughout into its parent's entry.  The root stays.
   bool kind = *word != 0;
   for (int level = BITMAP_LEVELS - 1; level >= 0; level--) {
      BitmapNode *n = path[level];
      ASSERT(n->count[kind] < BITMAP_ENTRIES);
      n->count[kind]++;
      if (level == 0 || n->count[kind] < BITMAP_ENTRIES) {
         break;
      }
      free(n);
      path[level - 1]->entry[index[level - 1]] = kind ? BITMAP_SET : BITMAP_CLEAR;
   }
   return old;
}

uint32_t
Bitmap_FindNext(const Bitmap *bitmap, uint32_t start, bool value)
{
   ASSERT(bitmap != NULL);
   uint32_t first = start + 1;   // wraps to 0 on purpose
   uint64_t w = first / 32;
   bool firstWord = true;

   while (w < BITMAP_WORDS) {
      // Fetch the word, and how far a uniform entry lets us skip.
      uint32_t word = 0;
      uint64_t nextW = w + 1;
      const BitmapNode *node = &bitmap->root;
      int level;
      for (level = 0; level < BITMAP_LEVELS - 1; level++) {
         uintptr_t entry = node->entry[BitmapIndex((uint32_t)w, level)];
         if (BitmapIsUniform(entry)) {
            word = entry == BITMAP_SET ? ~0u : 0;
            uint64_t blockWords = level == 0 ? (uint64_t)BITMAP_ENTRIES * BITMAP_ENTRIES
                                             : (uint64_t)BITMAP_ENTRIES;
            nextW = (w / blockWords + 1) * blockWords;
            break;
         }
         node = (const BitmapNode *)entry;
      }
      if (level == BITMAP_LEVELS - 1) {
         word = node->word[BitmapIndex((uint32_t)w, 2)];
      }

      uint32_t match = value ? word : ~word;
      if (firstWord) {
         unsigned bit = first % 32;
         ASSERT(bit < 32);
         match &= ~0u << bit;   // bits before the start never match
         firstWord = false;
      }
      if (match != 0) {
         return (uint32_t)(w * 32 + (uint64_t)__builtin_ctz(match));
      }
      // A uniform block without a match holds none in any of its words.
      w = nextW;
   }
   return start;
}

static size_t
BitmapCountNodes(const BitmapNode *node, int level)
{
   size_t n = 1;
   if (level < BITMAP_LEVELS - 1) {
      for (unsigned i = 0; i < BITMAP_ENTRIES; i++) {
         if (!BitmapIsUniform(node->entry[i])) {
            n += BitmapCountNodes((const BitmapNode *)node->entry[i], level + 1);
         }
      }
   }
   return n;
}

size_t
Bitmap_MemoryUsage(const Bitmap *bitmap)
{
   ASSERT(bitmap != NULL);
   return BitmapCountNodes(&bitmap->root, 0) * sizeof(BitmapNode);
}
