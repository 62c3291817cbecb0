/*
 * duzInterface.cpp --
 *
 *    Module state of the remote-display bridge: the database and the poll
 *    implementation shared by every bridge.  Set once at start-up and
 *    cleared once at tear-down by the owner of both, so no lock is taken.
 */
#include "duzInterface.h"

#include "vmdbPoll.h"

static VmdbDb *duzDb;
static VmdbPoll *duzPoll;

bool
DUZInterface_Init(VmdbDb *db, VmdbPoll *poll)
{
   if (db != nullptr) {
      VmdbDb_AddRef(db);
   }
   duzDb = db;
   duzPoll = poll;
   if (poll != nullptr) {
      VmdbPoll_AddRef(poll);
   }
   return true;
}

bool
DUZInterface_Exit(void)
{
   if (duzPoll != nullptr) {
      VmdbPoll_Release(duzPoll);
      duzPoll = nullptr;
   }
   if (duzDb != nullptr) {
      VmdbDb_Release(duzDb);
      duzDb = nullptr;
   }
   return true;
}

VmdbDb *
DUZInterface_GetDb(void)
{
   return duzDb;
}

VmdbPoll *
DUZInterface_GetPoll(void)
{
   return duzPoll;
}
