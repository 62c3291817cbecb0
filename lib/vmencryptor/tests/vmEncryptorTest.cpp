/*
 * vmEncryptorTest.cpp --
 *
 *    A small machine in a scratch directory (a ".ruk" configuration and its
 *    saved copy, disks ".rkdk" made with the disk library, one of them with
 *    a redo log, a CD image, non-volatile memory and a screenshot) taken
 *    through its crypto states, its data compared at every step; wrong
 *    passwords; the refusals; the result texts and the protection table.
 */

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "cryptoFile.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskLibMaintain.h"
#include "diskLibReencrypt.h"
#include "encFile.h"
#include "file.h"
#include "fileBytes.h"
#include "vmEncryptor.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Snapshot = std::map<std::string, Bytes>;

// Builds a small machine on disk, changes its encryption and checks that its data survives or that
// a refused change leaves it untouched. Tests on the fixture call MakeMachine first, then compare
// raw bytes through Files or the readable content through Look, which opens everything with the
// keys named in the configuration. One test installs failing file operations, driven by two global
// counters, to stop disk commits at successive steps. The last test needs no machine and checks
// the message and protection tables.
Bytes
Pattern(size_t sectors, uint8_t seed)
{
   Bytes b(sectors * 512);
   for (size_t i = 0; i < b.size(); i++) {
      // The sector number and the position both enter the value, so misplaced sectors or shifted
      // bytes show up. With seed 10, byte 0 is 10 and byte 512 is 10 + 1 + 1 = 12; larger sums
      // wrap at 256.
      b[i] = (uint8_t)(seed + i / 512 + i % 7);
   }
   return b;
}

/* Answers every password question with the text it points at. */
bool
PasswordAnswer(KeyLocatorState *, void *data, const KeyLocatorIndirect *indirect, uint8_t **bytes,
               size_t *length)
{
   // Questions of another type are declined, since the only answer on hand is a password.
   if (indirect->type != KEYLOCATOR_TYPE_PHRASE) {
      return false;
   }
   // The answer is a heap copy, so the text behind `data` stays untouched. The length leaves out
   // the terminating zero.
   const char *password = static_cast<const char *>(data);
   *bytes = reinterpret_cast<uint8_t *>(strdup(password));
   *length = strlen(password);
   return true;
}

// Owns the scratch directory and the key locator states made by Password; both last until
// TearDown.
class VMEncryptorMachine : public ::testing::Test {
protected:
   void SetUp() override
   {
      // mkdtemp fills in the X's in place, so this must be a writable array and not a pointer to a
      // literal.
      char tmpl[] = "/tmp/vmencryptor.XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
      ASSERT_TRUE(DiskLib_Init());
      // Copied before the next two lines change the options, so that TearDown can put them back.
      saved = *DiskLib_Options();
      DiskLib_Options()->bufferedAioMgr = "Simple";
      DiskLib_Options()->unbufferedAioMgr = "Simple";
      config = Path("vm.ruk");
   }
   // The options are restored while the disk library is still initialised, and the directory goes
   // last, after the library has been shut down.
   void TearDown() override
   {
      for (KeyLocatorState *s : states) {
         KeyLocator_DestroyState(s);
      }
      *DiskLib_Options() = saved;
      DiskLib_Exit();
      std::string cmd = "rm -rf '" + dir + "'";
      (void)!system(cmd.c_str());
   }

   std::string Path(const std::string &name) const { return dir + "/" + name; }

   // The state is handed the pointer and not a copy of the text, so the password must outlive it;
   // string literals do. The fixture keeps the state for destruction, and callers must not destroy
   // it.
   KeyLocatorState *Password(const char *password)
   {
      KeyLocatorState *state = NULL;
      EXPECT_TRUE(KeyLocator_CreateState(PasswordAnswer, const_cast<char *>(password), &state));
      states.push_back(state);
      return state;
   }

