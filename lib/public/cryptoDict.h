/*
 * cryptoDict.h --
 *
 *    The crypto dictionary: the small ordered list of name = value texts in
 *    which every serialised crypto object (keys, wrapped data, key rings,
 *    locator parameters) is written.  Unrelated to the configuration
 *    dictionary.
 *
 *    Names are unique; setting an existing name replaces its value in place,
 *    a new name goes to the end.  Names and values are NUL-terminated texts;
 *    binary data is stored as Base64.  Every text is zeroed before it is
 *    freed.
 *
 *    Text form: each entry is escaped name "=" escaped value.  Escaping
 *    writes bytes below 0x20, above 0x7e and the characters "%", ":" and "="
 *    as "%" and two lower-case hexadecimal digits.  Flag 0 separates entries
 *    with ":" ("type=key:cipher=AES-128"); flag 1 ends every entry with a
 *    line feed.  An empty dictionary is the empty text.
 *
 *    Reading accepts both forms and mixtures: the text is cut at every line
 *    feed, carriage return and ":", empty pieces are skipped, the first "="
 *    of a piece separates name and value (none: empty value), and "%" with
 *    two hexadecimal digits of either case becomes that byte.  A repeated
 *    name keeps its first position and its last value.  Reading fails only
 *    for lack of memory.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "crypto.h"

typedef struct CryptoDict CryptoDict;
typedef struct CryptoDictIter CryptoDictIter;

typedef enum CryptoDictForm {
   CRYPTO_DICT_FORM_SEPARATED = 0,   /* "a=1:b=2" */
   CRYPTO_DICT_FORM_LINES = 1,       /* "a=1\nb=2\n" */
} CryptoDictForm;

CryptoError CryptoDict_Create(CryptoDict **dict);
CryptoError CryptoDict_Import(const char *text, size_t length, CryptoDict **dict);
/* NUL-terminated text; the length does not count the NUL. */
CryptoError CryptoDict_Export(const CryptoDict *dict, int flag, char **text, size_t *length);
/* Sticky: some entry could not be stored for lack of memory. */
bool CryptoDict_HasError(const CryptoDict *dict);
/* The value, or a shared empty text when the name is absent. */
const char *CryptoDict_Get(const CryptoDict *dict, const char *name);
/* 11 when absent, 1 for bad Base64 (the caller zeroes and frees the bytes). */
CryptoError CryptoDict_GetBase64(const CryptoDict *dict, const char *name, uint8_t **bytes,
                                 size_t *length);
/* Decimal, "0x" hexadecimal or "0" octal; 11 when absent, 1 when malformed. */
CryptoError CryptoDict_GetUint(const CryptoDict *dict, const char *name, uint32_t *value);
CryptoError CryptoDict_Set(CryptoDict *dict, const char *name, const char *value);
CryptoError CryptoDict_SetBase64(CryptoDict *dict, const char *name, const uint8_t *bytes,
                                 size_t length);
CryptoError CryptoDict_SetUint(CryptoDict *dict, const char *name, unsigned long value);
/* NULL allowed. */
void CryptoDict_Free(CryptoDict *dict);

/* NULL when out of memory. */
CryptoDictIter *CryptoDictIter_Create(const CryptoDict *dict);
bool CryptoDictIter_HasNext(const CryptoDictIter *iter);
/* The entry's own texts; false with NULL outputs at the end. */
bool CryptoDictIter_Next(CryptoDictIter *iter, const char **name, const char **value);
void CryptoDictIter_Free(CryptoDictIter *iter);
