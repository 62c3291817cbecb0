/*
 * quillanServerWin32Test.cpp --
 *
 *    The server object's connection against the Linux stand-in host that
 *    the launcher starts: the authentication service over TLS (its
 *    authority trusted, checking never turned off) handing "GLOBAL server"
 *    to the server daemon's IPC side (tamric-hostd-standin's IPC form,
 *    tests/peers/hostd/hostdIpcServer.h), which speaks the interface
 *    version it was started with (TAMRIC_TEST_AUTHD_V11 speaks 11.4, _V9
 *    9.0 and _V12 12.1).
 */

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "quillanInt.h"
#include "quillanStandinTarget.h"
#include "runtimeHooks.h"
#include "ssl.h"

namespace {

using quillantest::ReadTarget;
using quillantest::Target;

// Gives the same answer, 1, whatever the buttons and the default are, so no question waits for a
// person during the run.
int
NeverAccept(const char *const *buttons, int defaultIndex, const char *fmt, va_list args)
{
   return 1;
}

void
Quiet(const char *fmt, va_list args)
{
}

class QuillanServerTest : public ::testing::Test {
protected:
   // Runs once for the whole suite. The hooks go in before Quillan_Init, so questions and messages
   // raised from there on already reach them.
   static void SetUpTestSuite()
   {
      RuntimeHooks hooks = {};
      hooks.msgQuestionV = NeverAccept;
      hooks.logV = Quiet;
      hooks.warningV = Quiet;
      hooks.msgAppendV = Quiet;
      RuntimeHooks_Install(&hooks);
      ASSERT_TRUE(Quillan_Init());
      const char *ca = getenv("TAMRIC_TEST_AUTHD_CA");
      ASSERT_NE(nullptr, ca) << "run under tests/support/winTestLauncher --authd-ipc";
      ASSERT_TRUE(SSL_AddTrustedCAFile(ca));
   }

   // A missing target is a fatal failure, after which gtest does not run the test body; the tests
   // can therefore use all six targets without checking them.
   void SetUp() override
   {
      ASSERT_TRUE(ReadTarget("TAMRIC_TEST_AUTHD_V11", &v11));
      ASSERT_TRUE(ReadTarget("TAMRIC_TEST_AUTHD_V9", &v9));
      ASSERT_TRUE(ReadTarget("TAMRIC_TEST_AUTHD_V12", &v12));
      ASSERT_TRUE(ReadTarget("TAMRIC_TEST_AUTHD_V911", &v911));
      ASSERT_TRUE(ReadTarget("TAMRIC_TEST_AUTHD_V810", &v810));
      ASSERT_TRUE(ReadTarget("TAMRIC_TEST_AUTHD_V42", &v42));
      user = getenv("TAMRIC_TEST_AUTHD_USER");
      password = getenv("TAMRIC_TEST_AUTHD_PASSWORD");
   }

   // Only makes the object; nothing is connected until the test calls Quillan_ServerConnect. The
   // test owns the result and destroys it.
   QuillanServer *NewServer(const Target &t, const std::string &pass)
   {
      return Quillan_ServerNew(t.host.c_str(), t.port, user.c_str(), pass.c_str());
   }

   // Copies the text and frees the library's own, so the call fits inside an assertion or its
   // message. No text gives "". Reading does not clear the error, so the code can be read before
   // the text.
   std::string LastText(QuillanServer *server)
   {
      char *text = NULL;
      Quillan_ServerGetLastError(server, &text);
      std::string copy = text != NULL ? text : "";
      Quillan_Free(text);
      return copy;
   }