   // Creates the disk without a key and fills it from sector 0, leaving the sectors beyond `data`
   // unwritten.
   void MakeDisk(const std::string &name, uint32_t type, const Bytes &data)
   {
      std::string file = Path(name);
      DiskLibCreateParam params = {};
      params.createType = type;
      params.adapterType = DISK_ADAPTER_BUSLOGIC;
      params.fileName = file.c_str();
      params.capacity = 2048;
      params.grainSize = 128;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&params, NULL, NULL)) << name;
      WriteDisk(name, NULL, 0, data, 0);
   }

   // A failed ASSERT returns from this helper only, so the calling test records the failure and
   // goes on. `data` must be whole sectors, because the division by 512 drops any remainder.
   void WriteDisk(const std::string &name, KeySafeUserRing *ring, uint64_t sector,
                  const Bytes &data, uint32_t flags)
   {
      DiskLibHandle h = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(Path(name).c_str(), flags, ring, &h));
      ASSERT_EQ(DISKLIBERR_SUCCESS,
                DiskLib_Write(h, sector, data.size() / 512, data.data(), NULL, NULL));
      DiskLib_Close(h);
   }

   /* The redo log: a child of disk1.rkdk with data of its own. */
   void MakeRedo()
   {
      // The parent has to be open while the child is created from it, and is closed again before
      // WriteDisk opens the chain.
      DiskLibHandle p = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(Path("disk1.rkdk").c_str(),
                                                 DISKLIB_OPEN_READ_ONLY, NULL, &p));
      std::string file = Path("disk1-redo.rkdk");
      DiskLibCreateParam params = {};
      params.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
      params.fileName = file.c_str();
      params.grainSize = 128;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_CreateChild(p, &params));
      DiskLib_Close(p);
      // Sectors 130 to 149 now come from the child, in the middle of the 400 sectors written to
      // the parent. A read through the chain is right only if it takes data from both files.
      WriteDisk("disk1-redo.rkdk", NULL, 130, Pattern(20, 200), DISKLIB_OPEN_CHAIN);
   }

   // The order matters in one place: disk1.rkdk must exist before MakeRedo can open it as the
   // parent.
   void MakeMachine()
   {
      MakeDisk("disk0.rkdk", DISK_CREATETYPE_MONOLITHIC_SPARSE, Pattern(300, 10));
      MakeDisk("disk1.rkdk", DISK_CREATETYPE_SPLIT_SPARSE, Pattern(400, 60));
      MakeRedo();
      // The device ide1:0 names a file with the same extension as the disks but is declared a CD
      // image, so the extension alone must not decide what gets encrypted. The entry scsi0:0 names
      // both a base disk and its redo log.
      const char *text = "config.version = \"8\"\n"
                         "displayName = \"alice on host1\"\n"
                         "nvram = \"vm.nvram\"\n"
                         "ide0:0.present = \"TRUE\"\n"
                         "ide0:0.fileName = \"disk0.rkdk\"\n"
                         "scsi0:0.present = \"TRUE\"\n"
                         "scsi0:0.fileName = \"disk1.rkdk\"\n"
                         "scsi0:0.mode = \"undoable\"\n"
                         "scsi0:0.redo = \"disk1-redo.rkdk\"\n"
                         "ide1:0.present = \"TRUE\"\n"
                         "ide1:0.deviceType = \"cdrom-image\"\n"
                         "ide1:0.fileName = \"cd.rkdk\"\n";
      ASSERT_TRUE(WriteFileBytes(config, Bytes(text, text + strlen(text))));
      // Names disk0.rkdk as the main configuration does, so after encryption both files have to
      // hold the same key for it.
      const char *savedText = "ide0:0.present = \"TRUE\"\n"
                              "ide0:0.fileName = \"disk0.rkdk\"\n";
      ASSERT_TRUE(WriteFileBytes(config + ".sav", Bytes(savedText, savedText + strlen(savedText))));
      ASSERT_TRUE(WriteFileBytes(Path("cd.rkdk"), Pattern(3, 1)));
      ASSERT_TRUE(WriteFileBytes(Path("vm.nvram"), Pattern(9, 33)));
      // No line of the configuration names the screenshot, yet the tests expect it to be sealed
      // along with the non-volatile memory.
      ASSERT_TRUE(WriteFileBytes(Path("vm.png"), Pattern(2, 99)));
   }

   // Maps each file name to its raw bytes, so comparing two snapshots catches changed content as
   // well as files added or removed. Names starting with a dot are left out, which also skips "."
   // and "..".
   Snapshot Files()
   {
      Snapshot files;
      DIR *d = opendir(dir.c_str());
      while (struct dirent *e = d != NULL ? readdir(d) : NULL) {
         if (e->d_name[0] != '.') {
            files[e->d_name] = ReadFileBytes(Path(e->d_name));
         }
      }
      if (d != NULL) {
         closedir(d);
      }
      return files;
   }

   // Returns the dictionary even when loading fails, with the failure recorded, and the caller
   // must free it. EXPECT is used because ASSERT can't be used in a function that returns a value.
   Dictionary *Load(const std::string &path, KeyLocatorState *state)
   {
      Dictionary *dict = Dictionary_Create();
      EXPECT_TRUE(Dictionary_LoadAndUnlock(dict, path.c_str(), NULL, state, 0)) << path;
      return dict;
   }

   /* The guest's view of a device: its disk read through the ring the configuration keeps. */
   Bytes DiskView(Dictionary *dict, const char *device, const std::string &file, size_t sectors)
   {
      // The ring comes from the device's own entry in the dictionary, so this also proves that the
      // configuration names the right key. It belongs to this function, which destroys it below.
      KeySafeUserRing *ring = NULL;
      EXPECT_EQ(VMENCRYPTOR_SUCCESS, VMEncryptor_GetDataFileKey(dict, device, NULL, &ring));
      DiskLibHandle h = NULL;
      Bytes b(sectors * 512);
      // Opening the chain lets a redo log fall through to its parent for sectors it does not hold.
      if (DISKLIB_SUCCEEDED(DiskLib_Open(Path(file).c_str(), DISKLIB_OPEN_CHAIN, ring, &h))) {
         EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, 0, sectors, b.data(), NULL, NULL));
         DiskLib_Close(h);
      } else {
         // An empty result stands for a disk that did not open, as opposed to one that reads as
         // zeros.
         b.clear();
      }
      KeySafeUserRing_Destroy(ring);
      return b;
   }

   /* The content of an ancillary file under the key the configuration keeps. */
   Bytes Ancillary(Dictionary *dict, const std::string &name)
   {
      // Encrypted files take a bare key here, where disks take a ring, so the ring argument is
      // NULL.
      CryptoKey *key = NULL;
      EXPECT_EQ(VMENCRYPTOR_SUCCESS,
                VMEncryptor_GetDataFileKey(dict, "ancillaryFiles", &key, NULL));
      EncFile *f = NULL;
      Bytes b;
      if (EncFile_Open(&f, Path(name).c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, key) ==
          ENCFILE_SUCCESS) {
         b.resize(EncFile_GetSize(f));
         EXPECT_EQ(ENCFILE_SUCCESS, EncFile_Read(f, b.data(), b.size(), NULL));
         EncFile_Close(f);
      }
      CryptoKey_Free(key);
      return b;
   }

   struct View {
      Bytes disk0, disk1, nvram, png;
   };

   // Gathers what the machine's owner would see, given a state that can unlock the configuration;
   // NULL serves for a plain one.
   View Look(KeyLocatorState *state)
   {
      View v;
      Dictionary *dict = Load(config, state);
      // Reads 320 sectors where 300 were written, and 420 below where 400 were, so the comparison
      // also covers 20 sectors that were never written.
      v.disk0 = DiskView(dict, "ide0:0", "disk0.rkdk", 320);
      v.disk1 = DiskView(dict, "scsi0:0", "disk1-redo.rkdk", 420);
      v.nvram = Ancillary(dict, "vm.nvram");
      v.png = Ancillary(dict, "vm.png");
      Dictionary_Free(dict);
      return v;
   }

   static void ExpectSameView(const View &a, const View &b)
   {
      // Two disks that both failed to open would give equal empty buffers, so equality alone would
      // prove nothing.
      EXPECT_FALSE(a.disk0.empty());
      EXPECT_EQ(a.disk0, b.disk0);
      EXPECT_EQ(a.disk1, b.disk1);
      EXPECT_EQ(a.nvram, b.nvram);
      EXPECT_EQ(a.png, b.png);
   }

   // The dictionary is loaded but not unlocked, so no password is needed. A file that fails to
   // load counts as not encrypted.
   bool Encrypted(const std::string &name)
   {
      Dictionary *dict = Dictionary_Create();
      bool loaded = Dictionary_Load(dict, Path(name).c_str(), 0);
      bool encrypted = loaded && Dictionary_IsEncrypted(dict);
      Dictionary_Free(dict);
      return encrypted;
   }

   /* Whether the disk opens without any key. */
   bool OpensPlain(const std::string &name)
   {
      DiskLibHandle h = NULL;
      if (DISKLIB_FAILED(DiskLib_Open(Path(name).c_str(), 0, NULL, &h))) {
         return false;
      }
      DiskLib_Close(h);
      return true;
   }

   std::string dir, config;
   DiskLibOptions saved;
   std::vector<KeyLocatorState *> states;
};

