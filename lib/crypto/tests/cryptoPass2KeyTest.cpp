/*
 * cryptoPass2KeyTest.cpp --
 *
 *    Keys from passwords, password-wrapped data, and the text form of keys.
 */

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "cryptoDict.h"
#include "cryptoInt.h"
#include "cryptoPass2Key.h"
#include "cryptoTestUtil.h"

// Checks deriving keys from passwords, sealing data under a password, and writing and reading keys
// as text. The layers build on each other: derivation is compared with known vectors, WrapByHand
// then uses it to assemble a wrapped text entry by entry, and that text is compared with the
// library's own writer and fed to its reader. Key export and import come last, as a
// password-protected key is the plain text form wrapped in this way. CryptoTestHooks supplies
// settings and collects the log, and FixedRandom makes salts and IVs repeatable, so both must
// exist before the calls they are meant to affect.
static const CryptoPass2Key *
PBKDF2(void)
{
   const CryptoPass2Key *algorithm = NULL;
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &algorithm));
   return algorithm;
}

// Looks a cipher up by name. An unknown name marks the test as failed but does not stop it, since
// ASSERT cannot be used in a function that returns a value.
static const CryptoCipher *
Cipher(const char *name)
{
   const CryptoCipher *cipher = NULL;
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoCipher_FromString(name, &cipher));
   return cipher;
}

// Password and salt are std::string rather than char pointers because one vector has zero bytes
// inside them. The length of derived also decides how many bytes are asked for.
struct RFC6070Case {
   std::string password;
   std::string salt;
   int rounds;
   const char *derived;
};

static void
CheckRFC6070(const RFC6070Case &c)
{
   // Two hex digits make one byte: 40 digits ask for 20 bytes. The 50-digit vector asks for 25,
   // more than one SHA-1 result of 20 bytes, so a second block has to be derived and cut short.
   Bytes out(strlen(c.derived) / 2);
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
             CryptoPass2KeyDerive(PBKDF2(), c.rounds, c.password.data(), c.password.size(),
                                  (const uint8_t *)c.salt.data(), c.salt.size(), out.data(),
                                  out.size()));
   EXPECT_EQ(c.derived, ToHex(out)) << c.password << " " << c.rounds;
}

TEST(CryptoPass2Key, RFC6070Vectors)
{
   // The last case gives the lengths 9 and 5 explicitly; without them the strings would end at the
   // zero byte inside.
   const RFC6070Case cases[] = {
      {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
       "56fa6aa75548099dcc37d7f03425e0c3"},
   };
   for (const RFC6070Case &c : cases) {
      CheckRFC6070(c);
   }
}

/* 2^24 rounds take seconds: run with --gtest_also_run_disabled_tests. */
TEST(CryptoPass2Key, DISABLED_RFC6070SlowVector)
{
   CheckRFC6070({"password", "salt", 16777216, "ee8b5fbd5898576167fd25b99fd19a2286c8d528"});
}

