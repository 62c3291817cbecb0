/*
 * commonState.cpp --
 *
 *    The per-process record of slots on which runtime modules hang their
 *    state.  Created once by the first initialiser, or handed in by a host
 *    process; never freed.
 */

#include <atomic>
#include <stdlib.h>

#include "panic.h"

static std::atomic<CommonState *> gCommonState{nullptr};

CommonState *
CommonState_Init(void)
{
   CommonState *state = static_cast<CommonState *>(calloc(1, sizeof *state));
   if (state == NULL) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   gCommonState = state;
   return state;
}

CommonState *
CommonState_Set(CommonState *state)
{
   if (state == NULL) {
      return CommonState_Init();
   }
   gCommonState = state;
   return state;
}

CommonState *
CommonState_Get(void)
{
   return gCommonState;
}