// Returning true lets the operation carry on; a progress function that returns false cancels it.
bool
RecordPercent(void *data, int percent)
{
   static_cast<std::vector<int> *>(data)->push_back(percent);
   return true;
}

// The plain view taken at the start is the reference for each later step. The steps build on one
// another: each opens the machine with the password that the step before left in force.
TEST_F(VMEncryptorMachine, PlainToEncryptedRekeyedAndBackKeepsEveryByte)
{
   MakeMachine();
   Bytes cd = ReadFileBytes(Path("cd.rkdk"));
   View plain = Look(NULL);
   ASSERT_EQ(Pattern(9, 33), plain.nvram);

   KeySafeUserRing *users = NULL;
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Create(&users));
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddPassword(users, "alice-secret"));
   std::vector<int> percents;
   ASSERT_EQ(VMENCRYPTOR_SUCCESS,
             VMEncryptor_SetVMCryptoState(config.c_str(), VMENCRYPTOR_STATE_ENCRYPTED, NULL, NULL,
                                          users, RecordPercent, &percents));
   // The ring is needed only for the change itself; from here on the machine is opened by
   // password.
   KeySafeUserRing_Destroy(users);
   ASSERT_FALSE(percents.empty());
   for (int p : percents) {
      EXPECT_TRUE(p >= 0 && p <= 100) << p;
   }
   EXPECT_EQ(100, percents.back());

   /* Everything is sealed; the CD image is no hard disk and stays as it was. */
   EXPECT_TRUE(Encrypted("vm.ruk"));
   EXPECT_TRUE(Encrypted("vm.ruk.sav"));
   for (const char *disk : {"disk0.rkdk", "disk1.rkdk", "disk1-redo.rkdk"}) {
      EXPECT_FALSE(OpensPlain(disk)) << disk;
   }
   EXPECT_EQ(ENCFILE_SUCCESS, EncFile_IsEncrypted(Path("vm.nvram").c_str()));
   EXPECT_EQ(ENCFILE_SUCCESS, EncFile_IsEncrypted(Path("vm.png").c_str()));
   EXPECT_EQ(cd, ReadFileBytes(Path("cd.rkdk")));
   // Used twice: here to show that no temporary files remain, and after the new data keys to show
   // that the bytes on disk differ.
   Snapshot encrypted = Files();
   for (const auto &f : encrypted) {
      EXPECT_EQ(std::string::npos, f.first.find("tmp")) << f.first;
   }

   /* Reopened with the password: the same data; both configurations name disk0's one key. */
   KeyLocatorState *alice = Password("alice-secret");
   ExpectSameView(plain, Look(alice));
   Dictionary *dict = Load(config, alice), *savedDict = Load(config + ".sav", alice);
   EXPECT_EQ(VMENCRYPTOR_STATE_ENCRYPTED, VMEncryptor_StateFromString(
                                             Dict_GetAny(dict, "none", "cryptoState")));
   // Held as a std::string because it is compared with the new key after this dictionary has been
   // freed.
   std::string key0 = Dict_GetAny(dict, "", "ide0:0.key");
   EXPECT_FALSE(key0.empty());
   EXPECT_EQ(key0, Dict_GetAny(savedDict, "", "ide0:0.key"));
   EXPECT_FALSE(Dictionary_IsDefined(dict, "ide1:0.key"));
   // The previous key may not linger in the entry once the change is complete.
   EXPECT_FALSE(Dictionary_IsDefined(dict, "ide0:0.oldKey"));
   Dictionary_Free(dict);
   Dictionary_Free(savedDict);

   /* New data keys everywhere, the same password still opens it. */
   ASSERT_EQ(VMENCRYPTOR_SUCCESS,
             VMEncryptor_ReencryptVM(config.c_str(), alice, NULL, NULL, NULL));
   ExpectSameView(plain, Look(alice));
   dict = Load(config, alice);
   EXPECT_NE(key0, Dict_GetAny(dict, "", "ide0:0.key"));
   Dictionary_Free(dict);
   EXPECT_NE(encrypted["vm.nvram"], ReadFileBytes(Path("vm.nvram")));

   /* A new password: the old one no longer opens the configuration. */
   ASSERT_EQ(VMENCRYPTOR_SUCCESS,
             VMEncryptor_ChangePassword(config.c_str(), alice, NULL, "alice-new"));
   Dictionary *probe = Dictionary_Create();
   EXPECT_FALSE(Dictionary_LoadAndUnlock(probe, config.c_str(), NULL, Password("alice-secret"), 0));
   Dictionary_Free(probe);
   KeyLocatorState *aliceNew = Password("alice-new");
   ExpectSameView(plain, Look(aliceNew));

   /* And back to plain: every file opens without a key and holds what it held. */
   ASSERT_EQ(VMENCRYPTOR_SUCCESS,
             VMEncryptor_SetVMCryptoState(config.c_str(), VMENCRYPTOR_STATE_NONE, aliceNew, NULL,
                                          NULL, NULL, NULL));
   EXPECT_FALSE(Encrypted("vm.ruk"));
   EXPECT_FALSE(Encrypted("vm.ruk.sav"));
   for (const char *disk : {"disk0.rkdk", "disk1.rkdk", "disk1-redo.rkdk"}) {
      EXPECT_TRUE(OpensPlain(disk)) << disk;
   }
   ExpectSameView(plain, Look(NULL));
   EXPECT_EQ(Pattern(9, 33), ReadFileBytes(Path("vm.nvram")));
   dict = Load(config, NULL);
   EXPECT_FALSE(Dictionary_IsDefined(dict, "ide0:0.key"));
   // The shared key of the ancillary files has to go as well, not just those of the disks.
   EXPECT_FALSE(Dictionary_IsDefined(dict, "ancillaryFiles.key"));
   EXPECT_STREQ("alice on host1", Dict_GetAny(dict, "", "displayName"));
   Dictionary_Free(dict);
}

