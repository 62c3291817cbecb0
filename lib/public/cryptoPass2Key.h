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
 *
 *    Round budgets.  One derivation is capped, but a text may ask for many
 *    (every wrapped key of a locator text, every pair of a key safe, every
 *    entry of a ring).  So a call that reads such input opens a budget of
 *    PBKDF2 rounds for its thread, and every derivation on the thread draws
 *    on it, however deep the code that makes it.  A derivation that would
 *    overdraw is refused before it runs (1, logged once) and so is every
 *    later one until the budget closes, so the call ends quickly.  Budgets
 *    nest: one opened while another is open is the same budget, so a call
 *    made by a bounded call spends its caller's rounds.  The size is the
 *    setting "crypto.pass2key.maxTotalRounds" [10000000], read when the
 *    outermost budget opens.  Without an open budget nothing is counted.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "crypto.h"
#include "cryptoKey.h"

typedef struct CryptoPass2Key CryptoPass2Key;

/* One opening of the thread's round budget, on the opener's stack. */
typedef struct CryptoRoundBudget {
   bool outermost;   /* this opening made the budget; its close ends it */
} CryptoRoundBudget;

/* Every Open is paired with a Close on the same thread, innermost first. */
void CryptoRoundBudget_Open(CryptoRoundBudget *budget);
/* True once a derivation under the thread's budget was refused. */
bool CryptoRoundBudget_IsSpent(const CryptoRoundBudget *budget);
void CryptoRoundBudget_Close(CryptoRoundBudget *budget);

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

#ifdef _WIN32
/* The Base64 text of the AES-128 key that `password` gives (PBKDF2, 1000
 * rounds, a salt fixed for the system): the same password always gives the
 * same text.  *text is allocated (free), or NULL on failure. */
CryptoError Crypto_PasswordToKeyText(const char *password, size_t passwordLength, char **text);
#endif
