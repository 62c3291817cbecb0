/*
 * morwickHandleTypes.cpp --
 *
 *    The handle-type table: names, type flags, and the slots and property
 *    tables that each type's area fills in at start-up.
 */
#include "morwick/morwickHandles.h"
#include "morwick/morwickJob.h"
#include "morwick/morwickMetadata.h"
#include "morwick/morwickPropertyList.h"
#include "morwick/morwickPropertyTables.h"
#include "morwick/morwickScript.h"
#include "morwick/morwickVM.h"

#include <string.h>

#include "panic.h"

MorwickHandleTypeEntry HandleTypeTable[MORWICK_HANDLE_TYPE_COUNT];

static const struct {
   int32_t type;
   const char *name;
   uint32_t flags;
} kDefinedTypes[] = {
   {0, "Deleted", 0x3},
   {MORWICK_HANDLE_DELETED, "Deleted", 0x3},
   {MORWICK_HANDLE_HOST, "Host", 0x3},
   {MORWICK_HANDLE_VM, "VM", 0x7},
   {MORWICK_HANDLE_VMTEAM, "VMTeam", 0x7},
   {MORWICK_HANDLE_LAN_SEGMENT, "LAN Segment", 0x3},
   {MORWICK_HANDLE_JOB, "Job", 0x3},
   {MORWICK_HANDLE_SNAPSHOT, "Snapshot", 0x3},
   {MORWICK_HANDLE_BATCH, "Batch", 0x7},
   {MORWICK_HANDLE_PROPERTY_LIST, "PropertyList", 0x3},
   {MORWICK_HANDLE_SCRIPT, "MorwickScript", 0x7},
   {MORWICK_HANDLE_CLIENT_METADATA, "ClientMetadata", 0x3},
   {MORWICK_HANDLE_SCREEN_IMAGE, "ScreenImage", 0x3},
   {MORWICK_HANDLE_BACKING, "VDBacking", 0xf},
   {MORWICK_HANDLE_DEVICE, "VMDevice", 0xf},
   {MORWICK_HANDLE_HOST_OBJECT, "HostObject", 0x3},
};

static void
MorwickHandleTypesFill(void)
{
   for (int32_t i = 0; i < MORWICK_HANDLE_TYPE_COUNT; i++) {
      HandleTypeTable[i] = {"Unnamed", i, 0, nullptr, nullptr};
   }
   for (const auto &t : kDefinedTypes) {
      HandleTypeTable[t.type].name = t.name;
      HandleTypeTable[t.type].flags = t.flags;
   }
   static const struct {
      int32_t type;
      const MorwickPropertyRow *table;
   } kTables[] = {
      {MORWICK_HANDLE_VM, morwickVMProperties},
      {MORWICK_HANDLE_VMTEAM, morwickTeamProperties},
      {MORWICK_HANDLE_LAN_SEGMENT, morwickLanSegmentProperties},
      {MORWICK_HANDLE_JOB, morwickJobProperties},
      {MORWICK_HANDLE_SNAPSHOT, morwickSnapshotProperties},
      {MORWICK_HANDLE_BATCH, morwickBatchProperties},
      {MORWICK_HANDLE_SCRIPT, morwickScriptProperties},
      {MORWICK_HANDLE_CLIENT_METADATA, morwickClientMetadataProperties},
      {MORWICK_HANDLE_SCREEN_IMAGE, morwickScreenImageProperties},
   };
   for (const auto &t : kTables) {
      HandleTypeTable[t.type].properties = t.table;
   }
   MorwickPropertyList_RegisterType();
   MorwickJob_RegisterType();
   MorwickMetadata_RegisterType();
   MorwickScript_RegisterType();
   MorwickVM_RegisterType();
}

void
MorwickHandleTypes_Set(int32_t type, const MorwickTypeOps *ops,
                       const MorwickPropertyRow *properties)
{
   VERIFY(type >= 0 && type < MORWICK_HANDLE_TYPE_COUNT);
   HandleTypeTable[type].ops = ops;
   HandleTypeTable[type].properties = properties;
}

/* Types are filled once per global set-up, after the table is emptied. */
OmnelError
MorwickHandleTypes_Init(void)
{
   MorwickHandleTypesFill();
   return OMNEL_OK;
}

OmnelError
Morwick_CreateHandle(int32_t type, MorwickHandle *id)
{
   if (id == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   switch (type) {
   case MORWICK_HANDLE_PROPERTY_LIST:
      return Morwick_CreatePropertyList(id);
   case MORWICK_HANDLE_JOB:
      return Morwick_CreateJob(id);
   default:
      return OMNEL_E_FAIL;
   }
}