TEST_F(VMEncryptorMachine, WrongPasswordOrCancelLeavesEveryFile)
{
   MakeMachine();
   KeySafeUserRing *users = NULL;
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Create(&users));
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddPassword(users, "alice-secret"));

   /* A cancel during the disks' copies leaves the plain machine as it was. */
   Snapshot before = Files();
   // Goes on at 49 percent and cancels at 50. It captures nothing, which lets it convert to the
   // plain function pointer that the call takes.
   auto cancel = [](void *, int percent) { return percent < 50; };
   EXPECT_EQ(VMENCRYPTOR_CANCELLED,
             VMEncryptor_SetVMCryptoState(config.c_str(), VMENCRYPTOR_STATE_ENCRYPTED, NULL,
                                          NULL, users, cancel, NULL));
   // Comparing whole snapshots also shows that the cancelled run left no partial copies behind.
   EXPECT_EQ(before, Files());

   ASSERT_EQ(VMENCRYPTOR_SUCCESS,
             VMEncryptor_SetVMCryptoState(config.c_str(), VMENCRYPTOR_STATE_ENCRYPTED, NULL, NULL,
                                          users, NULL, NULL));
   KeySafeUserRing_Destroy(users);
   // Taken again, because the machine is now encrypted and this is the form the refused calls must
   // preserve.
   before = Files();
   KeyLocatorState *wrong = Password("mallory");
   // `run` is a plain function pointer, so the lambdas can't capture and get the configuration and
   // the state as arguments. A wrong password is reported as VMENCRYPTOR_CANNOT_UNLOCK by the
   // state change, but as VMENCRYPTOR_DICTIONARY by the other three calls.
   struct Case {
      const char *what;
      VMEncryptorError expected;
      VMEncryptorError (*run)(const char *config, KeyLocatorState *state);
   } cases[] = {
      {"decrypt", VMENCRYPTOR_CANNOT_UNLOCK,
       [](const char *c, KeyLocatorState *s) {
          return VMEncryptor_SetVMCryptoState(c, VMENCRYPTOR_STATE_NONE, s, NULL, NULL, NULL,
                                              NULL);
       }},
      {"rekey", VMENCRYPTOR_DICTIONARY,
       [](const char *c, KeyLocatorState *s) {
          return VMEncryptor_ReencryptVM(c, s, NULL, NULL, NULL);
       }},
      {"users", VMENCRYPTOR_DICTIONARY,
       [](const char *c, KeyLocatorState *s) {
          return VMEncryptor_SetAuthenticationKeys(c, s, NULL, NULL);
       }},
      {"password", VMENCRYPTOR_DICTIONARY,
       [](const char *c, KeyLocatorState *s) {
          return VMEncryptor_ChangePassword(c, s, NULL, "mallory2");
       }},
   };
   // The cases share one machine, so the files are compared after each call to pin a change on the
   // case that made it.
   for (const Case &c : cases) {
      EXPECT_EQ(c.expected, c.run(config.c_str(), wrong)) << c.what;
      EXPECT_EQ(before, Files()) << c.what;
   }
   /* The right password still opens all of it. */
   KeyLocatorState *alice = Password("alice-secret");
   View v = Look(alice);
   EXPECT_EQ(Pattern(9, 33), v.nvram);
}

