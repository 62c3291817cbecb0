/*
 * vmEncryptorDisks.cpp --
 *
 *    A machine's disks through a change of its crypto state: collected
 *    from both configurations (one record per disk file), copied under
 *    their new keys, then put in place one disk at a time, each disk's new
 *    key written to the configurations before its files are replaced.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "diskLibEncrypt.h"
#include "diskLibMaintain.h"
#include "diskLibReencrypt.h"
#include "log.h"
#include "util.h"
#include "vmEncryptorInt.h"

namespace {

// Decrypts, re-encrypts or only reseals a machine's hard disks in two phases that must run in
// order. VMEncryptorStartDisks feeds both dictionaries through EnumDisks into one table of Disk
// records, gives each hard disk its new key and leaves the finished copies as pending states in
// the record. VMEncryptorCommitDisks then takes the same table, and CommitOne uses up those states
// and reseals the descriptors. Each record owns its keys, rings and pending states until FreeDisk,
// which aborts any state still set. The second phase frees the table even when it fails, so a
// caller must not use it again.
struct Disk {
   // Which dictionaries name this disk. RecordKey writes only to those, so a disk found just in
   // the saved configuration adds no key to the main one.
   bool inConfig = false;
   bool inSaved = false;
   std::string deviceName;
   std::string mode;
   std::string redoPath;
   std::string diskPath;
   std::string deviceType;
   // NULL when the configuration holds no key for the disk, which VMEncryptorStartDisks takes to
   // mean a plain disk.
   KeySafeUserRing *currentRing = NULL;
   CryptoKey *currentKey = NULL;
   bool hardDisk = false;
   bool undoable = false;
   bool protect = false;
   // Holds the same key as newKey: the ring seals copies and descriptors, while the bare key is
   // what RecordKey stores. Both stay NULL when protect is false.
   KeySafeUserRing *newRing = NULL;
   CryptoKey *newKey = NULL;
   // Set between a finished copy and its commit; NULL means there is nothing to commit or abort.
   DiskLibReencryptState *redoPending = NULL;
   DiskLibReencryptState *diskPending = NULL;
};

struct Progress {
   VMEncryptorProgressFunc callback;
   void *data;
};

bool
ProgressAdapter(void *data, uint64_t done, uint64_t total)
{
   Progress *p = static_cast<Progress *>(data);
   if (p->callback == NULL) {
      return true;
   }
   // Both counts are halved before the division, which drops an odd unit: done 50 of 200 gives 25
   // / 100, so 25 percent, and done 3 of 10 gives 1 / 5, so 20. A total of 0 or 1 halves to zero
   // and is reported as 100 instead of dividing by zero.
   double half = (double)(total >> 1);
   int percent = half > 0 ? (int)((double)(done >> 1) / half * 100.0) : 100;
   return p->callback(p->data, percent);
}

bool
IsHardDisk(const std::string &type)
{
   return strcasecmp(type.c_str(), "ata-hardDisk") == 0 ||
          strcasecmp(type.c_str(), "scsi-hardDisk") == 0 ||
          strcasecmp(type.c_str(), "plainDisk") == 0;
}

std::string
Text(Dictionary *dict, const char *defaultValue, const std::string &device, const char *key)
{
   char *value = Dict_GetString(dict, defaultValue, "%s.%s", device.c_str(), key);
   std::string text = value != NULL ? value : "";
   free(value);
   return text;
}

/* A path named by the configuration, relative to its directory. */
std::string
PathBeside(const char *configPath, const std::string &name)
{
   // An empty name stays empty instead of being derived into a path, because HasRedo and the
   // hardDisk test both read an empty path as no file.
   if (name.empty()) {
      return "";
   }
   char *full = Util_DeriveFileName(configPath, name.c_str(), NULL);
   std::string path = full != NULL ? full : "";
   free(full);
   return path;
}

void
FreeDisk(Disk *disk)
{
   // Pending states are aborted first; CommitOne clears each one it has handed to the commit, so a
   // committed copy is not aborted here.
   if (disk->redoPending != NULL) {
      DiskLib_ReencryptAbort(disk->redoPending);
   }
   if (disk->diskPending != NULL) {
      DiskLib_ReencryptAbort(disk->diskPending);
   }
   KeySafeUserRing_Destroy(disk->currentRing);
   KeySafeUserRing_Destroy(disk->newRing);
   CryptoKey_Free(disk->currentKey);
   CryptoKey_Free(disk->newKey);
   delete disk;
}

