/*
 * quillanVMOpsWin32Test.cpp --
 *
 *    The VM operations against the stand-in VM process: power by IPC
 *    version and mode, the waits with a VM process that moves late or
 *    early, variables and information, questions and callbacks, devices,
 *    redo logs and the configuration file.  Which requests reached the
 *    VM process is read back from its statistic "standin.requests".
 */

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quillanVMStandinFixture.h"
#include "runtimeHooks.h"
#include "ssl.h"

namespace {

using quillantest::Target;

// Formatted text of the log and warning hooks. SetUp empties it, and a test that inspects one
// call's lines clears it again just before that call.
std::vector<std::string> gLog;
// Device reports in order of arrival, one string each, written by OnDevice. A test compares the
// whole vector, so an extra or repeated report fails it as well as a lost one.
std::vector<std::string> gSeen;

// Returns 1 for every question, whatever the buttons and the default, so a run never stops to wait
// for a user.
int
NeverAccept(const char *const *buttons, int defaultIndex, const char *fmt, va_list args)
{
   return 1;
}

// Serves both logV and warningV, so a test cannot tell from gLog which of the two a line came
// through.
void
Keep(const char *fmt, va_list args)
{
   char line[1024];
   // The size limit cuts a longer line at 1023 characters and still ends it with a NUL, so a
   // search for text beyond that point would find nothing.
   vsnprintf(line, sizeof line, fmt, args);
   gLog.push_back(line);
}

// Appended messages are dropped here, which keeps gLog to log and warning lines.
void
Quiet(const char *fmt, va_list args)
{
}

// The record arrives untyped because one callback signature serves every callback type. The cast
// below holds only while this function is registered for QUILLAN_CALLBACK_DEVICE.
void
OnDevice(QuillanVM *vm, void *record)
{
   const QuillanDeviceReport *d = static_cast<const QuillanDeviceReport *>(record);
   // The name and backing are copied into a string, so nothing points into the record after the
   // return. A NULL backing is written as "(none)": a floppy0 report without one gives "device
   // floppy0 (none)".
   gSeen.push_back(std::string("device ") + d->name + " " +
                   (d->backing != NULL ? d->backing : "(none)"));
}

/* The power requests among the request numbers. */
const std::set<int> kPowerRequests = {390, 522, 533, 534, 535, 536, 546, 547, 548, 549, 550};
// Filter for the requests around a configuration change. Of these, 544 appears only when a change
// is really sent: an empty change list gives "382 545", a list with entries "382 545 544".
const std::set<int> kConfigRequests = {382, 451, 544, 545};

class QuillanVMOpsTest : public quillantest::VMStandinFixture {
protected:
   // Runs once for the suite, because the hooks and the library's initialisation belong to the
   // process and not to one object. The hooks go in first so that lines logged during Quillan_Init
   // already reach Keep.
   static void SetUpTestSuite()
   {
      RuntimeHooks hooks = {};
      hooks.msgQuestionV = NeverAccept;
      hooks.logV = Keep;
      hooks.warningV = Keep;
      hooks.msgAppendV = Quiet;
      RuntimeHooks_Install(&hooks);
      ASSERT_TRUE(Quillan_Init());
      ASSERT_TRUE(Quillan_VMInit());
      // The launcher passes the path of the authentication service's CA file in this variable. It
      // must be registered before a test connects, since the connections are made over TLS.
      const char *ca = getenv("TAMRIC_TEST_AUTHD_CA");
      ASSERT_NE(nullptr, ca) << "run under tests/support/winTestLauncher --authd-ipc";
      ASSERT_TRUE(SSL_AddTrustedCAFile(ca));
   }

   void SetUp() override
   {
      // The base runs first, so that anything its set-up logs is cleared below and not taken for
      // output of the test.
      VMStandinFixture::SetUp();
      gSeen.clear();
      gLog.clear();
   }

   /* The requests the VM process received since the last look ("" when none). */
   std::string Requests(QuillanVM *vm, const std::set<int> *only = NULL)
   {
      // Reading the statistic also empties it in the VM process. That is why tests call Requests
      // and ignore the result just before the step they want to measure.
      char *text = Quillan_VMGetAsString(vm, "Status.stats.standin.requests");
      // A NULL text is read as an empty list, so the result is "" in that case too.
      std::istringstream in(text != NULL ? text : "");
      Quillan_Free(text);
      std::string out;
      int n;
      while (in >> n) {
         // The filter keeps the order of arrival and any repeats. With kPowerRequests, "382 547
         // 534" comes out as "547 534", so a test can check which request was tried first.
         if (only == NULL || only->count(n) != 0) {
            out += (out.empty() ? "" : " ") + std::to_string(n);
         }
      }
      return out;
   }

   // Copies the value into a std::string so that callers need not free it. "(null)" stands for a
   // failed read, which keeps it apart from a variable that exists and is empty.
   std::string Get(QuillanVM *vm, const char *name)
   {
      char *text = Quillan_VMGetAsString(vm, name);
      std::string copy = text != NULL ? text : "(null)";
      Quillan_Free(text);
      return copy;
   }