TEST_F(VMEncryptorMachine, RefusalsChangeNothing)
{
   MakeMachine();
   Snapshot before = Files();
   /* Encrypting needs its users: refused before any file is opened. */
   EXPECT_EQ(VMENCRYPTOR_BAD_PARAMETER,
             VMEncryptor_SetVMCryptoState(Path("missing.ruk").c_str(), VMENCRYPTOR_STATE_ENCRYPTED,
                                          NULL, NULL, NULL, NULL, NULL));
   /* The state it already has: nothing is written. */
   EXPECT_EQ(VMENCRYPTOR_SUCCESS,
             VMEncryptor_SetVMCryptoState(config.c_str(), VMENCRYPTOR_STATE_NONE, NULL, NULL, NULL,
                                          NULL, NULL));
   /* This platform has no obfuscation key. */
   EXPECT_EQ(VMENCRYPTOR_CRYPTO,
             VMEncryptor_SetVMCryptoState(config.c_str(), VMENCRYPTOR_STATE_OBFUSCATED, NULL,
                                          NULL, NULL, NULL, NULL));
   /* A plain machine: nothing to rekey, no password to change. */
   EXPECT_EQ(VMENCRYPTOR_SUCCESS, VMEncryptor_ReencryptVM(config.c_str(), NULL, NULL, NULL, NULL));
   EXPECT_EQ(VMENCRYPTOR_NEED_AUTH_KEYS,
             VMEncryptor_ChangePassword(config.c_str(), NULL, NULL, "x"));
   // One comparison covers all the calls above, including those that report success because there
   // is nothing to do.
   EXPECT_EQ(before, Files());

   /* Encrypted for a raw key only: no password entry to change or remove. */
   KeySafeUserRing *keyRing = NULL;
   CryptoKey *key = NULL;
   // The key and the ring come as a pair: the ring stands in for the users of the machine, while
   // the key itself is exported further down.
   ASSERT_EQ(VMENCRYPTOR_SUCCESS, VMEncryptor_NewDataKey(&key, &keyRing));
   ASSERT_EQ(VMENCRYPTOR_SUCCESS,
             VMEncryptor_SetVMCryptoState(config.c_str(), VMENCRYPTOR_STATE_ENCRYPTED, NULL, NULL,
                                          keyRing, NULL, NULL));
   before = Files();
   EXPECT_EQ(VMENCRYPTOR_NO_PASSWORD,
             VMEncryptor_ChangePassword(config.c_str(), NULL, keyRing, "alice"));
   // The ring does unlock the machine; what is refused is leaving it with no users at all.
   EXPECT_EQ(VMENCRYPTOR_NEED_AUTH_KEYS,
             VMEncryptor_SetAuthenticationKeys(config.c_str(), NULL, keyRing, NULL));
   /* A recovery key must have a private part; no cipher here has one. */
   std::string keyFile = dir + "/recovery.key";
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoFile_ExportKey(key, "pw", keyFile.c_str()));
   EXPECT_EQ(VMENCRYPTOR_NOT_PRIVATE_KEY,
             VMEncryptor_ResetPassword(config.c_str(), keyFile.c_str(), "pw", "alice"));
   // With the wrong password the key file can't be read, so the answer differs from the one above,
   // where the key was read but found to have no private part.
   EXPECT_EQ(VMENCRYPTOR_UNRECOVERABLE,
             VMEncryptor_ResetPassword(config.c_str(), keyFile.c_str(), "wrong", "alice"));
   // The exported key lies in the machine's directory and would otherwise appear as an extra file
   // in the comparison below.
   unlink(keyFile.c_str());
   EXPECT_EQ(before, Files());
   CryptoKey_Free(key);
   KeySafeUserRing_Destroy(keyRing);
}

