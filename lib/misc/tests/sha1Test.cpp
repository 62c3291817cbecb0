/*
 * SHA-1: the FIPS 180-1 vectors whole and in pieces, every length around
 * the block and padding edges against libcrypto, and the wiped context.
 */

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

#include "sha1.h"

namespace {

std::string
Hex(const uint8_t *d, size_t n)
{
   std::string s;
   char b[3];
   for (size_t i = 0; i < n; i++) {
      snprintf(b, sizeof b, "%02x", d[i]);
      s += b;
   }
   return s;
}

/* Digests `msg` fed in pieces of the given sizes (cycled). */
std::string
DigestInPieces(const std::string &msg, const std::vector<size_t> &pieces)
{
   SHA1_CTX ctx;
   SHA1Init(&ctx);
   size_t off = 0;
   for (size_t i = 0; off < msg.size(); i++) {
      size_t n = pieces.empty() ? msg.size() : pieces[i % pieces.size()];
      n = std::min(n, msg.size() - off);
      SHA1Update(&ctx, msg.data() + off, n);
      off += n;
   }
   uint8_t digest[SHA1_HASH_LEN];
   SHA1Final(digest, &ctx);
   return Hex(digest, sizeof digest);
}

std::string
Oracle(const std::string &msg)
{
   uint8_t md[EVP_MAX_MD_SIZE];
   unsigned int len = 0;
   EXPECT_EQ(1, EVP_Digest(msg.data(), msg.size(), md, &len, EVP_sha1(), NULL));
   return Hex(md, len);
}

}  // namespace

TEST(SHA1, FipsVectorsWholeAndInPieces)
{
   struct Case {
      std::string msg;
      const char *digest;
   } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
   };
   const std::vector<size_t> pieceSizes[] = {
      {}, {1}, {3, 61}, {63, 1, 64}, {65}, {127, 129, 7},
   };
   for (const Case &c : cases) {
      for (const auto &pieces : pieceSizes) {
         if (c.msg.size() > 1000 && !pieces.empty() && pieces[0] == 1) {
            continue;   // a million one-byte calls proves nothing more
         }
         EXPECT_EQ(c.digest, DigestInPieces(c.msg, pieces))
            << c.msg.size() << " bytes, first piece " << (pieces.empty() ? 0 : pieces[0]);
      }
   }
}

TEST(SHA1, EveryLengthAcrossTheBlockEdgesMatchesLibcrypto)
{
   std::string msg;
   for (int i = 0; i < 300; i++) {
      msg.push_back((char)(i * 131 + 7));
   }
   for (size_t n = 0; n <= msg.size(); n++) {
      std::string part = msg.substr(0, n);
      EXPECT_EQ(Oracle(part), DigestInPieces(part, {})) << n;
      EXPECT_EQ(Oracle(part), DigestInPieces(part, {n / 2 + 1, 5})) << n;
   }
}

TEST(SHA1, CopiedContextFinishesTwoWaysAndFinalWipes)
{
   const std::string block(64, 'p');   // a whole block, then part of one
   SHA1_CTX a;
   SHA1Init(&a);
   SHA1Update(&a, block.data(), block.size());
   SHA1Update(&a, "ab", 2);
   SHA1_CTX b = a;
   SHA1Update(&a, "X", 1);
   SHA1Update(&b, "Y", 1);
   uint8_t da[SHA1_HASH_LEN], db[SHA1_HASH_LEN];
   SHA1Final(da, &a);
   SHA1Final(db, &b);
   EXPECT_EQ(Oracle(block + "abX"), Hex(da, sizeof da));
   EXPECT_EQ(Oracle(block + "abY"), Hex(db, sizeof db));

   SHA1_CTX zero;
   memset(&zero, 0, sizeof zero);
   EXPECT_EQ(0, memcmp(&zero, &a, sizeof a)) << "the context is wiped";
}