void
EnumDevice(Dictionary *dict, const char *configPath, bool saved, const std::string &device,
           const char *defaultType, std::vector<Disk *> *table)
{
   if (!Dict_GetBool(dict, false, "%s.present", device.c_str())) {
      return;
   }
   // The full path, not the device name, identifies a disk. If both configurations name the same
   // file, the second pass finds the first record and only sets its inSaved flag; a second record
   // would make the file be copied and committed twice.
   std::string diskPath = PathBeside(configPath, Text(dict, "", device, "fileName"));
   for (Disk *d : *table) {
      if (strcasecmp(d->diskPath.c_str(), diskPath.c_str()) == 0) {
         (saved ? d->inSaved : d->inConfig) = true;
         return;
      }
   }
   Disk *disk = new Disk;
   // The ring, when there is one, also holds the old key left by an unfinished change, so the disk
   // can be opened under either.
   if (VMEncryptor_GetDataFileKey(dict, device.c_str(), &disk->currentKey, &disk->currentRing) !=
       VMENCRYPTOR_SUCCESS) {
      Log("VMEncryptorEnumDisk: VMEncryptor_GetDataFileKey failed: %s\n", device.c_str());
      FreeDisk(disk);
      return;
   }
   (saved ? disk->inSaved : disk->inConfig) = true;
   disk->deviceName = device.substr(0, 63);
   disk->mode = Text(dict, "persistent", device, "mode");
   disk->redoPath = PathBeside(configPath, Text(dict, "", device, "redo"));
   disk->diskPath = diskPath;
   disk->deviceType = Text(dict, defaultType, device, "deviceType");
   // Devices of other types, such as a CD drive, and those without a file keep their record but
   // are passed over by both phases.
   disk->hardDisk = IsHardDisk(disk->deviceType) && !diskPath.empty();
   table->push_back(disk);
}

void
EnumDisks(Dictionary *dict, const char *configPath, bool saved, std::vector<Disk *> *table)
{
   // The names tried run from ide0:0 to ide1:1 and from scsi0:0 to scsi3:15. The longest has 8
   // characters, well within this buffer and the 63 kept in deviceName.
   char name[64];
   for (int c = 0; c < 2; c++) {
      for (int u = 0; u < 2; u++) {
         snprintf(name, sizeof name, "ide%d:%d", c, u);
         EnumDevice(dict, configPath, saved, name, "ata-hardDisk", table);
      }
   }
   for (int c = 0; c < 4; c++) {
      for (int u = 0; u < 16; u++) {
         snprintf(name, sizeof name, "scsi%d:%d", c, u);
         EnumDevice(dict, configPath, saved, name, "scsi-hardDisk", table);
      }
   }
}

bool
HasRedo(const Disk *disk)
{
   // The redo path counts only in undoable mode, so undoable must be set from the mode before this
   // is asked. VMEncryptorStartDisks does that ahead of the copies.
   return disk->undoable && !disk->redoPath.empty();
}

VMEncryptorError
FromDiskLib(DiskLibError err)
{
   // Cancelling keeps its own code so that the caller can tell it from a disk error.
   return DISKLIB_ERROR_KIND(err) == DISKLIBERR_CANCELLED ? VMENCRYPTOR_CANCELLED
                                                         : VMENCRYPTOR_DISKLIB;
}

/* Writes the disk's new key (or drops its key) in the dictionaries that name it. */
VMEncryptorError
RecordKey(VMEncryptorConfigs *configs, const Disk *disk, bool keepOld)
{
   Dictionary *dicts[] = {disk->inConfig ? configs->config : NULL,
                          disk->inSaved ? configs->saved : NULL};
   const char *name = disk->deviceName.c_str();
   for (Dictionary *dict : dicts) {
      if (dict == NULL) {
         continue;
      }
      VMEncryptorError err = VMENCRYPTOR_SUCCESS;
      // With a new key and keepOld, a disk moving from K1 to K2 gets K2 under ".key" and K1 under
      // ".oldKey". Without a new key, keepOld leaves the entry alone, since the files still need
      // it until they are committed; the later call with keepOld false removes it.
      if (disk->newKey != NULL) {
         err = VMEncryptorStoreKey(dict, name, VMENCRYPTOR_KEY_SUFFIX, disk->newKey);
         if (err == VMENCRYPTOR_SUCCESS && keepOld && disk->currentKey != NULL) {
            err = VMEncryptorStoreKey(dict, name, VMENCRYPTOR_OLDKEY_SUFFIX, disk->currentKey);
         }
      } else if (!keepOld) {
         std::string key = disk->deviceName + VMENCRYPTOR_KEY_SUFFIX;
         Dictionary_Unset(dict, key.c_str());
      }
      if (err != VMENCRYPTOR_SUCCESS) {
         return err;
      }
   }
   return VMENCRYPTOR_SUCCESS;
}

