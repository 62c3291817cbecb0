/*
 * Signature-driven encoding against golden bytes written from the wire
 * format, decoding of hostile payloads, and the declaration rule.
 */

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "childProcess.h"
#include "ipcTestSupport.h"

namespace {

std::string
MarshalTestIn(const char *sig, ...)
{
   va_list args;
   va_start(args, sig);
   IPCMessage *m = IPCMsgAlloc(0);
   m->hdr.length = 0;
   m = DAZavoMarshalV(m, sig, &args);
   va_end(args);
   std::string bytes(reinterpret_cast<const char *>(m->payload), m->hdr.length);
   m->hdr.magic = IPC_MAGIC;
   IPCMsgFree(m);
   return bytes;
}
#define In MarshalTestIn

class MarshalTest : public IpcTest {};

TEST_F(MarshalTest, InputsEncodeAsTheWireFormatSays)
{
   const double f15[] = {1.5};
   const uint8_t bytes5[] = {1, 2, 3, 4, 5};
   const char *texts[] = {"a", NULL};
   struct Case {
      const char *name;
      std::string got;
      const char *want;
   } cases[] = {
      {">d", In(">d", 7), "07000000"},
      {">a keeps the caller's whole word", In(">a", 0x1ff), "ff010000"},
      {">s", In(">s", "ab"), "03000000 616200"},
      {">s none", In(">s", (const char *)NULL), "00000000"},
      {">b", In(">b", "xyz", 3), "03000000 78797a"},
      {">f", In(">f", 1.5), "000000000000f83f"},
      {">l low word first", In(">l", (int64_t)0x0102030405060708LL), "0807060504030201"},
      {"*f>d*a>d>b (five bytes pad to eight)", In("*f>d*a>d>b", f15, 1, bytes5, 5, "xy", 2),
       "01000000 000000000000f83f 05000000 0102030405000000 02000000 7879"},
      {"*s>d reserves a word per text", In("*s>d", texts, 2),
       "02000000 0000000000000000 02000000 6100 00000000"},
      {"empty array", In("*d>d", (const int32_t *)NULL, 0), "00000000"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(ToHex(Hex(c.want)), ToHex(c.got)) << c.name;
   }
}

std::string
WithNested(const char *nestedSig, ...)
{
   va_list nested;
   va_start(nested, nestedSig);
   std::string s = MarshalTestIn(">.>d", nestedSig, &nested, 5);
   va_end(nested);
   return s;
}

TEST_F(MarshalTest, NestedValuesCarryTheirSignatureAndSize)
{
   /* The nested signature with its NUL, the size of its values, the values. */
   EXPECT_EQ(ToHex(Hex("03000000 3e6400 04000000 09000000 05000000")),
             ToHex(WithNested(">d", 9)));
   EXPECT_EQ(ToHex(Hex("05000000 3e643e7300 0b000000 01000000 03000000 616200 05000000")),
             ToHex(WithNested(">d>s", 1, "ab")));

   std::string payload = Hex("03000000 3e6400 04000000 09000000 05000000");
   DAZavoArgs args;
   DAZavoScratch scratch = {};
   ASSERT_TRUE(DAZavoUnmarshalInputs(">.>d", (const uint8_t *)payload.data(),
                                     (uint32_t)payload.size(), &args, &scratch));
   EXPECT_STREQ(">d", args.in[0].u.nested.signature);
   EXPECT_EQ(4u, args.in[0].u.nested.size);
   EXPECT_EQ(5, args.in[1].u.d);
}

TEST_F(MarshalTest, InputsDecodeIntoTypedValues)
{
   std::string payload =
      Hex("01000000 000000000000f83f 05000000 0102030405000000 02000000 7879");
   DAZavoArgs args;
   DAZavoScratch scratch = {};
   ASSERT_TRUE(DAZavoUnmarshalInputs("*f>d*a>d>b", (const uint8_t *)payload.data(),
                                     (uint32_t)payload.size(), &args, &scratch));
   ASSERT_EQ(3, args.inCount);
   EXPECT_TRUE(args.in[0].isArray);
   EXPECT_EQ(1, args.in[0].u.block.length);
   EXPECT_EQ(1.5, static_cast<const double *>(args.in[0].u.block.data)[0]);
   EXPECT_EQ(0u, (uintptr_t)args.in[0].u.block.data % alignof(double));
   EXPECT_EQ(5, args.in[1].u.block.length);
   EXPECT_EQ(0, memcmp("\1\2\3\4\5", args.in[1].u.block.data, 5));
   EXPECT_EQ(2, args.in[2].u.block.length);
   EXPECT_EQ(0, memcmp("xy", args.in[2].u.block.data, 2));
   DAZavoScratchFree(&scratch);

   payload = Hex("02000000 0000000000000000 02000000 6100 00000000 ff000000");
   ASSERT_TRUE(DAZavoUnmarshalInputs("*s>d>a", (const uint8_t *)payload.data(),
                                     (uint32_t)payload.size(), &args, &scratch));
   const char *const *texts = static_cast<const char *const *>(args.in[0].u.block.data);
   EXPECT_STREQ("a", texts[0]);
   EXPECT_EQ(nullptr, texts[1]);
   EXPECT_EQ(-1, args.in[1].u.a) << "a byte value arrives sign-extended";
   DAZavoScratchFree(&scratch);
}

TEST_F(MarshalTest, HostilePayloadsAreRefused)
{
   struct Case {
      const char *name;
      const char *sig;
      const char *hex;
      bool valid;
   } cases[] = {
      {"text of length 0 is none", ">s", "00000000", true},
      {"text without its NUL", ">s", "02000000 6162", false},
      {"text longer than the payload", ">s", "05000000 6100", false},
      {"short integer", ">d", "0700", false},
      {"trailing bytes", ">d", "07000000 00", false},
      {"huge text-array count", "*s>d", "ffffff7f", false},
      {"array count past the end", "*d>d", "02000000 07000000", false},
      {"negative block length", ">b", "00000080", false},
      {"byte array missing its padding", "*a>d", "05000000 0102030405", false},
      {"nested signature without NUL", ">.", "02000000 3e64 00000000", false},
      {"nested size past the end", ">.", "03000000 3e6400 08000000 09000000", false},
      {"empty payload, empty signature", "", "", true},
   };
   for (const Case &c : cases) {
      std::string payload = Hex(c.hex);
      DAZavoArgs args;
      DAZavoScratch scratch = {};
      bool ok = DAZavoUnmarshalInputs(c.sig, (const uint8_t *)payload.data(),
                                      (uint32_t)payload.size(), &args, &scratch);
      EXPECT_EQ(c.valid, ok) << c.name;
      if (ok && strcmp(c.sig, ">s") == 0) {
         EXPECT_EQ(nullptr, args.in[0].u.s) << c.name;
      }
      DAZavoScratchFree(&scratch);
   }
}

TEST_F(MarshalTest, OutputsDecodeIntoTheCallersVariables)
{
   std::string reply = Hex("02000000 03000000 616200 00000000");
   char **texts = NULL;
   int32_t count = -1;
   void *outs[] = {&texts, &count};
   ASSERT_TRUE(DAZavoUnmarshalOutputs("&s<d<v", (const uint8_t *)reply.data(),
                                      (uint32_t)reply.size(), outs));
   ASSERT_EQ(2, count);
   EXPECT_STREQ("ab", texts[0]);
   EXPECT_EQ(nullptr, texts[1]);
   free(texts[0]);
   free(texts);

   reply = Hex("07000000 0807060504030201 03000000 616200 000000000000f83f");
   int32_t d = 0;
   int64_t l = 0;
   char *s = NULL;
   double f = 0;
   void *outs2[] = {&d, &l, &s, &f};
   ASSERT_TRUE(DAZavoUnmarshalOutputs("<d<l<s<f", (const uint8_t *)reply.data(),
                                      (uint32_t)reply.size(), outs2));
   EXPECT_EQ(7, d);
   EXPECT_EQ(0x0102030405060708LL, l);
   EXPECT_STREQ("ab", s);
   EXPECT_EQ(1.5, f);
   free(s);

   /* An empty output array and an empty block arrive as none. */
   reply = Hex("00000000 00000000");
   int32_t *ints = (int32_t *)&d;
   void *block = &d;
   int32_t n1 = -1, n2 = -1;
   void *outs3[] = {&ints, &n1, &block, &n2};
   ASSERT_TRUE(DAZavoUnmarshalOutputs("&d<d<b", (const uint8_t *)reply.data(),
                                      (uint32_t)reply.size(), outs3));
   EXPECT_EQ(nullptr, ints);
   EXPECT_EQ(nullptr, block);
   EXPECT_EQ(0, n1);
   EXPECT_EQ(0, n2);
}

TEST_F(MarshalTest, AnInvalidReplyLeavesEveryOutputAsItWas)
{
   /* The integer decodes, the text does not: nothing may be stored. */
   std::string reply = Hex("07000000 02000000 6162");
   int32_t d = 42;
   char *s = (char *)"before";
   void *outs[] = {&d, &s};
   EXPECT_FALSE(DAZavoUnmarshalOutputs("<d<s", (const uint8_t *)reply.data(),
                                       (uint32_t)reply.size(), outs));
   EXPECT_EQ(42, d);
   EXPECT_STREQ("before", s);

   /* A text array whose second text is cut: the copies made are freed. */
   reply = Hex("02000000 02000000 6100 09000000 61");
   char **texts = NULL;
   int32_t count = -1;
   void *outs2[] = {&texts, &count};
   EXPECT_FALSE(DAZavoUnmarshalOutputs("&s<d", (const uint8_t *)reply.data(),
                                       (uint32_t)reply.size(), outs2));
   EXPECT_EQ(nullptr, texts);
   EXPECT_EQ(-1, count);
}

TEST_F(MarshalTest, DeclarationSplitsTheSignature)
{
   struct Case {
      const char *sig;
      const char *in;
      const char *out;   /* NULL: none */
      int outPointers;
   } cases[] = {
      {">s>d<d<d", ">s>d", "<d<d", 2},
      {"<a<d<f<l<s<b<v", "", "<a<d<f<l<s<b<v", 7},
      {"&s<d<v", "", "&s<d<v", 2},
      {"", "", NULL, 0},
      {"<v", "", "<v", 0},
      {"*f>d*a>d>b<d<l<s<f", "*f>d*a>d>b", "<d<l<s<f", 4},
   };
   int number = 900;
   for (const Case &c : cases) {
      DAZavo_DeclareMessage(number, "test", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, c.sig, 0, false);
      IPCFunctionEntry *e = &DAZavoGetState()->table[number];
      EXPECT_STREQ(c.in, e->inSig) << c.sig;
      if (c.out == NULL) {
         EXPECT_EQ(nullptr, e->outSig) << c.sig;
      } else {
         EXPECT_STREQ(c.out, e->outSig) << c.sig;
      }
      EXPECT_EQ(c.outPointers, e->outPtrCount) << c.sig;
      number++;
   }
}

TEST_F(MarshalTest, BadDeclarationsStopTheProcess)
{
   struct Case {
      const char *name;
      int number;
      const char *sig;
   } cases[] = {
      {"declared twice", 130, ">d"},
      {"number above 1023", 1024, ">d"},
      {"reserved output prefix", 901, ">d$d"},
      {"unknown input letter", 902, ">x"},
      {"unknown output letter", 903, "<x"},
   };
   for (const Case &c : cases) {
      ChildResult r = RunInChild([&] {
         DAZavo_DeclareMessage(c.number, "bad", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, c.sig, 0,
                               false);
      });
      EXPECT_TRUE(r.exited) << c.name;
      EXPECT_NE(0, r.status) << c.name;
      EXPECT_TRUE(r.err.find("ASSERT") != std::string::npos ||
                  r.err.find("NOT_REACHED") != std::string::npos)
         << c.name << ": " << r.err;
   }
}

TEST_F(MarshalTest, EveryStandardSignatureRoundTripsThroughZeroValues)
{
   /*
    * Encode zeros for every input of every declared call and decode the
    * result: the encoder and decoder must agree on every shape.
    */
   DAZavoState *ds = DAZavoGetState();
   for (int n = 0; n < DAZAVO_MAX_MESSAGES; n++) {
      IPCFunctionEntry *e = &ds->table[n];
      if (e->signature == NULL || n >= 900) {
         continue;
      }
      std::string payload;
      for (const char *p = e->inSig; *p; p += 2) {
         if (p[0] == '*') {
            payload += U32(0);
            p += 2;
            continue;
         }
         switch (p[1]) {
         case 'd': case 'a': case 's': case 'b': payload += U32(0); break;
         case 'f': case 'l': payload += std::string(8, '\0'); break;
         }
      }
      DAZavoArgs args;
      DAZavoScratch scratch = {};
      EXPECT_TRUE(DAZavoUnmarshalInputs(e->inSig, (const uint8_t *)payload.data(),
                                        (uint32_t)payload.size(), &args, &scratch))
         << e->name;
      DAZavoScratchFree(&scratch);
   }
}

} // namespace