TEST(CryptoPass2Key, ComputeMakesOrTakesTheSalt)
{
   const CryptoPass2Key *pbkdf2 = PBKDF2();
   EXPECT_STREQ("PBKDF2-HMAC-SHA-1", CryptoPass2Key_ToString(pbkdf2));
   // Starts as a valid pointer, so the nullptr check proves that a failed lookup clears it. The
   // lowercase spelling is refused, so names are matched with regard to case.
   const CryptoPass2Key *none = pbkdf2;
   EXPECT_EQ(CRYPTO_ERROR_UNKNOWN_ALGORITHM, CryptoPass2Key_FromString("pbkdf2-hmac-sha-1", &none));
   EXPECT_EQ(nullptr, none);

   /* A salt passed in is read, and the output has the cipher's key size. */
   Bytes salt = Text("saltSALT");
   // The salt pointer goes both ways: non-null means read this salt, NULL means make one and hand
   // it back. The pointer check after the call shows that a given salt is not replaced.
   uint8_t *saltIn = salt.data();
   size_t saltLength = salt.size();
   uint8_t *bytes = NULL;
   size_t length = 0;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
             CryptoPass2Key_Compute(pbkdf2, Cipher("AES-256"), 3, "pw", 2, &saltIn, &saltLength,
                                    &bytes, &length));
   EXPECT_EQ(salt.data(), saltIn);
   Bytes expected(32);
   // Deriving directly with the same inputs must give the same 32 bytes, which ties Compute to the
   // function checked by the vectors.
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
             CryptoPass2KeyDerive(pbkdf2, 3, "pw", 2, salt.data(), 8, expected.data(), 32));
   EXPECT_EQ(ToHex(expected), ToHex(bytes, length));
   // The derived bytes belong to the caller and are released with free(). saltIn is not, as it
   // points into the salt vector.
   free(bytes);

   /* Without one, a fresh 8-byte salt from the random source. */
   FixedRandom random(Hex("0102030405060708"));
   // NULL requests a new salt. saltLength still holds 8 from the call above, but the call sets it
   // along with made, and the caller then frees both buffers.
   uint8_t *made = NULL;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoPass2Key_Compute(pbkdf2, Cipher("AES-128"), 1, "pw", 2,
                                                          &made, &saltLength, &bytes, &length));
   EXPECT_EQ("0102030405060708", ToHex(made, saltLength));
   EXPECT_EQ(16u, length);
   free(made);
   free(bytes);

   /* Rounds below 1: no key, and a salt the call made is gone again. */
   CryptoTestHooks hooks;
   // made was freed just above and must be NULL again, or the next call would take the stale
   // pointer for a salt to read.
   made = NULL;
   CryptoKey *key = NULL;
   EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED,
             CryptoPass2Key_MakeKey(pbkdf2, Cipher("AES-128"), 0, "pw", 2, &made, &saltLength,
                                    &key));
   EXPECT_EQ(nullptr, made);
   EXPECT_EQ(0u, saltLength);
   EXPECT_EQ(nullptr, key);
   EXPECT_EQ("CryptoPass2Key_Compute: at least one round required (0 requested)\n", hooks.log);
}

/* A wrapped text made by hand with the given parameters. */
static std::string
WrapByHand(const char *password, const Bytes &data, const char *cipher, int rounds,
           const Bytes &saltBytes)
{
   // A private copy, because the salt is passed through a non-const pointer while saltBytes is
   // const.
   Bytes salt = saltBytes;
   uint8_t *saltPtr = salt.data();
   size_t saltLength = salt.size();
   CryptoKey *key = NULL;
   // With saltPtr set, the key comes from exactly this salt, which is how a test can choose
   // cipher, rounds and salt that Crypto_PasswordWrapData does not take as arguments.
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoPass2Key_MakeKey(PBKDF2(), Cipher(cipher), rounds,
                                                          password, strlen(password), &saltPtr,
                                                          &saltLength, &key));
   const CryptoKeyedHash *hmac;
   CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac);
   uint8_t *sealed = NULL;
   size_t sealedLength = 0;
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS,
             CryptoKey_EncryptWithMAC(key, hmac, data.data(), data.size(), &sealed, &sealedLength));
   CryptoDict *dict = NULL;
   CryptoDict_Create(&dict);
   // The order of these calls is the order of the entries in the text. TextLayoutAndRoundTrip
   // compares whole texts, so it must match the library's writer, and WrongPasswordAndDamage
   // relies on data coming last.
   CryptoDict_Set(dict, "type", "wrappedData");
   CryptoDict_Set(dict, "pass2key", "PBKDF2-HMAC-SHA-1");
   CryptoDict_Set(dict, "cipher", cipher);
   CryptoDict_SetUint(dict, "rounds", (unsigned long)rounds);
   CryptoDict_SetBase64(dict, "salt", salt.data(), salt.size());
   CryptoDict_Set(dict, "mac", "HMAC-SHA-1");
   CryptoDict_SetBase64(dict, "data", sealed, sealedLength);
   char *text = NULL;
   size_t length = 0;
   CryptoDict_Export(dict, 0, &text, &length);
   // Copied with its length, so the exported buffer can be freed before returning.
   std::string out(text, length);
   free(text);
   free(sealed);
   CryptoDict_Free(dict);
   CryptoKey_Free(key);
   return out;
}

