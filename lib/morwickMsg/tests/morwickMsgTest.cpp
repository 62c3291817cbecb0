/*
 * Pins down the byte layout of requests and responses and the answers of their validators. The
 * message tests build a buffer with an allocating call, move it into a vector through Take and
 * compare it with bytes written by hand, so a changed offset or byte order shows up here. The
 * table test works the other way round: it starts from a good response, overwrites one field in
 * place and checks the result code.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "morwickMsg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes ownership of a malloc'd message: the bytes are copied out and the buffer freed, so a
// failed ASSERT later has nothing to release. The size must not exceed the allocation, as the copy
// trusts it.
Bytes
Take(uint8_t *msg, size_t size)
{
   Bytes bytes(msg, msg + size);
   free(msg);
   return bytes;
}

/* A request for a 20-byte body, op 7, cookie 0x11223344_55667788,
 * written by hand from the layout. */
TEST(MorwickMsgRequest, TwentyByteBodyIsSeventyOneBytes)
{
   const Bytes golden = {
      0x01, 0x00, 0x0d, 0xd0,             /* magic */
      0x04, 0x00,                         /* version */
      71, 0, 0, 0,                        /* total */
      51, 0, 0, 0,                        /* header */
      20, 0, 0, 0,                        /* body */
      0, 0, 0, 0,                         /* credential */
      0x01,                               /* request */
      7, 0, 0, 0,                         /* op code */
      0, 0, 0, 0,                         /* request flags */
      0xff, 0xff, 0xff, 0xff,             /* timeout */
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, /* cookie */
      0, 0, 0, 0,                         /* reserved */
      0, 0, 0, 0,                         /* credential type */
   };
   // The cookie is passed low word first, then high word, and lands as one little-endian 64-bit
   // value: 0x55667788 gives 88 77 66 55, followed by 44 33 22 11.
   Bytes msg = Take(MorwickMsg_AllocRequest(71, 7, 0x55667788, 0x11223344), 71);
   ASSERT_EQ(Bytes(msg.begin(), msg.begin() + 51), golden);
   EXPECT_EQ(Bytes(msg.begin() + 51, msg.end()), Bytes(20, 0));
   EXPECT_EQ(MorwickMsg_ValidateRequest(msg.data(), 71), MORWICK_MSG_OK);
   // The same bytes must fail as a response, because the flag byte at offset 22 carries the
   // request bit.
   EXPECT_EQ(MorwickMsg_ValidateResponse(msg.data(), 71), MORWICK_MSG_BAD_HEADER);
}

TEST(MorwickMsgRequest, CredentialFollowsTheBody)
{
   // 51 header bytes plus "al" and "pw" with a terminating zero each: 51 + 3 + 3 = 57.
   ASSERT_EQ(MorwickMsg_RequestWithCredentialSize(51, "al", "pw"), 57u);
   Bytes msg = Take(MorwickMsg_AllocRequestWithCredential(51, 3, 1, 0, "al", "pw"), 57);
   const Bytes goldenLengths = {57, 0, 0, 0, 51, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0};
   // Total, header, body and credential lengths in that order. The 6 credential bytes count in the
   // total of 57, while the body length stays 0.
   EXPECT_EQ(Bytes(msg.begin() + 6, msg.begin() + 22), goldenLengths);
   EXPECT_EQ(Bytes(msg.begin() + 47, msg.begin() + 51), Bytes({1, 0, 0, 0}));
   EXPECT_EQ(Bytes(msg.begin() + 51, msg.end()), Bytes({'a', 'l', 0, 'p', 'w', 0}));
   EXPECT_EQ(MorwickMsg_ValidateRequest(msg.data(), 57), MORWICK_MSG_OK);

   /* A missing name or password counts as empty. */
   EXPECT_EQ(MorwickMsg_RequestWithCredentialSize(51, nullptr, nullptr), 53u);
}

