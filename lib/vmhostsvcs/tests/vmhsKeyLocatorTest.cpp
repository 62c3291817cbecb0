/*
 * Encrypted machines: what the key callback reports for each locator kind,
 * a managed machine shown locked with the missing source until a password
 * unlocks it, and the key cache it publishes for later states.
 */

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cryptoKey.h"
#include "dictionary.h"
#include "fileBytes.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "diskLibEncrypt.h"
#include "str.h"
#include "vmdbVmCfgInt.h"
#include "vmhsKeyLocator.h"
#include "vmhsTestEnv.h"

namespace {

using vmhstest::Get;
using vmhstest::Host;

class VMHSKeyTest : public vmhstest::HomeTest {
protected:
   /* A machine file sealed for `password`. */
   std::string Sealed(const char *name, const char *password)
   {
      // The file is first written in plain text and loaded, then given a key and written back to
      // the same path, so the caller gets a sealed machine file with known contents, among them a
      // memory size of 256.
      const std::string path = home / name;
      std::ofstream(path) << "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                             "memsize = \"256\"\n";
      Dictionary *dict = Dictionary_Create();
      EXPECT_TRUE(Dictionary_Load(dict, path.c_str(), 0));
      KeySafeUserRing *ring = nullptr;
      EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Create(&ring));
      EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddPassword(ring, password));
      // Rekeying must come before the write: it ties the dictionary to the password's ring, and
      // the write then stores it sealed. The ring remains the caller's, which destroys it below.
      EXPECT_TRUE(Dictionary_Rekey(dict, ring));
      EXPECT_TRUE(Dictionary_Write(dict, path.c_str()));
      KeySafeUserRing_Destroy(ring);
      Dictionary_Free(dict);
      return path;
   }
};

TEST(VMHSKeyCallback, NamesTheSourceItCannotSupply)
{
   struct Case {
      KeyLocatorType type;
      KeyLocatorRole role;
      const char *missing;
   } cases[] = {
      {KEYLOCATOR_TYPE_PHRASE, KEYLOCATOR_ROLE_OBFUSCATION, "passphrase"},
      {KEYLOCATOR_TYPE_LDAP, KEYLOCATOR_ROLE_OBFUSCATION, "ldap"},
      {KEYLOCATOR_TYPE_SCRIPT, KEYLOCATOR_ROLE_OBFUSCATION, "script"},
      {KEYLOCATOR_TYPE_ROLE, KEYLOCATOR_ROLE_OBFUSCATION, "role"},
      /* Unsupported kinds clear what an earlier request left. */
      {KEYLOCATOR_TYPE_ROLE, KEYLOCATOR_ROLE_ADMIN_IDENT, ""},
      {KEYLOCATOR_TYPE_PAIR, KEYLOCATOR_ROLE_OBFUSCATION, ""},
   };
   for (const Case &c : cases) {
      VMHSVM vm = {};
      // A leftover value, so that an empty result proves the callback cleared the field and did
      // not merely leave it alone.
      Str_Strcpy(vm.missingKeySource, "stale", sizeof vm.missingKeySource);
      KeyLocatorIndirect indirect = {};
      indirect.type = c.type;
      indirect.u.role = c.role;
      // Deliberately wrong starting values: a refusal must reset the pointer to null and the
      // length to 0, or a caller might use them.
      uint8_t *bytes = (uint8_t *)1;
      size_t length = 7;
      EXPECT_FALSE(VMHSKeyLocatorCallback(nullptr, &vm, &indirect, &bytes, &length));
      EXPECT_EQ(nullptr, bytes);
      EXPECT_EQ(0u, length);
      EXPECT_STREQ(c.missing, vm.missingKeySource) << c.type << "/" << c.role;
      /* Without a record (the instance's own state) it still answers. */
      EXPECT_FALSE(VMHSKeyLocatorCallback(nullptr, nullptr, &indirect, &bytes, &length));
   }
}

