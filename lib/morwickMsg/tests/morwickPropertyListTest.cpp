/*
 * Checks the property list in memory and in its serialized form. A serialized entry is three
 * little-endian 32-bit words, id, type and value length, followed by the value, so several tests
 * compare against or feed in hand-written bytes. The fixture owns one list, and its Serialize
 * helper turns that list into a vector; tests that need a second list set it up and empty it
 * themselves.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "morwickMsg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// GoogleTest builds a new fixture object for each test, so no entries carry over from one test to
// the next. TearDown also runs after a failed ASSERT and releases what the list still holds.
class PropertyList : public ::testing::Test {
protected:
   void SetUp() override { MorwickPropertyList_Init(&list); }
   void TearDown() override { MorwickPropertyList_RemoveAll(&list); }

   // For lists that are expected to serialize successfully. The returned buffer belongs to the
   // caller, hence the free once its bytes are copied.
   Bytes Serialize(bool dirtyOnly = false)
   {
      size_t size = 99;
      uint8_t *buffer = nullptr;
      EXPECT_EQ(MorwickPropertyList_Serialize(&list, dirtyOnly, &size, &buffer), MORWICK_MSG_OK);
      Bytes bytes(buffer, buffer + size);
      free(buffer);
      return bytes;
   }

   MorwickPropertyList list;
};

TEST_F(PropertyList, OneInt32IsSixteenBytesAndReadsBack)
{
   ASSERT_EQ(MorwickPropertyList_SetInteger(&list, 3003, -2), MORWICK_MSG_OK);
   // Id 3003 is 0x0bbb, type 1 is int32, the length is 4, and -2 is stored in two's complement as
   // fe ff ff ff.
   const Bytes golden = {0xbb, 0x0b, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff};
   ASSERT_EQ(Serialize(), golden);

   MorwickPropertyList copy;
   MorwickPropertyList_Init(&copy);
   ASSERT_EQ(MorwickPropertyList_Deserialize(&copy, golden.data(), golden.size()),
             MORWICK_MSG_OK);
   int32_t value = 0;
   EXPECT_EQ(MorwickPropertyList_GetInteger(&copy, 3003, 0, &value), MORWICK_MSG_OK);
   EXPECT_EQ(value, -2);
   MorwickPropertyList_RemoveAll(&copy);
}

TEST_F(PropertyList, EveryTypeRoundTrips)
{
   const uint8_t blob[] = {0, 1, 2, 0xff};
   MorwickPropertyList_SetString(&list, 10, "alice");
   MorwickPropertyList_SetBool(&list, 11, true);
   // The value needs more than 32 bits, so a path that cut it to an int32 would fail the
   // comparison below.
   MorwickPropertyList_SetInt64(&list, 12, -5000000000LL);
   MorwickPropertyList_SetBlob(&list, 13, sizeof blob, blob);
   Bytes bytes = Serialize();
   /* 12-byte headers and the values 6, 1, 8 and 4 bytes long. */
   ASSERT_EQ(bytes.size(), 4 * 12 + 6 + 1 + 8 + 4u);

   MorwickPropertyList copy;
   MorwickPropertyList_Init(&copy);
   ASSERT_EQ(MorwickPropertyList_Deserialize(&copy, bytes.data(), bytes.size()), MORWICK_MSG_OK);
   char *text = nullptr;
   bool flag = false;
   int64_t wide = 0;
   int32_t size = 0;
   uint8_t *data = nullptr;
   EXPECT_EQ(MorwickPropertyList_GetString(&copy, 10, 0, &text), MORWICK_MSG_OK);
   EXPECT_STREQ(text, "alice");
   EXPECT_EQ(MorwickPropertyList_GetBool(&copy, 11, 0, &flag), MORWICK_MSG_OK);
   EXPECT_TRUE(flag);
   EXPECT_EQ(MorwickPropertyList_GetInt64(&copy, 12, 0, &wide), MORWICK_MSG_OK);
   EXPECT_EQ(wide, -5000000000LL);
   EXPECT_EQ(MorwickPropertyList_GetBlob(&copy, 13, 0, &size, &data), MORWICK_MSG_OK);
   ASSERT_EQ(size, 4);
   EXPECT_EQ(memcmp(data, blob, 4), 0);
   // The string and the blob come back as allocations separate from the list, so they are freed
   // here in addition to emptying the list.
   free(text);
   free(data);
   MorwickPropertyList_RemoveAll(&copy);
}

TEST_F(PropertyList, TypeMismatchAndMissingEntries)
{
   MorwickPropertyList_SetString(&list, 5, "x");
   EXPECT_EQ(MorwickPropertyList_SetInteger(&list, 5, 1), MORWICK_MSG_TYPE_MISMATCH);
   // The refused set must not leave a second entry with id 5 beside the string.
   EXPECT_EQ(MorwickPropertyList_CountId(&list, 5), 1);
   int32_t value;
   // An id that exists with another type and an id that is absent give different codes, so a
   // caller can tell the two apart.
   EXPECT_EQ(MorwickPropertyList_GetInteger(&list, 5, 0, &value), MORWICK_MSG_TYPE_MISMATCH);
   EXPECT_EQ(MorwickPropertyList_GetInteger(&list, 6, 0, &value), MORWICK_MSG_NO_PROPERTY);
   EXPECT_EQ(MorwickPropertyList_GetInteger(&list, 5, 0, nullptr), MORWICK_MSG_INVALID_ARG);
   EXPECT_EQ(MorwickPropertyList_SetInteger(nullptr, 5, 1), MORWICK_MSG_INVALID_ARG);
}