TEST(MorwickMsgResponse, CopiesCookieBodyAndLowErrorWord)
{
   uint8_t *request = MorwickMsg_AllocRequest(51, 9, 0xaabbccdd, 0x01020304);
   const char body[] = "xyz";
   uint32_t size = 0;
   // The body size of 3 leaves out the string's terminating zero, so the message is 51 + 3 = 54
   // bytes. The argument 7 appears nowhere in the expected bytes.
   Bytes msg = Take(MorwickMsg_AllocResponse(request, 3011, 7, 44, 3, body, &size), 54);
   free(request);
   ASSERT_EQ(size, 54u);
   const Bytes golden = {
      0x01, 0x00, 0x0d, 0xd0, 0x04, 0x00, 54, 0, 0, 0, 51, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0,
      0x00,                                           /* response */
      0xdd, 0xcc, 0xbb, 0xaa, 0x04, 0x03, 0x02, 0x01, /* cookie */
      0, 0, 0, 0,                                     /* flags */
      0xff, 0xff, 0xff, 0xff,                         /* reserved */
      0xc3, 0x0b, 0, 0,                               /* error 3011 */
      44, 0, 0, 0,                                    /* additional */
      0, 0, 0, 0,                                     /* reserved */
      'x', 'y', 'z',
   };
   EXPECT_EQ(msg, golden);
   EXPECT_EQ(MorwickMsg_ValidateResponse(msg.data(), 54), MORWICK_MSG_OK);
}

/* Each case spoils one field of a valid 51-byte response. */
TEST(MorwickMsgValidate, ResponseTable)
{
   struct Case {
      const char *name;
      size_t offset;
      uint32_t value; /* written as u32, or u16 for the version */
      bool u16;
      uint32_t received;
      MorwickMsgResult expected;
   };
   // The first two rows write the usual magic back, so only the received count differs. A total of
   // 1000 with 51 bytes received still passes, whereas a total of 50 is smaller than the header
   // and fails.
   const Case cases[] = {
      {"valid", 0, 0xd00d0001, false, 51, MORWICK_MSG_OK},
      {"received 50", 0, 0xd00d0001, false, 50, MORWICK_MSG_BAD_HEADER},
      {"bad magic", MORWICK_MSG_OFF_MAGIC, 0xd00d0002, false, 51, MORWICK_MSG_BAD_HEADER},
      {"version 3", MORWICK_MSG_OFF_VERSION, 3, true, 51, MORWICK_MSG_BAD_HEADER},
      {"header 22", MORWICK_MSG_OFF_HEADER_LEN, 22, false, 51, MORWICK_MSG_BAD_HEADER},
      {"header 50", MORWICK_MSG_OFF_HEADER_LEN, 50, false, 51, MORWICK_MSG_BAD_HEADER},
      {"total short", MORWICK_MSG_OFF_TOTAL, 50, false, 51, MORWICK_MSG_BAD_HEADER},
      {"total larger", MORWICK_MSG_OFF_TOTAL, 1000, false, 51, MORWICK_MSG_OK},
      {"request bit", MORWICK_MSG_OFF_FLAGS, 1, false, 51, MORWICK_MSG_BAD_HEADER},
      /* 51 + 0xffffffd0 wraps to 35 in 32 bits; it must not pass. */
      {"body wraps", MORWICK_MSG_OFF_BODY_LEN, 0xffffffd0, false, 51, MORWICK_MSG_BAD_HEADER},
   };
   for (const Case &c : cases) {
      uint8_t *msg = MorwickMsg_AllocResponse(nullptr, 0, 0, 0, 0, nullptr, nullptr);
      if (c.u16) {
         // Two single-byte writes, low byte first; a 32-bit write at offset 4 would run into the
         // total length at offset 6.
         msg[c.offset] = (uint8_t)c.value;
         msg[c.offset + 1] = (uint8_t)(c.value >> 8);
      } else if (c.offset == MORWICK_MSG_OFF_FLAGS) {
         // The flags are one byte wide, and the cookie starts right after them in a response.
         msg[c.offset] = (uint8_t)c.value;
      } else {
         MorwickMsg_PutU32(msg, c.offset, c.value);
      }
      EXPECT_EQ(MorwickMsg_ValidateResponse(msg, c.received), c.expected) << c.name;
      free(msg);
   }
   EXPECT_EQ(MorwickMsg_Validate(nullptr, 51), MORWICK_MSG_BAD_HEADER);
   EXPECT_EQ(MorwickMsg_ValidateResponse(nullptr, 51), MORWICK_MSG_BAD_HEADER);
}

} // namespace
