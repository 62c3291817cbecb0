/*
 * vmhsTestDisks.h --
 *
 *    Small disks for the host services' tests, made by the disk library
 *    (started by the caller): a sparse disk of 1 MiB and a child on top of
 *    a disk, as a snapshot or a redo log is made.
 */
#pragma once

#include <string>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskLibMaintain.h"

namespace vmhstest {

inline DiskLibError
MakeSparseDisk(const std::string &path, uint32_t adapter = DISK_ADAPTER_IDE)
{
   DiskLibCreateParam params = {};
   params.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
   params.adapterType = adapter;
   params.fileName = path.c_str();
   params.capacity = 2048;
   params.grainSize = 128;
   return DiskLib_Create(&params, nullptr, nullptr);
}

inline DiskLibError
MakeChildDisk(const std::string &parent, const std::string &child)
{
   DiskLibHandle p = nullptr;
   DiskLibError err = DiskLib_Open(parent.c_str(), DISKLIB_OPEN_READ_ONLY, nullptr, &p);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DiskLibCreateParam params = {};
   params.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
   params.fileName = child.c_str();
   err = DiskLib_CreateChild(p, &params);
   DiskLib_Close(p);
   return err;
}

}  // namespace vmhstest
