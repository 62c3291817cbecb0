/*
 * quillanVMWin32Test.cpp --
 *
 *    The VM object against the Linux stand-in host that the launcher
 *    starts: the authentication service over TLS hands "control" for a
 *    configuration path to the VM process's IPC side, whose machine is
 *    described by words of the path and which runs the lines a test sends
 *    it (message 445; tests/peers/ruk/rukIpcControl.h).  Each batch of
 *    lines ends by flipping the commit word (3), so a test waits for that
 *    event instead of for time.
 */

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "dazavo.h"
#include "quillanInt.h"
#include "quillanVMStandinFixture.h"
#include "runtimeHooks.h"
#include "ssl.h"

namespace {

using quillantest::Target;

std::vector<std::string> gLog;

int
NeverAccept(const char *const *buttons, int defaultIndex, const char *fmt, va_list args)
{
   return 1;
}

void
Keep(const char *fmt, va_list args)
{
   char line[1024];
   vsnprintf(line, sizeof line, fmt, args);
   gLog.push_back(line);
}

void
Quiet(const char *fmt, va_list args)
{
}

/* What the callbacks saw, as text. */
std::vector<std::string> gSeen;

void
OnState(QuillanVM *vm, void *record)
{
   const QuillanStateChange *c = static_cast<const QuillanStateChange *>(record);
   gSeen.push_back(std::string("state ") + c->source + " " + c->previous + " " + c->current);
}

void
OnQuestion(QuillanVM *vm, void *record)
{
   const QuillanQuestionRecord *q = static_cast<const QuillanQuestionRecord *>(record);
   std::string line = "question " + std::to_string(q->id) + " " + q->kind + " " + q->text;
   for (char **c = q->choices; *c != NULL; c++) {
      line += std::string("|") + *c;
   }
   gSeen.push_back(line);
}

void
OnRevoke(QuillanVM *vm, void *record)
{
   const QuillanQuestionRevoke *r = static_cast<const QuillanQuestionRevoke *>(record);
   gSeen.push_back("revoke " + std::to_string(r->question->id) + " " + r->answeredBy + " " +
                   std::to_string(r->value));
}

void
OnDevice(QuillanVM *vm, void *record)
{
   const QuillanDeviceReport *d = static_cast<const QuillanDeviceReport *>(record);
   gSeen.push_back(std::string("device ") + d->name + " " +
                   (d->backing != NULL ? d->backing : "(none)") + " " +
                   std::to_string(d->connected));
}

std::vector<std::string>
Devices(const QuillanVM *vm)
{
   std::vector<std::string> names;
   for (QuillanDeviceNode *n = vm->devices; n != NULL; n = n->next) {
      names.push_back(std::string(n->device->name) + "=" +
                      (n->device->backing != NULL ? n->device->backing : "") +
                      (n->device->connected ? "+" : "-"));
   }
   return names;
}

class QuillanVMTest : public quillantest::VMStandinFixture {
protected:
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
      const char *ca = getenv("TAMRIC_TEST_AUTHD_CA");
      ASSERT_NE(nullptr, ca) << "run under tests/support/winTestLauncher --authd-ipc";
      ASSERT_TRUE(SSL_AddTrustedCAFile(ca));
      Quillan_VMRegisterCallback(QUILLAN_CALLBACK_STATE, OnState);
      Quillan_VMRegisterCallback(QUILLAN_CALLBACK_QUESTION, OnQuestion);
      Quillan_VMRegisterCallback(QUILLAN_CALLBACK_REVOKE, OnRevoke);
      Quillan_VMRegisterCallback(QUILLAN_CALLBACK_DEVICE, OnDevice);
   }

   void SetUp() override
   {
      VMStandinFixture::SetUp();
      gSeen.clear();
      gLog.clear();
   }
};