// Counts the calls made through the three functions below as one sequence, whichever of them is
// called.
int gFileOps = 0;
// The number of the call that fails, counted from 1. With 3, the third call fails while the fourth
// goes through again; 0 never matches, since the count is raised before it is compared.
int gFailAt = 0;

// Fails as a real rename would, with -1 and errno set, and leaves both names untouched.
int
FailingRename(const char *from, const char *to)
{
   if (++gFileOps == gFailAt) {
      errno = EIO;
      return -1;
   }
   return rename(from, to);
}

int
FailingUnlink(const char *path)
{
   if (++gFileOps == gFailAt) {
      errno = EIO;
      return -1;
   }
   return DiskLib_UnlinkFileOrLink(path);
}

// Turns the result of File_ReplaceContents into the 0 or -1 that the other two functions also
// return.
int
FailingReplace(const char *path, const void *data, size_t size)
{
   if (++gFileOps == gFailAt) {
      errno = EIO;
      return -1;
   }
   return File_ReplaceContents(path, data, size, 0600) == FILE_REPLACE_OK ? 0 : -1;
}

/*
 * Encrypting with the n-th file step of the disks' commits failing, for
 * every n: the change stops, and once each disk's interrupted commit is
 * finished, every disk reads its data with the keys the configuration
 * names, whichever disk the failure hit.
 */