// Wraps with the library's own choice of cipher, rounds and salt; the counterpart to WrapByHand.
static std::string
Wrap(const char *password, const Bytes &data)
{
   char *text = NULL;
   size_t length = 0;
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, Crypto_PasswordWrapData(password, strlen(password), data.data(),
                                                           data.size(), &text, &length));
   std::string out(text, length);
   free(text);
   return out;
}

static CryptoError
Unwrap(const char *password, const std::string &text, Bytes *data)
{
   // Both outputs start with junk, so the checks on failure prove that the call resets them to
   // NULL and 0. On failure there is nothing to free, and *data keeps its old content.
   uint8_t *out = (uint8_t *)&text;
   size_t length = 3;
   CryptoError err = Crypto_PasswordUnwrapData(password, strlen(password), text.data(),
                                               text.size(), &out, &length);
   if (err == CRYPTO_ERROR_SUCCESS) {
      data->assign(out, out + length);
      free(out);
   } else {
      EXPECT_EQ(nullptr, out);
      EXPECT_EQ(0u, length);
   }
   return err;
}

TEST(CryptoWrap, TextLayoutAndRoundTrip)
{
   std::string text;
   {
      // The inner scope ends the fixed random source before the later wraps, which must draw
      // different salts and IVs.
      FixedRandom random(Hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"));
      text = Wrap("alice's password", Text("vm.ruk key"));
   }
   /* Entries in order; salt = the first 8 random bytes. */
   const std::string head = "type=wrappedData:pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:"
                            "rounds=1000:salt=oKGio6Slpqc%3d:mac=HMAC-SHA-1:data=";
   // The '=' that pads the base-64 form of the 8-byte salt appears as %3d, because a bare '='
   // separates an entry's name from its value.
   ASSERT_EQ(head, text.substr(0, head.size()));
   /* The same parameters by hand give the same text. */
   {
      FixedRandom random(Hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"));
      // Here the salt is passed in, whereas Wrap drew it from the random source before the IV. The
      // texts are equal only if the IV comes out the same in both runs.
      EXPECT_EQ(text, WrapByHand("alice's password", Text("vm.ruk key"), "AES-128", 1000,
                                 Hex("a0a1a2a3a4a5a6a7")));
   }
   Bytes data;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, Unwrap("alice's password", text, &data));
   EXPECT_EQ(Text("vm.ruk key"), data);

   /* Fresh salt and IV each time; both unwrap. */
   std::string again = Wrap("alice's password", Text("vm.ruk key"));
   std::string third = Wrap("alice's password", Text("vm.ruk key"));
   EXPECT_NE(again, third);
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, Unwrap("alice's password", again, &data));
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, Unwrap("alice's password", third, &data));
   EXPECT_EQ(Text("vm.ruk key"), data);

   /* Empty data. */
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, Unwrap("pw", Wrap("pw", Bytes()), &data));
   EXPECT_EQ(0u, data.size());
}

TEST(CryptoWrap, ReaderTakesParametersFromTheText)
{
   Bytes data;
   // AES-256, 1 round and a 20-byte salt all differ from what the writer uses (AES-128, 1000
   // rounds, 8 bytes), so a reader that assumed the writer's values would fail here.
   std::string text = WrapByHand("pw", Text("abc"), "AES-256", 1, Bytes(20, 0x42));
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, Unwrap("pw", text, &data));
   EXPECT_EQ(Text("abc"), data);
   /* Line form is read too. */
   std::string lines = text;
   // Replaces separators only: neither base-64 nor the %3d escapes contain a colon.
   std::replace(lines.begin(), lines.end(), ':', '\n');
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, Unwrap("pw", lines, &data));
}