TEST_F(QuillanVMTest, ConnectDisconnectAndConnectAgain)
{
   QuillanVM *vm = NewVM("/vms/Alpha/Alpha.ruk", v11);
   ASSERT_NE(nullptr, vm);
   EXPECT_FALSE(Quillan_VMIsConnected(vm));
   EXPECT_EQ(vmErr_NOTCONNECTED, Quillan_VMGetLastError(vm, NULL));

   ASSERT_TRUE(Quillan_VMConnect(vm, false)) << LastText(vm);
   EXPECT_TRUE(Quillan_VMIsConnected(vm));
   EXPECT_EQ(vm, QuillanVMFind(vm->ipcThread));
   EXPECT_STREQ("/vmfs/volumes/store1/vms/Alpha/Alpha.ruk", vm->canonicalPath);
   EXPECT_EQ(1, vm->platform);   // a Windows host
   EXPECT_FALSE(vm->useVNC);
   EXPECT_EQ(1870, vm->appState[0]);
   EXPECT_EQ(1873, vm->appState[1]);
   EXPECT_TRUE(vm->appStateReceived);
   EXPECT_FALSE(vm->suspended);
   EXPECT_EQ(1, vm->guestOsPhase);
   EXPECT_STREQ("off", QuillanVMGetAppState(vm, false));
   EXPECT_STREQ("off", QuillanVMGetAppState(vm, true));

   EXPECT_FALSE(Quillan_VMConnect(vm, false));
   EXPECT_EQ(vmErr_ALREADYCONNECTED, Quillan_VMGetLastError(vm, NULL));

   IPCThread *first = vm->ipcThread;
   Quillan_VMDisconnect(vm);
   EXPECT_EQ(nullptr, vm->ipcThread);
   EXPECT_EQ(nullptr, QuillanVMFind(first));
   EXPECT_FALSE(Quillan_VMIsConnected(vm));
   EXPECT_EQ(vmErr_NOTCONNECTED, Quillan_VMGetLastError(vm, NULL));

   ASSERT_TRUE(Quillan_VMConnect(vm, false)) << LastText(vm);
   EXPECT_TRUE(Quillan_VMIsConnected(vm));

   // The server's side of the service, never starting the VM process.
   Quillan_VMDisconnect(vm);
   ASSERT_TRUE(Quillan_VMConnectNoStart(vm, true)) << LastText(vm);
   EXPECT_TRUE(Quillan_VMIsConnected(vm));

   // Another machine's words come from its own process.
   QuillanVM *other = Connected("/vms/Beta/on+suspended.ruk");
   EXPECT_EQ(1872, other->appState[0]);
   EXPECT_STREQ("on", QuillanVMGetAppState(other, false));
   EXPECT_NE(vm->ipcThread, other->ipcThread);
}

TEST_F(QuillanVMTest, ConnectExKeepsTheOldParametersOnFailure)
{
   QuillanVM *vm = NewVM("/vms/Alpha/Alpha.ruk", v11);
   QuillanConnectParams *params =
      Quillan_ConnectParamsNew(v11.host.c_str(), v11.port, user.c_str(), password.c_str());
   QuillanConnectParams *wrong =
      Quillan_ConnectParamsNew(v11.host.c_str(), v11.port, user.c_str(), "wrong");
   QuillanConnectParams *before = vm->params;
   for (const char *path : {"", (const char *)NULL}) {
      EXPECT_FALSE(Quillan_VMConnectEx(vm, params, path, false));
      EXPECT_EQ(vmErr_INVALIDARGS, Quillan_VMGetLastError(vm, NULL));
      EXPECT_EQ(before, vm->params);
      EXPECT_STREQ("/vms/Alpha/Alpha.ruk", vm->configPath);
   }
   EXPECT_FALSE(Quillan_VMConnectEx(vm, wrong, "/vms/Gamma/Gamma.ruk", false));
   EXPECT_EQ(vmErr_NOACCESS, Quillan_VMGetLastError(vm, NULL));
   EXPECT_EQ(before, vm->params);
   EXPECT_STREQ("/vms/Alpha/Alpha.ruk", vm->configPath);

   ASSERT_TRUE(Quillan_VMConnectEx(vm, params, "/vms/Gamma/Gamma.ruk", false)) << LastText(vm);
   EXPECT_STREQ("/vms/Gamma/Gamma.ruk", vm->configPath);
   EXPECT_STREQ("/vmfs/volumes/store1/vms/Gamma/Gamma.ruk", vm->canonicalPath);
   // Connected, a failing ConnectEx keeps the connection and what it was made with.
   EXPECT_FALSE(Quillan_VMConnectEx(vm, params, "/vms/Delta/Delta.ruk", false));
   EXPECT_EQ(vmErr_ALREADYCONNECTED, Quillan_VMGetLastError(vm, NULL));
   EXPECT_STREQ("/vms/Gamma/Gamma.ruk", vm->configPath);
   EXPECT_TRUE(Quillan_VMIsConnected(vm));
   Quillan_ConnectParamsDestroy(params);
   Quillan_ConnectParamsDestroy(wrong);
}

