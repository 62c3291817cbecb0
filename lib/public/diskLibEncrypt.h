/*
 * diskLibEncrypt.h --
 *
 *    What every level of the disk library shares for encrypted disks: the
 *    encryption parameters of a create or open, reference-counted data
 *    keys and the list of them a chain collects, their text, the sector
 *    transform and the encrypted I/O path, and the encrypted descriptor
 *    container.
 *
 *    Data-key text (the secret of a link's key safe): a crypto dictionary
 *    in its one-entry-per-line form, for i = 1, 2, ... in list order:
 *        dataKey<i>.keyID   the key identifier, "%08x"
 *        dataKey<i>.key     the key's text, without password
 *        dataKey<i>.iv      the base IV, Base64
 *    A reader stops at the first i without a readable identifier and skips
 *    an entry whose key is unreadable or not symmetric, or whose IV is not
 *    one cipher block.
 *
 *    Sector s (its number in the virtual disk) under data key K with base
 *    IV v: IV = E_K(v with bytes 0-7 XORed with s as a 64-bit big-endian
 *    number), then the 512 bytes in CBC under K with that IV, no padding,
 *    no MAC.  Data is encrypted only in whole sectors: a write that ends
 *    inside a sector first reads that sector from the file, so bytes
 *    beyond the write keep what the disk held.
 *
 *    Container (little-endian; at most 16 MiB; bytes after the last chunk
 *    are ignored):
 *        u32 24, DescriptorNoIOInfo           in clear
 *        u32 n, the sealing key safe's text
 *        u32 m, the descriptor text sealed (CryptoKey_EncryptWithMAC,
 *               "HMAC-SHA-1") under the key the safe holds
 *
 *    Results are DiskLibError (CRYPTO and KEYSAFE carry the other
 *    library's code above the kind); the I/O path answers AIOMgrError.
 *    Every buffer that held a key, an IV or unsealed text is zeroed before
 *    it is freed.  Data keys are used by one thread; their count is not
 *    atomic.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aiomgr.h"
#include "crypto.h"
#include "cryptoKey.h"
#include "diskDB.h"
#include "diskLib.h"
#include "diskLibLevels.h"
#include "dynbuf.h"
#include "keySafe.h"

struct iovec;

/* The bytes of a container's first chunk. */
#pragma pack(push, 1)
typedef struct DescriptorNoIOInfo {
   char adapterType[16];   /* not terminated when 16 long */
   uint32_t virtualHWVersion;
   uint32_t CID;
} DescriptorNoIOInfo;
#pragma pack(pop)
static_assert(sizeof(DescriptorNoIOInfo) == 24, "the container's first chunk is 24 bytes");

/* The largest container, in bytes. */
#define DISKLIB_ENCDESC_MAX_SIZE 0x1000000u
/* The keyed hash that seals descriptor texts. */
#define DISKLIB_ENCDESC_KEYED_HASH "HMAC-SHA-1"

struct DiskLibDataKey {
   int32_t refCount;
   CryptoKey *key;
   uint8_t *iv;
   uint32_t ivLength;
};

/* The parameters of a create or open. */
typedef struct DiskLibEncryptionInfo {
   uint8_t encrypt;
   const CryptoCipher *cipher;
   KeySafeUserRing *userRing;      /* owned once set */
   DiskLibDataKeyList *keyList;    /* owned */
} DiskLibEncryptionInfo;

/* NULL when the configured cipher name ("AES-128" by default) is unknown. */
DiskLibEncryptionInfo *DiskLibEncryptionInfo_Create(bool encrypt);
/* Frees the ring and key list it holds; NULL allowed. */
void DiskLibEncryptionInfo_Destroy(DiskLibEncryptionInfo *info);
/* Takes the ring; a record has one ring for life. */
void DiskLibEncryptionInfo_SetUserRing(DiskLibEncryptionInfo *info, KeySafeUserRing *ring);
/* The same: the ring that opens the new disk's key safe. */
void DiskLibEncryptionInfo_SetKeySafe(DiskLibEncryptionInfo *info, KeySafeUserRing *ring);

/* Count 1; takes the key reference and the IV (heap, ivLength = block size). */
DiskLibDataKey *DiskLibDataKey_Create(CryptoKey *key, uint8_t *iv, uint32_t ivLength);
/* A fresh key and a random base IV of one block. */
DiskLibError DiskLibDataKey_Generate(const CryptoCipher *cipher, DiskLibDataKey **dataKey);
/* NULL passes through. */
DiskLibDataKey *DiskLibDataKey_Ref(DiskLibDataKey *dataKey);
/* NULL allowed; the last reference frees the key and zeroes the IV. */
void DiskLibDataKey_Release(DiskLibDataKey *dataKey);
const CryptoCipher *DiskLibDataKey_GetCipher(const DiskLibDataKey *dataKey);

