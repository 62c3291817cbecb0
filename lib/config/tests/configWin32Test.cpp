/*
 * configWin32Test.cpp --
 *
 *    Configuration access against a `ruk` stand-in: a thread of this test
 *    that answers the IPC calls on the raw end of a loopback pair, as the
 *    machine's process would; the same calls to a `ruk` thread of this
 *    process over the in-process channel, answered by handlers; and the
 *    same calls with no `ruk` at all.
 */

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "cryptoKey.h"
#include "keySafe.h"
#include "ipcTestSupport.h"

namespace {

const int kGenerousMs = 60 * 1000;

std::string
Take(char *text)
{
   std::string s = text != NULL ? text : "(null)";
   free(text);
   return s;
}

class ConfigWin32Test : public IpcTest {};

TEST_F(ConfigWin32Test, WithoutARukReadsGiveDefaultsAndThePathIsNull)
{
   DeclareOwn();
   EXPECT_EQ("C:\\vms", Take(Config_GetString("C:\\vms", "vm.%s", "dir")));
   EXPECT_EQ("(null)", Take(Config_GetString(NULL, "vm.none")));
   EXPECT_TRUE(Config_GetBool(true, "vm.flag"));
   EXPECT_EQ(7, Config_GetLong(7, "vm.count"));
   Config_SetLong(1, "vm.count");
   Config_SetBool(true, "vm.flag");
   // The process goes on: the path read has nothing to give.
   EXPECT_EQ("(null)", Take(Config_GetPathName("11", "log.%s", "fileName")));
   EXPECT_TRUE(Logged("Config_Get/Set 'vm.dir' without a RUK\n"));
   EXPECT_TRUE(Logged("Config_Get/Set 'vm.count' without a RUK\n"));
   EXPECT_TRUE(Logged("Config_GetPathName 'log.fileName' without a RUK\n"));
}

TEST_F(ConfigWin32Test, ReadsAndWritesAreCallsToTheRuk)
{
   DeclareOwn();
   int raw = -1;
   IPCThread *ruk = AddPeer("RUK", IPC_MODULE_RUK, IPC_ROLE_RUK, &raw);
   IPC_SetThreadTimeout(ruk, (int64_t)kGenerousMs * 1000);
   const int kCalls = 6;
   std::vector<RawFrame> requests;
   std::thread standin([&] {
      for (int i = 0; i < kCalls; i++) {
         RawFrame request;
         if (!ReadFrame(raw, &request, kGenerousMs)) {
            return;
         }
         requests.push_back(request);
         std::string answer;
         switch (request.hdr.type) {
         case 430: answer = Text("D:\\ruk"); break;
         case 433: answer = Text("D:\\ruk\\vmware.log"); break;
         case 434: answer = U32(42); break;
         case 436: answer = U32(0); break;
         default: break;
         }
         if (!WriteAll(raw, Frame(request.hdr.seq, request.hdr.type | IPC_REPLY_BIT,
                                  request.hdr.pri, answer))) {
            return;
         }
      }
   });
   EXPECT_EQ("D:\\ruk", Take(Config_GetString("C:\\vms", "vm.%s", "dir")));
   EXPECT_EQ("D:\\ruk\\vmware.log", Take(Config_GetPathName("t", "log.fileName")));
   EXPECT_EQ(42, Config_GetLong(7, "vm.count"));
   EXPECT_FALSE(Config_GetBool(true, "vm.flag"));
   Config_SetLong(5, "vm.count");
   Config_SetBool(true, "vm.flag");
   standin.join();

   ASSERT_EQ((size_t)kCalls, requests.size());
   struct Expected {
      uint16_t type;
      std::string payload;
   } expected[] = {
      {430, U32(11) + Text("vm.dir") + Text("C:\\vms")},
      {433, Text("t") + Text("log.fileName")},
      {434, U32(11) + Text("vm.count") + U32(7)},
      {436, U32(11) + Text("vm.flag") + U32(1)},
      {441, U32(11) + Text("vm.count") + U32(5)},
      {443, U32(11) + Text("vm.flag") + U32(1)},
   };
   for (int i = 0; i < kCalls; i++) {
      EXPECT_EQ(expected[i].type, requests[i].hdr.type) << i;
      EXPECT_EQ(ToHex(expected[i].payload), ToHex(requests[i].payload)) << i;
   }
}

/* What the `ruk` end of the channel was asked, one line a call. */
std::vector<std::string> gAsked;

void
Record(int number, const char *inputs, DAZavoArgs *args)
{
   std::string line = std::to_string(number);
   for (int i = 0; inputs[i] != '\0'; i++) {
      line += " ";
      line += inputs[i] == 'd' ? std::to_string(args->in[i].u.d)
                               : (args->in[i].u.s != NULL ? args->in[i].u.s : "(null)");
   }
   gAsked.push_back(line);
}

TEST_F(ConfigWin32Test, TheRukCanBeAThreadOfTheProcessOverTheInProcessChannel)
{
   DeclareOwn();
   // The end the getters call, and the end where the calls arrive.
   IPCThread *ruk = AddChannelPeer("ruk", "RUK", IPC_MODULE_RUK, IPC_ROLE_RUK);
   ASSERT_NE(nullptr, AddChannelPeer("ruk", "CONTROL", IPC_MODULE_UI, IPC_ROLE_CONSOLE));
   IPC_SetThreadTimeout(ruk, (int64_t)kGenerousMs * 1000);
   gAsked.clear();
   DAZavo_RegisterHandler(430, IPC_MODULE_RUK, [](DAZavoArgs *args) {
      Record(430, "dss", args);
      *(const char **)args->out[0] = "D:\\ruk";
   });
   DAZavo_RegisterHandler(433, IPC_MODULE_RUK, [](DAZavoArgs *args) {
      Record(433, "ss", args);
      *(const char **)args->out[0] = "D:\\ruk\\vmware.log";
   });
   DAZavo_RegisterHandler(434, IPC_MODULE_RUK, [](DAZavoArgs *args) {
      Record(434, "dsd", args);
      *(int32_t *)args->out[0] = 42;
   });
   DAZavo_RegisterHandler(436, IPC_MODULE_RUK, [](DAZavoArgs *args) {
      Record(436, "dsd", args);
      *(uint8_t *)args->out[0] = 0;
   });
   DAZavo_RegisterHandler(441, IPC_MODULE_RUK, [](DAZavoArgs *args) { Record(441, "dsd", args); });
   DAZavo_RegisterHandler(443, IPC_MODULE_RUK, [](DAZavoArgs *args) { Record(443, "dsd", args); });

   EXPECT_EQ("D:\\ruk", Take(Config_GetString("C:\\vms", "vm.%s", "dir")));
   EXPECT_EQ("D:\\ruk\\vmware.log", Take(Config_GetPathName("t", "log.fileName")));
   EXPECT_EQ(42, Config_GetLong(7, "vm.count"));
   EXPECT_FALSE(Config_GetBool(true, "vm.flag"));
   Config_SetLong(5, "vm.count");
   Config_SetBool(true, "vm.flag");
   const std::vector<std::string> expected = {
      "430 11 vm.dir C:\\vms", "433 t log.fileName",  "434 11 vm.count 7",
      "436 11 vm.flag 1",      "441 11 vm.count 5", "443 11 vm.flag 1",
   };
   EXPECT_EQ(expected, gAsked);
   EXPECT_FALSE(Vanished(ruk));
}

TEST(StubWin32DeathTest, AnUnimplementedEntryStopsTheProcess)
{
   EXPECT_DEATH(Stub_NotImplemented(NULL), "NOT_IMPLEMENTED .*stubWin32.cpp:\\d+");
}

TEST_F(ConfigWin32Test, ACryptoKeyComesWithItsRingAndNoKeyIsNoFailure)
{
   DeclareOwn();
   // No `ruk`, so no key: nothing handed out, and no failure.
   CryptoKey *key = (CryptoKey *)1;
   KeySafeUserRing *ring = (KeySafeUserRing *)1;
   EXPECT_TRUE(Config_GetCryptoKey("vm", &key, &ring));
   EXPECT_EQ(nullptr, key);
   EXPECT_EQ(nullptr, ring);
   EXPECT_FALSE(Config_GetCryptoKey("vm", NULL, NULL));

   const CryptoCipher *cipher = NULL;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoCipher_FromString("AES-128", &cipher));
   CryptoKey *made = NULL;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Generate(cipher, &made));
   char *exported = NULL;
   size_t exportedLength = 0;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Export(made, NULL, &exported, &exportedLength));
   std::string keyText(exported, exportedLength);
   free(exported);

   int raw = -1;
   IPCThread *ruk = AddPeer("RUK", IPC_MODULE_RUK, IPC_ROLE_RUK, &raw);
   IPC_SetThreadTimeout(ruk, (int64_t)kGenerousMs * 1000);
   std::vector<std::string> names;
   std::thread standin([&] {
      const char *answers[] = {keyText.c_str(), "not a key"};
      for (const char *answer : answers) {
         RawFrame request;
         if (!ReadFrame(raw, &request, kGenerousMs)) {
            return;
         }
         names.push_back(request.payload);
         if (!WriteAll(raw, Frame(request.hdr.seq, request.hdr.type | IPC_REPLY_BIT,
                                  request.hdr.pri, Text(answer)))) {
            return;
         }
      }
   });
   EXPECT_TRUE(Config_GetCryptoKey("vm", &key, &ring));
   CryptoKey *none = (CryptoKey *)1;
   EXPECT_FALSE(Config_GetCryptoKey("vm", &none, NULL));   // the text is no key
   EXPECT_EQ(nullptr, none);
   standin.join();
   ASSERT_NE(nullptr, key);
   ASSERT_NE(nullptr, ring);
   const uint8_t *want, *got;
   size_t wantLength, gotLength;
   CryptoKey_GetKeyBytes(made, &want, &wantLength);
   CryptoKey_GetKeyBytes(key, &got, &gotLength);
   EXPECT_EQ(std::string((const char *)want, wantLength), std::string((const char *)got, gotLength));
   ASSERT_EQ(2u, names.size());
   EXPECT_EQ(ToHex(U32(11) + Text("vm.key") + Text(NULL)), ToHex(names[0]));
   CryptoKey_Free(key);
   KeySafeUserRing_Destroy(ring);
   CryptoKey_Free(made);
}

}  // namespace
