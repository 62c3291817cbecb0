/*
 * registryWin32Test.cpp --
 *
 *    Copies of registry keys in the Wine prefix's machine hive, under a key
 *    of this test process's own.
 */

#include <gtest/gtest.h>
#include <string>
#include <windows.h>

#include "msgCaptureWin32.h"
#include "registryWin32.h"

namespace {

// Gives each test a fresh "from" key with a string, a number and a binary value, and a path to a
// "to" key that does not exist yet.
class RegistryCopyTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The process id keeps test processes running at the same time out of each other's keys.
      base = "SOFTWARE\\Tamric Tests\\registry-" + std::to_string(GetCurrentProcessId());
      HKEY key;
      ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, (base + "\\from").c_str(), 0,
                                               NULL, 0, KEY_WRITE, NULL, &key, NULL));
      // The size counts the terminator: four characters and a zero make 5.
      RegSetValueExA(key, "InstallPath", 0, REG_SZ, (const BYTE *)"C:\\P", 5);
      DWORD port = 902;
      RegSetValueExA(key, "port", 0, REG_DWORD, (const BYTE *)&port, sizeof port);
      // The zero byte in the middle would cut the value short if the copy treated data as text.
      RegSetValueExA(key, "blob", 0, REG_BINARY, (const BYTE *)"\x01\x00\x02", 3);
      RegCloseKey(key);
      ASSERT_TRUE(RegistryWin32_PathInit(&from, HKEY_LOCAL_MACHINE, (base + "\\from").c_str()));
      ASSERT_TRUE(RegistryWin32_PathInit(&to, HKEY_LOCAL_MACHINE, (base + "\\to").c_str()));
   }
   void TearDown() override
   {
      RegistryWin32_PathDestroy(&from);
      RegistryWin32_PathDestroy(&to);
      // Removes "from" and whatever a test made under "to" in one call, so the next test starts
      // clean.
      RegDeleteTreeA(HKEY_LOCAL_MACHINE, base.c_str());
   }
   // Returns the raw bytes, terminators included, or "(none)" when the value can't be read.
   // RRF_RT_ANY accepts every type, so the caller can check the stored one through type.
   std::string Value(const char *key, const char *name, DWORD *type = NULL)
   {
      char data[512];
      DWORD size = sizeof data;
      if (RegGetValueA(HKEY_LOCAL_MACHINE, (base + "\\" + key).c_str(), name, RRF_RT_ANY, type,
                       data, &size) != ERROR_SUCCESS) {
         return "(none)";
      }
      return std::string(data, size);
   }
   std::string base;
   RegistryWin32Path from, to;
};

TEST_F(RegistryCopyTest, EveryValueIsCopiedWithItsType)
{
   ASSERT_EQ(0, RegistryWin32_CopyPathToPath(&from, &to, false));
   DWORD type = 0;
   // The explicit length keeps the terminator in the expected string; without it the comparison
   // would be with 4 bytes.
   EXPECT_EQ(std::string("C:\\P\0", 5), Value("to", "InstallPath", &type));
   EXPECT_EQ((DWORD)REG_SZ, type);
   // 902 is 0x386, stored low byte first as 86 03 00 00.
   EXPECT_EQ(std::string("\x86\x03\0\0", 4), Value("to", "port", &type));
   EXPECT_EQ((DWORD)REG_DWORD, type);
   EXPECT_EQ(std::string("\x01\x00\x02", 3), Value("to", "blob", &type));
   EXPECT_EQ((DWORD)REG_BINARY, type);
}

TEST_F(RegistryCopyTest, AnExistingKeyIsLeftAloneUnlessOverwriteIsAsked)
{
   ASSERT_EQ(0, RegistryWin32_CopyPathToPath(&from, &to, false));
   // Changing the source after the first copy makes the two outcomes distinguishable: "to" holds
   // the old path until a copy really writes.
   RegSetKeyValueA(HKEY_LOCAL_MACHINE, (base + "\\from").c_str(), "InstallPath", REG_SZ,
                   "D:\\Q", 5);
   {
      MsgCapture messages;
      // -2 is the refusal for an existing target, distinct from the -1 of a failure.
      EXPECT_EQ(-2, RegistryWin32_CopyPathToPath(&from, &to, false));
      EXPECT_EQ("Registry key \"HKEY_LOCAL_MACHINE\\" + base + "\\to\" that Tamric Server "
                "Console was about to create already exists.\n",
                Msg_StripMSGID(messages.text().c_str()));
   }
   // The refused copy has opened the target but must not have written to it.
   EXPECT_EQ(std::string("C:\\P\0", 5), Value("to", "InstallPath"));
   EXPECT_EQ(0, RegistryWin32_CopyPathToPath(&from, &to, true));
   EXPECT_EQ(std::string("D:\\Q\0", 5), Value("to", "InstallPath"));
}

TEST_F(RegistryCopyTest, AMissingSourceIsNamedAndNothingIsMade)
{
   RegistryWin32Path missing;
   ASSERT_TRUE(RegistryWin32_PathInit(&missing, HKEY_LOCAL_MACHINE, (base + "\\none").c_str()));
   MsgCapture messages;
   // Overwrite is allowed here, so the missing source is the sole reason for the failure.
   EXPECT_EQ(-1, RegistryWin32_CopyPathToPath(&missing, &to, true));
   // Finding the text at position 0 checks the id and the key name, but leaves out the system's
   // error text that follows, which can vary.
   EXPECT_EQ(0u, messages.text().find("@&!*@*@(msg.registryWin32.CopyFromPathToPath.open.failure)"
                                      "Unable to open registry key \"HKEY_LOCAL_MACHINE\\" +
                                      base + "\\none\": "))
      << messages.text();
   HKEY key;
   // Opening "to" has to fail, which shows that the copy stopped before creating its target.
   EXPECT_NE(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, (base + "\\to").c_str(), 0,
                                          KEY_READ, &key));
   // This path belongs to the test itself; TearDown releases just the fixture's two.
   RegistryWin32_PathDestroy(&missing);
}

}  // namespace