   /* A machine whose guest tools run and report that they can change state. */
   QuillanVM *WithTools(const std::string &path, const Target *t = NULL)
   {
      QuillanVM *vm = Connected(path, t);
      // EXPECT and not ASSERT, since ASSERT can only be used in a function returning void. The two
      // device lines create the devices that "Status.devices" later lists as "ide1:0 floppy0".
      EXPECT_TRUE(Run(vm, {"tools 1", "soft 1", "device ide1:0", "device floppy0"}));
      // Drops the requests made by connecting and by the script, so the next look shows only what
      // the test itself caused.
      Requests(vm);
      return vm;
   }
};

// Each row connects afresh, performs one operation and checks three things: the result, the exact
// power requests sent, and the state the machine ends in. The state alone would not show whether a
// soft or a hard request brought it about.
TEST_F(QuillanVMOpsTest, PowerByVersionAndMode)
{
   // The values appear as numbers in the trace: a failing soft reset on the older version is
   // reported as "2 mode 2 v8".
   enum Op { kStart, kStop, kReset, kSuspend };
   struct Case {
      Op op;
      int mode;
      // Selects the VM process to connect to: v11 when true, v810 when false.
      bool v11;
      int code;                 // 0: succeeds
      const char *requests;     // the power requests sent
      const char *stateAfter;
   } cases[] = {
      {kStart, 1, true, 0, "533", "on"},
      {kStart, 2, true, 0, "546", "on"},
      {kStart, 3, true, 0, "546", "on"},
      {kStart, 1, false, 0, "533", "on"},
      {kStart, 2, false, vmErr_NOTSUPPORTED, "", "off"},
      {kStart, 3, false, 0, "533", "on"},
      {kStop, 1, true, 0, "534", "off"},
      {kStop, 2, true, 0, "547", "off"},
      {kStop, 3, true, 0, "547", "off"},
      {kStop, 1, false, 0, "534", "off"},
      {kStop, 2, false, 0, "522", "off"},
      {kStop, 3, false, 0, "522", "off"},
      {kReset, 1, true, 0, "535", "on"},
      {kReset, 2, true, 0, "548", "on"},
      {kReset, 3, true, 0, "548", "on"},
      {kReset, 1, false, 0, "535", "on"},
      {kReset, 2, false, 0, "522", "on"},
      {kReset, 3, false, 0, "522", "on"},
      {kSuspend, 1, true, 0, "390", "suspended"},
      {kSuspend, 2, true, 0, "550", "suspended"},
      {kSuspend, 3, true, 0, "550", "suspended"},
      {kSuspend, 1, false, 0, "390", "suspended"},
      {kSuspend, 2, false, vmErr_NOTSUPPORTED, "", "on"},
      {kSuspend, 3, false, 0, "390", "suspended"},
   };
   // Take {kReset, 2, false, 0, "522", "on"}: the older VM process gets request 522 where the
   // newer one gets 548, and the machine is on again at the end. A soft start there has no such
   // substitute, so it fails with vmErr_NOTSUPPORTED and sends nothing.
   for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.op) + " mode " + std::to_string(c.mode) +
                   (c.v11 ? " v11" : " v8"));
      // The words in the path choose the machine's first state. A start needs one that is not
      // running, and the other three operations need one that is on.
      QuillanVM *vm = WithTools(c.op == kStart ? "/vms/P/tools.ruk" : "/vms/P/on+tools.ruk",
                                c.v11 ? &v11 : &v810);
      bool ok = false;
      switch (c.op) {
      case kStart:
         ok = Quillan_VMStart(vm, c.mode);
         break;
      case kStop:
      case kReset:
         // Stop and reset share one entry point. The flag is true for a stop and false for a
         // reset.
         ok = Quillan_VMStopOrReset(vm, c.op == kStop, c.mode);
         break;
      case kSuspend:
         ok = Quillan_VMSuspendToDisk(vm, c.mode);
         break;
      }
      EXPECT_EQ(c.code == 0, ok) << LastText(vm);
      if (c.code != 0) {
         // The code is read before Requests and Get, because those are library calls on the same
         // object and may set its last error themselves.
         EXPECT_EQ(c.code, Quillan_VMGetLastError(vm, NULL));
      }
      EXPECT_EQ(c.requests, Requests(vm, &kPowerRequests));
      EXPECT_EQ(c.stateAfter, Get(vm, "Status.power"));
   }
   /* The soft requests begin at interface 9 (a VM process of 9.11). */
   Target v911;
   // A third VM process, between the two used in the table, pins the version at which the soft
   // requests start to be used.
   ASSERT_TRUE(quillantest::ReadTarget("TAMRIC_TEST_AUTHD_V911", &v911));
   QuillanVM *at9 = WithTools("/vms/P/tools.ruk", &v911);
   EXPECT_TRUE(Quillan_VMStart(at9, vmPowerOpMode_Soft)) << LastText(at9);
   EXPECT_EQ("546", Requests(at9, &kPowerRequests));
   EXPECT_TRUE(Quillan_VMStopOrReset(at9, true, vmPowerOpMode_Soft)) << LastText(at9);
   EXPECT_EQ("547", Requests(at9, &kPowerRequests));
   // The values just outside the valid modes 1 to 3.
   for (int mode : {0, 4}) {
      QuillanVM *vm = Connected("/vms/P/on.ruk");
      // The machine is already on, so a start with a valid mode would fail with vmErr_BADSTATE.
      // Getting vmErr_INVALIDARGS shows that the mode is checked before the state.
      EXPECT_FALSE(Quillan_VMStart(vm, mode));
      EXPECT_NE(std::string::npos, LastText(vm).find("Invalid power operation mode"));
      EXPECT_EQ(vmErr_INVALIDARGS, Quillan_VMGetLastError(vm, NULL));
      EXPECT_FALSE(Quillan_VMStopOrReset(vm, true, mode));
      EXPECT_EQ(vmErr_INVALIDARGS, Quillan_VMGetLastError(vm, NULL));
      EXPECT_EQ("", Requests(vm, &kPowerRequests));
   }
}

