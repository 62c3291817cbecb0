/*
 * bitvector.cpp --
 *
 *    Flat bit vectors.  Counts are rounded up to whole words in 64 bits:
 *    rounding 0xFFFFFFFF in 32 bits would give a vector of no words that
 *    callers believe holds four billion bits.
 */

#include <stdlib.h>
#include <string.h>

#include "bitvector.h"
#include "panic.h"

static bool
BitVectorWords(uint32_t numBits, uint32_t *numWords)
{
   uint64_t words = ((uint64_t)numBits + 31) / 32;
   if (words * 32 > UINT32_MAX) {
      return false;
   }
   *numWords = (uint32_t)words;
   return true;
}

BitVector *
BitVector_Alloc(uint32_t numBits)
{
   uint32_t numWords = 0;
   VERIFY(BitVectorWords(numBits, &numWords));
   BitVector *v = (BitVector *)calloc(1, sizeof *v + (size_t)numWords * sizeof v->vector[0]);
   VERIFY(v != NULL);
   v->numBits = numWords * 32;
   v->numWords = numWords;
   return v;
}

bool
BitVector_Resize(BitVector **v, uint32_t numBits)
{
   ASSERT(v != NULL && *v != NULL);
   uint32_t numWords;
   if (!BitVectorWords(numBits, &numWords)) {
      return false;
   }
   uint32_t oldWords = (*v)->numWords;
   if (numWords == oldWords) {
      return true;
   }
   BitVector *grown = (BitVector *)realloc(*v, sizeof *grown + (size_t)numWords * sizeof grown->vector[0]);
   if (grown == NULL) {
      return false;
   }
   if (numWords > oldWords) {
      memset(&grown->vector[oldWords], 0, (size_t)(numWords - oldWords) * sizeof grown->vector[0]);
   }
   grown->numBits = numWords * 32;
   grown->numWords = numWords;
   *v = grown;
   return true;
}

void
BitVector_Free(BitVector *v)
{
   free(v);
}