TEST_F(QuillanVMTest, RefusedConnections)
{
   QuillanVM *old = NewVM("/vms/Alpha/Alpha.ruk", v9);
   EXPECT_FALSE(Quillan_VMConnect(old, false));
   EXPECT_EQ(vmErr_BADVERSION, Quillan_VMGetLastError(old, NULL));
   EXPECT_EQ("Version mismatch: This Tamric Quillan API is newer than the server with which "
             "you are trying to connect (interface mismatch).  You may want to update the "
             "Tamric server.\n\n",
             LastText(old));
   EXPECT_EQ(nullptr, old->ipcThread);

   // Version texts missing: a broken peer, not a crash.
   QuillanVM *mute = NewVM("/vms/no-version.ruk", v11);
   EXPECT_FALSE(Quillan_VMConnect(mute, false));
   EXPECT_EQ(vmErr_GARBAGE, Quillan_VMGetLastError(mute, NULL));
   EXPECT_EQ(nullptr, mute->ipcThread);

   // The display over IPC has not landed: the connect is undone and says so.
   QuillanVM *display = NewVM("/vms/Alpha/Alpha.ruk", v11);
   EXPECT_FALSE(Quillan_VMConnect(display, true));
   EXPECT_EQ(vmErr_NOTSUPPORTED, Quillan_VMGetLastError(display, NULL));
   EXPECT_EQ(nullptr, display->ipcThread);

   EXPECT_EQ(nullptr, Quillan_VMNew(NULL, "/vms/Alpha/Alpha.ruk"));
   EXPECT_EQ(nullptr, Quillan_VMNew(servers_[0], ""));
}

// A service whose banner offers the display over VNC: the object reads the
// offer, and connects the display only to a machine that is on.
TEST_F(QuillanVMTest, DisplayOverVNCWhereTheServiceOffersIt)
{
   Target vnc;
   ASSERT_TRUE(ReadTarget("TAMRIC_TEST_AUTHD_VNC", &vnc));
   QuillanVM *off = NewVM("/vms/Alpha/Alpha.ruk", vnc);
   ASSERT_TRUE(Quillan_VMConnect(off, true)) << LastText(off);
   EXPECT_TRUE(off->useVNC);
   EXPECT_TRUE(off->connectDisplay);
   EXPECT_EQ(1, std::count(gLog.begin(), gLog.end(), "Quillan: use vnc for unifiedDraw\n"));
   // Asked again, the display is not over IPC: the object is connected already.
   EXPECT_FALSE(Quillan_VMConnect(off, true));
   EXPECT_EQ(vmErr_ALREADYCONNECTED, Quillan_VMGetLastError(off, NULL));

   // Powered on, the display connects at once; it has not landed, and the
   // machine's connection stays up.
   QuillanVM *on = NewVM("/vms/on/Beta.ruk", vnc);
   EXPECT_FALSE(Quillan_VMConnect(on, true));
   EXPECT_EQ(vmErr_NOTSUPPORTED, Quillan_VMGetLastError(on, NULL));
   EXPECT_TRUE(on->useVNC);
   EXPECT_TRUE(Quillan_VMIsConnected(on));

   // The same machine where the banner offers nothing: the display over IPC.
   QuillanVM *plain = NewVM("/vms/Alpha/Alpha.ruk", v11);
   ASSERT_TRUE(Quillan_VMConnect(plain, false)) << LastText(plain);
   EXPECT_FALSE(plain->useVNC);
   EXPECT_EQ(1, std::count(gLog.begin(), gLog.end(), "Quillan: use IPC for non-unifiedDraw\n"));
}