// Follows power calls off the straight path: wrong state, missing tools, a refused configuration
// change and a machine that never halts. Along with the result it checks that a borrowed setting
// is put back.
TEST_F(QuillanVMOpsTest, PowerStatesAndFallbacks)
{
   // Start on a running machine: the state conflict names both.
   QuillanVM *on = Connected("/vms/P/on.ruk");
   EXPECT_FALSE(Quillan_VMStart(on, vmPowerOpMode_Hard));
   EXPECT_EQ(vmErr_BADSTATE, Quillan_VMGetLastError(on, NULL));
   EXPECT_NE(std::string::npos, LastText(on).find("(\"start\")"));
   EXPECT_NE(std::string::npos, LastText(on).find("(\"on\")"));
   // With true the stop is hard, with false, as further down, it is soft and sends 547. This
   // machine is off already, so there is nothing to stop.
   EXPECT_FALSE(Quillan_VMStop(Connected("/vms/P/off.ruk"), true));

   // Soft fails for want of tools (-8): mode 3 falls back to hard, mode 2 does not.
   QuillanVM *noTools = Connected("/vms/P/on.ruk");
   EXPECT_TRUE(Quillan_VMStopOrReset(noTools, true, vmPowerOpMode_TrySoft)) << LastText(noTools);
   // 547 is the soft stop and 534 the hard one. Both being present, in this order, shows that the
   // soft way was really tried first.
   EXPECT_EQ("547 534", Requests(noTools, &kPowerRequests));
   EXPECT_EQ("off", Get(noTools, "Status.power"));
   QuillanVM *soft = Connected("/vms/P/on.ruk");
   EXPECT_FALSE(Quillan_VMStopOrReset(soft, true, vmPowerOpMode_Soft));
   EXPECT_EQ(vmErr_BADSTATE, Quillan_VMGetLastError(soft, NULL));
   EXPECT_EQ("547", Requests(soft, &kPowerRequests));

   // The soft stop took "gui.ExitOnCLIHLT" to "TRUE" and put it back.
   EXPECT_EQ("FALSE", Get(noTools, "Config.gui.ExitOnCLIHLT"));
   // Already "TRUE": not touched at all (no configuration change).
   QuillanVM *exits = WithTools("/vms/P/on+tools+exitonhlt.ruk");
   EXPECT_TRUE(Quillan_VMStop(exits, false)) << LastText(exits);
   EXPECT_EQ("432 382 547", Requests(exits));   // read, then no change before the halt
   // A refused change (-4) still stops the machine.
   QuillanVM *readOnly = WithTools("/vms/P/on+tools+refuse-write.ruk");
   EXPECT_TRUE(Quillan_VMStop(readOnly, false)) << LastText(readOnly);
   EXPECT_EQ("off", Get(readOnly, "Status.power"));

   // The soft request is accepted, the machine never halts: -7, and no hard try.
   QuillanVM *late = WithTools("/vms/P/on+tools+nochange.ruk");
   // The "nochange" machine never leaves its state, so the call uses up its whole time-out. 200 ms
   // keeps the test short.
   Quillan_VMSetTimeout(late, 200);
   EXPECT_FALSE(Quillan_VMStopOrReset(late, true, vmPowerOpMode_TrySoft));
   EXPECT_EQ(vmErr_TIMEOUT, Quillan_VMGetLastError(late, NULL));
   // Mode 3 falls back only when the soft request is refused. Here it was accepted and the wait
   // ran out, so no 534 follows 547.
   EXPECT_EQ("547", Requests(late, &kPowerRequests));
   EXPECT_EQ("FALSE", Get(late, "Config.gui.ExitOnCLIHLT"));   // put back after the failure

   // Suspend in mode 3 with tools that cannot change state: 390 at once, nothing logged.
   QuillanVM *oldTools = Connected("/vms/P/on+tools.ruk");
   // Connected is used in place of WithTools because that helper would send "soft 1". Here the
   // tools run but cannot change the power state.
   ASSERT_TRUE(Run(oldTools, {"tools 1", "soft 0"}));
   Requests(oldTools);
   // Cleared after the set-up, so the loop below examines only lines logged by the suspend.
   gLog.clear();
   EXPECT_TRUE(Quillan_VMSuspendToDisk(oldTools, vmPowerOpMode_TrySoft)) << LastText(oldTools);
   EXPECT_EQ("390", Requests(oldTools, &kPowerRequests));
   for (const std::string &line : gLog) {
      EXPECT_EQ(std::string::npos, line.find("Retrying")) << line;
   }
}

// A VM process that moves late, or early (before the reply to the soft
// request): both succeed.
TEST_F(QuillanVMOpsTest, SlowAndFastVMProcesses)
{
   // The calls build on each other: the reset needs the machine on and the suspend needs it on
   // again. A call that returned before the slow VM process had moved would make the next one
   // fail.
   QuillanVM *slow = WithTools("/vms/P/slow+tools.ruk");
   EXPECT_TRUE(Quillan_VMStart(slow, vmPowerOpMode_Hard)) << LastText(slow);
   EXPECT_TRUE(Quillan_VMStopOrReset(slow, false, vmPowerOpMode_Hard)) << LastText(slow);
   EXPECT_TRUE(Quillan_VMSuspendToDisk(slow, vmPowerOpMode_Soft)) << LastText(slow);
   EXPECT_EQ("suspended", Get(slow, "Status.power"));

   QuillanVM *fast = WithTools("/vms/P/fast+tools.ruk");
   EXPECT_TRUE(Quillan_VMStart(fast, vmPowerOpMode_Soft)) << LastText(fast);
   EXPECT_TRUE(Quillan_VMStop(fast, false)) << LastText(fast);
   EXPECT_TRUE(Quillan_VMStart(fast, vmPowerOpMode_Soft)) << LastText(fast);
   EXPECT_TRUE(Quillan_VMSuspendToDisk(fast, vmPowerOpMode_Soft)) << LastText(fast);
   EXPECT_TRUE(Quillan_VMStart(fast, vmPowerOpMode_Soft)) << LastText(fast);   // resume
   // One request for each of the five calls: start, stop, start, suspend, start. The last is 549
   // and not 546, because starting a suspended machine resumes it.
   EXPECT_EQ("546 547 546 550 549", Requests(fast, &kPowerRequests));
   EXPECT_EQ("on", Get(fast, "Status.power"));
}

