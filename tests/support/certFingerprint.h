/*
 * certFingerprint.h --
 *
 *    The SHA-256 fingerprint of a test certificate in the form the SSL
 *    layer pins and shows: upper-case hexadecimal pairs joined by ':'.
 */
#pragma once

#include <stdio.h>

#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace testcert {

inline std::string
FingerprintOf(X509 *cert)
{
   unsigned char md[EVP_MAX_MD_SIZE];
   unsigned int len = 0;
   X509_digest(cert, EVP_sha256(), md, &len);
   std::string text;
   char pair[4];
   for (unsigned int i = 0; i < len; i++) {
      snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", md[i]);
      text += pair;
   }
   return text;
}

} // namespace testcert