TEST(CryptoWrap, WrongPasswordAndDamage)
{
   CryptoTestHooks hooks;
   // Two rounds keep each derivation short; the loop below unwraps up to three times for every
   // character of the data.
   std::string text = WrapByHand("right", Text("secret bytes"), "AES-128", 2, Bytes(8, 1));
   Bytes data;
   EXPECT_EQ(CRYPTO_ERROR_BAD_PASSWORD, Unwrap("wrong", text, &data));
   EXPECT_TRUE(hooks.Logged("Crypto_PasswordUnwrapData: decryption failed\n"));

   /* Any one character of the data changed: 8, or 1 when it no longer decodes. */
   size_t start = text.find("data=") + 5;
   for (size_t i = start; i < text.size(); i++) {
      for (char c : {'A', 'z', '*'}) {
         std::string damaged = text;
         // A replacement equal to the old character would leave a text that still opens, so it is
         // skipped, as is the '%' that begins an escape.
         if (damaged[i] == c || damaged[i] == '%') {
            continue;
         }
         damaged[i] = c;
         CryptoError err = Unwrap("right", damaged, &data);
         // 'A' and 'z' belong to the base-64 alphabet and '*' does not, so damage may show up in
         // decoding or in the check of the sealed data. In both cases Unwrap also verifies that no
         // output is returned.
         EXPECT_TRUE(err == CRYPTO_ERROR_BAD_PASSWORD || err == CRYPTO_ERROR_OPERATION_FAILED)
            << i << " " << err;
      }
   }
}