// One object's exit keeps the device reports of the others.
TEST_F(QuillanVMOpsTest, ExitKeepsTheDeviceReportForOthers)
{
   QuillanVM *first = Connected("/vms/A/on.ruk");
   QuillanVM *second = WithTools("/vms/B/on.ruk");
   EXPECT_TRUE(Quillan_VMExit(first)) << LastText(first);
   EXPECT_FALSE(Quillan_VMIsConnected(first));

   // Registration names no object, so the handler serves the whole process. It has to be removed
   // again below, or it would go on writing into gSeen during later tests.
   Quillan_VMRegisterCallback(QUILLAN_CALLBACK_DEVICE, OnDevice);
   EXPECT_TRUE(Quillan_VMDeviceConnect(second, "ide1:0")) << LastText(second);
   Quillan_VMUnregisterCallback(QUILLAN_CALLBACK_DEVICE, OnDevice);
   // No backing was scripted for this device, so the one in the report is what the VM process
   // supplied. Comparing the whole vector also shows that exactly one report came.
   EXPECT_EQ((std::vector<std::string>{"device ide1:0 /dev/ide1:0"}), gSeen);

   // A VM process that stays after the exit request: -7.
   QuillanVM *stays = Connected("/vms/C/on+noexit.ruk");
   Quillan_VMSetTimeout(stays, 100);
   EXPECT_FALSE(Quillan_VMExit(stays));
   EXPECT_EQ(vmErr_TIMEOUT, Quillan_VMGetLastError(stays, NULL));
   // A failed exit leaves the object connected, unlike the successful one on the first object
   // above.
   EXPECT_TRUE(Quillan_VMIsConnected(stays));
}

// Reads variables by their full dotted names from one prepared machine and checks the near misses
// as well, since the name is taken apart piece by piece and each piece can be wrong.
TEST_F(QuillanVMOpsTest, VariablesByName)
{
   QuillanVM *vm = WithTools("/vms/V/on+tools.ruk");
   // Prepares values the table expects. The question has id 8 and its text is split at "|" into
   // the question and three choices, and while it is open "Status.power" reads "stuck". Only
   // floppy0 is connected, so "Status.devices.ide1:0" is known but empty.
   ASSERT_TRUE(Run(vm, {"connect floppy0 /images/boot.flp",
                        "question 0 3 8 Cannot open the disk|Retry|Cancel|Abort"}));
   struct Case {
      const char *name;
      const char *value;   // nullptr: -10
   } cases[] = {
      {"Config.filename", "/vmfs/volumes/store1/vms/V/on+tools.ruk"},
      {"Config.guestOS", "otherlinux"},
      {"Config.nothing", nullptr},
      {"Resource.cpu.count", "4"},
      {"Resource.nothing", nullptr},
      {"Status.power", "stuck"},
      {"Status.username", "alice"},
      {"Status.version", "Tamric Atelier (Win32) Version 6.0.2 build-4711 Build build-4711"},
      {"Status.capabilities", "7"},
      {"Status.capabilitiesX", nullptr},
      {"Status.capabilities.more", nullptr},
      {"Status.remoteConnections.number", "2"},
      {"Status.remoteConnections", nullptr},
      {"Status.remoteConnections.count", nullptr},
      {"Status.devices", "ide1:0 floppy0"},
      {"Status.devices.floppy0", "/images/boot.flp"},
      {"Status.devices.ide1:0", ""},
      {"Status.devices.nodev", nullptr},
      {"Status.stats.vm.uptime", "3600"},
      {"Status.id", "42"},
      {"Status.pid", "4242"},
      {"Status.resume.repeatable.resumed_session", "true"},
      {"Status.resume.repeatable.other", nullptr},
      {"Status.guest.state", "running"},
      {"Status.guest.tools.seen", "1"},
      {"Status.guest.tools.softPowerCapable", "1"},
      {"Status.guest.tools.softPowerPending", "0"},
      {"Status.guest.tools.other", nullptr},
      {"Status.guest.other", nullptr},
      {"Status.question.current", "8"},
      {"Status.question.8.text", "Cannot open the disk"},
      {"Status.question.8.choices.number", "3"},
      {"Status.question.8.choices.0", "Retry"},
      {"Status.question.8.choices.2", "Abort"},
      {"Status.question.8.choices.3", nullptr},
      {"Status.question.8.choices.-1", nullptr},
      {"Status.question.9.text", nullptr},
      {"Status.question.8", nullptr},
      {"Status.question..text", nullptr},
      {"Status.question.8.", nullptr},
      {"status.power", nullptr},
      {"Other", nullptr},
   };
   // Names must match exactly, in case and in length: "status.power" and "Status.capabilitiesX"
   // both fail. Indexes are checked too: with three choices 0 to 2 exist, while 3 and -1 are
   // refused.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      char *value = Quillan_VMGetAsString(vm, c.name);
      if (c.value == nullptr) {
         EXPECT_EQ(nullptr, value) << value;
         EXPECT_EQ(vmErr_NOPROPERTY, Quillan_VMGetLastError(vm, NULL));
      } else {
         ASSERT_NE(nullptr, value) << LastText(vm);
         EXPECT_STREQ(c.value, value);
      }
      // Also reached with NULL, for the names that were refused.
      Quillan_Free(value);
   }
   // The many refused names above must not have cost the object its connection.
   EXPECT_TRUE(Quillan_VMIsConnected(vm));
}