TEST_F(VMEncryptorMachine, InterruptedDiskCommitLeavesKeysForWhatIsOnDisk)
{
   const DiskLibReencryptFileOps failing = {FailingRename, FailingUnlink, FailingReplace};
   bool ranThrough = false;
   int broken = 0;
   // Each round fails one step later than the last. The loop ends when n exceeds the number of
   // steps, as the run then succeeds; 59 rounds are the upper limit.
   for (int n = 1; n < 60 && !ranThrough; n++) {
      SCOPED_TRACE(n);
      // Empties the directory but keeps it for the next machine. The asterisk stands outside the
      // quotes so that the shell expands it.
      std::string cmd = "rm -rf '" + dir + "'/*";
      (void)!system(cmd.c_str());
      MakeMachine();
      View plain = Look(NULL);
      KeySafeUserRing *users = NULL;
      ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Create(&users));
      ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddPassword(users, "alice-secret"));
      // Reset after the machine has been built and viewed, so that only steps of the state change
      // are counted.
      gFileOps = 0;
      gFailAt = n;
      DiskLib_ReencryptSetFileOps(&failing);
      VMEncryptorError err = VMEncryptor_SetVMCryptoState(
         config.c_str(), VMENCRYPTOR_STATE_ENCRYPTED, NULL, NULL, users, NULL, NULL);
      // The real operations must be back before the recovery below and before the next round
      // builds its disks.
      DiskLib_ReencryptSetFileOps(NULL);
      KeySafeUserRing_Destroy(users);
      ranThrough = err == VMENCRYPTOR_SUCCESS;
      if (ranThrough) {
         ExpectSameView(plain, Look(Password("alice-secret")));
         continue;
      }
      broken++;
      EXPECT_EQ(VMENCRYPTOR_DISKLIB, err);
      for (const char *disk : {"disk0.rkdk", "disk1.rkdk", "disk1-redo.rkdk"}) {
         // Called for each disk, including those the failure did not reach, so recovery must also
         // succeed where nothing was interrupted.
         EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_ReencryptRecover(Path(disk).c_str()));
      }
      /* The configuration is still plain; the disks open with the keys it names. */
      View now = Look(NULL);
      // Only the disks are compared, since it is their commits that were interrupted.
      EXPECT_EQ(plain.disk0, now.disk0);
      EXPECT_EQ(plain.disk1, now.disk1);
   }
   EXPECT_TRUE(ranThrough);
   // Guards against the failing operations never being called, in which case the first round would
   // succeed and nothing would have been tested.
   EXPECT_GE(broken, 3);
}

