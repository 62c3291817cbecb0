/*
 * diskLibChildTest.cpp --
 *
 *    Child disks made on top of open disks, and opened children stacked
 *    onto their opened parents.
 */

#include <sys/stat.h>

#include "diskLibApiTest.h"
#include "diskLibMaintain.h"

namespace {

const uint64_t kCapacity = 4096;

class ChildCreate : public DiskLibApi {
protected:
   void SetUp() override
   {
      DiskLibApi::SetUp();
      ASSERT_EQ(DISKLIBERR_SUCCESS,
                Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, "base.rkdk", kCapacity));
      DiskLibHandle h = Open("base.rkdk");
      ASSERT_NE(nullptr, h);
      ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 0, Pattern(256, 0x10)));
      DiskLib_Close(h);
   }

   DiskLibError MakeChild(DiskLibHandle parent, const std::string &path, uint32_t type)
   {
      DiskLibCreateParam params = {};
      params.createType = type;
      params.fileName = path.c_str();
      return DiskLib_CreateChild(parent, &params);
   }

   /* The descriptor text of a disk whose descriptor is a file of its own or embedded. */
   std::string DescriptorText(const std::string &path)
   {
      Bytes b = ReadFileBytes(path);
      return std::string(b.begin(), b.end());
   }
};

TEST_F(ChildCreate, RefusedRequests)
{
   DiskLibHandle parent = Open("base.rkdk", DISKLIB_OPEN_READ_ONLY);
   ASSERT_NE(nullptr, parent);
   struct Case {
      const char *what;
      uint32_t type;
      const char *logged;
   } cases[] = {
      {"flat children make no sense", DISK_CREATETYPE_MONOLITHIC_FLAT,
       "Child type makes no sense (3)"},
      {"out of the table", 14, "Child type makes no sense (14)"},
      {"a legacy child wants a legacy parent", DISK_CREATETYPE_LEGACY_SPARSE,
       "Invalid child type (2)"},
   };
   for (const Case &c : cases) {
      LogCapture log;
      EXPECT_EQ(DISKLIBERR_INVAL, MakeChild(parent, Path("c.rkdk"), c.type)) << c.what;
      EXPECT_NE(std::string::npos, log.Log().find(c.logged)) << c.what << "\n" << log.Log();
      EXPECT_FALSE(Exists("c.rkdk")) << c.what;
   }
   DiskLibCreateParam params = {};
   params.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_CreateChild(parent, NULL));
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_CreateChild(parent, &params)) << "no file name";
   DiskLib_Close(parent);
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_CreateChild(parent, &params)) << "closed handle";
}

TEST_F(ChildCreate, ChildOfEachTypeShowsItsParentAndKeepsItsOwnWrites)
{
   for (uint32_t type : {DISK_CREATETYPE_MONOLITHIC_SPARSE, DISK_CREATETYPE_SPLIT_SPARSE}) {
      SCOPED_TRACE(type);
      std::string name = "child" + std::to_string(type) + ".rkdk";
      DiskLibHandle parent = Open("base.rkdk", DISKLIB_OPEN_READ_ONLY);
      ASSERT_NE(nullptr, parent);
      uint32_t parentCID = DiskLib_GetCID(parent);
      ASSERT_EQ(DISKLIBERR_SUCCESS, MakeChild(parent, Path(name), type));
      DiskLib_Close(parent);

      /* Named by its base name beside its parent; born unchanged. */
      EXPECT_NE(std::string::npos,
                DescriptorText(Path(name)).find("parentFileNameHint=\"base.rkdk\""));
      DiskLibHandle child = Open(name, DISKLIB_OPEN_CHAIN);
      ASSERT_NE(nullptr, child);
      DiskLibInfo *info = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(child, &info));
      EXPECT_EQ(2u, info->numLinks);
      EXPECT_EQ(kCapacity, info->capacity);
      EXPECT_EQ(parentCID, info->CID);
      EXPECT_TRUE(info->unchanged);
      EXPECT_EQ(0xFFFFFFFFu, info->parentCID) << "the chain is complete";
      DiskLib_FreeInfo(info);
      /* Geometry and adapter come from the parent's database. */
      EXPECT_EQ("buslogic", DBGet(child, "adapterType"));

      EXPECT_EQ(Pattern(256, 0x10), Read(child, 0, 256));
      ASSERT_EQ(DISKLIBERR_SUCCESS, Write(child, 64, Pattern(8, 0x77)));
      DiskLib_Close(child);

      DiskLibHandle base = Open("base.rkdk", DISKLIB_OPEN_READ_ONLY);
      EXPECT_EQ(Pattern(256, 0x10), Read(base, 0, 256)) << "the parent never changes";
      EXPECT_EQ(parentCID, DiskLib_GetCID(base));
      DiskLib_Close(base);
   }
}