// Word changes reach the object; the callbacks run only when the state
// text changes, and not before the readiness word is known.
TEST_F(QuillanVMTest, StateWordsThroughTheCallbacks)
{
   QuillanVM *vm = Connected("/vms/Alpha/Alpha.ruk");
   ASSERT_TRUE(Run(vm, {"state 0 1872", "state 1 1875", "state 0 1871", "state 0 1870",
                        "state 1 1873", "guest 2", "tools 1", "soft 1", "state 7 1"}));
   EXPECT_EQ((std::vector<std::string>{"state unknown off on", "state unknown on off",
                                       "state unknown off suspended",
                                       "state unknown suspended off"}),
             gSeen);
   EXPECT_EQ(2, vm->guestOsPhase);
   EXPECT_EQ(1, vm->toolsRunningState);
   EXPECT_TRUE(vm->toolsStateChangesSupported);

   // Between states (1871) the saved-state flag is not recomputed.
   gSeen.clear();
   ASSERT_TRUE(Run(vm, {"state 0 1871", "state 1 1875"}));
   EXPECT_TRUE(gSeen.empty());
   EXPECT_FALSE(vm->suspended);
   ASSERT_TRUE(Run(vm, {"state 0 1870"}));
   EXPECT_EQ((std::vector<std::string>{"state unknown off suspended"}), gSeen);
   EXPECT_TRUE(vm->suspended);
   EXPECT_STREQ("suspended", QuillanVMGetAppState(vm, false));

   // A word outside the table is no state: no callback, no text.
   gSeen.clear();
   ASSERT_TRUE(Run(vm, {"state 0 99"}));
   EXPECT_TRUE(gSeen.empty());
   EXPECT_EQ(nullptr, QuillanVMGetAppState(vm, false));
}

TEST_F(QuillanVMTest, UnknownReadinessWaitsOnceUpToTheTimeOut)
{
   QuillanVM *vm = Connected("/vms/unready.ruk");
   ASSERT_TRUE(Run(vm, {"state 0 1872"}));
   EXPECT_TRUE(gSeen.empty());   // stored, no callback while readiness is unknown
   EXPECT_EQ(1872, vm->appState[0]);

   // The VM process never says: -7 after the object's (short) time-out.
   Quillan_VMSetTimeout(vm, 50);
   EXPECT_EQ(nullptr, QuillanVMGetAppState(vm, false));
   EXPECT_EQ(vmErr_TIMEOUT, Quillan_VMGetLastError(vm, NULL));
   EXPECT_TRUE(Quillan_VMIsConnected(vm));

   // It says while the object waits: the wait ends on the change.
   Quillan_VMSetTimeout(vm, (int)(kGenerousUs / 1000));
   DAZavo_SendMsg(445, vm->ipcThread, "state 2 1878");
   EXPECT_STREQ("on", QuillanVMGetAppState(vm, false));
}

TEST_F(QuillanVMTest, QuestionsWhileAnOperationWaits)
{
   QuillanVM *vm = Connected("/vms/Alpha/Alpha.ruk");
   vm->waiting = true;
   // A one-choice warning is answered at once; the answer lets the VM go on.
   DAZavo_SendMsg(445, vm->ipcThread, "onreply state 0 1872");
   DAZavo_SendMsg(445, vm->ipcThread, "question 0 2 7 The disk is almost full");
   ASSERT_TRUE(QuillanVMWaitForChange(vm, &vm->appState[0], NULL, kGenerousUs))
      << LastText(vm);
   EXPECT_EQ(1872, vm->appState[0]);
   EXPECT_EQ(nullptr, vm->questions);
   ASSERT_TRUE(Run(vm, {}));
   EXPECT_EQ((std::vector<std::string>{"question 7 warning The disk is almost full|OK",
                                       "state unknown off on"}),
             gSeen);

   // An error stays pending even then, and the VM waits for input.
   gSeen.clear();
   ASSERT_TRUE(Run(vm, {"question 0 3 8 Cannot open the disk|Retry|Cancel"}));
   ASSERT_NE(nullptr, vm->questions);
   EXPECT_EQ(8, vm->questions->question->id);
   EXPECT_STREQ("error", vm->questions->question->kind);
   EXPECT_NE(0, vm->appState[0] & QUILLAN_WAITS_FOR_INPUT);
   EXPECT_STREQ("on", QuillanVMGetAppState(vm, false));
   EXPECT_STREQ("stuck", QuillanVMGetAppState(vm, true));

   // A revoke of another id changes nothing; the right one ends it.
   ASSERT_TRUE(Run(vm, {"revoke 99 0 0"}));
   ASSERT_NE(nullptr, vm->questions);
   ASSERT_TRUE(Run(vm, {"revoke 8 0 5"}));
   EXPECT_EQ(nullptr, vm->questions);
   EXPECT_EQ(0, vm->appState[0] & QUILLAN_WAITS_FOR_INPUT);
   EXPECT_EQ((std::vector<std::string>{"question 8 error Cannot open the disk|Retry|Cancel",
                                       "revoke 8 LOCAL-GUI 5"}),
             gSeen);

   // Without choices: "OK", or "OK" and "Cancel" for an informing question.
   gSeen.clear();
   vm->waiting = false;
   ASSERT_TRUE(Run(vm, {"question 1 1 9 Install the tools?", "question 0 0 10 Started"}));
   EXPECT_EQ((std::vector<std::string>{"question 9 info Install the tools?|OK|Cancel",
                                       "question 10 info Started|OK"}),
             gSeen);
}

