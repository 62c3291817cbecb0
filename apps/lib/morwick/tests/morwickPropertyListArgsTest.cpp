#include <gtest/gtest.h>

#include <string.h>

#include "morwick/morwickHandleProperties.h"
#include "morwick/morwickPropertyList.h"

namespace {

int hostStandIn;

/* Ids of the tables a PropertyList takes its value types from. */
enum {
   kStr = 4000,    /* string, list-only */
   kStr2 = 4001,   /* string, list-only */
   kInt = 4003,    /* int32, list-only */
   kBool = 4006,   /* bool, list-only */
   kInt64 = 3000,  /* int64, job */
   kHandle = 3001, /* handle, job */
   kBlob = 3038,   /* blob, job */
};

class PropertyListArgs : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(Morwick_InitHandleTypes(), OMNEL_OK);
      MorwickHandles_SetCurrentHost(&hostStandIn);
      ASSERT_EQ(Morwick_CreatePropertyList(&list), OMNEL_OK);
   }
   void TearDown() override
   {
      Omnel_ReleaseHandle(list);
      MorwickHandles_SetCurrentHost(nullptr);
   }
   static bool Live(MorwickHandle id)
   {
      return Morwick_GetHandleState(id, MORWICK_FIND_LIVE, nullptr) != nullptr;
   }
   MorwickHandle list = MORWICK_INVALID_HANDLE;
};

TEST_F(PropertyListArgs, AppendsEveryTypeAndReadsEachOccurrence)
{
   uint8_t bytes[] = {1, 2, 3};
   ASSERT_EQ(Morwick_SetPropertyListProperties(list, kStr, "first", kInt, 7, kBool, 0x100 | 1,
                                               kInt64, (int64_t)1 << 40, kBlob, bytes, 3,
                                               kStr, "second", 0),
             OMNEL_OK);
   bytes[0] = 9; /* the list holds its own copy */
   EXPECT_EQ(Morwick_CountProperty(list, kStr), 2);

   char *first = nullptr, *second = nullptr;
   int32_t number = 0, size = 0;
   bool flag = false;
   int64_t wide = 0;
   uint8_t *blob = nullptr;
   ASSERT_EQ(Morwick_GetIndexedProperties(list, 0, kStr, 0, &first, kStr, 1, &second, kInt, 0,
                                          &number, kBool, 0, &flag, kInt64, 0, &wide, kBlob, 0,
                                          &size, &blob, 0),
             OMNEL_OK);
   EXPECT_STREQ(first, "first");
   EXPECT_STREQ(second, "second");
   EXPECT_EQ(number, 7);
   EXPECT_TRUE(flag); /* only the low byte of the int counts */
   EXPECT_EQ(wide, (int64_t)1 << 40);
   ASSERT_EQ(size, 3);
   EXPECT_EQ(memcmp(blob, "\1\2\3", 3), 0);
   free(first);
   free(second);
   free(blob);

   /* A third occurrence is missing: the indexed read ends with it. */
   EXPECT_EQ(Morwick_GetIndexedProperties(list, 0, kStr, 2, &first, 0),
             OMNEL_E_UNRECOGNIZED_PROPERTY);

   /* The plain read passes a missing id over, leaving its outs alone. */
   char *untouched = (char *)"untouched";
   number = 0;
   ASSERT_EQ(Morwick_GetPropertyListProperties(list, kStr2, &untouched, kInt, &number, 0),
             OMNEL_OK);
   EXPECT_STREQ(untouched, "untouched");
   EXPECT_EQ(number, 7);
}

