/*
 * posixAccountStore.h --
 *
 *    zel::Crypto::PosixAccountStore: the account store on a POSIX home
 *    directory (see accountStore.h for the file and its rules).
 */
#pragma once

#include "classlib/Crypto/accountStore.h"

namespace zel {
namespace Crypto {

class PosixAccountStore : public AccountStore
{
public:
   void ToString(String &out) const override;
   bool GetPassword(const char *accountName, const char *extra, String &passwordOut) override;
   bool SetPassword(const char *accountName, const char *extra, const String &password) override;
   bool RemovePassword(const char *accountName) override;
   bool GetCertificate(const char *certificateName, uint8_t **dataOut,
                       int32_t *lengthOut) override;
   bool SetCertificate(const char *certificateName, const uint8_t *data,
                       int32_t length) override;
};

} // namespace Crypto
} // namespace zel