size_t
LinesWith(const std::string &part)
{
   return std::count_if(gLog.begin(), gLog.end(), [&](const std::string &line) {
      return line.find(part) != std::string::npos;
   });
}

// What a VM process sends is bounded before the library keeps it: the
// question text at 16 KiB, the choices at 64 of 1 KiB each; a question of
// an unknown kind and a device connect without a name are logged and
// dropped, and the object goes on.
TEST_F(QuillanVMTest, InputOfTheVMProcessIsBounded)
{
   QuillanVM *vm = Connected("/vms/B/on.ruk");
   std::string line = "question 0 3 11 " + std::string(20000, 't');
   line += "|" + std::string(2000, 'c');
   for (int i = 1; i < 70; i++) {
      line += "|choice" + std::to_string(i);
   }
   ASSERT_TRUE(Run(vm, {line.c_str()}));
   ASSERT_NE(nullptr, vm->questions);
   const QuillanQuestionRecord *q = vm->questions->question;
   EXPECT_EQ(11, q->id);
   EXPECT_EQ(16384u, strlen(q->text));
   ASSERT_EQ(64, q->choiceCount);
   EXPECT_EQ(1024u, strlen(q->choices[0]));
   EXPECT_STREQ("choice63", q->choices[63]);
   EXPECT_EQ(nullptr, q->choices[64]);
   EXPECT_EQ(1u, LinesWith("question 11 of /vms/B/on.ruk offers 70 choices; the first 64 "
                           "are kept"));
   std::string seen =
      "question 11 error " + std::string(16384, 't') + "|" + std::string(1024, 'c');
   for (int i = 1; i < 64; i++) {
      seen += "|choice" + std::to_string(i);
   }
   EXPECT_EQ(std::vector<std::string>{seen}, gSeen) << "the callback sees the bounded copy";
   ASSERT_TRUE(Run(vm, {"revoke 11 0 0"}));

   gSeen.clear();
   ASSERT_TRUE(Run(vm, {"question 9 0 12 What now?|Yes", "device ide1:0", "connect",
                        "connect ide1:0 /iso/a.iso"}));
   EXPECT_EQ(nullptr, vm->questions);
   EXPECT_EQ(1u, LinesWith("question 12 of /vms/B/on.ruk has an unknown kind 9; ignored"));
   EXPECT_EQ(1u, LinesWith("device connect without a device name"));
   EXPECT_EQ((std::vector<std::string>{"device ide1:0 /iso/a.iso 1"}), gSeen);
   EXPECT_TRUE(Quillan_VMIsConnected(vm));
}

// A non-interactive object gets its auto-answered question answered with
// the default choice and a log line, and the process goes on.
TEST_F(QuillanVMTest, NonInteractiveObjectAnswersWithTheDefault)
{
   QuillanVM *vm = NewVM("/vms/Alpha/Alpha.ruk", v11);
   EXPECT_TRUE(Quillan_VMSetInteractive(vm, false));
   ASSERT_TRUE(Quillan_VMConnect(vm, false)) << LastText(vm);
   vm->waiting = true;
   DAZavo_SendMsg(445, vm->ipcThread, "onreply state 0 1872");
   DAZavo_SendMsg(445, vm->ipcThread, "question 0 2 11 Low on memory");
   ASSERT_TRUE(QuillanVMWaitForChange(vm, &vm->appState[0], NULL, kGenerousUs))
      << LastText(vm);
   EXPECT_EQ(nullptr, vm->questions);
   bool logged = false;
   for (const std::string &line : gLog) {
      logged = logged || line.find("default choice") != std::string::npos;
   }
   EXPECT_TRUE(logged);
   EXPECT_TRUE(Quillan_VMIsConnected(vm));
}