TEST(CryptoWrap, ParameterErrors)
{
   CryptoTestHooks hooks;
   // The cases at 5001 and 4294967295 lie above this limit, the first by just one.
   hooks.longs["crypto.pass2key.maxRounds"] = 5000;
   const std::string salt = ":salt=AQIDBAUGBwg%3d";
   const std::string data = ":data=AAAA";
   // Cases append a second entry to this text, such as ":rounds=2x". The expected errors need the
   // later entry to replace the earlier one; if the first counted, they would all end like the
   // unchanged text. There is no type entry, and unwrapping does not ask for one.
   const std::string good = "pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=2" + salt +
                            ":mac=HMAC-SHA-1" + data;
   // Missing entries are not all reported alike: without pass2key the result is an unknown
   // algorithm, while missing rounds, salt or data give a name that was not found.
   struct Case {
      std::string text;
      CryptoError err;
   } cases[] = {
      {"cipher=AES-128:rounds=2" + salt + ":mac=HMAC-SHA-1" + data, CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {good + ":cipher=AES-512", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {good + ":rounds=", CRYPTO_ERROR_OPERATION_FAILED},   /* empty reads as 0 rounds */
      {"pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128" + salt + ":mac=HMAC-SHA-1" + data,
       CRYPTO_ERROR_NAME_NOT_FOUND},
      {good + ":rounds=2x", CRYPTO_ERROR_OPERATION_FAILED},
      {"pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=2:mac=HMAC-SHA-1" + data,
       CRYPTO_ERROR_NAME_NOT_FOUND},
      {good + ":salt=**", CRYPTO_ERROR_OPERATION_FAILED},
      {good + ":mac=HMAC-MD5", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=2" + salt + ":mac=HMAC-SHA-1",
       CRYPTO_ERROR_NAME_NOT_FOUND},
      /* Rounds checked before the data is looked at: a bad text still costs nothing. */
      {good + ":rounds=0", CRYPTO_ERROR_OPERATION_FAILED},
      {good + ":rounds=4294967295", CRYPTO_ERROR_OPERATION_FAILED},
      {good + ":rounds=5001", CRYPTO_ERROR_OPERATION_FAILED},
      /* The rest is right: the data (3 bytes) does not open. */
      {good, CRYPTO_ERROR_BAD_PASSWORD},
   };
   for (const Case &c : cases) {
      Bytes out;
      EXPECT_EQ(c.err, Unwrap("pw", c.text, &out)) << c.text;
   }
   // The two bounds are reported from different places: too few rounds by the derivation, too many
   // by the unwrapping call before it derives anything.
   EXPECT_TRUE(hooks.Logged("CryptoPass2Key_Compute: at least one round required (0 requested)\n"));
   EXPECT_TRUE(hooks.Logged("Crypto_PasswordUnwrapData: 5001 rounds exceed the limit of 5000\n"))
      << hooks.log;
}

TEST(CryptoWrap, WriterRoundsComeFromTheSetting)
{
   CryptoTestHooks hooks;
   hooks.longs["crypto.pass2key.rounds"] = 3;
   std::string text = Wrap("pw", Text("x"));
   // The colons on both sides keep the search from matching a longer number such as 30.
   EXPECT_NE(std::string::npos, text.find(":rounds=3:")) << text;
   Bytes data;
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, Unwrap("pw", text, &data));

   // A setting of 0 is not used as it stands: the writer goes back to 1000 rounds, the count it
   // also uses when nothing is set.
   hooks.longs["crypto.pass2key.rounds"] = 0;
   text = Wrap("pw", Text("x"));
   EXPECT_NE(std::string::npos, text.find(":rounds=1000:")) << text;
}

/*
 * One budget per outermost call: nested openings share it, a refusal is
 * final until the outermost closes, and a new call starts afresh.
 */
TEST(CryptoWrap, RoundBudgetIsSharedByNestedCallsAndEndsWithTheOutermost)
{
   CryptoTestHooks hooks;
   hooks.longs["crypto.pass2key.rounds"] = 10;
   hooks.longs["crypto.pass2key.maxTotalRounds"] = 25;
   // Both texts are made before any budget is open, so the rounds spent on wrapping them do not
   // count.
   const std::string ten = Wrap("pw", Text("x"));
   hooks.longs["crypto.pass2key.rounds"] = 1;
   const std::string one = Wrap("pw", Text("x"));
   Bytes data;

   /* Without a budget nothing is counted. */
   for (int i = 0; i < 4; i++) {
      // Four times 10 rounds is 40, well over the 25 allowed, yet each call succeeds because the
      // limit applies only while a budget is open.
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS, Unwrap("pw", ten, &data)) << i;
   }

   CryptoRoundBudget outer, inner;
   CryptoRoundBudget_Open(&outer);
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, Unwrap("pw", ten, &data));
   // Opening a nested budget does not start a new count: the 10 rounds already spent stay, this
   // call brings them to 20, and the next would need 30. Budgets are closed in reverse order,
   // inner before outer.
   CryptoRoundBudget_Open(&inner);
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, Unwrap("pw", ten, &data));
   // Cleared so that the comparison after closing sees only the refusals. Two calls are refused,
   // but the log must hold one line, so the second refusal is silent.
   hooks.log.clear();
   EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED, Unwrap("pw", ten, &data));   /* 30 > 25 */
   EXPECT_TRUE(CryptoRoundBudget_IsSpent(&inner));
   CryptoRoundBudget_Close(&inner);
   /* The 5 rounds still left are not handed out once the call was refused. */
   EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED, Unwrap("pw", one, &data));
   EXPECT_TRUE(CryptoRoundBudget_IsSpent(&outer));
   CryptoRoundBudget_Close(&outer);
   EXPECT_EQ("CryptoPass2Key: 10 rounds refused: the call may spend 25 rounds in all "
             "(crypto.pass2key.maxTotalRounds)\n",
             hooks.log);

   CryptoRoundBudget next;
   CryptoRoundBudget_Open(&next);
   EXPECT_FALSE(CryptoRoundBudget_IsSpent(&next));
   // Ten rounds pass again: neither the count nor the refusal outlives the outermost Close.
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, Unwrap("pw", ten, &data));
   CryptoRoundBudget_Close(&next);
}