TEST_F(PropertyListArgs, ErrorsKeepWhatCameBefore)
{
   struct Case {
      const char *what;
      OmnelError expected;
      OmnelError got;
   } cases[] = {
      {"unknown id", OMNEL_E_UNRECOGNIZED_PROPERTY,
       Morwick_SetPropertyListProperties(list, kInt, 1, 5, 2, kInt, 3, 0)},
      {"null string", OMNEL_E_INVALID_ARG,
       Morwick_SetPropertyListProperties(list, kInt, 1, kStr, (const char *)nullptr, 0)},
      {"dead id", OMNEL_E_INVALID_HANDLE, Morwick_SetPropertyListProperties(9999, kInt, 1, 0)},
      {"read of a dead id", OMNEL_E_INVALID_ARG,
       Morwick_GetPropertyListProperties(9999, kInt, nullptr, 0)},
      {"null out", OMNEL_E_INVALID_ARG, Morwick_CreatePropertyListWith(nullptr, kInt, 1, 0)},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.got, c.expected) << c.what;
   }
   /* Each failing append kept the entry before the bad one. */
   EXPECT_EQ(Morwick_CountProperty(list, kInt), 2);

   MorwickHandle made = MORWICK_INVALID_HANDLE;
   EXPECT_EQ(Morwick_CreatePropertyListWith(&made, kStr, "kept", 5, 0),
             OMNEL_E_UNRECOGNIZED_PROPERTY);
   ASSERT_NE(made, MORWICK_INVALID_HANDLE); /* returned even so */
   EXPECT_EQ(Morwick_CountProperty(made, kStr), 1);
   Omnel_ReleaseHandle(made);

   /* A value whose entry is of another type is refused, not misread. */
   char *text = nullptr;
   ASSERT_EQ(Morwick_SetPropertyListProperties(list, kStr, "text", 0), OMNEL_OK);
   MorwickHandleState *h = Morwick_GetHandleState(list, MORWICK_HANDLE_PROPERTY_LIST, nullptr);
   MORWICK_LOCK(h);
   MorwickPropertyValue *entry = nullptr;
   ASSERT_EQ(MorwickPropertyList_FindProperty((MorwickPropertyList *)h->typeData, kStr, 0, 0,
                                              false, &entry),
             OMNEL_OK);
   free(entry->value.strValue);
   entry->id = kStr2;
   entry->type = MORWICK_PROP_INT32; /* as a peer's list could bring it */
   entry->value.intValue = 5;
   MORWICK_UNLOCK(h);
   EXPECT_EQ(Morwick_GetPropertyListProperties(list, kStr2, &text, 0), OMNEL_E_TYPE_MISMATCH);
   EXPECT_EQ(text, nullptr);
}

TEST_F(PropertyListArgs, HandleValuesHoldAReference)
{
   MorwickHandle inner = MORWICK_INVALID_HANDLE;
   ASSERT_EQ(Morwick_CreatePropertyList(&inner), OMNEL_OK);
   ASSERT_EQ(Morwick_SetPropertyListProperties(list, kHandle, inner, 0), OMNEL_OK);
   Omnel_ReleaseHandle(inner);
   EXPECT_TRUE(Live(inner));

   MorwickHandle read = MORWICK_INVALID_HANDLE;
   ASSERT_EQ(Morwick_GetPropertyListProperties(list, kHandle, &read, 0), OMNEL_OK);
   EXPECT_EQ(read, inner);
   Omnel_ReleaseHandle(read); /* the read's own reference */
   ASSERT_EQ(Morwick_ClearPropertyList(list), OMNEL_OK);
   EXPECT_FALSE(Live(inner));
}

TEST_F(PropertyListArgs, ListWrittenIntoAHandle)
{
   MorwickHandle target = MORWICK_INVALID_HANDLE;
   ASSERT_EQ(Morwick_CreatePropertyList(&target), OMNEL_OK);
   ASSERT_EQ(Morwick_SetPropertyListProperties(list, kStr, "a", kInt, 4, kStr, "b", 0),
             OMNEL_OK);
   ASSERT_EQ(Morwick_SetPropertiesFromList(target, list), OMNEL_OK);
   /* Writes set the first entry of an id: the second string replaced it. */
   char *text = nullptr;
   int32_t number = 0;
   ASSERT_EQ(Morwick_GetPropertyListProperties(target, kStr, &text, kInt, &number, 0), OMNEL_OK);
   EXPECT_STREQ(text, "b");
   EXPECT_EQ(number, 4);
   free(text);
   EXPECT_EQ(Morwick_CountProperty(target, kStr), 1);

   EXPECT_EQ(Morwick_SetPropertiesFromList(9999, list), OMNEL_E_INVALID_HANDLE);
   EXPECT_EQ(Morwick_SetPropertiesFromList(target, 9999), OMNEL_E_INVALID_ARG);
   MorwickHandleState *h = Morwick_GetHandleState(target, MORWICK_FIND_LIVE, nullptr);
   h->flags |= MORWICK_HF_BUSY;
   EXPECT_EQ(Morwick_SetPropertiesFromList(target, list), OMNEL_E_OBJECT_IS_BUSY);
   h->flags &= ~MORWICK_HF_BUSY;

   /* A handle that is no list, job or working copy takes no list. */
   MorwickHandle vm = MORWICK_INVALID_HANDLE;
   ASSERT_NE(Morwick_AllocHandle(MORWICK_HANDLE_VM, nullptr, nullptr, &vm), nullptr);
   EXPECT_EQ(Morwick_SetPropertiesFromList(vm, list), OMNEL_E_NOT_SUPPORTED_ON_HANDLE_TYPE);
   Omnel_ReleaseHandle(vm);
   Omnel_ReleaseHandle(target);
}

} // namespace
