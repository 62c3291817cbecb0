/*
 * partitionNames.cpp --
 *
 *    The names of partition types and table kinds, and which types hold
 *    further tables.
 */

#include <stddef.h>

#include "panic.h"
#include "partitionInt.h"

namespace {

// Turns partition type ids and table kinds into display names and tells which types hold further
// tables. Every question is settled by table kind first, because the same id means different
// things in each: 7 is "HPFS/NTFS" in a BIOS table and "4.2BSD" in a BSD one. The name functions
// answer input they don't know with a string, while the container tests stop at NOT_REACHED for an
// unknown kind. The strings are literals, so callers must not free or change them.
struct TypeName {
   uint32_t id;
   const char *name;
};

// Ids are decimal here but hex in Partition_IsExtended: 15 is 0x0F and 133 is 0x85. Lookup scans
// from the top, so the order is free (244 stands before 242), and an id left out, such as 13,
// reads as "Unknown".
const TypeName kPcTypes[] = {
   {0, "Empty"},
   {1, "FAT12"},
   {2, "XENIX root"},
   {3, "XENIX usr"},
   {4, "FAT16 <32M"},
   {5, "Extended"},
   {6, "FAT16"},
   {7, "HPFS/NTFS"},
   {8, "AIX"},
   {9, "AIX bootable"},
   {10, "OS/2 Boot Manager"},
   {11, "Win95 FAT32"},
   {12, "Win95 FAT32 (LBA)"},
   {14, "Win95 FAT16 (LBA)"},
   {15, "Win95 Ext'd (LBA)"},
   {16, "OPUS"},
   {17, "Hidden FAT12"},
   {18, "Compaq diagnostics"},
   {20, "Hidden FAT16 <32M"},
   {22, "Hidden FAT16"},
   {23, "Hidden HPFS/NTFS"},
   {24, "AST Windows swapfile"},
   {36, "NEC DOS"},
   {45, "Tamric Hidden"},
   {60, "PartitionMagic recovery"},
   {64, "Venix 80286"},
   {65, "PPC PReP Boot"},
   {66, "SFS"},
   {77, "QNX4.x"},
   {78, "QNX4.x 2nd part"},
   {79, "QNX4.x 3rd part"},
   {80, "OnTrack DM"},
   {81, "OnTrack DM6 Aux1"},
   {82, "CP/M"},
   {83, "OnTrack DM6 Aux3"},
   {84, "OnTrackDM6"},
   {85, "EZ-Drive"},
   {86, "Golden Bow"},
   {92, "Priam Edisk"},
   {97, "SpeedStor"},
   {99, "GNU HURD or SysV"},
   {100, "Novell Netware 286"},
   {101, "Novell Netware 386"},
   {112, "DiskSecure Multi-Boot"},
   {117, "PC/IX"},
   {128, "Old Minix"},
   {129, "Minix / old Linux"},
   {130, "Linux swap"},
   {131, "Linux"},
   {132, "OS/2 hidden C: drive"},
   {133, "Linux extended"},
   {134, "NTFS volume set"},
   {135, "NTFS volume set"},
   {147, "Amoeba"},
   {148, "Amoeba BBT"},
   {160, "IBM Thinkpad hibernation"},
   {165, "BSD/386"},
   {166, "OpenBSD"},
   {167, "NeXTSTEP"},
   {183, "BSDI fs"},
   {184, "BSDI swap"},
   {193, "DRDOS/sec (FAT-12)"},
   {196, "DRDOS/sec (FAT-16 < 32M)"},
   {198, "DRDOS/sec (FAT-16)"},
   {199, "Syrinx"},
   {219, "CP/M / CTOS / ..."},
   {225, "DOS access"},
   {227, "DOS R/O"},
   {228, "SpeedStor"},
   {235, "BeOS fs"},
   {241, "SpeedStor"},
   {244, "SpeedStor"},
   {242, "DOS secondary"},
   {254, "LANstep"},
   {255, "BBT"},
};

const TypeName kBsdTypes[] = {
   {0, "Empty"},    {1, "Swap"},     {2, "Version 6"}, {3, "Version 7"},
   {4, "System V"}, {5, "4.1BSD"},   {6, "Version 8"}, {7, "4.2BSD"},
   {8, "MSDOS"},    {9, "4.4LFS"},   {10, "Unknown"},  {11, "HPFS"},
   {12, "ISO9660"}, {13, "Boot"},    {14, "Vinum"},    {17, "Linux"},
};

// Taking the array by reference keeps its length N, so a table can grow without a count to update.
// If an id were listed twice, the first entry would win.
template <size_t N>
const char *
Lookup(const TypeName (&table)[N], uint32_t id)
{
   for (const TypeName &t : table) {
      if (t.id == id) {
         return t.name;
      }
   }
   return "Unknown";
}

} // namespace

const char *
Partition_TypeName(uint32_t tableKind, uint32_t typeId)
{
   switch (tableKind) {
   case PARTITION_KIND_BIOS:
      return Lookup(kPcTypes, typeId);
   case PARTITION_KIND_BSD:
      return Lookup(kBsdTypes, typeId);
   default:
      return "Bug!";
   }
}

const char *
Partition_GetTypeName(uint32_t tableKind, uint32_t typeId)
{
   return Partition_TypeName(tableKind, typeId);
}

bool
Partition_IsExtended(uint32_t tableKind, uint32_t typeId)
{
   switch (tableKind) {
   case PARTITION_KIND_BIOS:
      // The plain, LBA and Linux forms of an extended partition. BSD types such as 165 answer
      // false, although their slices are described by a label of their own.
      return typeId == 0x05 || typeId == 0x0F || typeId == 0x85;
   case PARTITION_KIND_BSD:
      // A BSD slice never holds another table, whatever its id; 5 is "4.1BSD" here.
      return false;
   default:
      NOT_REACHED();
   }
}

bool
Partition_IsContainer(uint32_t tableKind, uint32_t typeId)
{
   return Partition_IsExtended(tableKind, typeId);
}

const char *
Partition_TableKindName(uint32_t tableKind)
{
   switch (tableKind) {
   case PARTITION_KIND_BIOS:
      return "BIOS";
   case PARTITION_KIND_BSD:
      return "BSD";
   default:
      return "Bug!";
   }
}