TEST_F(PropertyList, HandleValuesNeverTravel)
{
   MorwickPropertyValue *entry;
   MorwickPropertyList_CreateProperty(&list, 3001, MORWICK_PROP_HANDLE, &entry);
   // Both outputs start out nonzero, so the checks below prove that the failing call reset them.
   size_t size = 1;
   uint8_t *buffer = (uint8_t *)1;
   EXPECT_EQ(MorwickPropertyList_Serialize(&list, false, &size, &buffer), MORWICK_MSG_NO_PROPERTY);
   EXPECT_EQ(buffer, nullptr);
   EXPECT_EQ(size, 0u);
}

TEST_F(PropertyList, DirtyOnlyLeavesCleanEntriesOut)
{
   MorwickPropertyList_SetInteger(&list, 1, 1);
   MorwickPropertyList_SetInteger(&list, 2, 2);
   // Entries are dirty once set. With one flag cleared by hand, a single record of 12 + 4 = 16
   // bytes remains; the full list takes two, 32 bytes.
   list.first->dirty = false;
   EXPECT_EQ(Serialize(true).size(), 16u);
   EXPECT_EQ(Serialize(false).size(), 32u);
}

TEST_F(PropertyList, TrailingEmptyBlobIsLeftOut)
{
   // The second record is a type 6 blob of length 0 whose header ends exactly at the end of the
   // buffer. It is no error, but it yields no entry.
   const Bytes bytes = {1, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0,
                        2, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
   ASSERT_EQ(MorwickPropertyList_Deserialize(&list, bytes.data(), bytes.size()), MORWICK_MSG_OK);
   EXPECT_EQ(MorwickPropertyList_CountId(&list, 1), 1);
   EXPECT_EQ(MorwickPropertyList_CountId(&list, 2), 0);
}

/* Every malformed buffer answers its code and empties the list, entries
 * held before included.  Run under AddressSanitizer, the buffers are
 * exactly their size, so a read past the end would be reported. */
TEST_F(PropertyList, MalformedBuffersEmptyTheList)
{
   struct Case {
      const char *name;
      Bytes bytes;
      MorwickMsgResult expected;
   };
   // A length of 0xffffffff added to the 12 header bytes would wrap to 11 in 32 bits, so a bounds
   // check done that way would let it pass. Wrong value sizes answer BAD_BODY, while handle and
   // unknown types answer NO_PROPERTY.
   const Case cases[] = {
      {"runs past the end", {1, 0, 0, 0, 6, 0, 0, 0, 9, 0, 0, 0, 1, 2, 3}, MORWICK_MSG_BAD_BODY},
      {"huge length", {1, 0, 0, 0, 6, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 1}, MORWICK_MSG_BAD_BODY},
      {"string without zero", {1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'},
       MORWICK_MSG_BAD_BODY},
      {"int32 of 2 bytes", {1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 2}, MORWICK_MSG_BAD_BODY},
      {"bool of 2 bytes", {1, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 2}, MORWICK_MSG_BAD_BODY},
      {"int64 of 4 bytes", {1, 0, 0, 0, 5, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4},
       MORWICK_MSG_BAD_BODY},
      {"handle type", {1, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4}, MORWICK_MSG_NO_PROPERTY},
      {"unknown type", {1, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 1}, MORWICK_MSG_NO_PROPERTY},
      {"id held as a string", {50, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0},
       MORWICK_MSG_TYPE_MISMATCH},
   };
   for (const Case &c : cases) {
      // This entry shows that earlier contents are dropped on failure, and it is also the string
      // that the int32 with id 50 clashes with in the last case. It is set anew in each round
      // because the previous one emptied the list.
      MorwickPropertyList_SetString(&list, 50, "kept before");
      uint8_t *exact = (uint8_t *)malloc(c.bytes.size());
      memcpy(exact, c.bytes.data(), c.bytes.size());
      EXPECT_EQ(MorwickPropertyList_Deserialize(&list, exact, c.bytes.size()), c.expected)
         << c.name;
      EXPECT_EQ(list.first, nullptr) << c.name;
      free(exact);
   }
   EXPECT_EQ(MorwickPropertyList_Deserialize(&list, nullptr, 20), MORWICK_MSG_INVALID_ARG);
}

TEST_F(PropertyList, MoveEntriesKeepsOrder)
{
   MorwickPropertyList_SetInteger(&list, 1, 10);
   MorwickPropertyValue *entry;
   // Creating entries directly allows id 1 to occur twice; the value is then filled in through the
   // returned pointer.
   MorwickPropertyList_CreateProperty(&list, 2, MORWICK_PROP_INT32, &entry);
   entry->value.intValue = 20;
   MorwickPropertyList_CreateProperty(&list, 1, MORWICK_PROP_INT32, &entry);
   entry->value.intValue = 11;
   MorwickPropertyList dest;
   MorwickPropertyList_Init(&dest);
   MorwickPropertyList_MoveEntries(&list, 1, &dest);
   EXPECT_EQ(MorwickPropertyList_CountId(&list, 1), 0);
   EXPECT_EQ(MorwickPropertyList_CountId(&list, 2), 1);
   int32_t a = 0, b = 0;
   MorwickPropertyList_GetInteger(&dest, 1, 0, &a);
   // The index counts among entries of the same id, so 0 finds the 10 and 1 finds the 11.
   MorwickPropertyList_GetInteger(&dest, 1, 1, &b);
   EXPECT_EQ(a, 10);
   EXPECT_EQ(b, 11);
   // The moved entries now belong to dest, which the fixture does not clean up.
   MorwickPropertyList_RemoveAll(&dest);
}

} // namespace