TEST_F(QuillanVMTest, DevicesRegisterConnectAndReset)
{
   QuillanVM *vm = Connected("/vms/Alpha/Alpha.ruk");
   ASSERT_TRUE(Run(vm, {"device cdrom0", "device floppy0", "device cdrom0",
                        "connect cdrom0 /isos/tools.iso", "connect nosuch /x"}));
   EXPECT_EQ((std::vector<std::string>{"floppy0=-", "cdrom0=/isos/tools.iso+"}), Devices(vm));
   ASSERT_TRUE(Run(vm, {"connect cdrom0"}));
   EXPECT_EQ((std::vector<std::string>{"floppy0=-", "cdrom0=-"}), Devices(vm));
   EXPECT_EQ((std::vector<std::string>{"device cdrom0 /isos/tools.iso 1",
                                       "device cdrom0 (none) 0"}),
             gSeen);
   bool duplicate = false;
   for (const std::string &line : gLog) {
      duplicate = duplicate || line.find("Duplicate configurable device registration") !=
                                  std::string::npos;
   }
   EXPECT_TRUE(duplicate);
   ASSERT_TRUE(Run(vm, {"reset"}));
   EXPECT_TRUE(Devices(vm).empty());
}

// A VM process older than version 9 forgets its devices when the machine
// goes off; a newer one keeps them.
TEST_F(QuillanVMTest, PowerOffForgetsTheDevicesBeforeVersion9)
{
   struct Case {
      const Target *target;
      size_t left;
   } cases[] = {{&v11, 1}, {&v810, 0}};
   for (const Case &c : cases) {
      QuillanVM *vm = NewVM("/vms/on.ruk", *c.target);
      ASSERT_TRUE(Quillan_VMConnect(vm, false)) << LastText(vm);
      ASSERT_TRUE(Run(vm, {"device cdrom0", "state 0 1870"}));
      EXPECT_EQ(c.left, Devices(vm).size()) << c.target->port;
      EXPECT_EQ(1870, vm->appState[0]);
   }
}

// A VM process that goes, or sends a broken frame, leaves an object that
// reports it and a library that connects the next one.
TEST_F(QuillanVMTest, ALostOrBrokenVMProcess)
{
   for (const char *line : {"die", "garbage"}) {
      QuillanVM *vm = Connected("/vms/Alpha/Alpha.ruk");
      EXPECT_FALSE(Run(vm, {line})) << line;
      int code = Quillan_VMGetLastError(vm, NULL);
      EXPECT_TRUE(code == vmErr_DISCONNECT || code == vmErr_GARBAGE) << line << ": " << code;
      EXPECT_EQ(nullptr, vm->ipcThread) << line;
      // Afterwards the object is simply not connected.
      int32_t value;
      EXPECT_FALSE(Quillan_VMGetProductInfo(vm, 2, &value)) << line;
      EXPECT_EQ(vmErr_NOTCONNECTED, Quillan_VMGetLastError(vm, NULL)) << line;
      EXPECT_FALSE(Quillan_VMIsConnected(vm)) << line;
      EXPECT_EQ(vmErr_NOTCONNECTED, Quillan_VMGetLastError(vm, NULL)) << line;

      ASSERT_TRUE(Quillan_VMConnect(vm, false)) << line << ": " << LastText(vm);
      EXPECT_TRUE(Run(vm, {"state 0 1872"})) << line;
   }
}

