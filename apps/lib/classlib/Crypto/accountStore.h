/*
 * accountStore.h --
 *
 *    zel::Crypto::AccountStore: a per-user store of saved account passwords
 *    and of certificate data, kept in the XML file ".zel-passwd" in the
 *    home directory ($HOME, or the working directory when HOME is unset or
 *    empty):
 *
 *        <zel>
 *          <AccountInfo><KEY account="NAME">VALUE</KEY>...</AccountInfo>
 *          <CertInfo><NAME>VALUE</NAME>...</CertInfo>
 *        </zel>
 *
 *    A password's key is its account name without the first character
 *    (names have at least 3 characters); the entry records the whole name,
 *    and an entry recorded for another account is neither read nor
 *    overwritten.  A certificate's entry holds the path of its data file,
 *    the home path of the certificate name.  Keys must be names the loader
 *    reads back as themselves (letters, digits, "_", "%", "-"), which also
 *    keeps a data file a single name in the home directory.
 *
 *    Values are AES-256-GCM sealed with a per-user key (see accountCipher.h)
 *    and stored in Base64; values of the older form, every byte combined by
 *    exclusive-or with one fixed byte (setting "zel.accountStore.legacyByte",
 *    default 42), are still read.
 *
 *    Every operation reads the file afresh; a change is written to a new
 *    file renamed over the store, under the store's write lock.  Operations
 *    return false for a refused name, a missing entry, an unsafe key file,
 *    a busy lock or a file that cannot be made; errors reading or writing
 *    the store itself throw zel::IO::IOException, a malformed store the
 *    loader's exception.
 */
#pragma once

#include <cstdint>

#include "classlib/interface.h"
#include "classlib/StringLib/zelString.h"

namespace zel {
namespace Crypto {

class AccountStore : public virtual Interface
{
public:
   /* `extra` is not used by this store. */
   virtual bool GetPassword(const char *accountName, const char *extra, String &passwordOut) = 0;
   /* An empty password keeps whatever is stored. */
   virtual bool SetPassword(const char *accountName, const char *extra, const String &password) = 0;
   virtual bool RemovePassword(const char *accountName) = 0;
   /* The data in a new[] array the caller frees. */
   virtual bool GetCertificate(const char *certificateName, uint8_t **dataOut,
                               int32_t *lengthOut) = 0;
   virtual bool SetCertificate(const char *certificateName, const uint8_t *data,
                               int32_t length) = 0;
};

AccountStore *CreateAccountStore();

} // namespace Crypto
} // namespace zel
