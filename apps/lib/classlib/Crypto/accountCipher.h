/*
 * accountCipher.h --
 *
 *    The protected form of the account store's values.  The key is 32
 *    random bytes in "<home>/.zel-passwd.key", made with mode 0600 (written
 *    aside and linked into place, so a reader never sees half a key) and
 *    trusted only while it is a plain file of the user's own that nobody
 *    else may read.  A protected value is Base64 of nonce (12 bytes),
 *    ciphertext and tag (16 bytes).
 */
#pragma once

#include <string>

namespace zel {
namespace Crypto {

class AccountCipher
{
public:
   enum KeyState {
      KeyMissing,
      KeyReady,
      KeyUnsafe,
   };

   explicit AccountCipher(const std::string &keyPath);
   ~AccountCipher();
   AccountCipher(const AccountCipher &) = delete;
   AccountCipher &operator=(const AccountCipher &) = delete;

   /* Reads the key file when it is there. */
   KeyState Open();
   /* Opens the key, making one when there is none; false when unsafe. */
   bool OpenOrCreate();

   /* The sealed text of a value (the key must be ready). */
   std::string Protect(const std::string &value);
   /* The value of a stored text: sealed when it opens with the key,
    * otherwise the older exclusive-or form. */
   std::string Recover(const std::string &stored);

private:
   bool Unseal(const std::string &stored, std::string &value);

   std::string mKeyPath;
   unsigned char mKey[32];
   KeyState mState = KeyMissing;
};

/* Wipes a copy of a secret. */
void Wipe(std::string &secret);

} // namespace Crypto
} // namespace zel