TEST_F(ChildCreate, ChildInAnotherDirectoryNamesItsParentByFullPath)
{
   ASSERT_EQ(0, mkdir(Path("sub").c_str(), 0700));
   DiskLibHandle parent = Open("base.rkdk", DISKLIB_OPEN_READ_ONLY);
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             MakeChild(parent, Path("sub/c.rkdk"), DISK_CREATETYPE_MONOLITHIC_SPARSE));
   DiskLib_Close(parent);
   EXPECT_NE(std::string::npos, DescriptorText(Path("sub/c.rkdk"))
                                   .find("parentFileNameHint=\"" + Path("base.rkdk") + "\""));
   DiskLibHandle child = Open("sub/c.rkdk", DISKLIB_OPEN_CHAIN);
   ASSERT_NE(nullptr, child);
   EXPECT_EQ(Pattern(256, 0x10), Read(child, 0, 256));
   DiskLib_Close(child);
}

TEST_F(ChildCreate, AttachStacksTheChildOntoItsWritableParent)
{
   DiskLibHandle parent = Open("base.rkdk");
   ASSERT_EQ(DISKLIBERR_SUCCESS, MakeChild(parent, Path("c.rkdk"), DISK_CREATETYPE_MONOLITHIC_SPARSE));
   DiskLibHandle child = Open("c.rkdk");
   ASSERT_NE(nullptr, child);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Attach(parent, child));
   EXPECT_FALSE(DiskLib_IsValidHandle(parent)) << "the parent's handle ends";
   DiskLibInfo *info = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(child, &info));
   EXPECT_EQ(2u, info->numLinks);
   EXPECT_EQ(0xFFFFFFFFu, info->parentCID);
   DiskLib_FreeInfo(info);
   EXPECT_EQ(Pattern(256, 0x10), Read(child, 0, 256));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(child, 0, Pattern(8, 0x55)));
   EXPECT_EQ(Pattern(8, 0x55), Read(child, 0, 8));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(child));

   DiskLibHandle base = Open("base.rkdk", DISKLIB_OPEN_READ_ONLY);
   EXPECT_EQ(Pattern(8, 0x10), Read(base, 0, 8));
   DiskLib_Close(base);
}

TEST_F(ChildCreate, FailedAttachLeavesBothHandlesUsable)
{
   DiskLib_Options()->dataCacheMaxSize = 1024;
   DiskLibHandle parent = Open("base.rkdk");
   ASSERT_EQ(DISKLIBERR_SUCCESS, MakeChild(parent, Path("c.rkdk"), DISK_CREATETYPE_MONOLITHIC_SPARSE));
   /* A write gives the parent a new identifier: the child no longer fits it. */
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(parent, 300, Pattern(1, 0x31)));
   DiskLibHandle child = Open("c.rkdk");
   ASSERT_NE(nullptr, child);
   struct Case {
      const char *what;
      DiskLibHandle p, c;
      uint32_t kind;
   } cases[] = {
      {"identifiers differ", parent, child, DISKLIBERR_CID_MISMATCH},
      {"one handle twice", child, child, DISKLIBERR_INVAL},
      {"an unknown handle", parent, reinterpret_cast<DiskLibHandle>(&cases), DISKLIBERR_INVAL},
   };
   for (const Case &c : cases) {
      LogCapture log;
      EXPECT_EQ(c.kind, DISKLIB_ERROR_KIND(DiskLib_Attach(c.p, c.c))) << c.what;
      EXPECT_NE(std::string::npos, log.Log().find("Failed to attach")) << c.what;
   }
   for (DiskLibHandle h : {parent, child}) {
      ASSERT_TRUE(DiskLib_IsValidHandle(h));
      ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 8, Pattern(4, 0x42)));
      EXPECT_EQ(Pattern(4, 0x42), Read(h, 8, 4));
   }
   EXPECT_NE(nullptr, parent->dataCache) << "the cache comes back";
   EXPECT_NE(nullptr, child->dataCache);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(child));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(parent));
}

}  // namespace
