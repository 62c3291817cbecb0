/*
 * keyLocator.cpp --
 *
 *    Locator trees: construction, copying, destruction and the list
 *    operations.
 */

#include <stdlib.h>
#include <string.h>

#include "base64.h"
#include "cryptoDict.h"
#include "keyLocatorInt.h"
#include "panic.h"
#include "runtimeHooks.h"

namespace {

const char *const kErrorTexts[] = {
   "Success",
   "Memory exhausted",
   "No key was supplied",
   "The key cache is disabled",
   "The key cache already holds that id",
   "Malformed key cache",
   "Wrong kind of key locator",
   "Malformed key locator text",
   NULL,
   NULL,
   "Cryptographic operation failed",
   NULL,
   "A key locator callback is needed",
   "Too many key locator resolution steps",
   "Key derivation work past the limit of one call",
};

char *
DupText(const char *text, bool *ok)
{
   if (text == NULL) {
      return NULL;
   }
   char *copy = strdup(text);
   if (copy == NULL) {
      *ok = false;
   }
   return copy;
}

uint8_t *
DupBytes(const uint8_t *bytes, size_t length, bool *ok)
{
   if (bytes == NULL) {
      return NULL;
   }
   uint8_t *copy = static_cast<uint8_t *>(malloc(length > 0 ? length : 1));
   if (copy == NULL) {
      *ok = false;
      return NULL;
   }
   memcpy(copy, bytes, length);
   return copy;
}

void
FreeIndirect(KeyLocatorIndirect *ind)
{
   if (ind == NULL) {
      return;
   }
   free(ind->uniqueId);
   switch (ind->type) {
   case KEYLOCATOR_TYPE_PHRASE:
      Crypto_ZeroFree(ind->u.phrase.params, ind->u.phrase.length);
      break;
   case KEYLOCATOR_TYPE_LDAP:
      free(ind->u.ldap.server);
      free(ind->u.ldap.domain);
      free(ind->u.ldap.entry);
      break;
   case KEYLOCATOR_TYPE_SCRIPT:
      free(ind->u.script.script);
      Crypto_ZeroFree(ind->u.script.data, ind->u.script.length);
      break;
   case KEYLOCATOR_TYPE_ROLE:
      break;
   default:
      NOT_REACHED();
   }
   free(ind);
}

/* A new indirect node with a fresh unique id. */
KeyLocatorError
NewIndirect(KeyLocatorType type, KeyLocator **out)
{
   *out = NULL;
   uint8_t raw[8];
   if (Crypto_GetRandomBytes(raw, sizeof raw) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   char *id = NULL;
   bool encoded = Base64_EasyEncode(raw, sizeof raw, &id);
   Crypto_Zero(raw, sizeof raw);
   if (!encoded) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   KeyLocator *node = KeyLocatorNewNode(type);
   if (node == NULL) {
      free(id);
      return KEYLOCATOR_ERROR_NOMEM;
   }
   node->u.indirect->uniqueId = id;
   *out = node;
   return KEYLOCATOR_SUCCESS;
}

void
InsertBefore(KeyLocator *position, KeyLocator *element)
{
   element->next = position;
   element->prev = position->prev;
   position->prev->next = element;
   position->prev = element;
}

bool
IsMember(const KeyLocator *list, const KeyLocator *element)
{
   const KeyLocator *e = list->u.first;
   if (e == NULL || element == NULL) {
      return false;
   }
   do {
      if (e == element) {
         return true;
      }
      e = e->next;
   } while (e != list->u.first);
   return false;
}

bool
IsFree(const KeyLocator *element)
{
   return element != NULL && element->next == element && element->prev == element;
}

} // namespace

const char *
KeyLocatorError_ToString(KeyLocatorError error)
{
   size_t index = (size_t)error;
   if (index < sizeof kErrorTexts / sizeof kErrorTexts[0] && kErrorTexts[index] != NULL) {
      return kErrorTexts[index];
   }
   return "Unknown key locator error";
}

KeyLocatorError
KeyLocatorBudgetResult(const CryptoRoundBudget *budget, KeyLocatorError err)
{
   return err != KEYLOCATOR_SUCCESS && CryptoRoundBudget_IsSpent(budget)
             ? KEYLOCATOR_ERROR_TOO_MUCH_WORK
             : err;
}

KeyLocator *
KeyLocatorNewNode(KeyLocatorType type)
{
   ASSERT(type >= KEYLOCATOR_TYPE_NULL && type <= KEYLOCATOR_TYPE_PAIR);
   KeyLocator *node = static_cast<KeyLocator *>(calloc(1, sizeof *node));
   if (node == NULL) {
      return NULL;
   }
   node->prev = node;
   node->next = node;
   node->type = type;
   if (KeyLocatorIsCacheable(type)) {
      node->u.indirect = static_cast<KeyLocatorIndirect *>(calloc(1, sizeof(KeyLocatorIndirect)));
      if (node->u.indirect == NULL) {
         free(node);
         return NULL;
      }
      node->u.indirect->type = type;
   } else if (type == KEYLOCATOR_TYPE_PAIR) {
      node->u.pair = static_cast<KeyLocatorPair *>(calloc(1, sizeof(KeyLocatorPair)));
      if (node->u.pair == NULL) {
         free(node);
         return NULL;
      }
   }
   return node;
}

bool
KeyLocatorIsCacheable(KeyLocatorType type)
{
   return type >= KEYLOCATOR_TYPE_PHRASE && type <= KEYLOCATOR_TYPE_ROLE;
}

char *
KeyLocatorExportPassword(void)
{
   return Preference_GetString(KEYLOCATOR_DEFAULT_EXPORT_PASSWORD, "keyLocator.exportPassword");
}

KeyLocatorError
KeyLocator_CreateNull(KeyLocator **locator)
{
   ASSERT(locator != NULL);
   *locator = KeyLocatorNewNode(KEYLOCATOR_TYPE_NULL);
   return *locator != NULL ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_NOMEM;
}

KeyLocatorError
KeyLocator_CreateRawKey(CryptoKey *key, KeyLocator **locator)
{
   ASSERT(key != NULL && locator != NULL);
   *locator = KeyLocatorNewNode(KEYLOCATOR_TYPE_RAWKEY);
   if (*locator == NULL) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   (*locator)->u.key = CryptoKey_Ref(key);
   return KEYLOCATOR_SUCCESS;
}

KeyLocatorError
KeyLocator_CreatePhrase(KeyLocator **locator)
{
   ASSERT(locator != NULL);
   *locator = NULL;
   KeyLocator *node;
   KeyLocatorError err = NewIndirect(KEYLOCATOR_TYPE_PHRASE, &node);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   uint8_t salt[16];
   CryptoDict *dict = NULL;
   char *text = NULL;
   size_t length = 0;
   bool ok = Crypto_GetRandomBytes(salt, sizeof salt) == CRYPTO_ERROR_SUCCESS &&
             CryptoDict_Create(&dict) == CRYPTO_ERROR_SUCCESS &&
             CryptoDict_Set(dict, "pass2key", "PBKDF2-HMAC-SHA-1") == CRYPTO_ERROR_SUCCESS &&
             CryptoDict_Set(dict, "cipher", "AES-128") == CRYPTO_ERROR_SUCCESS &&
             CryptoDict_SetUint(dict, "rounds", 1000) == CRYPTO_ERROR_SUCCESS &&
             CryptoDict_SetBase64(dict, "salt", salt, sizeof salt) == CRYPTO_ERROR_SUCCESS &&
             CryptoDict_Export(dict, CRYPTO_DICT_FORM_SEPARATED, &text, &length) ==
                CRYPTO_ERROR_SUCCESS;
   Crypto_Zero(salt, sizeof salt);
   CryptoDict_Free(dict);
   if (!ok) {
      KeyLocator_Destroy(node);
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   // The parameters are kept without the text's NUL.
   node->u.indirect->u.phrase.params = reinterpret_cast<uint8_t *>(text);
   node->u.indirect->u.phrase.length = length;
   *locator = node;
   return KEYLOCATOR_SUCCESS;
}

KeyLocatorError
KeyLocator_CreateLinkToLDAP(const char *server, const char *domain, uint32_t port, bool ssl,
                            const char *entry, KeyLocator **locator)
{
   ASSERT(entry != NULL && locator != NULL);
   KeyLocatorError err = NewIndirect(KEYLOCATOR_TYPE_LDAP, locator);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   KeyLocatorIndirect *ind = (*locator)->u.indirect;
   bool ok = true;
   ind->u.ldap.server = DupText(server, &ok);
   ind->u.ldap.domain = DupText(domain, &ok);
   ind->u.ldap.entry = DupText(entry, &ok);
   ind->u.ldap.port = port;
   ind->u.ldap.ssl = ssl;
   if (!ok) {
      KeyLocator_Destroy(*locator);
      *locator = NULL;
      return KEYLOCATOR_ERROR_NOMEM;
   }
   return KEYLOCATOR_SUCCESS;
}

KeyLocatorError
KeyLocator_CreateLinkToScript(const char *script, const uint8_t *data, size_t length,
                              KeyLocator **locator)
{
   ASSERT(script != NULL && locator != NULL);
   KeyLocatorError err = NewIndirect(KEYLOCATOR_TYPE_SCRIPT, locator);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   KeyLocatorIndirect *ind = (*locator)->u.indirect;
   bool ok = true;
   ind->u.script.script = DupText(script, &ok);
   ind->u.script.data = DupBytes(data, length, &ok);
   ind->u.script.length = data != NULL ? length : 0;
   if (!ok) {
      KeyLocator_Destroy(*locator);
      *locator = NULL;
      return KEYLOCATOR_ERROR_NOMEM;
   }
   return KEYLOCATOR_SUCCESS;
}

KeyLocatorError
KeyLocator_CreateLinkToRole(KeyLocatorRole role, KeyLocator **locator)
{
   ASSERT(locator != NULL);
   KeyLocatorError err = NewIndirect(KEYLOCATOR_TYPE_ROLE, locator);
   if (err == KEYLOCATOR_SUCCESS) {
      (*locator)->u.indirect->u.role = role;
   }
   return err;
}

KeyLocatorError
KeyLocator_CreateList(KeyLocator **locator)
{
   ASSERT(locator != NULL);
   *locator = KeyLocatorNewNode(KEYLOCATOR_TYPE_LIST);
   return *locator != NULL ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_NOMEM;
}

KeyLocatorError
KeyLocator_CreatePair(const KeyLocator *inner, const CryptoKey *key, const uint8_t *data,
                      size_t length, KeyLocator **locator)
{
   ASSERT(inner != NULL && key != NULL && (data != NULL || length == 0) && locator != NULL);
   *locator = NULL;
   const CryptoKeyedHash *hmac = NULL;
   VERIFY(CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac) == CRYPTO_ERROR_SUCCESS);
   KeyLocator *node = KeyLocatorNewNode(KEYLOCATOR_TYPE_PAIR);
   if (node == NULL) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   KeyLocatorError err = KeyLocator_Copy(inner, &node->u.pair->locator);
   if (err != KEYLOCATOR_SUCCESS) {
      KeyLocator_Destroy(node);
      return err;
   }
   node->u.pair->keyedHash = hmac;
   static const uint8_t kNothing = 0;
   if (CryptoKey_EncryptWithMAC(key, hmac, data != NULL ? data : &kNothing, length,
                                &node->u.pair->sealed, &node->u.pair->sealedLength) !=
       CRYPTO_ERROR_SUCCESS) {
      KeyLocator_Destroy(node);
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   *locator = node;
   return KEYLOCATOR_SUCCESS;
}

KeyLocatorError
KeyLocator_Copy(const KeyLocator *source, KeyLocator **copy)
{
   ASSERT(source != NULL && copy != NULL);
   *copy = NULL;
   KeyLocator *node = KeyLocatorNewNode(source->type);
   if (node == NULL) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   bool ok = true;
   KeyLocatorError err = KEYLOCATOR_SUCCESS;
   switch (source->type) {
   case KEYLOCATOR_TYPE_NULL:
      break;
   case KEYLOCATOR_TYPE_RAWKEY:
      node->u.key = CryptoKey_Ref(source->u.key);
      break;
   case KEYLOCATOR_TYPE_PHRASE:
   case KEYLOCATOR_TYPE_LDAP:
   case KEYLOCATOR_TYPE_SCRIPT:
   case KEYLOCATOR_TYPE_ROLE: {
      const KeyLocatorIndirect *from = source->u.indirect;
      KeyLocatorIndirect *to = node->u.indirect;
      to->uniqueId = DupText(from->uniqueId, &ok);
      if (source->type == KEYLOCATOR_TYPE_PHRASE) {
         to->u.phrase.params = DupBytes(from->u.phrase.params, from->u.phrase.length, &ok);
         to->u.phrase.length = from->u.phrase.length;
      } else if (source->type == KEYLOCATOR_TYPE_LDAP) {
         to->u.ldap.server = DupText(from->u.ldap.server, &ok);
         to->u.ldap.domain = DupText(from->u.ldap.domain, &ok);
         to->u.ldap.entry = DupText(from->u.ldap.entry, &ok);
         to->u.ldap.port = from->u.ldap.port;
         to->u.ldap.ssl = from->u.ldap.ssl;
      } else if (source->type == KEYLOCATOR_TYPE_SCRIPT) {
         to->u.script.script = DupText(from->u.script.script, &ok);
         to->u.script.data = DupBytes(from->u.script.data, from->u.script.length, &ok);
         to->u.script.length = from->u.script.length;
      } else {
         to->u.role = from->u.role;
      }
      break;
   }
   case KEYLOCATOR_TYPE_LIST:
      for (const KeyLocator *child = KeyLocator_ListFirst(source);
           child != NULL && err == KEYLOCATOR_SUCCESS;
           child = KeyLocator_ListNext(source, child)) {
         KeyLocator *childCopy;
         err = KeyLocator_Copy(child, &childCopy);
         if (err == KEYLOCATOR_SUCCESS) {
            KeyLocator_ListLinkLast(node, childCopy);
         }
      }
      break;
   case KEYLOCATOR_TYPE_PAIR: {
      const KeyLocatorPair *from = source->u.pair;
      KeyLocatorPair *to = node->u.pair;
      err = KeyLocator_Copy(from->locator, &to->locator);
      to->keyedHash = from->keyedHash;
      to->sealed = DupBytes(from->sealed, from->sealedLength, &ok);
      to->sealedLength = from->sealedLength;
      break;
   }
   default:
      NOT_REACHED();
   }
   if (err == KEYLOCATOR_SUCCESS && !ok) {
      err = KEYLOCATOR_ERROR_NOMEM;
   }
   if (err != KEYLOCATOR_SUCCESS) {
      KeyLocator_Destroy(node);
      return err;
   }
   *copy = node;
   return KEYLOCATOR_SUCCESS;
}

void
KeyLocator_Destroy(KeyLocator *locator)
{
   ASSERT(locator != NULL);
   switch (locator->type) {
   case KEYLOCATOR_TYPE_NULL:
      break;
   case KEYLOCATOR_TYPE_RAWKEY:
      CryptoKey_Free(locator->u.key);
      break;
   case KEYLOCATOR_TYPE_PHRASE:
   case KEYLOCATOR_TYPE_LDAP:
   case KEYLOCATOR_TYPE_SCRIPT:
   case KEYLOCATOR_TYPE_ROLE:
      FreeIndirect(locator->u.indirect);
      break;
   case KEYLOCATOR_TYPE_LIST:
      while (locator->u.first != NULL) {
         KeyLocator *child = locator->u.first;
         KeyLocator_ListUnlink(locator, child);
         KeyLocator_Destroy(child);
      }
      break;
   case KEYLOCATOR_TYPE_PAIR:
      if (locator->u.pair != NULL) {
         if (locator->u.pair->locator != NULL) {
            KeyLocator_Destroy(locator->u.pair->locator);
         }
         free(locator->u.pair->sealed);
         free(locator->u.pair);
      }
      break;
   default:
      NOT_REACHED();
   }
   free(locator);
}

KeyLocatorType
KeyLocator_GetType(const KeyLocator *locator)
{
   ASSERT(locator != NULL);
   return locator->type;
}

KeyLocatorClass
KeyLocator_GetClass(const KeyLocator *locator)
{
   ASSERT(locator != NULL);
   switch (locator->type) {
   case KEYLOCATOR_TYPE_NULL:
   case KEYLOCATOR_TYPE_RAWKEY:
      return KEYLOCATOR_CLASS_DIRECT;
   case KEYLOCATOR_TYPE_PHRASE:
   case KEYLOCATOR_TYPE_LDAP:
   case KEYLOCATOR_TYPE_SCRIPT:
   case KEYLOCATOR_TYPE_ROLE:
      return KEYLOCATOR_CLASS_INDIRECT;
   case KEYLOCATOR_TYPE_LIST:
   case KEYLOCATOR_TYPE_PAIR:
      return KEYLOCATOR_CLASS_COMPOSITE;
   default:
      NOT_REACHED();
   }
}

const KeyLocatorIndirect *
KeyLocator_GetIndirect(const KeyLocator *locator)
{
   ASSERT(locator != NULL);
   return KeyLocatorIsCacheable(locator->type) ? locator->u.indirect : NULL;
}

KeyLocatorError
KeyLocator_GetRawKey(const KeyLocator *locator, CryptoKey **key)
{
   ASSERT(locator != NULL && key != NULL);
   if (locator->type != KEYLOCATOR_TYPE_RAWKEY) {
      *key = NULL;
      return KEYLOCATOR_ERROR_WRONG_TYPE;
   }
   *key = CryptoKey_Ref(locator->u.key);
   return KEYLOCATOR_SUCCESS;
}

const KeyLocatorPair *
KeyLocator_GetPair(const KeyLocator *locator)
{
   ASSERT(locator != NULL);
   return locator->type == KEYLOCATOR_TYPE_PAIR ? locator->u.pair : NULL;
}

bool
KeyLocator_ListIsEmpty(const KeyLocator *list)
{
   ASSERT(list != NULL);
   return list->type == KEYLOCATOR_TYPE_LIST && list->u.first == NULL;
}

KeyLocator *
KeyLocator_ListFirst(const KeyLocator *list)
{
   ASSERT(list != NULL);
   return list->type == KEYLOCATOR_TYPE_LIST ? list->u.first : NULL;
}

KeyLocator *
KeyLocator_ListNext(const KeyLocator *list, const KeyLocator *element)
{
   ASSERT(list != NULL && element != NULL);
   if (list->type != KEYLOCATOR_TYPE_LIST || element->next == list->u.first) {
      return NULL;
   }
   return element->next;
}

KeyLocator *
KeyLocator_ListPrev(const KeyLocator *list, const KeyLocator *element)
{
   ASSERT(list != NULL && element != NULL);
   if (list->type != KEYLOCATOR_TYPE_LIST || element == list->u.first) {
      return NULL;
   }
   return element->prev;
}

bool
KeyLocator_ListUnlink(KeyLocator *list, KeyLocator *element)
{
   ASSERT(list != NULL && element != NULL);
   if (list->type != KEYLOCATOR_TYPE_LIST || !IsMember(list, element)) {
      return false;
   }
   if (element->next == element) {
      list->u.first = NULL;
   } else {
      element->prev->next = element->next;
      element->next->prev = element->prev;
      if (list->u.first == element) {
         list->u.first = element->next;
      }
   }
   element->next = element;
   element->prev = element;
   return true;
}

bool
KeyLocator_ListLinkLast(KeyLocator *list, KeyLocator *element)
{
   ASSERT(list != NULL && element != NULL);
   if (list->type != KEYLOCATOR_TYPE_LIST || !IsFree(element) || element == list->u.first) {
      return false;
   }
   if (list->u.first == NULL) {
      list->u.first = element;
   } else {
      InsertBefore(list->u.first, element);
   }
   return true;
}

bool
KeyLocator_ListLinkFirst(KeyLocator *list, KeyLocator *element)
{
   if (!KeyLocator_ListLinkLast(list, element)) {
      return false;
   }
   list->u.first = element;
   return true;
}

bool
KeyLocator_ListLinkAfter(KeyLocator *list, KeyLocator *position, KeyLocator *element)
{
   ASSERT(list != NULL && position != NULL && element != NULL);
   if (list->type != KEYLOCATOR_TYPE_LIST || !IsFree(element) || !IsMember(list, position)) {
      return false;
   }
   InsertBefore(position->next, element);
   return true;
}

bool
KeyLocator_ListLinkBefore(KeyLocator *list, KeyLocator *position, KeyLocator *element)
{
   ASSERT(list != NULL && position != NULL && element != NULL);
   if (list->type != KEYLOCATOR_TYPE_LIST || !IsFree(element) || !IsMember(list, position)) {
      return false;
   }
   InsertBefore(position, element);
   if (list->u.first == position) {
      list->u.first = element;
   }
   return true;
}