// Reads the same machine through the typed calls, then changes configuration and guest information
// and reads them back. The order matters: the memsize of 512 set here is expected again in the
// information list further down.
TEST_F(QuillanVMOpsTest, TypedGettersSettersAndInformation)
{
   QuillanVM *vm = WithTools("/vms/V/on+tools.ruk");
   struct Case {
      // These getters share one signature, so a function pointer lets a single loop check them
      // all.
      bool (*get)(QuillanVM *, int32_t *);
      int32_t value;
   } cases[] = {{Quillan_VMGetHeartbeat, 123}, {Quillan_VMGetUptime, 3600},
                {Quillan_VMGetId, 42},         {Quillan_VMGetPid, 4242},
                {Quillan_VMGetCapabilities, 7}, {Quillan_VMGetRemoteConnections, 2},
                {Quillan_GuestToolsLastActive, 5}};
   for (const Case &c : cases) {
      // No row expects -1, so a getter that reports success without writing its result is noticed.
      int32_t value = -1;
      EXPECT_TRUE(c.get(vm, &value)) << LastText(vm);
      EXPECT_EQ(c.value, value);
   }
   VmExecutionState state;
   EXPECT_TRUE(Quillan_VMGetExecutionState(vm, &state));
   EXPECT_EQ(vmExecutionState_On, state);

   // Only "Resource." names are set, and never without the server daemon.
   EXPECT_FALSE(Quillan_VMSetAsString(vm, "Config.memsize", "512"));
   EXPECT_EQ(vmErr_NOPROPERTY, Quillan_VMGetLastError(vm, NULL));
   EXPECT_TRUE(Quillan_VMSetResource(vm, "cpu.count", "2")) << LastText(vm);
   // Configuration and guest information through the VM process.
   EXPECT_TRUE(Quillan_VMSetConfig(vm, "memsize", "512")) << LastText(vm);
   char *memsize = Quillan_VMGetConfig(vm, "memsize");
   EXPECT_STREQ("512", memsize);
   Quillan_Free(memsize);
   Requests(vm);
   EXPECT_TRUE(Quillan_VMSetGuestInfo(vm, "ip", "10.0.0.5")) << LastText(vm);
   // Setting guest information sends 451 and neither 544 nor 545, so it does not go the way of a
   // configuration change.
   EXPECT_EQ("382 451", Requests(vm, &kConfigRequests));
   char *ip = Quillan_VMGetGuestInfo(vm, "ip");
   EXPECT_STREQ("10.0.0.5", ip);
   Quillan_Free(ip);
   EXPECT_FALSE(Quillan_VMSetGuestInfo(vm, NULL, "x"));
   EXPECT_EQ(vmErr_INVALIDARGS, Quillan_VMGetLastError(vm, NULL));
   EXPECT_EQ(nullptr, Quillan_VMGetConfig(vm, NULL));
   EXPECT_EQ(vmErr_INVALIDARGS, Quillan_VMGetLastError(vm, NULL));

   // The list is an array of strings ended by NULL, which is what the releasing loop relies on.
   char **who = Quillan_VMWho(vm);
   ASSERT_NE(nullptr, who);
   EXPECT_STREQ("3", who[0]);
   EXPECT_STREQ("alice", who[1]);
   EXPECT_STREQ("bob", who[2]);
   EXPECT_EQ(nullptr, who[3]);
   for (char **w = who; *w != NULL; w++) {
      free(*w);
   }
   free(who);

   char **info = Quillan_VMInfo(vm);
   ASSERT_NE(nullptr, info);
   // Names and values alternate in one flat array, so info[4] is "Config.memsize" and info[5] its
   // value. The end is a pair of NULLs, in the places of a name and a value.
   const char *expected[] = {"Config.filename", "/vmfs/volumes/store1/vms/V/on+tools.ruk",
                             "Config.guestOS", "otherlinux", "Config.memsize", "512",
                             "Config.log.filename", "ruk.log"};
   for (int i = 0; i < 8; i++) {
      EXPECT_STREQ(expected[i], info[i]);
      Quillan_Free(info[i]);
   }
   EXPECT_EQ(nullptr, info[8]);
   EXPECT_EQ(nullptr, info[9]);
   Quillan_Free(info);

   // Product information: the default product, and the bare-metal server on platform 1.
   struct Product {
      const char *path;
      int32_t values[6];
   } products[] = {{"/vms/V/on.ruk", {1, 1, 4711, 6, 0, 2}},
                   {"/vms/V/dunmore+linux+v1_0_2.ruk", {3, 3, 4711, 1, 0, 0}}};
   for (const Product &p : products) {
      QuillanVM *other = Connected(p.path);
      for (int type = 1; type <= 6; type++) {
         // Types count from 1 and the expected values from 0, hence the type - 1 below: type 3 is
         // compared with values[2].
         int32_t value = -1;
         EXPECT_TRUE(Quillan_VMGetProductInfo(other, type, &value));
         EXPECT_EQ(p.values[type - 1], value) << p.path << " type " << type;
      }
      int32_t value = 0;
      // The first type past the valid range 1 to 6.
      EXPECT_FALSE(Quillan_VMGetProductInfo(other, 7, &value));
      EXPECT_EQ(vmErr_INVALIDARGS, Quillan_VMGetLastError(other, NULL));
   }
   // The object connected last is the one from the second product row. Connecting another machine
   // between the loop and this line would break the check.
   char *version = Quillan_VMGetAsString(made_.back(), "Status.version");
   EXPECT_STREQ("Tamric Dunmore Server (Svcdeck) Version 1.0.2 Build build-4711", version);
   Quillan_Free(version);

   // NewVM creates the object without connecting it, so the getter has to refuse before it can ask
   // a VM process.
   QuillanVM *unconnected = NewVM("/vms/V/on.ruk", v11);
   int32_t value = 0;
   EXPECT_FALSE(Quillan_VMGetHeartbeat(unconnected, &value));
   EXPECT_EQ(vmErr_NOTCONNECTED, Quillan_VMGetLastError(unconnected, NULL));
}

int gCalls;

// Ignores the record, which makes it usable for every callback type whatever the record holds.
void
Counted(QuillanVM *vm, void *record)
{
   gCalls++;
}

