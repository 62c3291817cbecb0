/*
 * sparseCacheInt.h --
 *
 *    What the grain-table cache offers the rest of its module only.
 */
#pragma once

#include "diskLibSparse.h"

/* A present table as it is, shared zero block included: for readers only. */
const uint32_t *GTCacheView(GTCache *cache, uint32_t index);