TEST_F(VMHSKeyTest, LockedMachineIsUnlockedByItsPassword)
{
   Host host;
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   const std::string cfg = Sealed("secret.ruk", "alice's secret");
   const std::vector<uint8_t> before = ReadFileBytes(cfg);
   char vmRoot[VMDB_PATH_SIZE];
   // A locked machine can still be managed; the lock shows in its cfgStatus and not as a failure
   // of this call.
   ASSERT_EQ(VMDB_S_OK, VMHS_ManageVM(host.hs, cfg.c_str(), 0, 0, vmRoot));
   const std::string root = vmRoot;
   EXPECT_EQ("locked", Get(host.ctx, root + "cfgStatus"));
   EXPECT_EQ("passphrase", Get(host.ctx, root + "cfgStatus/locked/reason"));
   EXPECT_EQ("stopped", Get(host.ctx, root + "status"));
   // While the machine is locked none of its configuration is shown, not even its name.
   EXPECT_EQ(VMDB_S_FALSE, Vmdb_IsSet(host.ctx, (root + "ruk/cfgState/val/name").c_str()));
   bool locked = false;
   EXPECT_EQ(VMDB_S_OK, VMHS_IsVMCfgLocked(host.hs, vmRoot, &locked));
   EXPECT_TRUE(locked);

   // A wrong password leaves the machine locked as before, so the right one can still be tried.
   EXPECT_EQ(VMDB_E_KEY_NEEDED, VMHS_UnlockVMCfg(host.hs, vmRoot, "not it"));
   EXPECT_EQ("locked", Get(host.ctx, root + "cfgStatus"));

   ASSERT_EQ(VMDB_S_OK, VMHS_UnlockVMCfg(host.hs, vmRoot, "alice's secret"));
   EXPECT_EQ("ok", Get(host.ctx, root + "cfgStatus"));
   // The memory size from the sealed file appears, which shows that the configuration was read
   // after unlocking and not just marked as ok.
   EXPECT_EQ("256", Get(host.ctx, root + "ruk/cfgState/val/dev/#_memory/class/memory/sizeMb"));
   EXPECT_EQ(before, ReadFileBytes(cfg));   // unlocking reads only

   /* The published cache primes a later state; a damaged one is refused. */
   KeyLocatorState *primed = nullptr;
   // The state is a new object owned by the caller. Its cache holds at least one key, put there by
   // the unlocking.
   ASSERT_EQ(VMDB_S_OK, VMHSCryptoGetLocatorState(host.ctx, vmRoot, &primed));
   EXPECT_GT(KeyLocator_GetCacheCount(primed), 0u);
   KeyLocator_DestroyState(primed);
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host.ctx, (root + "keyLocatorCache").c_str(), "garbage"));
   // primed still holds the address of the state destroyed above, so the null checked next must
   // have been written by the failing call.
   EXPECT_EQ(VMDB_E_FAIL, VMHSCryptoGetLocatorState(host.ctx, vmRoot, &primed));
   EXPECT_EQ(nullptr, primed);

   /* Neither an unlocked nor an unmanaged machine is unlocked again. */
   EXPECT_EQ(VMDB_S_FALSE, VMHS_UnlockVMCfg(host.hs, vmRoot, "alice's secret"));
   // Both calls carry the right password and still get VMDB_S_FALSE, unlike the wrong password on
   // a locked machine, which got VMDB_E_KEY_NEEDED.
   EXPECT_EQ(VMDB_S_FALSE, VMHS_UnlockVMCfg(host.hs, "/vm/#nothere/", "alice's secret"));
}

/* An exported AES-128 key. */
std::string
KeyText(CryptoKey **keyOut = nullptr)
{
   const CryptoCipher *aes = nullptr;
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoCipher_FromString("AES-128", &aes));
   CryptoKey *key = nullptr;
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Generate(aes, &key));
   char *text = nullptr;
   size_t length = 0;
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Export(key, nullptr, &text, &length));
   // Constructing a string from null is undefined, so a failed export becomes an empty text.
   std::string s = text != nullptr ? text : "";
   free(text);
   // With keyOut the key passes to the caller, who must free it; without it only the text outlives
   // the call.
   if (keyOut != nullptr) {
      *keyOut = key;
   } else {
      CryptoKey_Free(key);
   }
   return s;
}

