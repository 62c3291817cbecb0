/*
 * snapshotStateFileTest.cpp --
 *
 *    The "Snapshot" group of state files, plain and encrypted with the
 *    process-wide key that concurrent first callers share.
 */

#include <thread>

#include "runtimeHooks.h"
#include "snapshotFixture.h"
#include "snapshotInt.h"

namespace {

// The value EncryptPref reports for "snapshots.encrypt". Tests switch it between calls, and
// TearDown sets it back for the next test.
bool gEncrypt = false;

// Every other preference gets its default, so the tests control encryption and nothing else.
bool
EncryptPref(bool defaultValue, const char *name)
{
   return strcmp(name, "snapshots.encrypt") == 0 ? gEncrypt : defaultValue;
}

class StateFile : public MachineDir {
protected:
   void SetUp() override
   {
      MachineDir::SetUp();
      RuntimeHooks hooks = {};
      hooks.prefGetBool = EncryptPref;
      RuntimeHooks_Install(&hooks);
   }
   void TearDown() override
   {
      gEncrypt = false;
      RuntimeHooks_Reset();
      MachineDir::TearDown();
   }
};

TEST_F(StateFile, ConfigurationAndNvramRoundTripPlainAndEncrypted)
{
   std::string cfgText = "config.version = \"8\"\ndisplayName = \"alice's machine\"\n";
   std::string nvram(300, '\x5a');
   std::string state = dir + "/host1vm-Snapshot1.rksn";
   for (bool encrypt : {false, true}) {
      gEncrypt = encrypt;
      unlink(state.c_str());   // state files are always new
      SnapshotConfigData data = {};
      data.cfgData = strdup(cfgText.c_str());
      data.cfgSize = cfgText.size();
      data.nvramData = static_cast<char *>(malloc(nvram.size()));
      memcpy(data.nvramData, nvram.data(), nvram.size());
      data.nvramSize = nvram.size();
      SnapshotError err = SnapshotSaveConfigData(NULL, state.c_str(), &data, true);
      ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << encrypt << " " << ErrText(err);
      free(data.cfgData);
      free(data.nvramData);
      // The configuration is kept with 8192 bytes of room after it.
      std::string raw = TextOf(state);
      // This is a lower bound: besides the two contents and the 8192 spare bytes, the file holds
      // the dumper's own data.
      EXPECT_GE(raw.size(), cfgText.size() + 8192 + nvram.size()) << encrypt;
      // The display name must be readable in the plain file and must not appear in the encrypted
      // one.
      EXPECT_EQ(!encrypt, raw.find("alice's machine") != std::string::npos) << encrypt;

      SnapshotConfigData back = {};
      err = SnapshotSaveConfigData(NULL, state.c_str(), &back, false);
      ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << encrypt << " " << ErrText(err);
      EXPECT_EQ(cfgText, std::string(back.cfgData, back.cfgSize)) << encrypt;
      EXPECT_EQ(nvram, std::string(back.nvramData, back.nvramSize)) << encrypt;
      free(back.cfgData);
      free(back.nvramData);

      // Read with the other setting, the file does not open.
      gEncrypt = !encrypt;
      back = {};
      EXPECT_EQ(SNAPSHOT_ERR_DUMPER,
                SnapshotSaveConfigData(NULL, state.c_str(), &back, false).type) << encrypt;
      // The structure was zeroed before the failed read, so both pointers are either NULL or
      // allocated and can be freed.
      free(back.cfgData);
      free(back.nvramData);
   }

   // A machine without NVRAM stores none and reads back none.
   gEncrypt = false;
   unlink(state.c_str());
   SnapshotConfigData data = {};
   data.cfgData = strdup(cfgText.c_str());
   data.cfgSize = cfgText.size();
   // UINT64_MAX as the size means there is no NVRAM at all, as distinct from 0 for an empty one.
   data.nvramSize = UINT64_MAX;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, SnapshotSaveConfigData(NULL, state.c_str(), &data, true).type);
   free(data.cfgData);
   data = {};
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, SnapshotSaveConfigData(NULL, state.c_str(), &data, false).type);
   EXPECT_EQ(UINT64_MAX, data.nvramSize);
   EXPECT_EQ(nullptr, data.nvramData);
   free(data.cfgData);
}

// All threads must get the same ring pointer, so the key is made once even when the first calls
// overlap. Each thread writes only its own array slots, and these are read after the joins, so the
// test needs no lock.
TEST_F(StateFile, FirstCallersShareOneKey)
{
   gEncrypt = true;
   const int kThreads = 8;
   KeySafeUserRing *rings[kThreads] = {};
   bool ok[kThreads] = {};
   std::vector<std::thread> threads;
   for (int i = 0; i < kThreads; i++) {
      // The index is captured by value, since the loop changes i while the threads run.
      threads.emplace_back([&, i] { ok[i] = SnapshotGetCheckpointKey(&rings[i]); });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   for (int i = 0; i < kThreads; i++) {
      EXPECT_TRUE(ok[i]) << i;
      EXPECT_NE(nullptr, rings[i]) << i;
      EXPECT_EQ(rings[0], rings[i]) << i;
   }
   gEncrypt = false;
   // It starts non-NULL, so the check proves that the call itself stores NULL when encryption is
   // off, while still reporting success.
   KeySafeUserRing *none = rings[0];
   EXPECT_TRUE(SnapshotGetCheckpointKey(&none));
   EXPECT_EQ(nullptr, none);
}

}  // namespace