// Goes through registration, the reports that reach the handlers, and the life of a question from
// its arrival to its answer, including the answers that are refused.
TEST_F(QuillanVMOpsTest, CallbacksAndAnswers)
{
   for (int type = 0; type < 4; type++) {
      // The same function may be registered once for each type, and valid types are 0 to 3. Only a
      // second registration under the same type is a duplicate.
      EXPECT_TRUE(Quillan_VMRegisterCallback(type, Counted));
      EXPECT_FALSE(Quillan_VMRegisterCallback(type, Counted));   // a duplicate
   }
   EXPECT_FALSE(Quillan_VMRegisterCallback(4, Counted));
   EXPECT_FALSE(Quillan_VMUnregisterCallback(4, Counted));
   QuillanVM *vm = WithTools("/vms/Q/tools.ruk");
   // Connecting and the tools script can already have caused reports, so the count starts here.
   gCalls = 0;
   ASSERT_TRUE(Run(vm, {"state 0 1872", "question 0 3 5 Replace?|Yes|No", "revoke 5 0 0",
                        "connect ide1:0 /dev/cd"}));
   // Four scripted lines give four calls. Had a refused duplicate been stored after all, the count
   // would be higher.
   EXPECT_EQ(4, gCalls);
   for (int type = 0; type < 4; type++) {
      EXPECT_TRUE(Quillan_VMUnregisterCallback(type, Counted));
      EXPECT_FALSE(Quillan_VMUnregisterCallback(type, Counted));
   }
   gCalls = 0;
   // The same kinds of report as before, now with no handler left. State word 1870 also leaves the
   // machine off, so it is not stuck when the question calls below are made.
   ASSERT_TRUE(Run(vm, {"state 0 1870", "question 0 3 6 Again?|Yes|No", "revoke 6 0 0",
                        "connect ide1:0 /dev/cd"}));
   EXPECT_EQ(0, gCalls);
   // A revoke of an id nobody asked changes nothing.
   ASSERT_TRUE(Run(vm, {"revoke 77 0 0"}));
   EXPECT_TRUE(Quillan_VMIsConnected(vm));

   // Not stuck and nothing asked: -8 at once.
   EXPECT_EQ(nullptr, Quillan_VMGetExternalQuestion(vm));
   EXPECT_EQ(vmErr_BADSTATE, Quillan_VMGetLastError(vm, NULL));
   EXPECT_FALSE(Quillan_VMAnswerQuestion(vm, 1, 0));
   EXPECT_EQ(vmErr_BADSTATE, Quillan_VMGetLastError(vm, NULL));

   // Each round asks a new question and answers it with a different choice, so the first, the
   // middle and the last index are all accepted once.
   for (int choice = 0; choice < 3; choice++) {
      SCOPED_TRACE(choice);
      // In the second round choice is 1 and the line reads "question 0 3 11 Disk?|A|B|C".
      std::string line = "question 0 3 " + std::to_string(10 + choice) + " Disk?|A|B|C";
      ASSERT_TRUE(Run(vm, {line.c_str()}));
      QuillanQuestion *q = Quillan_VMGetExternalQuestion(vm);
      ASSERT_NE(nullptr, q) << LastText(vm);
      EXPECT_EQ(10 + choice, q->id);
      EXPECT_STREQ("Disk?", q->text);
      EXPECT_STREQ("C", q->choices[2]);
      EXPECT_EQ(nullptr, q->choices[3]);
      // The question handed out belongs to the caller. Destroying it does not withdraw the
      // question itself, which is still answered further down.
      Quillan_VMDestroyExternalQuestion(q);
      // Refused before anything is sent: the question stays.
      EXPECT_FALSE(Quillan_VMAnswerQuestion(vm, 10 + choice, 3));
      EXPECT_EQ(vmErr_INVALIDARGS, Quillan_VMGetLastError(vm, NULL));
      EXPECT_EQ("Invalid arguments: Invalid choice number.", LastText(vm));
      EXPECT_FALSE(Quillan_VMAnswerQuestion(vm, 10 + choice, -1));
      EXPECT_EQ(vmErr_INVALIDARGS, Quillan_VMGetLastError(vm, NULL));
      // An unknown id is a matter of state, vmErr_BADSTATE, while a wrong choice for a known id is
      // an argument error.
      EXPECT_FALSE(Quillan_VMAnswerQuestion(vm, 99, 0));
      EXPECT_EQ(vmErr_BADSTATE, Quillan_VMGetLastError(vm, NULL));
      // After three refused answers the question must still be pending, or the accepted one below
      // would prove nothing.
      ASSERT_NE(nullptr, vm->questions);
      EXPECT_TRUE(Quillan_VMAnswerQuestion(vm, 10 + choice, choice)) << LastText(vm);
      EXPECT_EQ(nullptr, vm->questions);
   }
   // A further question right after the answer: -16.
   ASSERT_TRUE(Run(vm, {"question 0 3 20 First?|A|B", "onreply question 0 3 21 Next?|A|B"}));
   EXPECT_FALSE(Quillan_VMAnswerQuestion(vm, 20, 1));
   EXPECT_EQ(vmErr_NEEDINPUT, Quillan_VMGetLastError(vm, NULL));

   // Nobody answers for a non-interactive object.
   QuillanVM *batch = NewVM("/vms/Q/on.ruk", v11);
   Quillan_VMSetInteractive(batch, false);
   ASSERT_TRUE(Quillan_VMConnect(batch, false));
   ASSERT_TRUE(Run(batch, {"question 0 3 30 Disk?|A|B"}));
   EXPECT_FALSE(Quillan_VMAnswerQuestion(batch, 30, 0));
   EXPECT_EQ(vmErr_INVALIDARGS, Quillan_VMGetLastError(batch, NULL));
}

