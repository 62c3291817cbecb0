/*
 * vmhsDouble.h --
 *
 *    A test double of the host services, written from their interface: it
 *    declares a small host-services root on the client's database, fails
 *    its start or its root path when told to, and records what it was
 *    asked.  It shows only what the real host services cannot be made to
 *    show; machines are opened on the real ones.  Tests set its knobs before
 *    creating a client.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vmhs.h"

struct VmhsDouble {
   /* Knobs. */
   VmdbResult initResult = 0;         // what VMHS_InitEx returns
   std::string initText;              // and the text it hands out
   bool noRoot = false;               // VMHS_GetRootPath fails
   std::string rukPath, duzPath, libdir;
   /* What it was asked. */
   uint32_t options = 0;
   std::string basePath;
   std::vector<std::string> rukArgs;
   std::string locale;
   std::map<std::string, std::string> projects;   // project path -> file
   int exits = 0;
};

extern VmhsDouble gVmhs;

#define VMHS_DOUBLE_ROOT "/hs/"
/* The schema the double declares: the root, user preferences, machines. */
extern const char *const kVmhsDoubleSchema;