/* Seals the descriptors of the disk (and its redo log) for the new ring, or clear. */
VMEncryptorError
Reseal(const Disk *disk, KeySafeUserRing *ring)
{
   const std::string *paths[] = {HasRedo(disk) ? &disk->redoPath : NULL, &disk->diskPath};
   for (const std::string *path : paths) {
      if (path == NULL) {
         continue;
      }
      DiskLibHandle handle = NULL;
      // The ring passed in must open the files as they stand after the commit, not as they were
      // before it.
      DiskLibError err = DiskLib_Open(path->c_str(), DISKLIB_OPEN_INFO_ONLY, ring, &handle);
      if (DISKLIB_SUCCEEDED(err)) {
         err = DiskLib_ReencryptDescriptor(handle, disk->protect ? disk->newRing : NULL);
         DiskLibError closeErr = DiskLib_Close(handle);
         // The handle is closed even when resealing failed. The first error is kept, and a failing
         // close counts only if resealing worked.
         err = DISKLIB_SUCCEEDED(err) ? closeErr : err;
      }
      if (DISKLIB_FAILED(err)) {
         Log("VMEncryptor: resealing the descriptor of \"%s\" failed: %s\n", path->c_str(),
             DiskLib_Err2String(err));
         return VMENCRYPTOR_DISKLIB;
      }
   }
   return VMENCRYPTOR_SUCCESS;
}

VMEncryptorError
CommitOne(VMEncryptorConfigs *configs, Disk *disk)
{
   /* The key the new files need reaches the disk before they do; the old one stays. */
   VMEncryptorError err = RecordKey(configs, disk, true);
   if (err != VMENCRYPTOR_SUCCESS) {
      return err;
   }
   // The configurations must be on disk before any commit below. If the run stops between the redo
   // log and the disk, the stored ".key" and ".oldKey" entries together still cover both files.
   if (!VMEncryptorWriteConfigs(configs)) {
      return VMENCRYPTOR_DICTIONARY;
   }
   DiskLibReencryptState **pending[] = {&disk->redoPending, &disk->diskPending};
   for (DiskLibReencryptState **state : pending) {
      if (*state == NULL) {
         continue;
      }
      // The state is cleared whatever the result, so FreeDisk cannot abort one that the commit has
      // already taken. If the redo log fails here, the disk's own state is still set and is
      // aborted later.
      DiskLibError dle = DiskLib_ReencryptCommit(*state);
      *state = NULL;
      if (DISKLIB_FAILED(dle)) {
         Log("VMEncryptor: commit of \"%s\" failed: %s\n", disk->diskPath.c_str(),
             DiskLib_Err2String(dle));
         return VMENCRYPTOR_DISKLIB;
      }
   }
   // A disk left without a key drops its entry only now, after its files are in place; dropping it
   // earlier would lose the key to files still encrypted.
   if (disk->newKey == NULL) {
      err = RecordKey(configs, disk, false);
      if (err == VMENCRYPTOR_SUCCESS && !VMEncryptorWriteConfigs(configs)) {
         err = VMENCRYPTOR_DICTIONARY;
      }
      if (err != VMENCRYPTOR_SUCCESS) {
         return err;
      }
   }
   /* The ring that opens the disk now: its new key, beside the old one. */
   KeySafeUserRing *ring = disk->currentRing;
   // Tracks only a ring created here. When ring is the record's currentRing, made stays NULL and
   // the destroy calls leave that ring to FreeDisk, which would otherwise free it a second time.
   KeySafeUserRing *made = NULL;
   if (disk->newKey != NULL) {
      if (ring == NULL) {
         if (KeySafeUserRing_Create(&made) != KEYSAFE_ERROR_SUCCESS) {
            return VMENCRYPTOR_KEYSAFE;
         }
         ring = made;
      }
      if (KeySafeUserRing_AddLocator(ring, disk->newKey) != KEYSAFE_ERROR_SUCCESS) {
         KeySafeUserRing_Destroy(made);
         return VMENCRYPTOR_KEYSAFE;
      }
   }
   err = Reseal(disk, ring);
   KeySafeUserRing_Destroy(made);
   return err;
}

}  // namespace

