/*
 * snapshotDiskFixture.h --
 *
 *    A machine directory with real disks: base disks are made by the disk
 *    library, children may be written by hand as text descriptors (so that
 *    a test can give a child any parent link it likes, including one
 *    written on a system with drive letters).
 */
#pragma once

#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "file.h"
#include "snapshotFixture.h"

class DiskMachine : public MachineDir {
protected:
   void SetUp() override
   {
      MachineDir::SetUp();
      ASSERT_TRUE(DiskLib_Init());
      saved = *DiskLib_Options();
      DiskLib_Options()->bufferedAioMgr = "Simple";
      DiskLib_Options()->unbufferedAioMgr = "Simple";
   }
   void TearDown() override
   {
      *DiskLib_Options() = saved;
      DiskLib_Exit();
      MachineDir::TearDown();
   }

   std::string Path(const std::string &name) const
   {
      return name[0] == '/' ? name : dir + "/" + name;
   }

   /* A monolithic sparse disk of 1 MiB; its content id. */
   uint32_t MakeBase(const std::string &name)
   {
      std::string file = Path(name);
      DiskLibCreateParam params = {};
      params.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
      params.adapterType = DISK_ADAPTER_LSILOGIC;
      params.fileName = file.c_str();
      params.capacity = kCapacity;
      params.grainSize = 128;
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&params, NULL, NULL)) << name;
      return CidOf(name);
   }

   uint32_t CidOf(const std::string &name)
   {
      DiskLibHandle h = NULL;
      std::string file = Path(name);
      EXPECT_EQ(DISKLIBERR_SUCCESS,
                DiskLib_Open(file.c_str(), DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READ_ONLY, NULL,
                             &h))
         << name;
      uint32_t cid = h != NULL ? DiskLib_GetCID(h) : 0;
      if (h != NULL) {
         DiskLib_Close(h);
      }
      return cid;
   }

   /* A child descriptor written by hand over a zero extent; its content id. */
   uint32_t MakeChild(const std::string &name, const std::string &parentHint,
                      uint32_t parentCID)
   {
      static uint32_t nextCID = 0x5e0001;
      uint32_t cid = nextCID++;
      char text[1024];
      snprintf(text, sizeof text,
               "# Disk DescriptorFile\nversion=1\nCID=%08x\nparentCID=%08x\n"
               "createType=\"custom\"\nparentFileNameHint=\"%s\"\n"
               "# Extent description\nRW %llu ZERO\n\n# The Disk Data Base \n#DDB\n\n",
               cid, parentCID, parentHint.c_str(), (unsigned long long)kCapacity);
      WriteText(Path(name), text);
      return cid;
   }

   static constexpr uint64_t kCapacity = 2048;
   DiskLibOptions saved;
};
