/*
 * The obfuscation key operations on a platform that has no shared key.
 */

#include <gtest/gtest.h>

#include "obfuskey.h"

namespace {

TEST(Obfuskey, FreshKeysButNoPlatformKey)
{
   CryptoKey *a = NULL, *b = NULL;
   ASSERT_TRUE(Obfuskey_CreateObfuscationKey(&a));
   ASSERT_TRUE(Obfuskey_CreateObfuscationKey(&b));
   const uint8_t *ab = NULL, *bb = NULL;
   size_t al = 0, bl = 0;
   CryptoKey_GetKeyBytes(a, &ab, &al);
   CryptoKey_GetKeyBytes(b, &bb, &bl);
   EXPECT_EQ(16u, al);
   EXPECT_NE(0, memcmp(ab, bb, 16)) << "each key is new";

   CryptoKey *platform = a;
   EXPECT_FALSE(Obfuskey_GetObfuscationKey(NULL, &platform));
   EXPECT_EQ(nullptr, platform);
   KeySafeUserRing *ring = reinterpret_cast<KeySafeUserRing *>(1);
   EXPECT_FALSE(Obfuskey_CreateObfuscationRing(NULL, &ring));
   EXPECT_EQ(nullptr, ring);

   /* A ring around a given key holds one role entry with that key. */
   ASSERT_TRUE(Obfuskey_RingForKey(a, &ring));
   EXPECT_EQ(1u, KeySafeUserRing_GetCount(ring));
   CryptoKey *held = NULL;
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_GetKey(ring, 0, &held));
   EXPECT_EQ(a, held);
   CryptoKey_Free(held);
   KeySafeUserRing_Destroy(ring);
   CryptoKey_Free(a);
   CryptoKey_Free(b);
}

}  // namespace