/* Whether two keys encrypt a block alike. */
bool
SameKey(CryptoKey *a, CryptoKey *b)
{
   // Keys are compared by their effect: one fixed block of 16 bytes, the length of an AES block,
   // is encrypted with each. A null key never matches, so a failed lookup shows as a difference.
   uint8_t in[16] = {1, 2, 3}, outA[16], outB[16];
   return a != nullptr && b != nullptr &&
          CryptoKey_EncryptBlock(a, in, outA, sizeof in) == CRYPTO_ERROR_SUCCESS &&
          CryptoKey_EncryptBlock(b, in, outB, sizeof in) == CRYPTO_ERROR_SUCCESS &&
          memcmp(outA, outB, sizeof outA) == 0;
}

TEST_F(VMHSKeyTest, DiskKeyComesFromThePresentDeviceThatHoldsTheDisk)
{
   Host host;
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   CryptoKey *ideKey = nullptr;
   CryptoKey *otherKey = nullptr;
   const std::string ideText = KeyText(&ideKey);
   const std::string scsiText = KeyText();
   const std::string otherText = KeyText(&otherKey);
   const std::string cfg = home / "disks.ruk";
   // The same disk hangs on SCSI 0:0 and IDE 0:0 with different keys, so the key that comes back
   // tells which device was chosen. IDE 1:0 holds a disk without a key, and IDE 1:1 one with a key
   // whose device is marked absent below.
   std::ofstream(cfg) << "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                         "scsi0.present = \"TRUE\"\n"
                         "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"Shared.rkdk\"\n"
                         "scsi0:0.key = \"" << scsiText << "\"\n"
                         "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"shared.rkdk\"\n"
                         "ide0:0.key = \"" << ideText << "\"\n"
                         "ide1:0.present = \"TRUE\"\nide1:0.fileName = \"plain.rkdk\"\n"
                         "ide1:1.present = \"TRUE\"\nide1:1.fileName = \"gone.rkdk\"\n"
                         "ide1:1.key = \"" << otherText << "\"\n";
   char vmRoot[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK, VMHS_ManageVM(host.hs, cfg.c_str(), 0, 0, vmRoot));
   /* A device the tree marks absent is never matched. */
   char dev[VMDB_PATH_SIZE];
   // The device lookup that follows works from the context's current path, so that is moved to
   // this machine's configuration and put back to "/" afterwards.
   ASSERT_EQ(VMDB_S_OK, Vmdb_SetCurrentPath(host.ctx, (std::string(vmRoot) +
                                                       "ruk/cfgState/val/").c_str()));
   ASSERT_EQ(VMDB_S_OK, VmdbVmCfgFindDevNode(host.ctx, "ideDev", 1, 1, dev));
   // Changed in the database only; the file still says TRUE. The lookup must therefore go by the
   // tree.
   ASSERT_EQ(VMDB_S_OK, Vmdb_SetBool(host.ctx, (std::string(dev) + "present").c_str(), false));
   ASSERT_EQ(VMDB_S_OK, Vmdb_SetCurrentPath(host.ctx, "/"));

   CryptoKey *key = nullptr;
   KeySafeUserRing *ring = nullptr;
   /* The same disk on IDE 0:0 and SCSI 0:0 (names differ only in case). */
   ASSERT_EQ(VMDB_S_OK, VMHSCryptoGetDiskKey(host.ctx, (home / "shared.rkdk").c_str(), vmRoot,
                                             &key, &ring));
   // The IDE device wins over the SCSI one, although SCSI comes first in the file.
   EXPECT_TRUE(SameKey(ideKey, key));
   EXPECT_FALSE(KeySafeUserRing_IsEmpty(ring));
   KeySafeUserRing_Destroy(ring);
   CryptoKey_Free(key);
   char cur[VMDB_PATH_SIZE];
   // The key lookup must leave the context's current path as it found it, or the caller's relative
   // paths would lead elsewhere.
   ASSERT_EQ(VMDB_S_OK, Vmdb_GetCurrentPath(host.ctx, cur));
   EXPECT_STREQ("/", cur);

   // A disk without a key is a success with nothing to hand out, as opposed to the error for a
   // disk that no present device holds. key and ring still hold the pointers freed above, so the
   // nulls must be written by this call.
   ASSERT_EQ(VMDB_S_OK, VMHSCryptoGetDiskKey(host.ctx, (home / "plain.rkdk").c_str(), vmRoot,
                                             &key, &ring));
   EXPECT_EQ(nullptr, key);
   EXPECT_EQ(nullptr, ring);
   // "gone.rkdk" is on the device marked absent and "elsewhere.rkdk" on no device at all; both
   // fail alike.
   for (const char *name : {"gone.rkdk", "elsewhere.rkdk"}) {
      EXPECT_EQ(VMDB_E_FAIL, VMHSCryptoGetDiskKey(host.ctx, (home / name).c_str(), vmRoot, &key,
                                                  &ring))
         << name;
      EXPECT_EQ(nullptr, key);
   }
   CryptoKey_Free(ideKey);
   CryptoKey_Free(otherKey);
}