struct VMEncryptorDisks {
   std::vector<Disk *> table;
};

// The two flags are separate: encrypt asks for encrypted disk data, protect for a new key that
// seals the descriptor. With protect alone, an encrypted disk is copied to plain data and still
// gets a sealed descriptor.
VMEncryptorError
VMEncryptorStartDisks(VMEncryptorConfigs *configs, bool encrypt, bool protect,
                      VMEncryptorProgressFunc progress, void *progressData,
                      VMEncryptorDisks **disksOut)
{
   *disksOut = NULL;
   // An unknown data cipher name ends the call here, before any disk has been collected or copied.
   const CryptoCipher *cipher = NULL;
   if (CryptoCipher_FromString(DiskLib_Options()->dataCipherName, &cipher) !=
       CRYPTO_ERROR_SUCCESS) {
      return VMENCRYPTOR_CRYPTO;
   }
   VMEncryptorDisks *disks = new VMEncryptorDisks;
   // The main configuration goes first, so a disk named in both takes its device name, mode and
   // current key from there.
   EnumDisks(configs->config, configs->path, false, &disks->table);
   if (configs->saved != NULL) {
      EnumDisks(configs->saved, configs->path, true, &disks->table);
   }
   Progress adapter = {progress, progressData};
   VMEncryptorError err = VMENCRYPTOR_SUCCESS;
   for (Disk *disk : disks->table) {
      if (!disk->hardDisk) {
         continue;
      }
      disk->undoable = strcasecmp(disk->mode.c_str(), "undoable") == 0;
      disk->protect = protect;
      if (protect) {
         err = VMEncryptor_NewDataKey(&disk->newKey, &disk->newRing);
         if (err != VMENCRYPTOR_SUCCESS) {
            break;
         }
      }
      if (disk->currentRing == NULL && !encrypt) {
         continue;   /* plain stays plain; a new key only seals its descriptor */
      }
      DiskLibEncryptionInfo *record = NULL;
      // The record stays NULL when encrypt is false, and the copy is then written as plain data.
      if (encrypt) {
         record = DiskLibEncryptionInfo_Create(true);
         // The record is given a clone because it is destroyed after the copies, while newRing is
         // needed again when Reseal runs in the second phase.
         KeySafeUserRing *copy = NULL;
         if (record == NULL ||
             KeySafeUserRing_Clone(disk->newRing, &copy) != KEYSAFE_ERROR_SUCCESS) {
            DiskLibEncryptionInfo_Destroy(record);
            err = VMENCRYPTOR_NOMEM;
            break;
         }
         DiskLibEncryptionInfo_SetUserRing(record, copy);
      }
      DiskLibError dle = DISKLIBERR_SUCCESS;
      if (HasRedo(disk)) {
         dle = DiskLib_Reencrypt(disk->redoPath.c_str(), disk->currentRing, record,
                                 ProgressAdapter, &adapter, &disk->redoPending);
      }
      if (DISKLIB_SUCCEEDED(dle)) {
         dle = DiskLib_Reencrypt(disk->diskPath.c_str(), disk->currentRing, record,
                                 ProgressAdapter, &adapter, &disk->diskPending);
      }
      DiskLibEncryptionInfo_Destroy(record);
      if (DISKLIB_FAILED(dle)) {
         Log("VMEncryptor: re-encryption of \"%s\" failed: %s\n", disk->diskPath.c_str(),
             DiskLib_Err2String(dle));
         err = FromDiskLib(dle);
         break;
      }
   }
   // A break above leaves only the loop, so copies finished for earlier disks are still pending
   // and are aborted here along with the failing one.
   if (err != VMENCRYPTOR_SUCCESS) {
      for (Disk *disk : disks->table) {
         FreeDisk(disk);
      }
      delete disks;
      return err;
   }
   *disksOut = disks;
   return VMENCRYPTOR_SUCCESS;
}

VMEncryptorError
VMEncryptorCommitDisks(VMEncryptorConfigs *configs, VMEncryptorDisks *disks)
{
   VMEncryptorError result = VMENCRYPTOR_SUCCESS;
   for (Disk *disk : disks->table) {
      // After the first failure the remaining disks are only freed. Disks committed before it stay
      // committed, and the first error is the one returned.
      if (disk->hardDisk && result == VMENCRYPTOR_SUCCESS) {
         result = CommitOne(configs, disk);
      }
      FreeDisk(disk);   /* aborts what was not committed */
   }
   delete disks;
   return result;
}
