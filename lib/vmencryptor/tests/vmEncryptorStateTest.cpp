/*
 * The words of a machine's crypto state and the questions asked of it.
 */

#include <gtest/gtest.h>

#include "vmEncryptor.h"

namespace {

TEST(VMEncryptorState, WordsAndQuestions)
{
   const struct {
      const char *word;
      VMEncryptorCryptoState state;
      bool encrypted, obfuscated;
   } cases[] = {
      {nullptr, VMENCRYPTOR_STATE_NONE, false, false},
      {"none", VMENCRYPTOR_STATE_NONE, false, false},
      {"ENCRYPTED", VMENCRYPTOR_STATE_ENCRYPTED, true, false},
      {"obfuscated", VMENCRYPTOR_STATE_OBFUSCATED, false, true},
      {"encryptedobfuscated", VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED, true, true},
      {"encrypted-ish", VMENCRYPTOR_STATE_NONE, false, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.word != nullptr ? c.word : "(absent)");
      VMEncryptorCryptoState s = VMEncryptor_StateFromString(c.word);
      EXPECT_EQ(c.state, s);
      EXPECT_EQ(c.encrypted, VMEncryptor_StateHas(s, VMENCRYPTOR_HAS_ENCRYPTION));
      EXPECT_EQ(c.obfuscated, VMEncryptor_StateHas(s, VMENCRYPTOR_HAS_OBFUSCATION));
      EXPECT_EQ(c.encrypted || c.obfuscated, VMEncryptor_StateHas(s, VMENCRYPTOR_HAS_ANY));
      // A mask of 7 must answer just as VMENCRYPTOR_HAS_ANY does.
      EXPECT_EQ(c.encrypted || c.obfuscated, VMEncryptor_StateHas(s, 7));
   }
   EXPECT_STREQ("encryptedObfuscated",
                VMEncryptor_StateToString(VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED));
   // The cast passes a value with no word of its own, which must still yield printable text.
   EXPECT_STREQ("unknown", VMEncryptor_StateToString((VMEncryptorCryptoState)4));
}

}  // namespace
