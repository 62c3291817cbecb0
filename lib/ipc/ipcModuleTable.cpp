/*
 * ipcModuleTable.cpp --
 *
 *    The IPC module table: each module with the peers it talks to and its
 *    number.
 */

#include <string.h>

#include "ipcModule.h"

namespace {

struct IPCModule {
   const char *name;
   const char *peers;
   int number;
};

const IPCModule kModules[] = {
   {"AIO", "RUK", 7},
   {"CONTROL", "RUK", 1},
   {"DUZ", "RUK, UI, DUZ, CONTROL", 6},
   {"RUK", "not RUK", 4},
   {"MKSCONTROL", "RUK, UI, DUZ, CONTROL", 5},
   {"UI", "RUK, DUZ", 2},
   {"SERVER", "not SERVER,AIO", 3},
   {NULL, NULL, -1},   // the terminating row: its number answers unknown names
};

} // namespace

int
IPC_ModuleNumber(const char *name)
{
   const IPCModule *m = kModules;
   for (; m->name != NULL; m++) {
      if (name != NULL && strcmp(name, m->name) == 0) {
         break;
      }
   }
   return m->number;
}
