/*
 * bitvector.h --
 *
 *    A flat vector of bits in one heap block: the header, then the words.
 *    Bit i is bit (i mod 32) of word i / 32.  The number of bits is always a
 *    multiple of 32 and fits in 32 bits; requests are rounded up.  Callers
 *    may work on the words directly; the inline helpers below check the
 *    index.  No locking.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "panic.h"

typedef struct BitVector {
   uint32_t numBits;    // a multiple of 32
   uint32_t numWords;   // numBits / 32
   uint32_t vector[];
} BitVector;

/* A cleared vector of at least `numBits` bits; out of memory, or a count
 * that rounds past 32 bits, stops the process through ASSERT. */
BitVector *BitVector_Alloc(uint32_t numBits);
/* Resizes *v (which must exist) to at least `numBits` bits, clearing added
 * words; false, with *v untouched, when memory runs out or the count rounds
 * past 32 bits. */
bool BitVector_Resize(BitVector **v, uint32_t numBits);
void BitVector_Free(BitVector *v);

static inline void
BitVector_Set(BitVector *v, uint32_t bit)
{
   ASSERT(bit < v->numBits);
   v->vector[bit / 32] |= 1u << (bit % 32);
}

static inline void
BitVector_Clear(BitVector *v, uint32_t bit)
{
   ASSERT(bit < v->numBits);
   v->vector[bit / 32] &= ~(1u << (bit % 32));
}

static inline bool
BitVector_Test(const BitVector *v, uint32_t bit)
{
   ASSERT(bit < v->numBits);
   return (v->vector[bit / 32] >> (bit % 32)) & 1;
}