// Connects and disconnects a device and follows it in three places: the flag, the reports to the
// callback and the requests sent. The same calls are then refused on a machine that is off.
TEST_F(QuillanVMOpsTest, DevicesAndTools)
{
   QuillanVM *vm = WithTools("/vms/D/on.ruk");
   ASSERT_TRUE(Run(vm, {"backing floppy0 /images/boot.flp"}));
   Quillan_VMRegisterCallback(QUILLAN_CALLBACK_DEVICE, OnDevice);
   // Starts at 9, neither of the two possible answers, so the check for 0 shows that the call
   // wrote the flag.
   uint8_t connected = 9;
   EXPECT_TRUE(Quillan_VMDeviceIsConnected(vm, "floppy0", &connected));
   EXPECT_EQ(0, connected);
   EXPECT_TRUE(Quillan_VMDeviceConnect(vm, "floppy0")) << LastText(vm);
   EXPECT_TRUE(Quillan_VMDeviceIsConnected(vm, "floppy0", &connected));
   EXPECT_EQ(1, connected);
   EXPECT_EQ("/images/boot.flp", Get(vm, "Status.devices.floppy0"));
   EXPECT_TRUE(Quillan_VMDeviceDisconnect(vm, "floppy0")) << LastText(vm);
   EXPECT_TRUE(Quillan_VMDeviceIsConnected(vm, "floppy0", &connected));
   EXPECT_EQ(0, connected);
   Quillan_VMUnregisterCallback(QUILLAN_CALLBACK_DEVICE, OnDevice);
   EXPECT_EQ((std::vector<std::string>{"device floppy0 /images/boot.flp", "device floppy0 (none)"}),
             gSeen);
   const std::set<int> deviceRequests = {382, 460, 462};
   // Connecting and disconnecting each send 382 and then 460. The state queries in between add
   // nothing to this list.
   EXPECT_EQ("382 460 382 460", Requests(vm, &deviceRequests));
   EXPECT_FALSE(Quillan_VMDeviceConnect(vm, "nodev"));
   EXPECT_EQ("Invalid arguments: no such device", LastText(vm));

   EXPECT_TRUE(Quillan_GuestToolsInstallBegin(vm)) << LastText(vm);
   EXPECT_TRUE(Quillan_GuestToolsInstallEnd(vm)) << LastText(vm);

   // Powered off: no devices; the reason is recorded.
   QuillanVM *off = Connected("/vms/D/off.ruk");
   EXPECT_FALSE(Quillan_VMDeviceIsConnected(off, "floppy0", &connected));
   EXPECT_EQ(vmErr_BADSTATE, Quillan_VMGetLastError(off, NULL));
   EXPECT_NE(std::string::npos,
             LastText(off).find("must be \"on\" to report its devices (it is \"off\")"))
      << LastText(off);
   EXPECT_FALSE(Quillan_VMDeviceConnect(off, "floppy0"));
   EXPECT_NE(std::string::npos, LastText(off).find("in order to connect or disconnect"));
   EXPECT_FALSE(Quillan_GuestToolsInstallBegin(off));
   EXPECT_NE(std::string::npos, LastText(off).find("in order to begin the tools install."));
   // Ending a tools install works on a machine that is off, although beginning one does not.
   EXPECT_TRUE(Quillan_GuestToolsInstallEnd(off)) << LastText(off);
   const std::set<int> toolRequests = {510, 511};
   EXPECT_EQ("510 511", Requests(vm, &toolRequests));
   // Only 511 is there: the refused begin was stopped before anything went to the VM process.
   EXPECT_EQ("511", Requests(off, &toolRequests));
}

bool
CommitOver(QuillanVM *vm, void *data)
{
   // Word 3 alone cannot tell, as 1881 is its value both before a commit starts and after it ends.
   // commitSeen adds that the commit has been noticed in between.
   return vm->commitSeen && vm->appState[3] == 1881;
}

TEST_F(QuillanVMOpsTest, RedoLogsGatedOnProductAndVersion)
{
   struct Case {
      const char *path;
      bool passes;
   } cases[] = {{"/vms/R/on.ruk", false},
                {"/vms/R/on+dunmore+v1_0_0.ruk", false},
                {"/vms/R/on+server+v1_0_2.ruk", false},
                {"/vms/R/on+dunmore+v1_0_2.ruk", true}};
   // Both conditions must hold: version 1.0.0 of the right product fails, and so does version
   // 1.0.2 of another product. Only the last row meets both.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.path);
      QuillanVM *vm = Connected(c.path);
      EXPECT_EQ(c.passes, Quillan_VMAddRedo(vm, "scsi0:0")) << LastText(vm);
      EXPECT_EQ(c.passes, Quillan_VMCommit(vm, "scsi0:0", 1, 0, 0)) << LastText(vm);
      if (!c.passes) {
         EXPECT_EQ(vmErr_BADVERSION, Quillan_VMGetLastError(vm, NULL));
         EXPECT_NE(std::string::npos, LastText(vm).find("(\"commit\") could not be completed "
                                                        "because it is not supported for"));
      }
   }
   QuillanVM *vm = Connected("/vms/R/on+dunmore+v1_0_2.ruk");
   Requests(vm);
   // Wait 256 counts as no wait: the call returns before the commit word moves.
   EXPECT_TRUE(Quillan_VMCommit(vm, "scsi0:0", 1, 0, 256)) << LastText(vm);
   EXPECT_EQ(1881, vm->appState[3]);
   const std::set<int> redoRequests = {126, 127};
   // The commit's own words arrive afterwards.
   ASSERT_TRUE(QuillanVMWaitUntil(vm, CommitOver, NULL, kGenerousUs));
   // The commit went out once as 126, and waiting for its end sent neither 126 nor 127 again.
   EXPECT_EQ("126", Requests(vm, &redoRequests));
   ASSERT_TRUE(Run(vm, {}));   // word 3 now stands at "running" (1880)
   EXPECT_FALSE(Quillan_VMCommit(vm, "scsi0:0", 1, 0, 1));
   EXPECT_NE(std::string::npos, LastText(vm).find("a commit operation was in progress"));
   ASSERT_TRUE(Run(vm, {}));   // and back at idle
   // With a wait of 1 the call returns after the commit has ended, so word 3 is back at 1881
   // without a separate wait.
   EXPECT_TRUE(Quillan_VMCommit(vm, "scsi0:0", 1, 0, 1)) << LastText(vm);
   EXPECT_EQ(1881, vm->appState[3]);
   // A commit that ends with a word of no meaning fails cleanly; the object stays.
   ASSERT_TRUE(Run(vm, {"commitword 1879"}));
   ASSERT_TRUE(Run(vm, {}));   // idle again
   EXPECT_FALSE(Quillan_VMCommit(vm, "scsi0:0", 1, 0, 1));
   EXPECT_EQ(vmErr_BADSTATE, Quillan_VMGetLastError(vm, NULL));
   EXPECT_TRUE(Quillan_VMIsConnected(vm));
   EXPECT_EQ("on", Get(vm, "Status.power"));
}

