/*
 * cdromHostTestUtil.h --
 *
 *    A host CD-ROM drive for tests: the simulated drive answering for
 *    "/dev/cdrom" through the device layer and the "SimCD" I/O back end, a
 *    clock the test moves by hand, and the user messages (posts and
 *    hints) kept instead of shown.
 */
#pragma once

#include "cdromSimDrive.h"
#include "cdromTestUtil.h"
#include "msg.h"

namespace cdromtest {

inline uint32_t gNow;

inline uint32_t
TestClock()
{
   return gNow;
}

/* Posts and hints as the user would have seen them, one per line. */
inline std::string gShown;

inline void
KeepPost(int, const char *text, const char *)
{
   gShown += text;
   gShown += "\n";
}

inline char *
NoFileName(const char *, const char *)
{
   return nullptr;
}

inline int
FirstAnswer(int, const char *const *, const char *text, const char *)
{
   gShown += text;
   gShown += "\n";
   return 0;
}

inline int
NoProgress(const char *, int, bool)
{
   return 0;
}

inline int
KeepHint(const char *, const char *text, int, bool *)
{
   gShown += text;
   gShown += "\n";
   return 0;
}

constexpr const char *kNode = "/dev/cdrom";

struct HostOptions {
   bool mediaChangeWorkaround = false;
   bool useSGIO = false;
   bool allowNonUniformDriver = false;
};

class HostCDROMTest : public CDROMTest {
protected:
   void SetUp() override
   {
      CDROMTest::SetUp();
      ASSERT_TRUE(SimCD_Install(kNode));
      static const MsgCallbackTable kKeep = {KeepPost,   NoFileName, FirstAnswer, NoProgress,
                                             KeepHint,   KeepPost,   FirstAnswer, KeepHint};
      Msg_SetCallback(&kKeep);
      gShown.clear();
      Msg_Reset(false);
      gNow = 1000;
      CDROMSetClockForTest(TestClock);
      InitHost(HostOptions());
   }
   void TearDown() override
   {
      if (drive_ != nullptr) {
         drive_->locked = 0;
         CDROM_Disconnect(&drive_, 1);
      }
      EXPECT_EQ(0, SimCD_OpenDescriptors()) << "every descriptor of the drive closed";
      SimCD_Uninstall();
      CDROMSetClockForTest(nullptr);
      CDROMTest::TearDown();
   }

   void InitHost(const HostOptions &o)
   {
      CDROMLibOptions options = {};
      options.hostAIOManager = SIMCD_BACKEND;
      options.imageAIOManager = "Simple";
      options.statusCacheSeconds = 8;
      options.mediaChangeWorkaround = o.mediaChangeWorkaround ? 0xFFFFFFFFu : 0;
      options.useSGIO = o.useSGIO;
      options.allowNonUniformDriver = o.allowNonUniformDriver;
      CDROM_Init(&options);
   }

   void ConnectHost(bool generic = false, const char *path = kNode)
   {
      ASSERT_EQ(CDROM_CONNECTED, CDROM_Connect(path, false, generic, false, false, &drive_))
         << Msg_GetMessages();
      ASSERT_NE(nullptr, drive_);
   }

   /* A disc of `blocks` 2048-byte sectors; sector s is filled with s + 1. */
   std::string Disc(size_t blocks) { return MakeImage("disc.rkdk", blocks * CDROM_SECTOR_SIZE); }

   /* Runs TEST UNIT READY until the drive answers without sense (bounded). */
   void UntilReady()
   {
      for (int i = 0; i < 4; i++) {
         if (Exec(drive_, B("00"), 0).result.senseKey == 0) {
            return;
         }
      }
      FAIL() << "the drive never became ready";
   }
};

}  // namespace cdromtest