// What every VM operation does first: the access check and the state check.
TEST_F(QuillanVMTest, SharedStepsOfOperations)
{
   struct Case {
      const char *path;
      int kind;
      int code;
      const char *text;
   } cases[] = {
      {"/vms/Alpha/Alpha.ruk", 1, 0, ""},
      {"/vms/refuse-access.ruk", 1, vmErr_NOACCESS,
       "Permission denied: You need write permission in order to power on"},
      {"/vms/refuse-access.ruk", 2, vmErr_NOACCESS,
       "Permission denied: You need write permission in order to power on"},
   };
   for (const Case &c : cases) {
      QuillanVM *vm = Connected(c.path);
      EXPECT_EQ(c.code == 0, QuillanVMAccessCheck(vm, c.kind, "power on")) << c.path;
      EXPECT_EQ(c.code, Quillan_VMGetLastError(vm, NULL)) << c.path;
      if (c.code != 0) {
         EXPECT_EQ(c.text, LastText(vm)) << c.kind;
      }
   }

   QuillanVM *vm = made_[0];
   QuillanClearLastError(&vm->error);
   EXPECT_TRUE(QuillanVMCheckState(vm, "off", "powerOn"));
   EXPECT_FALSE(QuillanVMCheckState(vm, "on", "powerOff"));
   EXPECT_EQ(vmErr_BADSTATE, Quillan_VMGetLastError(vm, NULL));
   EXPECT_NE(std::string::npos,
             LastText(vm).find("The requested operation (\"powerOff\") could not be completed "
                               "because it conflicted with the state of the virtual machine "
                               "(\"off\") at the time the request was received.  This error"));

   Quillan_VMDisconnect(vm);
   EXPECT_FALSE(QuillanVMCheckConnected(vm, false));
   EXPECT_EQ(vmErr_NOTCONNECTED, Quillan_VMGetLastError(vm, NULL));
   EXPECT_FALSE(QuillanVMCheckConnected(vm, true));
   EXPECT_EQ(vmErr_DISCONNECT, Quillan_VMGetLastError(vm, NULL));
}

void
PostEvent(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   Gui_EventPost(7, 2, 0, 0, "disk", "alice", "msg.disk.full", format, 0, args);
   va_end(args);
}

void
AppendEvent(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   Gui_EventAppend(7, 3, 0, "msg.disk.more", format, 0, args);
   va_end(args);
}

TEST_F(QuillanVMTest, EventsOnlyLog)
{
   PostEvent("Disk %s is %d%% full", "scsi0:0", 97);
   AppendEvent("%d MB left", 12);
   EXPECT_EQ((std::vector<std::string>{
                "Event(7): Severity 2, Module disk, User alice, id msg.disk.full\n",
                "Event (English): Disk scsi0:0 is 97% full\n",
                "EventAppend(7): type 3, id msg.disk.more, English: 12 MB left"}),
             gLog);
}

bool gKeepLog;

void
KeepLog(bool keep)
{
   gKeepLog = keep;
}

// The VM process's request that its client's log be kept goes to the
// host's log module (its hook).
TEST_F(QuillanVMTest, TheVMProcessAsksToKeepTheLog)
{
   RuntimeHooks hooks = {};
   hooks.logSetAlwaysKeep = KeepLog;
   RuntimeHooks_Install(&hooks);
   gKeepLog = false;
   QuillanVM *vm = Connected("/vms/L/on.ruk");
   ASSERT_TRUE(Run(vm, {"logkeep 1"}));
   EXPECT_TRUE(gKeepLog);
   ASSERT_TRUE(Run(vm, {"logkeep 0"}));
   EXPECT_FALSE(gKeepLog);
   EXPECT_TRUE(Quillan_VMIsConnected(vm));
}

TEST_F(QuillanVMTest, TimeOuts)
{
   QuillanVM *vm = Quillan_VMNewEx();
   made_.push_back(vm);
   EXPECT_EQ(120000, Quillan_VMGetTimeout(vm));
   EXPECT_EQ(120000, Quillan_VMSetTimeout(vm, 5));
   EXPECT_EQ(5000u, vm->timeoutUs);
   EXPECT_EQ(5, Quillan_VMSetTimeout(vm, -1));
   EXPECT_EQ(2147483647, Quillan_VMGetTimeout(vm));

   int current = 0;
   int wanted = 250;
   EXPECT_TRUE(Quillan_VMAccessTimeout(vm, QUILLAN_TIMEOUT_ID_DEFAULT, &wanted, &current));
   EXPECT_EQ(2147483647, current);
   EXPECT_EQ(250, Quillan_VMGetTimeout(vm));
   EXPECT_FALSE(Quillan_VMAccessTimeout(vm, 2, &wanted, &current));
   EXPECT_EQ(vmErr_INVALIDARGS, Quillan_VMGetLastError(vm, NULL));
}

} // namespace