// Changes the configuration through the VM process and then reloads and saves the file. The
// request lists show how far each call got before it succeeded or was refused.
TEST_F(QuillanVMOpsTest, ConfigurationFile)
{
   QuillanVM *vm = Connected("/vms/C/off.ruk");
   Requests(vm);
   const char *none[] = {NULL};
   EXPECT_TRUE(Quillan_VMSetConfigChanges(vm, none));
   EXPECT_EQ("382 545", Requests(vm));
   // With the same key twice in a list the first entry wins, so "a.b" reads "1" below. "c=" sets
   // an empty value, which is not the same as a missing one.
   const char *twice[] = {"a.b=1", "c=", "a.b=2", NULL};
   EXPECT_TRUE(Quillan_VMSetConfigChanges(vm, twice));
   EXPECT_EQ("382 545 544", Requests(vm));
   EXPECT_EQ("1", Get(vm, "Config.a.b"));
   EXPECT_EQ("", Get(vm, "Config.c"));

   /* A generation older than one reported before: refused with -15 before
    * anything is sent, nothing changes, and the object goes on. */
   ASSERT_TRUE(Run(vm, {"generation 5"}));
   const char *later[] = {"a.b=3", NULL};
   // This change makes the object see generation 5, and the 2 scripted next is then older than
   // what it knows.
   EXPECT_TRUE(Quillan_VMSetConfigChanges(vm, later));
   ASSERT_TRUE(Run(vm, {"generation 2"}));
   Requests(vm);
   const char *stale[] = {"a.b=4", NULL};
   EXPECT_FALSE(Quillan_VMSetConfigChanges(vm, stale));
   EXPECT_EQ(vmErr_GARBAGE, Quillan_VMGetLastError(vm, NULL));
   EXPECT_NE(std::string::npos, LastText(vm).find("generation 2 after 5")) << LastText(vm);
   EXPECT_EQ("382 545", Requests(vm, &kConfigRequests));   // no 544
   EXPECT_EQ("3", Get(vm, "Config.a.b"));
   ASSERT_TRUE(Run(vm, {"generation 9"}));
   // The very change refused above goes through once the generation, now 9, is past 5. The refusal
   // left no lasting mark on the object.
   EXPECT_TRUE(Quillan_VMSetConfigChanges(vm, stale));
   EXPECT_EQ("4", Get(vm, "Config.a.b"));

   Requests(vm);
   EXPECT_TRUE(Quillan_VMReloadConfig(vm));
   EXPECT_EQ("446", Requests(vm));   // unchanged: neither the path nor a reload
   ASSERT_TRUE(Run(vm, {"modified 1"}));
   // The file counts as changed from outside, so a save is refused until the reload below has
   // taken those changes in.
   EXPECT_FALSE(Quillan_VMSaveConfig(vm));
   EXPECT_NE(std::string::npos, LastText(vm).find("config file was changed."));
   Requests(vm);
   EXPECT_TRUE(Quillan_VMReloadConfig(vm));
   const std::set<int> fileRequests = {382, 446, 492, 493};
   // 446 asks whether the file changed and 492 reloads it. For the unchanged file above, 446 was
   // the only request.
   EXPECT_EQ("446 492", Requests(vm, &fileRequests));
   EXPECT_TRUE(Quillan_VMSaveConfig(vm));
   EXPECT_EQ("382 446 493", Requests(vm, &fileRequests));

   char *name = Quillan_VMGetConfigFileName(vm);
   EXPECT_STREQ("/vms/C/off.ruk", name);
   Quillan_Free(name);
   QuillanVM *on = Connected("/vms/C/on.ruk");
   EXPECT_FALSE(Quillan_VMReloadConfig(on));
   EXPECT_NE(std::string::npos, LastText(on).find("must be \"off\" in order to reload"));
}

// A VM process that reports state words outside the table: calls fail
// cleanly and the object stays usable.
TEST_F(QuillanVMOpsTest, UnknownStateWords)
{
   QuillanVM *vm = Connected("/vms/U/off.ruk");
   // Puts a word the library does not know into the power state, word 0.
   ASSERT_TRUE(Run(vm, {"state 0 99"}));
   EXPECT_FALSE(Quillan_VMStart(vm, vmPowerOpMode_Hard));
   EXPECT_NE(0, Quillan_VMGetLastError(vm, NULL));
   VmExecutionState state;
   // An unknown word is reported as a failure and not turned into one of the known states.
   EXPECT_FALSE(Quillan_VMGetExecutionState(vm, &state));
   EXPECT_TRUE(Quillan_VMIsConnected(vm));
   // 1870 is the word for off, so the same object can start its machine again without a new
   // connection.
   ASSERT_TRUE(Run(vm, {"state 0 1870"}));
   EXPECT_TRUE(Quillan_VMStart(vm, vmPowerOpMode_Hard)) << LastText(vm);

   // The shared state check of the redo and device requests says why it
   // refused: -8 with its text, never a failure with no code.
   QuillanVM *redo = Connected("/vms/U/on+dunmore+v1_0_2.ruk");
   ASSERT_TRUE(Run(redo, {"state 0 99"}));
   EXPECT_FALSE(Quillan_VMCommit(redo, "scsi0:0", 1, 0, 1));
   EXPECT_EQ(vmErr_BADSTATE, Quillan_VMGetLastError(redo, NULL));
   EXPECT_EQ("Invalid operation for virtual machine's current state: The virtual machine "
             "reported an unknown state",
             LastText(redo));
   EXPECT_FALSE(Quillan_VMAddRedo(redo, "scsi0:0"));
   EXPECT_EQ(vmErr_BADSTATE, Quillan_VMGetLastError(redo, NULL));
   // 1872 is the word for on. The redo request refused a moment ago now passes on the same object.
   ASSERT_TRUE(Run(redo, {"state 0 1872"}));
   EXPECT_TRUE(Quillan_VMAddRedo(redo, "scsi0:0")) << LastText(redo);
}

} // namespace
