/*
 * Seals short secrets with AES-256-GCM under a key kept in a file, and turns stored text back into
 * its value. Open or OpenOrCreate must run first: they load mKey and set mState, which Protect and
 * Unseal check before they use the key. Recover tries Unseal and falls back to the older
 * exclusive-or form, so it has no failure result of its own. Protect throws its errors as
 * pointers.
 */
#include "classlib/Crypto/accountCipher.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "classlib/Posix/posixIO.h"
#include "classlib/StringLib/base64.h"
#include "classlib/exceptions.h"
#include "runtimeHooks.h"

namespace zel {
namespace Crypto {

namespace {

const int kNonceLength = 12;
const int kTagLength = 16;
const int32_t kDefaultLegacyByte = 42;

/* Writes a new key beside the key file and links it into place; a key
 * another process placed first wins. */
void
CreateKey(const std::string &keyPath)
{
   std::string temp = keyPath + ".XXXXXX";
   int fd = mkstemp(&temp[0]);
   if (fd < 0) {
      return;
   }
   unsigned char key[32];
   bool ok = RAND_bytes(key, sizeof key) == 1 && fchmod(fd, 0600) == 0 &&
             IO::WriteFully(fd, key, sizeof key) && fsync(fd) == 0;
   OPENSSL_cleanse(key, sizeof key);
   ok = close(fd) == 0 && ok;
   // link fails when keyPath already exists, where rename would replace it, so a key placed first
   // by another process survives. The result is not needed: OpenOrCreate opens keyPath again and
   // uses whichever key is there.
   if (ok) {
      (void)link(temp.c_str(), keyPath.c_str());
   }
   unlink(temp.c_str());
}

} // namespace

void
Wipe(std::string &secret)
{
   if (!secret.empty()) {
      OPENSSL_cleanse(&secret[0], secret.size());
   }
   secret.clear();
}

AccountCipher::AccountCipher(const std::string &keyPath) : mKeyPath(keyPath) {}

AccountCipher::~AccountCipher()
{
   OPENSSL_cleanse(mKey, sizeof mKey);
}

AccountCipher::KeyState
AccountCipher::Open()
{
   int fd = open(mKeyPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0) {
      mState = errno == ENOENT ? KeyMissing : KeyUnsafe;
      return mState;
   }
   struct stat info;
   // The checks are made on the open descriptor, so they describe the very file that is read. Mode
   // 0600 & 077 is 0 and passes; 0640 leaves 040 and fails. The key is read last, once the rest
   // holds.
   bool safe = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
               (info.st_mode & 077) == 0 && info.st_size == (off_t)sizeof mKey &&
               IO::ReadFully(fd, mKey, sizeof mKey);
   close(fd);
   mState = safe ? KeyReady : KeyUnsafe;
   return mState;
}

bool
AccountCipher::OpenOrCreate()
{
   // Only a missing key is made; one in state KeyUnsafe is left in place and the result is false.
   // The second Open puts the new file through the same checks and loads mKey from it.
   if (Open() == KeyMissing) {
      CreateKey(mKeyPath);
      Open();
   }
   return mState == KeyReady;
}

std::string
AccountCipher::Protect(const std::string &value)
{
   unsigned char nonce[kNonceLength];
   if (mState != KeyReady || RAND_bytes(nonce, sizeof nonce) != 1) {
      throw new RuntimeException("no key for the account store");
   }
   // GCM ciphertext is as long as its input, so a 5-byte value takes 12 + 5 + 16 = 33 bytes, which
   // become 44 characters of Base64.
   std::vector<unsigned char> sealed(kNonceLength + value.size() + kTagLength);
   std::copy(nonce, nonce + kNonceLength, sealed.begin());
   EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
   int length = 0;
   int tail = 0;
   bool ok = context != nullptr &&
             EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, mKey, nonce) == 1 &&
             EVP_EncryptUpdate(context, &sealed[kNonceLength], &length,
                               reinterpret_cast<const unsigned char *>(value.data()),
                               (int)value.size()) == 1 &&
             EVP_EncryptFinal_ex(context, &sealed[kNonceLength] + length, &tail) == 1 &&
             EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, kTagLength,
                                 &sealed[kNonceLength + value.size()]) == 1;
   EVP_CIPHER_CTX_free(context);
   if (!ok) {
      throw new RuntimeException("sealing failed");
   }
   int32_t textLength = 0;
   StringLib::Base64Encode(sealed.data(), (int32_t)sealed.size(), nullptr, &textLength);
   std::string text((size_t)textLength, '\0');
   StringLib::Base64Encode(sealed.data(), (int32_t)sealed.size(), &text[0], &textLength);
   OPENSSL_cleanse(sealed.data(), sealed.size());
   return text;
}

bool
AccountCipher::Unseal(const std::string &stored, std::string &value)
{
   // An empty value seals to 28 bytes, or 40 characters: 40 / 4 * 3 = 30 passes, while 36
   // characters give 27 and are refused.
   if (mState != KeyReady || stored.size() % 4 != 0 ||
       stored.size() / 4 * 3 < (size_t)(kNonceLength + kTagLength)) {
      return false;
   }
   std::vector<unsigned char> sealed(stored.size() / 4 * 3);
   int32_t length = (int32_t)sealed.size();
   try {
      StringLib::Base64Decode(stored.data(), (int32_t)stored.size(), sealed.data(), &length);
   } catch (Throwable *e) {
      delete e;
      return false;
   }
   if (length < kNonceLength + kTagLength) {
      return false;
   }
   int cipherLength = length - kNonceLength - kTagLength;
   std::string plain((size_t)cipherLength, '\0');
   EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
   int out = 0;
   int tail = 0;
   unsigned char *plainBytes = reinterpret_cast<unsigned char *>(&plain[0]);
   bool ok = context != nullptr &&
             EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, mKey, sealed.data()) == 1 &&
             EVP_DecryptUpdate(context, plainBytes, &out, &sealed[kNonceLength],
                               cipherLength) == 1 &&
             EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, kTagLength,
                                 &sealed[kNonceLength + cipherLength]) == 1 &&
             EVP_DecryptFinal_ex(context, plainBytes + out, &tail) == 1;
   EVP_CIPHER_CTX_free(context);
   OPENSSL_cleanse(sealed.data(), sealed.size());
   // The tag is compared in EVP_DecryptFinal_ex, so plain may already hold unverified bytes here;
   // they are wiped and the caller's value stays untouched.
   if (!ok) {
      Wipe(plain);
      return false;
   }
   value.swap(plain);
   return true;
}

std::string
AccountCipher::Recover(const std::string &stored)
{
   std::string value;
   if (Unseal(stored, value)) {
      return value;
   }
   // With the default 42, a stored 'K' (75) becomes 'a' (97). Text that did not unseal comes here
   // even when no key is loaded, which keeps older values readable without a key file.
   unsigned char legacy = (unsigned char)Preference_GetLong(kDefaultLegacyByte,
                                                            "zel.accountStore.legacyByte");
   value = stored;
   for (char &c : value) {
      c = (char)((unsigned char)c ^ legacy);
   }
   return value;
}

} // namespace Crypto
} // namespace zel