/*
 *----------------------------------------------------------------------
 * The text form of keys.
 *----------------------------------------------------------------------
 */

static Bytes
Pattern24(void)
{
   // 24 bytes for an AES-192 key, running from c0 to d7.
   Bytes out(24);
   for (size_t i = 0; i < out.size(); i++) {
      out[i] = (uint8_t)(0xc0 + i);
   }
   return out;
}

static std::string
ExportKey(CryptoKey *key, const char *password)
{
   char *text = NULL;
   size_t length = 0;
   // A NULL password gives the plain form, any other the wrapped one. The strlen check below
   // requires a terminating zero that is not counted in length.
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Export(key, password, &text, &length));
   EXPECT_EQ(strlen(text), length);
   std::string out(text, length);
   free(text);
   return out;
}

TEST(CryptoKeyText, PlainExportAndImport)
{
   CryptoKey *key = MakeKey("AES-128", Hex("000102030405060708090a0b0c0d0e0f"));
   const std::string text = ExportKey(key, NULL);
   // 16 key bytes become 24 base-64 characters, the last two of them padding, written as %3d%3d.
   EXPECT_EQ("type=key:cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d", text);

   CryptoKey *back = NULL;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Import(text.data(), text.size(), NULL, &back));
   const uint8_t *a, *b;
   size_t aLength, bLength;
   CryptoKey_GetKeyBytes(key, &a, &aLength);
   CryptoKey_GetKeyBytes(back, &b, &bLength);
   EXPECT_EQ(ToHex(a, aLength), ToHex(b, bLength));
   // Compared as pointers: both keys must refer to the same cipher object, not merely to one with
   // the same name.
   EXPECT_EQ(CryptoKey_GetCipher(key), CryptoKey_GetCipher(back));
   CryptoKey_Free(back);
   CryptoKey_Free(key);
}

TEST(CryptoKeyText, ImportErrors)
{
   CryptoTestHooks hooks;
   const std::string key16 = "AAECAwQFBgcICQoLDA0ODw%3d%3d";
   // The log is compared as a whole, so an empty line means that the import must fail without
   // logging anything.
   struct Case {
      std::string text;
      CryptoError err;
      const char *line;
   } cases[] = {
      {"type=key:cipher=AES-128", CRYPTO_ERROR_NAME_NOT_FOUND, ""},
      {"type=key:cipher=AES-512:key=" + key16, CRYPTO_ERROR_UNKNOWN_ALGORITHM, ""},
      {"type=key:key=" + key16, CRYPTO_ERROR_UNKNOWN_ALGORITHM, ""},
      {"cipher=AES-128:key=" + key16, CRYPTO_ERROR_UNKNOWN_ALGORITHM,
       "CryptoKey_Import: not in export format\n"},
      {"", CRYPTO_ERROR_UNKNOWN_ALGORITHM, "CryptoKey_Import: not in export format\n"},
      {"type=rsa:key=" + key16, CRYPTO_ERROR_UNKNOWN_ALGORITHM,
       "CryptoKey_Import: don't know import key type 'rsa'\n"},
      {"type=key:cipher=AES-256:key=" + key16, CRYPTO_ERROR_OPERATION_FAILED,
       "can't use 128-bit key with 256-bit cipher\n"},
      {"type=key:cipher=AES-128:key=AAEC*", CRYPTO_ERROR_OPERATION_FAILED,
       "base-64 decoding failed\n"},
   };
   for (const Case &c : cases) {
      hooks.log.clear();
      CryptoKey *key = (CryptoKey *)&hooks;
      EXPECT_EQ(c.err, CryptoKey_Import(c.text.data(), c.text.size(), NULL, &key)) << c.text;
      EXPECT_EQ(nullptr, key);
      EXPECT_EQ(c.line, hooks.log) << c.text;
      // Set to junk again because the first import stored NULL. ImportAny is expected to turn all
      // of these different errors into one general failure; the log was compared before this call
      // can add to it.
      key = (CryptoKey *)&hooks;
      EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED,
                CryptoKey_ImportAny(c.text.data(), c.text.size(), NULL, &key))
         << c.text;
      EXPECT_EQ(nullptr, key);
   }
}

