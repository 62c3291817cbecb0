/*
 * diskLibApiTest.h --
 *
 *    A scratch directory in which disks are made, opened, read and written
 *    through the library's public calls only.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "diskChainFixture.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskLibDevice.h"
#include "diskLibEncrypt.h"
#include "file.h"
#include "fileBytes.h"
#include "keySafe.h"
#include "logCapture.h"

/* Regular files named "*.img" answer as SCSI disks; a disk's own files stay files. */
inline bool
ImageIsBlockDevice(const char *path)
{
   /* The length test comes first so that path + n - 4 can't point before the string: "a.img" has n
      = 5 and is compared from offset 1, while a bare ".img" is refused. A matching name must still
      pass the stock check. */
   size_t n = strlen(path);
   return n > 4 && strcmp(path + n - 4, ".img") == 0 && Device_FileOps.isBlockDevice(path);
}

/* Has no effect until a test hands it to Device_SetOps; TearDown puts the default back. */
const DeviceOps kDeviceFiles = {"image files", ImageIsBlockDevice, Device_FileOps.ioctl};

class DiskLibApi : public ::testing::Test {
protected:
   void SetUp() override
   {
      /* Must be a writable array, since mkdtemp replaces the X's in place. */
      char tmpl[] = "/tmp/disklibapi.XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
      ASSERT_TRUE(DiskLib_Init());
      /* Copied before the two overrides below, so TearDown can write the untouched options back
         ahead of DiskLib_Exit. */
      saved = *DiskLib_Options();
      DiskLib_Options()->bufferedAioMgr = "Simple";
      DiskLib_Options()->unbufferedAioMgr = "Simple";
   }
   void TearDown() override
   {
      Device_SetOps(nullptr);
      *DiskLib_Options() = saved;
      DiskLib_Exit();
      std::string cmd = "rm -rf '" + dir + "'";
      (void)!system(cmd.c_str());
   }

   std::string Path(const std::string &name) const { return dir + "/" + name; }
   bool Exists(const std::string &name) const { return File_Exists(Path(name).c_str()); }

   DiskLibError Create(uint32_t type, const std::string &name, uint64_t capacity,
                       uint32_t adapter = DISK_ADAPTER_BUSLOGIC,
                       DiskLibEncryptionInfo *encryption = NULL)
   {
      /* A named local keeps the c_str() pointer in params valid until DiskLib_Create returns. */
      std::string file = Path(name);
      DiskLibCreateParam params = {};
      params.createType = type;
      params.adapterType = adapter;
      params.fileName = file.c_str();
      params.capacity = capacity;
      params.encryption = encryption;
      /* Other create types leave grainSize at the zero set by the initializer. */
      if (type == DISK_CREATETYPE_MONOLITHIC_SPARSE || type == DISK_CREATETYPE_SPLIT_SPARSE) {
         params.grainSize = 128;
      }
      return DiskLib_Create(&params, NULL, NULL);
   }

   /* A disk encrypted under a ring that alice's password opens; `enc` keeps the ring. */
   DiskLibError CreateEncrypted(uint32_t type, const std::string &name, uint64_t capacity,
                                DiskLibEncryptionInfo **enc)
   {
      /* These checks are EXPECT because gtest's ASSERT macros need a void function; a failure is
         recorded and the code carries on. */
      KeySafeUserRing *ring = NULL;
      EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Create(&ring));
      EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddPassword(ring, "alice-pw"));
      *enc = DiskLibEncryptionInfo_Create(true);
      EXPECT_NE(nullptr, *enc);
      DiskLibEncryptionInfo_SetUserRing(*enc, ring);
      return Create(type, name, capacity, DISK_ADAPTER_LSILOGIC, *enc);
   }

   DiskLibHandle Open(const std::string &name, uint32_t flags = 0)
   {
      DiskLibHandle handle = NULL;
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(Path(name).c_str(), flags, NULL, &handle))
         << name;
      return handle;
   }

   /* Returns the error unchecked, so tests can also expect a write to fail. The division drops a
      partial sector: 1000 bytes write one sector. */
   DiskLibError Write(DiskLibHandle h, uint64_t sector, const Bytes &data)
   {
      return DiskLib_Write(h, sector, data.size() / 512, data.data(), NULL, NULL);
   }

   Bytes Read(DiskLibHandle h, uint64_t sector, uint64_t sectors)
   {
      /* The 0xEE fill makes bytes the read left alone stand out instead of passing for zeros. */
      Bytes b(sectors * 512, 0xEE);
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, sector, sectors, b.data(), NULL, NULL));
      return b;
   }

   std::string DBGet(DiskLibHandle h, const char *key)
   {
      char *value = NULL;
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_DBGet(h, key, &value)) << key;
      /* A std::string can't be built from NULL, so a missing value becomes "(none)". The text is
         copied before the buffer is freed. */
      std::string text = value != NULL ? value : "(none)";
      free(value);
      return text;
   }

   std::string dir;
   DiskLibOptions saved;
};