TEST(VMEncryptorTables, TextsAndProtection)
{
   EXPECT_STREQ("The operation completed successfully.",
                VMEncryptor_Err2String(VMENCRYPTOR_SUCCESS));
   EXPECT_STREQ("Couldn't unlock the VM.", VMEncryptor_Err2String(VMENCRYPTOR_CANNOT_UNLOCK));
   // The first value past the known codes, which run from 0 to 18 and must each have a text other
   // than this one.
   EXPECT_STREQ("Unknown VMEncryptor error.", VMEncryptor_Err2String((VMEncryptorError)19));
   for (int code = 0; code <= 18; code++) {
      EXPECT_STRNE("Unknown VMEncryptor error.", VMEncryptor_Err2String((VMEncryptorError)code));
   }
   // The answer depends on state and kind together: kind 3 is protected in state 1 but not in
   // state 2, and kind 1 the other way round. Kinds 8 and -1 come out unprotected even though
   // their states are not 0.
   const struct {
      int state, kind;
      bool expected;
   } cases[] = {
      {2, 3, false}, {1, 3, true}, {2, 1, true}, {1, 1, false}, {3, 8, false},
      {0, 0, false}, {3, 7, true}, {1, 0, true}, {2, -1, false},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.expected, VMEncryptor_IsProtected((VMEncryptorCryptoState)c.state, c.kind))
         << c.state << "," << c.kind;
   }
}

}  // namespace