TEST_F(VMHSKeyTest, NewDiskIsEncryptedAsTheMachineIs)
{
   Host host;
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   const std::string cfg = home / "new.ruk";
   std::ofstream(cfg) << "config.version = \"8\"\nvirtualHW.version = \"4\"\n";
   char vmRoot[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK, VMHS_ManageVM(host.hs, cfg.c_str(), 0, 0, vmRoot));
   const std::string state = std::string(vmRoot) + "ruk/cfgState/val/cryptoState";
   // The row with the unset state must come first, because later rows only overwrite the value and
   // never remove it.
   struct Case {
      const char *state;   // NULL: left unset
      bool encrypted, needsKey;
   } cases[] = {
      {NULL, false, false},
      {"none", false, false},
      {"obfuscated", false, true},
      {"encrypted", true, true},
      {"encryptedObfuscated", true, true},
   };
   for (const Case &c : cases) {
      if (c.state != NULL) {
         ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host.ctx, state.c_str(), c.state));
      }
      // Both start as true so that an expected false has to be written by the call.
      bool encrypted = true, needsKey = true;
      DiskLibEncryptionInfo *info = nullptr;
      CryptoKey *key = nullptr;
      KeySafeUserRing *ring = nullptr;
      ASSERT_EQ(VMDB_S_OK, VMHSCryptoNewDiskParams(host.ctx, vmRoot, &encrypted, &needsKey,
                                                   &info, &key, &ring));
      const char *name = c.state != NULL ? c.state : "unset";
      EXPECT_EQ(c.encrypted, encrypted) << name;
      EXPECT_EQ(c.needsKey, needsKey) << name;
      // The information and the key come exactly when a key is needed, and both stay null
      // otherwise.
      EXPECT_EQ(c.needsKey, info != nullptr) << name;
      EXPECT_EQ(c.needsKey, key != nullptr) << name;
      if (info != nullptr) {
         EXPECT_EQ(c.encrypted, info->encrypt != 0) << name;
         EXPECT_NE(nullptr, info->userRing) << name;
         EXPECT_NE(info->userRing, ring) << name;   // each ring has one owner
      }
      // All three results are the caller's to release. In the first two rows info and key are
      // null, so these calls are made with null as well.
      DiskLibEncryptionInfo_Destroy(info);
      KeySafeUserRing_Destroy(ring);
      CryptoKey_Free(key);
   }
}

TEST(VMHSKeyImport, KeyTextBecomesAKeyAndARing)
{
   // Text that is no key is refused by the return value; here the call is made without anywhere to
   // put a key or a ring.
   EXPECT_FALSE(VMHSCryptoImportKey("not a key", nullptr, nullptr));
   CryptoKey *key = nullptr;
   const std::string text = KeyText(&key);
   CryptoKey *back = nullptr;
   KeySafeUserRing *ring = nullptr;
   ASSERT_TRUE(VMHSCryptoImportKey(text.c_str(), &back, &ring));
   // Export followed by import must yield an equal key, tested by encrypting a block with both.
   EXPECT_TRUE(SameKey(key, back));
   EXPECT_FALSE(KeySafeUserRing_IsEmpty(ring));
   KeySafeUserRing_Destroy(ring);
   CryptoKey_Free(back);
   CryptoKey_Free(key);
}

}  // namespace