   Target v11, v9, v12, v911, v810, v42;
   std::string user, password;
};

TEST_F(QuillanServerTest, ConnectDisconnectAndConnectAgain)
{
   QuillanServer *server = NewServer(v11, password);
   ASSERT_NE(nullptr, server);
   EXPECT_FALSE(Quillan_ServerIsConnected(server));
   ASSERT_TRUE(Quillan_ServerConnect(server)) << LastText(server);
   EXPECT_NE(nullptr, server->ipcThread);
   // A second connect is refused and recorded but leaves the live connection alone, as the next
   // question shows.
   EXPECT_FALSE(Quillan_ServerConnect(server));
   EXPECT_EQ(vmErr_ALREADYCONNECTED, Quillan_ServerGetLastError(server, NULL));
   // The question clears the error the refused connect left.
   EXPECT_TRUE(Quillan_ServerIsConnected(server));
   EXPECT_EQ(0, Quillan_ServerGetLastError(server, NULL));
   // The result is false even after a real connection, just as for an object that never had one;
   // the null ipcThread is what shows that the connection is gone.
   EXPECT_FALSE(Quillan_ServerDisconnect(server));
   EXPECT_EQ(nullptr, server->ipcThread);
   EXPECT_FALSE(Quillan_ServerIsConnected(server));
   ASSERT_TRUE(Quillan_ServerConnect(server)) << LastText(server);
   // Destroyed while still connected: no disconnect is needed first.
   Quillan_ServerDestroy(server);
}

// Parameters handed to ConnectEx replace the object's only when the
// connect succeeds.
TEST_F(QuillanServerTest, ConnectExKeepsOrReplacesTheParameters)
{
   QuillanServer *server = NewServer(v11, password);
   ASSERT_NE(nullptr, server);
   // Differs from the object's own parameters in the password alone, so the refusal can have no
   // other cause.
   QuillanConnectParams *wrong =
      Quillan_ConnectParamsNew(v11.host.c_str(), v11.port, user.c_str(), "wrong");
   EXPECT_FALSE(Quillan_ServerConnectEx(server, wrong));
   EXPECT_EQ(vmErr_NOACCESS, Quillan_ServerGetLastError(server, NULL));
   // The failed connect must not have put "wrong" into the object, or a later plain connect would
   // use it.
   EXPECT_STREQ(password.c_str(), server->params->password);

   QuillanConnectParams *other =
      Quillan_ConnectParamsNew(v11.host.c_str(), v11.port, user.c_str(), password.c_str());
   ASSERT_TRUE(Quillan_ServerConnectEx(server, other)) << LastText(server);
   // The object keeps a copy and not the caller's pointer, so the test still owns both parameter
   // sets and destroys them itself.
   EXPECT_NE(other, server->params);
   EXPECT_EQ(v11.port, server->params->port);
   Quillan_ConnectParamsDestroy(wrong);
   Quillan_ConnectParamsDestroy(other);
   Quillan_ServerDestroy(server);
}

TEST_F(QuillanServerTest, InterfaceMismatchGivesTheTwoTexts)
{
   struct Case {
      // An older daemon is not refused for its age alone: those of versions 8 and 9 in
      // RegisterResultsOfDaemonsOfVersions8And9 do connect.
      const Target *target;
      const char *text;
   } cases[] = {
      {&v9, "Version mismatch: This Tamric Quillan API is newer than the server with which "
            "you are trying to connect (interface mismatch).  You may want to update the "
            "Tamric server.\n"},
      {&v12, "Version mismatch: This Tamric Quillan API is older than the server with which "
             "you are trying to connect (interface mismatch).  You may want to update the "
             "Tamric Quillan API.\n"},
   };
   for (const Case &c : cases) {
      QuillanServer *server = NewServer(*c.target, password);
      ASSERT_NE(nullptr, server);
      EXPECT_FALSE(Quillan_ServerConnect(server));
      EXPECT_EQ(vmErr_BADVERSION, Quillan_ServerGetLastError(server, NULL));
      // The whole text is compared, with its double spaces and final newline. It stands alone
      // here, while other errors put a general phrase first, as in "Invalid arguments: ...".
      EXPECT_EQ(c.text, LastText(server));
      // A connect refused for its version must not leave its IPC thread behind.
      EXPECT_EQ(nullptr, server->ipcThread);
      Quillan_ServerDestroy(server);
   }
}

TEST_F(QuillanServerTest, RefusedBeforeAnyConnection)
{
   // A host selects the remote way, which needs a user and a password; both are missing here.
   QuillanServer *server = Quillan_ServerNew(v11.host.c_str(), v11.port, NULL, NULL);
   ASSERT_NE(nullptr, server);
   EXPECT_FALSE(Quillan_ServerConnect(server));
   EXPECT_EQ("Invalid arguments: Must specify a username and password", LastText(server));
   Quillan_ServerDestroy(server);

   // No host: the local way, which this build refuses with the library's error.
   server = Quillan_ServerNew(NULL, 0, NULL, NULL);
   // The credentials are missing here too, yet the error is another one: they are demanded only
   // when there is a host.
   EXPECT_FALSE(Quillan_ServerConnect(server));
   EXPECT_EQ(vmErr_NOEXECVMAUTHD, Quillan_ServerGetLastError(server, NULL));
   Quillan_ServerDestroy(server);
}

// Takes over an array that ends with NULL: copies each text, then frees it and at last the array.
// NULL gives an empty vector. It stops at the first NULL entry, so it does not suit results with
// gaps; those are freed by their count.
std::vector<std::string>
Take(char **paths)
{
   std::vector<std::string> out;
   for (char **p = paths; p != NULL && *p != NULL; p++) {
      out.push_back(*p);
      Quillan_Free(*p);
   }
   Quillan_Free(paths);
   return out;
}

TEST_F(QuillanServerTest, EnumerateRegisterAndUnregister)
{
   QuillanServer *server = NewServer(v11, password);
   ASSERT_TRUE(Quillan_ServerConnect(server)) << LastText(server);
   char **paths = Quillan_ServerEnumerate(server);
   // NULL is how a failed call answers, so a host without machines must give an array, here with
   // nothing in it to free but itself.
   ASSERT_NE(nullptr, paths);
   EXPECT_EQ(nullptr, paths[0]) << "an empty host's list is its end alone";
   Quillan_Free(paths);

   const char *alpha = "/vms/Alpha/Alpha.ruk";
   const char *beta = "/vms/Beta/Beta.ruk";
   EXPECT_TRUE(Quillan_ServerRegister(server, alpha));
   EXPECT_TRUE(Quillan_ServerRegister(server, beta));
   // Version 9 and later: the daemon's refusal is its own error code.
   EXPECT_FALSE(Quillan_ServerRegister(server, alpha));
   EXPECT_EQ(vmErr_VMEXISTS, Quillan_ServerGetLastError(server, NULL));
   // A missing path gets a text of its own, unlike the daemon's refusal just above, which is known
   // by its code.
   EXPECT_FALSE(Quillan_ServerRegister(server, NULL));
   EXPECT_EQ("Invalid arguments: Config file not specified.", LastText(server));
   // The machines come in the order they were registered, and the refused second try for alpha has
   // added nothing.
   EXPECT_EQ((std::vector<std::string>{alpha, beta}), Take(Quillan_ServerEnumerate(server)));

   bool registered = false;
   // The return value says whether the question was answered, and registered holds the answer.
   // After the unregister below the call still returns true, with registered false.
   EXPECT_TRUE(Quillan_ServerIsRegistered(server, beta, &registered));
   EXPECT_TRUE(registered);
   EXPECT_TRUE(Quillan_ServerUnregister(server, beta));
   EXPECT_TRUE(Quillan_ServerIsRegistered(server, beta, &registered));
   EXPECT_FALSE(registered);
   EXPECT_FALSE(Quillan_ServerUnregister(server, beta));
   EXPECT_EQ(vmErr_NOSUCHVM, Quillan_ServerGetLastError(server, NULL));
   EXPECT_FALSE(Quillan_ServerIsRegistered(server, NULL, &registered));
   // Unlike Quillan_ServerRegister, this call records nothing for a NULL path, and the
   // vmErr_NOSUCHVM from the line before is gone as well.
   EXPECT_EQ(0, Quillan_ServerGetLastError(server, NULL));
   // Leaves the host's list empty again, as this test expects to find it at its start.
   Quillan_ServerUnregister(server, alpha);
   Quillan_ServerDestroy(server);
}

// The register and unregister results mean success up to version 8 and
// are error codes from version 9.
TEST_F(QuillanServerTest, RegisterResultsOfDaemonsOfVersions8And9)
{
   struct Case {
      const Target *target;
      // A version 8 daemon says only yes or no, so both refusals end as vmErr_UNSPECIFIED; the
      // code from version 9 tells a machine that exists from one that is unknown.
      int again;       /* registering twice */
      int unknown;     /* unregistering what is not registered */
   } cases[] = {
      {&v911, vmErr_VMEXISTS, vmErr_NOSUCHVM},
      {&v810, vmErr_UNSPECIFIED, vmErr_UNSPECIFIED},
   };
   for (const Case &c : cases) {
      QuillanServer *server = NewServer(*c.target, password);
      ASSERT_TRUE(Quillan_ServerConnect(server)) << c.target->port << ": " << LastText(server);
      const char *alpha = "/vms/Alpha/Alpha.ruk";
      EXPECT_TRUE(Quillan_ServerRegister(server, alpha)) << LastText(server);
      EXPECT_FALSE(Quillan_ServerRegister(server, alpha));
      EXPECT_EQ(c.again, Quillan_ServerGetLastError(server, NULL)) << c.target->port;
      EXPECT_TRUE(Quillan_ServerUnregister(server, alpha)) << LastText(server);
      EXPECT_FALSE(Quillan_ServerUnregister(server, alpha));
      EXPECT_EQ(c.unknown, Quillan_ServerGetLastError(server, NULL)) << c.target->port;
      EXPECT_EQ(0u, Take(Quillan_ServerEnumerate(server)).size());
      Quillan_ServerDestroy(server);
   }
}

TEST_F(QuillanServerTest, VariablesResourcesExecAndShutdown)
{
   QuillanServer *server = NewServer(v11, password);
   ASSERT_TRUE(Quillan_ServerConnect(server)) << LastText(server);
   // NULL stands for failure, and the recorded code tells a variable that does not exist from
   // other causes.
   EXPECT_EQ(nullptr, Quillan_ServerGetAsString(server, "no.such"));
   EXPECT_EQ(vmErr_NOPROPERTY, Quillan_ServerGetLastError(server, NULL));
   EXPECT_TRUE(Quillan_ServerSetAsString(server, "ui.color", "blue"));
   char *value = Quillan_ServerGetAsString(server, "ui.color");
   EXPECT_STREQ("blue", value);
   Quillan_Free(value);
   EXPECT_FALSE(Quillan_ServerSetAsString(server, "readonly.x", "1"));
   EXPECT_EQ("Permission denied: The variable cannot be set", LastText(server));

   value = Quillan_ServerGetResource(server, "cpu.count");
   EXPECT_STREQ("4", value);
   Quillan_Free(value);
   // A resource is a variable under the prefix "Resource.": disk.free set here is read back below
   // as Resource.disk.free.
   EXPECT_TRUE(Quillan_ServerSetResource(server, "disk.free", "12"));
   value = Quillan_ServerGetAsString(server, "Resource.disk.free");
   EXPECT_STREQ("12", value);
   Quillan_Free(value);
   EXPECT_EQ(nullptr, Quillan_ServerGetResource(server, NULL));
   EXPECT_EQ(vmErr_INVALIDARGS, Quillan_ServerGetLastError(server, NULL));

   // The command's output comes back as a text that the caller owns and frees.
   value = Quillan_ServerExec(server, "uptime");
   EXPECT_STREQ("ran uptime", value);
   Quillan_Free(value);
   EXPECT_TRUE(Quillan_ServerShutdown(server));
   Quillan_ServerDestroy(server);
}

TEST_F(QuillanServerTest, MachineQueries)
{
   QuillanServer *server = NewServer(v11, password);
   ASSERT_TRUE(Quillan_ServerConnect(server)) << LastText(server);
   const char *names[] = {"Alpha", "Beta"};
   const char *queries[] = {"state", "memory"};
   char **results = NULL;
   int count = 0;
   // The answers come machine by machine: query j of machine i is entry i * 2 + j, so Beta's
   // memory is 1 * 2 + 1 = 3. A NULL follows the four entries, which is where Take stops.
   ASSERT_TRUE(Quillan_ServerVMQuery(server, names, 2, queries, 2, &results, &count));
   ASSERT_EQ(4, count);
   EXPECT_EQ((std::vector<std::string>{"Alpha:state", "Alpha:memory", "Beta:state",
                                       "Beta:memory"}),
             Take(results));
   EXPECT_EQ(0, Quillan_ServerGetLastError(server, NULL));

   char *one = NULL;
   ASSERT_TRUE(Quillan_ServerSingleVMQuery(server, "Gamma", "state", &one));
   EXPECT_STREQ("Gamma:state", one);
   Quillan_Free(one);
   // Take has freed the earlier array, so results can be used again. With one query there is one
   // answer for each machine, and no count is given: the closing NULL marks the end.
   ASSERT_TRUE(Quillan_ServerMultipleVMQuery(server, names, 2, "state", &results));
   EXPECT_EQ((std::vector<std::string>{"Alpha:state", "Beta:state"}), Take(results));

   // The daemon's false success flag fails the call.
   const char *refused[] = {"refused"};
   // results still points at the array that Take freed; it must not be looked at again before it
   // is reset.
   results = NULL;
   EXPECT_FALSE(Quillan_ServerVMQuery(server, refused, 1, queries, 1, &results, &count));
   EXPECT_EQ(vmErr_UNSPECIFIED, Quillan_ServerGetLastError(server, NULL));
   EXPECT_EQ(nullptr, results);
   // count still held 4 from the first query, so the 0 shows that a failing call writes it too.
   EXPECT_EQ(0, count);
   // Arguments refused before anything is sent: a negative count, more
   // answers than a reply may carry, nowhere to put them.
   struct Bad {
      // 65536 times 65536 is 2 to the power of 32, which wraps to 0 in 32 bits, so a check on the
      // wrapped product would let it through. The refusal must also come before the names are
      // read, as the array has only two.
      int n, m;
      char ***results;
      int *count;
   } bad[] = {{-1, 1, &results, &count},
              {1 << 16, 1 << 16, &results, &count},
              {2, 2, NULL, &count},
              {2, 2, &results, NULL}};
   for (const Bad &b : bad) {
      EXPECT_FALSE(Quillan_ServerVMQuery(server, names, b.n, queries, b.m, b.results, b.count))
         << b.n << "x" << b.m;
      EXPECT_EQ(vmErr_INVALIDARGS, Quillan_ServerGetLastError(server, NULL)) << b.n << "x" << b.m;
   }
   // A daemon that answers fewer queries than asked breaks the protocol.
   const char *shortOne[] = {"Alpha", "short"};
   EXPECT_FALSE(Quillan_ServerVMQuery(server, shortOne, 2, queries, 2, &results, &count));
   EXPECT_EQ(vmErr_GARBAGE, Quillan_ServerGetLastError(server, NULL));
   // Nothing of a short reply is handed out, not even the answers for Alpha.
   EXPECT_EQ(nullptr, results);
   EXPECT_EQ(0, count);
   // Neither the refused arguments nor the broken reply has cost the connection.
   EXPECT_TRUE(Quillan_ServerIsConnected(server));
   Quillan_ServerDestroy(server);
}

// A machine list that does not end with its null entry, or has no entry
// at all, is a protocol error; the object stays connected.
TEST_F(QuillanServerTest, AMachineListWithoutItsEndIsAProtocolError)
{
   for (const char *form : {"list-without-end", "empty-list"}) {
      SCOPED_TRACE(form);
      QuillanServer *server = NewServer(v11, password);
      ASSERT_TRUE(Quillan_ServerConnect(server)) << LastText(server);
      // Gives the host a real machine to list, so the failure below comes from the form of the
      // list and not from having nothing to send.
      ASSERT_TRUE(Quillan_ServerRegister(server, "/vms/Alpha/Alpha.ruk")) << LastText(server);
      Quillan_Free(Quillan_ServerExec(server, form));
      EXPECT_EQ(nullptr, Quillan_ServerEnumerate(server));
      EXPECT_EQ(vmErr_GARBAGE, Quillan_ServerGetLastError(server, NULL));
      EXPECT_TRUE(Quillan_ServerIsConnected(server));
      // Shows that the connection still carries calls, and clears the path, since the next form
      // registers the same one and expects success.
      EXPECT_TRUE(Quillan_ServerUnregister(server, "/vms/Alpha/Alpha.ruk")) << LastText(server);
      Quillan_ServerDestroy(server);
   }
}

/*
 * A daemon older than the query of several machines: each machine's own
 * process (interface 8.10) answers through a VM object.
 */
TEST_F(QuillanServerTest, VMQueriesMachineByMachineOnAnOlderDaemon)
{
   // Entries may be NULL before the end: freed by the count.
   auto freeAll = [](char **results, int count) {
      // Take would stop at entry 1, which is NULL in the first query below, and leave the text in
      // entry 2 unfreed.
      for (int i = 0; i < count; i++) {
         Quillan_Free(results[i]);
      }
      Quillan_Free(results);
   };
   QuillanServer *server = NewServer(v42, password);
   ASSERT_TRUE(Quillan_ServerConnect(server)) << LastText(server);
   const char *names[] = {"/vms/Alpha/Alpha.ruk", "/vms/Beta/Beta.ruk"};
   const char *queries[] = {"Config.filename", "Config.nothing"};
   char **results = NULL;
   int count = 0;
   ASSERT_TRUE(Quillan_ServerVMQuery(server, names, 2, queries, 2, &results, &count))
      << LastText(server);
   ASSERT_EQ(4, count);
   // The path differs from the name that was asked for, so it is the machine's own value and not
   // the name sent back.
   EXPECT_STREQ("/vmfs/volumes/store1/vms/Alpha/Alpha.ruk", results[0]);
   EXPECT_EQ(nullptr, results[1]);
   EXPECT_STREQ("/vmfs/volumes/store1/vms/Beta/Beta.ruk", results[2]);
   EXPECT_EQ(nullptr, results[3]);
   // Entry 4 lies beyond count: the array has one more entry than answers, and it is NULL here as
   // well.
   EXPECT_EQ(nullptr, results[4]);
   // What a machine could not answer is its row's business, not the call's.
   EXPECT_EQ(0, Quillan_ServerGetLastError(server, NULL));
   freeAll(results, count);

   char *one = NULL;
   ASSERT_TRUE(Quillan_ServerSingleVMQuery(server, names[1], "Config.filename", &one));
   EXPECT_STREQ("/vmfs/volumes/store1/vms/Beta/Beta.ruk", one);
   Quillan_Free(one);

   // Invalid names and queries leave their entries empty and stay recorded.
   struct Case {
      // A NULL name empties its own row, entries 0 and 1, while Beta's row is still answered. A
      // NULL query also ends the row it stands in: Config.filename after it is valid, yet entry 1
      // stays NULL.
      const char *names[2];
      const char *queries[2];
      const char *text;
   } cases[] = {
      {{NULL, "/vms/Beta/Beta.ruk"}, {"Config.filename", "Config.filename"},
       "Invalid virtual machine name"},
      {{"/vms/Beta/Beta.ruk", "/vms/Alpha/Alpha.ruk"}, {NULL, "Config.filename"}, "Invalid query."},
   };
   for (Case &c : cases) {
      results = NULL;
      // The call succeeds although an error is recorded, so the return value alone does not tell
      // that entries are missing.
      ASSERT_TRUE(Quillan_ServerVMQuery(server, c.names, 2, c.queries, 2, &results, &count));
      ASSERT_EQ(4, count);
      EXPECT_EQ(nullptr, results[0]) << c.text;
      EXPECT_EQ(nullptr, results[1]) << c.text;
      // "": no answer.
      EXPECT_EQ(c.queries[0] == NULL ? "" : "/vmfs/volumes/store1/vms/Beta/Beta.ruk",
                std::string(results[2] != NULL ? results[2] : "")) << c.text;
      EXPECT_EQ(vmErr_INVALIDARGS, Quillan_ServerGetLastError(server, NULL));
      EXPECT_EQ(std::string("Invalid arguments: ") + c.text, LastText(server));
      freeAll(results, count);
   }

   // A machine whose object cannot connect fails the call; the array is the caller's.
   const char *unusable[] = {"/vms/Alpha/Alpha.ruk", ""};
   results = NULL;
   // Alpha's answer is already in place when the empty path fails, and it is kept. Where the newer
   // daemon's failures give a NULL array, this one has to be freed by the caller although the call
   // returned false.
   EXPECT_FALSE(Quillan_ServerVMQuery(server, unusable, 2, queries, 1, &results, &count));
   EXPECT_EQ(vmErr_NOTCONNECTED, Quillan_ServerGetLastError(server, NULL));
   ASSERT_NE(nullptr, results);
   EXPECT_STREQ("/vmfs/volumes/store1/vms/Alpha/Alpha.ruk", results[0]);
   EXPECT_EQ(nullptr, results[1]);
   freeAll(results, count);
   Quillan_ServerDestroy(server);
}

TEST_F(QuillanServerTest, ADaemonThatDiesMidCallLeavesTheObjectUsable)
{
   QuillanServer *server = NewServer(v11, password);
   ASSERT_TRUE(Quillan_ServerConnect(server)) << LastText(server);
   // This command makes the daemon end before it answers.
   EXPECT_EQ(nullptr, Quillan_ServerExec(server, "die"));
   EXPECT_EQ(vmErr_DISCONNECT, Quillan_ServerGetLastError(server, NULL));
   // The failing call itself has taken the connection down; nobody called
   // Quillan_ServerDisconnect.
   EXPECT_EQ(nullptr, server->ipcThread);
   EXPECT_FALSE(Quillan_ServerIsConnected(server));
   EXPECT_EQ(nullptr, Quillan_ServerEnumerate(server));
   // Only the call that lost the connection reports vmErr_DISCONNECT; later ones find none and
   // report vmErr_NOTCONNECTED.
   EXPECT_EQ(vmErr_NOTCONNECTED, Quillan_ServerGetLastError(server, NULL));
   // The same object connects again with the parameters it kept, and the call after it gets a
   // normal answer.
   ASSERT_TRUE(Quillan_ServerConnect(server)) << LastText(server);
   char *value = Quillan_ServerExec(server, "uptime");
   EXPECT_STREQ("ran uptime", value);
   Quillan_Free(value);
   Quillan_ServerDestroy(server);
}

TEST_F(QuillanServerTest, OperationsOnAnUnconnectedObject)
{
   QuillanServer *server = NewServer(v11, password);
   bool registered;
   EXPECT_EQ(nullptr, Quillan_ServerEnumerate(server));
   EXPECT_EQ(vmErr_NOTCONNECTED, Quillan_ServerGetLastError(server, NULL));
   EXPECT_FALSE(Quillan_ServerRegister(server, "/vms/Alpha/Alpha.ruk"));
   // registered has no value yet and is not read afterwards, because a call that returns false has
   // given no answer.
   EXPECT_FALSE(Quillan_ServerIsRegistered(server, "/vms/Alpha/Alpha.ruk", &registered));
   EXPECT_EQ(nullptr, Quillan_ServerGetAsString(server, "x"));
   EXPECT_EQ("Not connected: Couldn't connect to serverd", LastText(server));
   // Without an object there is nowhere to record an error, so NULL is the whole answer.
   EXPECT_EQ(nullptr, Quillan_ServerGetAsString(NULL, "x"));
   Quillan_ServerDestroy(server);
}

TEST_F(QuillanServerTest, TimeOutSetters)
{
   QuillanServer *server = Quillan_ServerNewEx();
   EXPECT_EQ(120000, Quillan_ServerGetTimeout(server));
   // The setter returns the time-out it replaces, in milliseconds, so a caller can put it back
   // later.
   EXPECT_EQ(120000, Quillan_ServerSetTimeout(server, 5));
   // Kept in microseconds: 5 milliseconds are 5 * 1000.
   EXPECT_EQ(5000u, server->timeoutUs);
   EXPECT_EQ(5, Quillan_ServerGetTimeout(server));
   EXPECT_EQ(5, Quillan_ServerSetTimeout(server, -5));
   // A negative time-out becomes the largest int, 2147483647 milliseconds. Times 1000 that no
   // longer fits in 32 bits, so timeoutUs must be wider for the getter to give 2147483647 back.
   EXPECT_EQ(2147483647000ull, server->timeoutUs);
   // The getter clears an error left by an earlier call.
   EXPECT_EQ(nullptr, Quillan_ServerEnumerate(server));
   EXPECT_EQ(vmErr_NOTCONNECTED, Quillan_ServerGetLastError(server, NULL));
   EXPECT_EQ(2147483647, Quillan_ServerGetTimeout(server));
   EXPECT_EQ(0, Quillan_ServerGetLastError(server, NULL));
   Quillan_ServerDestroy(server);
}

} // namespace