DiskLibDataKeyList *DiskLibDataKeyList_Create(void);
/* NULL allowed. */
void DiskLibDataKeyList_Destroy(DiskLibDataKeyList *list);
/* The newest key goes first; the list takes a reference of its own. */
void DiskLibDataKeyList_Add(DiskLibDataKeyList *list, uint32_t keyID, DiskLibDataKey *dataKey);
/* A new reference to the first key with the identifier, or NULL. */
DiskLibDataKey *DiskLibDataKeyList_Find(const DiskLibDataKeyList *list, uint32_t keyID);
/* Keys added from the text (rules above). */
uint32_t DiskLibDataKeyList_Import(DiskLibDataKeyList *list, const char *text, size_t length);
/* NUL-terminated; the caller zeroes and frees it. */
CryptoError DiskLibDataKeyList_Export(const DiskLibDataKeyList *list, char **text,
                                      size_t *length);
/* NOKEY for an empty ring; the list's text sealed in a new key safe. */
DiskLibError DiskLibDataKeyList_Seal(KeySafeUserRing *ring, const DiskLibDataKeyList *list,
                                     KeySafe **keySafe);

/* One sector, in place allowed (`in` == `out`). */
void DiskLibEncrypt_Sector(const DiskLibDataKey *dataKey, uint64_t sector, const uint8_t *in,
                           uint8_t *out, bool encrypt);

enum {
   DISKLIB_ENCRYPT_READ = 0,
   DISKLIB_ENCRYPT_WRITE = 1,
};

/*
 * Reads or writes `length` bytes at byte `offset` (a multiple of 512) of
 * the handle, the first byte being disk sector `firstSector`.  Without a
 * data key the request goes to AIOMgr_Queue as it is.  With a callback
 * the result goes there (tag 0, bytes cut to `length`) and the call
 * answers AIOMGR_ASYNC; without one the call drains the handle and
 * answers the result.  A failed read of a partial last sector fails the
 * write with the read's error and writes nothing.
 */
AIOMgrError DiskLibEncrypt_Queue(DiskLibDataKey *dataKey, AIOMgrHandle *handle,
                                 const struct iovec *iov, uint32_t numEntries, int direction,
                                 uint64_t offset, uint64_t length, AIOMgrCallback callback,
                                 void *clientData, uint64_t firstSector);

/* Appends the u32 length and the bytes; running out of memory stops. */
void PackageBytes(const void *bytes, uint32_t length, DynBuf *buffer);
/*
 * The next chunk: false unless at least 4 bytes remain and the length
 * they give fits in what follows.  *bytes points into the buffer.
 */
bool UnpackageBytes(const uint8_t **cursor, size_t *remaining, const uint8_t **bytes,
                    uint32_t *length);

/*
 * Reads the container of `size` bytes at `offset`.  Every output may be
 * NULL; the key safe comes back locked, the sealed text is a copy the
 * caller frees.  NOTENCDESC above the size limit, IOMGR when the read
 * fails, NEEDSREPAIR for a malformed chunk, KEYSAFE for an unreadable
 * safe; a failure clears every output.
 */
DiskLibError ReadEncryptedDescriptorFromAIO(AIOMgrHandle *handle, uint64_t offset,
                                            uint64_t size, DescriptorNoIOInfo *noIOInfo,
                                            KeySafe **keySafe, uint8_t **sealed,
                                            size_t *sealedLength);
/* The same from a file opened read only through "Simple". */
DiskLibError ReadEncryptedDescriptorFromFile(const char *fileName, uint32_t openFlags,
                                             uint64_t offset, uint64_t size,
                                             DescriptorNoIOInfo *noIOInfo, KeySafe **keySafe,
                                             uint8_t **sealed, size_t *sealedLength);
/*
 * The clear information of a link's container from its disk database
 * ("adapterType" cut to 16 bytes; "virtualHWVersion", 3 when missing) and
 * its content identifier.
 */
void ComposeNoIOInfo(const DiskDB *ddb, uint32_t CID, DescriptorNoIOInfo *noIOInfo);
/* The first chunk is 24 bytes and a second one follows. */
bool DescriptorIsEncrypted(AIOMgrHandle *handle, uint64_t offset, uint64_t size);
/* The unlocked safe's secret as a symmetric key. */
DiskLibError GetKeyFromKeySafe(const KeySafe *keySafe, CryptoKey **key);
/* Seals `text` under the safe's key and assembles the container. */
DiskLibError EncryptDescriptorFile(const char *text, size_t length,
                                   const DescriptorNoIOInfo *noIOInfo, const KeySafe *keySafe,
                                   uint8_t **container, size_t *containerLength);
DiskLibError AssembleEncryptedDescriptor(const KeySafe *keySafe,
                                         const DescriptorNoIOInfo *noIOInfo,
                                         const uint8_t *sealed, size_t sealedLength,
                                         uint8_t **container, size_t *containerLength);
