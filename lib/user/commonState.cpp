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

/*
 * Not static: a library that carries the runtime exports the pointer's
 * address, so that a host program can hand the record on to another
 * component.  It has the layout of a plain pointer.
 */
std::atomic<CommonState *> gCommonState{nullptr};
static_assert(sizeof gCommonState == sizeof(CommonState *) &&
              std::atomic<CommonState *>::is_always_lock_free);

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
