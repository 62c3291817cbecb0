/*
 * cryptoPass2Key.h --
 *
 *    Keys from passwords ("PBKDF2-HMAC-SHA-1", the only algorithm) and
 *    password-wrapped data: any bytes sealed (cryptoKey.h) under a key
 *    derived from a password, written as a crypto dictionary whose entries
 *    stand in this order:
 *
 *       type=wrappedData          not checked by the reader
 *       pass2key=PBKDF2-HMAC-SHA-1
 *       cipher=AES-128            any registered cipher is read
 *       rounds=1000               the writer's count is the setting
 *                                 "crypto.pass2key.rounds" [1000]
 *       salt=<Base64>             8 random bytes; any length is read
 *       mac=HMAC-SHA-1
 *       data=<Base64 of the sealed data>
 *
 *    The derived key has the cipher's key size, which is also the PBKDF2
 *    output length.  The reader takes every parameter from the text, and
 *    refuses a round count above the setting "crypto.pass2key.maxRounds"
 *    [2000000] so that a hostile text cannot hold it for hours.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "crypto.h"
#include "cryptoKey.h"

typedef struct CryptoPass2Key CryptoPass2Key;

CryptoError CryptoPass2Key_FromString(const char *name, const CryptoPass2Key **algorithm);
const char *CryptoPass2Key_ToString(const CryptoPass2Key *algorithm);
/*
 * Derives the cipher's key size in bytes.  With *salt NULL a fresh 8-byte
 * salt is made and handed out (the caller zeroes and frees it); a salt passed
 * in is only read.  Rounds below 1 give 1.
 */
CryptoError CryptoPass2Key_Compute(const CryptoPass2Key *algorithm, const CryptoCipher *cipher,
                                   int rounds, const char *password, size_t passwordLength,
                                   uint8_t **salt, size_t *saltLength, uint8_t **bytes,
                                   size_t *length);
CryptoError CryptoPass2Key_MakeKey(const CryptoPass2Key *algorithm, const CryptoCipher *cipher,
                                   int rounds, const char *password, size_t passwordLength,
                                   uint8_t **salt, size_t *saltLength, CryptoKey **key);

/* The wrapped text is NUL-terminated; its length does not count the NUL. */
CryptoError Crypto_PasswordWrapData(const char *password, size_t passwordLength,
                                    const uint8_t *data, size_t dataLength, char **text,
                                    size_t *textLength);
/* 8 for a wrong password or damaged data. */
CryptoError Crypto_PasswordUnwrapData(const char *password, size_t passwordLength,
                                      const char *text, size_t textLength, uint8_t **data,
                                      size_t *dataLength);