TEST(CryptoKeyText, PasswordWrappedKeys)
{
   CryptoTestHooks hooks;
   hooks.longs["crypto.pass2key.rounds"] = 2;
   CryptoKey *key = MakeKey("AES-192", Pattern24());
   const std::string text = ExportKey(key, "alice");
   // Position 0 means that the text begins with this entry, which marks it as wrapped data rather
   // than a plain key.
   EXPECT_EQ(0u, text.find("type=wrappedData:")) << text;

   CryptoKey *back = (CryptoKey *)&hooks;
   EXPECT_EQ(CRYPTO_ERROR_BAD_PASSWORD, CryptoKey_Import(text.data(), text.size(), "bob", &back));
   EXPECT_EQ(nullptr, back);
   EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED,
             CryptoKey_ImportAny(text.data(), text.size(), "bob", &back));
   EXPECT_EQ(nullptr, back);
   hooks.log.clear();
   // No password and a wrong password give different errors, so a caller can tell when to ask for
   // one. ImportAny above makes no such distinction for the wrong password.
   EXPECT_EQ(CRYPTO_ERROR_NEED_PASSWORD, CryptoKey_Import(text.data(), text.size(), NULL, &back));
   EXPECT_EQ("ImportEncryptedKey: cannot import encrypted key without password\n", hooks.log);

   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Import(text.data(), text.size(), "alice", &back));
   const uint8_t *bytes;
   size_t length;
   CryptoKey_GetKeyBytes(back, &bytes, &length);
   EXPECT_EQ(Pattern24(), Bytes(bytes, bytes + length));
   EXPECT_STREQ("AES-192", CryptoCipher_ToString(CryptoKey_GetCipher(back)));
   CryptoKey_Free(back);

   /* The protected text is exactly the plain form of the key. */
   Bytes inner;
   // Unwrapping the text as ordinary data exposes the layer below, which must equal an export
   // without a password.
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, Unwrap("alice", text, &inner));
   EXPECT_EQ(Text(ExportKey(key, NULL).c_str()), inner);

   /* A wrapped text inside a wrapped text does not open with one password. */
   std::string nested = WrapByHand("alice", Text(text.c_str()), "AES-128", 1, Bytes(8, 3));
   back = (CryptoKey *)&hooks;
   EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED,
             CryptoKey_Import(nested.data(), nested.size(), "alice", &back));
   EXPECT_EQ(nullptr, back);
   CryptoKey_Free(key);
}

TEST(CryptoKeyText, WrappedKeyMadeWithoutThisLibraryOpens)
{
   /*
    * Made with Python's PBKDF2 and HMAC and the openssl command line's
    * AES-128-CBC (1 round, salt 00..07, IV 10..1f, password "alice"): the
    * seed of the key-import fuzz target.
    */
   const std::string text = "type=wrappedData:pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=1:salt=AAECAwQFBgc%3d:mac=HMAC-SHA-1:data=EBESExQVFhcYGRob"
                            "HB0eHxVo+nVB3mEOdW85YqRlifb+dx9cJ8o/SrowdfjjvKcdwLoDZFvLYqBQBxLg5eCxATpkmHUjXHdFGtI4W4B28Deue4Pz2CqO/2hFcZ/hW72VMIvtyQ%3d%3d";
   CryptoKey *key = NULL;
   // Opening this text takes the same derivation, MAC and layout of the sealed bytes as the tools
   // named above. A change made alike to the library's writer and reader would pass the round
   // trips but fail here.
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Import(text.data(), text.size(), "alice", &key));
   const uint8_t *bytes;
   size_t length;
   CryptoKey_GetKeyBytes(key, &bytes, &length);
   EXPECT_EQ("000102030405060708090a0b0c0d0e0f", ToHex(bytes, length));
   CryptoKey_Free(key);
}
