/*
 * vmhsSnapshotDisks.h --
 *
 *    Real disks for the snapshot commands' tests: the disk library started
 *    on plain files for the test's lifetime, a small sparse disk with data
 *    in its first grain, a redo log on top of one, and the configuration
 *    lines of a machine that runs on one such disk.
 */
#pragma once

#include <string>
#include <vector>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskLibMaintain.h"

namespace vmhstest {

/* The lines that give a machine one SCSI disk, "scsi0:0", on `file`. */
inline std::string
DiskEntries(const std::string &file)
{
   return "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
          "scsi0:0.deviceType = \"scsi-hardDisk\"\nscsi0:0.fileName = \"" + file + "\"\n";
}

/* The disk library for as long as it lives.  PlainFiles() sends its I/O
 * through plain files (a scratch folder may not take unbuffered I/O); it
 * goes after the host services have read their options, which replace
 * the settings' strings. */
class DiskLibScope {
public:
   DiskLibScope() { ok = DiskLib_Init(); }
   ~DiskLibScope()
   {
      Restore();
      DiskLib_Exit();
   }
   /* The settings as they were before PlainFiles(). */
   void Restore()
   {
      if (plain) {
         DiskLib_Options()->bufferedAioMgr = buffered;
         DiskLib_Options()->unbufferedAioMgr = unbuffered;
         plain = false;
      }
   }
   void PlainFiles()
   {
      if (!plain) {
         buffered = DiskLib_Options()->bufferedAioMgr;
         unbuffered = DiskLib_Options()->unbufferedAioMgr;
         plain = true;
      }
      DiskLib_Options()->bufferedAioMgr = "Simple";
      DiskLib_Options()->unbufferedAioMgr = "Simple";
   }
   bool ok = false;

private:
   bool plain = false;
   const char *buffered = nullptr;
   const char *unbuffered = nullptr;
};

/* Writes `byte` over the first eight sectors of the chain of `file`. */
inline bool
WriteDiskSectors(const std::string &file, uint8_t byte)
{
   DiskLibHandle h = NULL;
   if (DiskLib_Open(file.c_str(), DISKLIB_OPEN_CHAIN, NULL, &h) != DISKLIBERR_SUCCESS) {
      return false;
   }
   std::vector<uint8_t> data(8 * 512, byte);
   bool ok = DiskLib_Write(h, 0, 8, data.data(), NULL, NULL) == DISKLIBERR_SUCCESS;
   DiskLib_Close(h);
   return ok;
}

/* A monolithic sparse disk of 1 MiB whose first sectors hold `byte`. */
inline bool
MakeSparseDisk(const std::string &file, uint8_t byte = 0x5a)
{
   DiskLibCreateParam params = {};
   params.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
   params.adapterType = DISK_ADAPTER_LSILOGIC;
   params.fileName = file.c_str();
   params.capacity = 2048;
   params.grainSize = 128;
   if (DiskLib_Create(&params, NULL, NULL) != DISKLIBERR_SUCCESS) {
      return false;
   }
   return WriteDiskSectors(file, byte);
}

/* A redo log "<file>.REDO" made on top of `file`, as a machine that ran on
 * its undo point leaves it, with `byte` over its first sectors. */
inline bool
MakeRedoLog(const std::string &file, uint8_t byte)
{
   DiskLibHandle base = NULL;
   if (DiskLib_Open(file.c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &base) != DISKLIBERR_SUCCESS) {
      return false;
   }
   const std::string redo = file + ".REDO";
   DiskLibCreateParam params = {};
   params.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
   params.fileName = redo.c_str();
   bool made = DiskLib_CreateChild(base, &params) == DISKLIBERR_SUCCESS;
   DiskLib_Close(base);
   return made && WriteDiskSectors(redo, byte);
}

}  // namespace vmhstest
