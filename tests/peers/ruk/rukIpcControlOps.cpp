/*
 * rukIpcControlOps.cpp --
 *
 *    The stand-in VM process's operations (see rukIpcControlOps.h).
 */

#include <glib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rukIpcControlOps.h"
#include "dazavo.h"
#include "ipc.h"

namespace rukstandin {

namespace {

// Word 0 takes the kPower values, word 1 the saved-state values and word 3 the kCommit values.
// They go out unchanged as the value of message 270.
enum {
   kPowerOff = 1870,
   kPowerBetween = 1871,
   kPowerOn = 1872,
   kNoSavedState = 1873,
   kSavedState = 1875,
   kCommitRunning = 1880,
   kCommitIdle = 1881,
};

// Points at the base side's own array, set by RegisterControlOps, so it must outlive the handlers
// and the timers. SendWord does the writing here, which keeps the array and what the client was
// told in step.
int32_t *gWords;
// The address of the base side's client pointer, read anew at each use: a timer may fire when no
// client is left, hence the NULL test before each send.
IPCThread **gClient;
std::string gPath;
// All but the switches' defaults comes from RegisterControlOps, which reads the path once; the
// lines of message 445 do not change them.
bool gSlow, gFast, gTools, gNoExit, gRefuseWrite, gNoChange;
std::string gProduct = "Tamric Atelier";
std::string gVersionText = "6.0.2 build-4711";
int32_t gPlatform = 2;
std::map<std::string, std::string> gConfig;
std::map<std::string, std::string> gBacking;
std::vector<std::string> gDevices = {"ide1:0", "floppy0"};
int32_t gGeneration = 1;
bool gModified;
// Commit copies this value when the request comes, so a "commitword" line sent afterwards affects
// only the next commit.
int32_t gCommitEnd = kCommitIdle;
std::string gRequests;
// These own the texts whose c_str() goes into args->out; a local string would be gone once the
// handler returns. The next answer built in the same string replaces the earlier text.
std::string gAnswer, gAnswer2;
std::vector<const char *> gWho = {"alice", "bob"};

// Compares whole words, not parts of them: "/tmp/slow+tools.cfg" holds "", "tmp", "slow", "tools"
// and "cfg", so "slow" matches and "slo" does not.
bool
PathSays(const char *word)
{
   size_t at = 0;
   // The test allows `at` to equal the size: after a trailing separator one last empty word is
   // compared, which std::string permits at that position.
   while (at <= gPath.size()) {
      size_t end = gPath.find_first_of("/.+", at);
      if (gPath.compare(at, end == std::string::npos ? std::string::npos : end - at, word) == 0) {
         return true;
      }
      if (end == std::string::npos) {
         break;
      }
      at = end + 1;
   }
   return false;
}

// Keeps the numbers in order of arrival for "standin.requests". Handlers that do not call it, such
// as the status queries, leave no trace there.
void
Note(int number)
{
   gRequests += (gRequests.empty() ? "" : " ") + std::to_string(number);
}

// The array changes even when no client is connected, so later requests are judged by the new
// state.
void
SendWord(int32_t index, int32_t value)
{
   gWords[index] = value;
   if (*gClient != NULL) {
      DAZavo_SendMsg(270, *gClient, index, value);
   }
}

/* Steps of one change: each a word index and value, or -1 and a guest phase. */
typedef std::vector<std::pair<int32_t, int32_t>> Steps;

/* Sends the steps one after the other, as one burst. */
void
RunSteps(const Steps &steps)
{
   for (size_t i = 0; i < steps.size(); i++) {
      // A negative index marks a guest phase, which is sent but kept in no word: {-1, 2} sends
      // message 271 with 2.
      if (steps[i].first < 0) {
         if (*gClient != NULL) {
            DAZavo_SendMsg(271, *gClient, steps[i].second);
         }
      } else {
         SendWord(steps[i].first, steps[i].second);
      }
   }
}

// Takes over the heap copy that Change made and frees it. G_SOURCE_REMOVE makes the timer fire
// once, so the freed copy is not used again.
gboolean
RunLater(gpointer data)
{
   Steps *steps = static_cast<Steps *>(data);
   RunSteps(*steps);
   delete steps;
   return G_SOURCE_REMOVE;
}

/*
 * A change after the request (and its reply), from the main loop, or on
 * a timer ("slow"); "fast" makes a soft request's change come before
 * its reply, all at once.
 */
void
Change(const Steps &steps, bool beforeReply)
{
   // "slow" is tested first, so with both switches a soft request's change still waits the 50 ms.
   if (gSlow) {
      // The steps are copied because the caller's list is often a temporary that ends long before
      // the timer fires.
      g_timeout_add(50, RunLater, new Steps(steps));
   } else if (beforeReply) {
      RunSteps(steps);
   } else {
      // A timer of its own priority: an idle source would wait behind the
      // IPC layer's periodic work.
      g_timeout_add(0, RunLater, new Steps(steps));
   }
}

// From a saved state the list is {0, 1871}, {1, 1873}, {0, 1872}: the saved state goes away
// between "between" and "on". Without one, the middle step is left out. Word 1 is read now, not
// when the steps run.
Steps
PowerOnSteps()
{
   Steps steps = {{0, kPowerBetween}};
   if (gWords[1] == kSavedState) {
      steps.push_back({1, kNoSavedState});
   }
   steps.push_back({0, kPowerOn});
   return steps;
}

// The request is noted even when the machine is not off and nothing follows; the same goes for the
// other hard requests.
void
HardPowerOn(DAZavoArgs *args)
{
   Note(533);
   if (gWords[0] == kPowerOff) {
      Change(PowerOnSteps(), false);
   }
}

void
HardPowerOff(DAZavoArgs *args)
{
   Note(534);
   if (gWords[0] == kPowerOn) {
      Change({{0, kPowerOff}}, false);
   }
}

void
HardReset(DAZavoArgs *args)
{
   Note(535);
   if (gWords[0] == kPowerOn) {
      Change({{0, kPowerOff}, {0, kPowerBetween}, {0, kPowerOn}}, false);
   }
}

// Drops the client's connection and does not end the process here.
void
RequestExit(DAZavoArgs *args)
{
   Note(536);
   if (!gNoExit && *gClient != NULL) {
      IPC_Disconnect(*gClient);
   }
}

void
Suspend(DAZavoArgs *args)
{
   Note(390);
   if (gWords[0] == kPowerOn) {
      // The saved-state word goes first, so a client that sees the power go off already knows that
      // a state was saved.
      Change({{1, kSavedState}, {0, kPowerOff}}, false);
   }
}

/* A soft request: the tools decide; the change comes as the switches say. */
int32_t
Soft(int number, const Steps &steps)
{
   // Noted before the tools are asked, so a refused request is listed too. The result is 0 without
   // tools and 1 otherwise, also when "nochange" keeps the steps from running.
   Note(number);
   if (!gTools) {
      return 0;
   }
   if (!gNoChange) {
      // With "fast" the steps run inside the handler, and so before its return value can go out as
      // the reply.
      Change(steps, gFast);
   }
   return 1;
}

int32_t
SoftPowerOn(DAZavoArgs *args)
{
   // A machine that is not off still gets the tools' answer, but with an empty list of steps.
   return gWords[0] == kPowerOff ? Soft(546, PowerOnSteps()) : Soft(546, {});
}

int32_t
SoftResume(DAZavoArgs *args)
{
   return Soft(549, PowerOnSteps());
}

int32_t
SoftHalt(DAZavoArgs *args)
{
   return Soft(547, {{0, kPowerOff}});
}

int32_t
SoftReboot(DAZavoArgs *args)
{
   // A reboot leaves the power word alone; the client sees only guest phase 2 and then phase 1.
   return Soft(548, {{-1, 2}, {-1, 1}});
}

int32_t
SoftSuspend(DAZavoArgs *args)
{
   return Soft(550, {{1, kSavedState}, {0, kPowerOff}});
}

// Argument 0 halts and any other value reboots, with the same steps as SoftHalt and SoftReboot.
// The number noted is 522, which tells it apart from 547 and 548.
int32_t
HaltReboot(DAZavoArgs *args)
{
   return args->in[0].u.d == 0 ? Soft(522, {{0, kPowerOff}}) : Soft(522, {{-1, 2}, {-1, 1}});
}

int32_t
AccessCheck(DAZavoArgs *args)
{
   Note(382);
   if (PathSays("refuse-access")) {
      return 0;
   }
   // "refuse-access" has already refused every kind; "refuse-write" refuses kind 2 alone.
   return args->in[0].u.d == 2 && gRefuseWrite ? 0 : 1;
}

void
Version(DAZavoArgs *args)
{
   *static_cast<const char **>(args->out[0]) = gProduct.c_str();
   *static_cast<const char **>(args->out[1]) = gVersionText.c_str();
}

void
VersionExtended(DAZavoArgs *args)
{
   // Fills the first two results, which both version requests share.
   Version(args);
   *static_cast<const char **>(args->out[2]) = "build-4711";
   *static_cast<int32_t *>(args->out[3]) = gPlatform;
}

void
ConfigGet(DAZavoArgs *args)
{
   Note(432);
   const char *name = args->in[1].u.s;
   // The NULL test must come first, as no std::string key can be made from a null pointer. For a
   // NULL or unknown name the result is left untouched.
   auto it = name != NULL ? gConfig.find(name) : gConfig.end();
   if (it != gConfig.end()) {
      gAnswer = it->second;
      *static_cast<const char **>(args->out[0]) = gAnswer.c_str();
   }
}

// Splits at the first "=": "a=b=c" gives "a" the value "b=c". A line without "=" becomes a name
// with an empty value. Blanks and quotes are kept as they are.
void
SetLine(const std::string &line)
{
   size_t eq = line.find('=');
   gConfig[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
}

int32_t
ConfigSetFromString(DAZavoArgs *args)
{
   Note(451);
   // Changes the entry without raising gGeneration, unlike SetChanges.
   SetLine(args->in[0].u.s != NULL ? args->in[0].u.s : "");
   return 0;
}

int32_t
Generation(DAZavoArgs *args)
{
   Note(545);
   return gGeneration;
}

/* Marshalled entries: name, NUL, then 0 with the value and NUL, or 1. */
void
SetChanges(DAZavoArgs *args)
{
   Note(544);
   int32_t generation = args->in[0].u.d;
   const char *data = static_cast<const char *>(args->in[1].u.block.data);
   int32_t length = args->in[1].u.block.length;
   // Changes made against another generation are dropped whole, and message 274 is sent instead.
   // With gGeneration at 1, a request for 1 is applied and raises it to 2, so a second request for
   // 1 is refused.
   if (generation != gGeneration) {
      if (*gClient != NULL) {
         DAZavo_SendMsg(274, *gClient);
      }
      return;
   }
   // For the five bytes "a", NUL, 0, "b", NUL: the name is one byte long, `at` moves to 2, the
   // flag there is 0, the value starts at 3, and `at` ends at 5. strnlen is bounded by what is
   // left, so a missing last NUL does no harm.
   int32_t at = 0;
   while (at < length) {
      const char *name = data + at;
      size_t n = strnlen(name, (size_t)(length - at));
      at += (int32_t)n + 1;
      // A name with no flag byte after it ends the list and is ignored.
      if (at >= length) {
         break;
      }
      if (data[at++] != 0) {
         // A removed entry stays in the map with an empty text, so ConfigGet answers it with ""
         // and not as an unknown name.
         gConfig[std::string(name, n)] = "";
         continue;
      }
      const char *value = data + at;
      size_t v = strnlen(value, (size_t)(length - at));
      gConfig[std::string(name, n)] = std::string(value, v);
      at += (int32_t)v + 1;
   }
   // One step per accepted request, however many entries it held.
   gGeneration++;
}

int32_t
Modified(DAZavoArgs *args)
{
   Note(446);
   return gModified ? 1 : 0;
}

void
OpenConfig(DAZavoArgs *args)
{
   Note(492);
   // Undoes a "modified" line, so the next request 446 answers 0.
   gModified = false;
}

void
SaveConfig(DAZavoArgs *args)
{
   Note(493);
}

void
EnumerateDevices(DAZavoArgs *args)
{
   Note(449);
   gAnswer.clear();
   for (const std::string &d : gDevices) {
      gAnswer += (gAnswer.empty() ? "" : " ") + d;
   }
   *static_cast<const char **>(args->out[0]) = gAnswer.c_str();
}

/* A connect or disconnect: the report (277) follows the request. */
void
DeviceConnect(int number, DAZavoArgs *args)
{
   Note(number);
   std::string name = args->in[0].u.s != NULL ? args->in[0].u.s : "";
   bool connect = args->in[1].u.d != 0;
   auto it = gBacking.find(name);
   // Without a "backing" line the device node is assumed: "floppy0" connects to "/dev/floppy0".
   std::string backing = it != gBacking.end() ? it->second : "/dev/" + name;
   if (*gClient != NULL) {
      // A NULL text in place of the backing reports a disconnect.
      DAZavo_SendMsg(277, *gClient, name.c_str(), connect ? backing.c_str() : NULL);
   }
}

void
RequestDeviceConnect(DAZavoArgs *args)
{
   DeviceConnect(460, args);
}

void
OldDeviceConnect(DAZavoArgs *args)
{
   DeviceConnect(462, args);
}

void
ToolInstallBegin(DAZavoArgs *args)
{
   Note(510);
}

void
ToolInstallEnd(DAZavoArgs *args)
{
   Note(511);
}

void
Commit(DAZavoArgs *args)
{
   Note(126);
   Change({{3, kCommitRunning}, {3, gCommitEnd}}, false);
}

void
AddRedo(DAZavoArgs *args)
{
   Note(127);
}

int32_t
Capabilities(DAZavoArgs *args)
{
   return 7;
}

int32_t
Clients(DAZavoArgs *args)
{
   return 2;
}

void
Username(DAZavoArgs *args)
{
   *static_cast<const char **>(args->out[0]) = "alice";
}

int32_t
VMID(DAZavoArgs *args)
{
   return 42;
}

int32_t
RukPid(DAZavoArgs *args)
{
   return 4242;
}

int32_t
ToolsState(DAZavoArgs *args)
{
   return gTools ? 7 : 0;
}

int32_t
ToolsLastActive(DAZavoArgs *args)
{
   return 5;
}

// Hands out gWho's own storage, which stays valid because the vector is not changed after its
// start.
void
Who(DAZavoArgs *args)
{
   *static_cast<int32_t *>(args->out[0]) = 3;
   *static_cast<const char ***>(args->out[1]) = gWho.data();
   *static_cast<int32_t *>(args->out[2]) = (int32_t)gWho.size();
}

void
ResumedSession(DAZavoArgs *args)
{
   if (*gClient != NULL) {
      DAZavo_SendMsg(278, *gClient, 1);
   }
}

// Returns 1 with a text, or 0 for an unknown or NULL name, with the result left untouched.
int32_t
Statistic(DAZavoArgs *args)
{
   std::string name = args->in[0].u.s != NULL ? args->in[0].u.s : "";
   if (name == "standin.requests") {
      // The list moves to gAnswer2 before it is cleared, as the reply needs a text that outlives
      // this call.
      gAnswer2 = gRequests;
      gRequests.clear();
   } else if (name == "vm.heartbeat") {
      // Leading blanks, a sign and a word after the number: a reader that expects bare digits does
      // not get them.
      gAnswer2 = "  +123 beats";
   } else if (name == "vm.uptime") {
      gAnswer2 = "3600";
   } else {
      return 0;
   }
   *static_cast<const char **>(args->out[0]) = gAnswer2.c_str();
   return 1;
}

} // namespace

void
RegisterControlOps(int32_t *words, IPCThread **client, const std::string &cfgPath)
{
   gWords = words;
   gClient = client;
   // Must come before the first PathSays, which searches gPath.
   gPath = cfgPath;
   gSlow = PathSays("slow");
   gFast = PathSays("fast");
   gTools = PathSays("tools");
   gNoExit = PathSays("noexit");
   gRefuseWrite = PathSays("refuse-write");
   gNoChange = PathSays("nochange");
   // "dunmore" wins when the path also says "server".
   if (PathSays("dunmore")) {
      gProduct = "Tamric Dunmore Server";
   } else if (PathSays("server")) {
      gProduct = "Tamric Server";
   }
   if (PathSays("v1_0_0")) {
      gVersionText = "1.0.0";
   } else if (PathSays("v1_0_2")) {
      gVersionText = "1.0.2";
   }
   gPlatform = PathSays("linux") ? 1 : 2;
   gConfig["guestOS"] = "otherlinux";
   gConfig["memsize"] = "256";
   gConfig["log.filename"] = "ruk.log";
   if (PathSays("exitonhlt")) {
      gConfig["gui.ExitOnCLIHLT"] = "TRUE";
   }

   if (PathSays("no-version")) {
      // The base side's silent version stays.
   } else {
      // The base side already has handlers for these numbers and for 382, so they are replaced,
      // not registered.
      DAZavo_ReplaceHandler(4, 1, Version);
      DAZavo_ReplaceHandler(5, 1, VersionExtended);
   }
   DAZavo_ReplaceReturnHandler(382, 1, AccessCheck);
   // Functions that return an int32_t go in through the Return variants; the void ones give their
   // results, if any, through args->out.
   DAZavo_RegisterHandler(126, 1, Commit);
   DAZavo_RegisterHandler(127, 1, AddRedo);
   DAZavo_RegisterReturnHandler(380, 1, Capabilities);
   DAZavo_RegisterHandler(390, 1, Suspend);
   DAZavo_RegisterHandler(432, 1, ConfigGet);
   DAZavo_RegisterReturnHandler(446, 1, Modified);
   DAZavo_RegisterHandler(449, 1, EnumerateDevices);
   DAZavo_RegisterReturnHandler(451, 1, ConfigSetFromString);
   DAZavo_RegisterHandler(460, 1, RequestDeviceConnect);
   DAZavo_RegisterHandler(462, 1, OldDeviceConnect);
   DAZavo_RegisterHandler(492, 1, OpenConfig);
   DAZavo_RegisterHandler(493, 1, SaveConfig);
   DAZavo_RegisterHandler(510, 1, ToolInstallBegin);
   DAZavo_RegisterHandler(511, 1, ToolInstallEnd);
   DAZavo_RegisterReturnHandler(520, 1, ToolsLastActive);
   DAZavo_RegisterReturnHandler(522, 1, HaltReboot);
   DAZavo_RegisterReturnHandler(524, 1, ToolsState);
   DAZavo_RegisterHandler(533, 1, HardPowerOn);
   DAZavo_RegisterHandler(534, 1, HardPowerOff);
   DAZavo_RegisterHandler(535, 1, HardReset);
   DAZavo_RegisterHandler(536, 1, RequestExit);
   DAZavo_RegisterReturnHandler(537, 1, VMID);
   DAZavo_RegisterReturnHandler(538, 1, RukPid);
   DAZavo_RegisterHandler(544, 1, SetChanges);
   DAZavo_RegisterReturnHandler(545, 1, Generation);
   DAZavo_RegisterReturnHandler(546, 1, SoftPowerOn);
   DAZavo_RegisterReturnHandler(547, 1, SoftHalt);
   DAZavo_RegisterReturnHandler(548, 1, SoftReboot);
   DAZavo_RegisterReturnHandler(549, 1, SoftResume);
   DAZavo_RegisterReturnHandler(550, 1, SoftSuspend);
   DAZavo_RegisterReturnHandler(574, 1, Clients);
   DAZavo_RegisterHandler(575, 1, Who);
   DAZavo_RegisterHandler(578, 1, Username);
   DAZavo_RegisterHandler(599, 1, ResumedSession);
   DAZavo_RegisterReturnHandler(610, 1, Statistic);
}

// Reads the values that follow the verb from `in`. An unknown verb leaves the stream as it was.
bool
RunControlOpsLine(const std::string &verb, std::istream &in)
{
   if (verb == "modified") {
      int v = 0;
      in >> v;
      gModified = v != 0;
   } else if (verb == "generation") {
      in >> gGeneration;
   } else if (verb == "backing") {
      std::string name, backing;
      in >> name >> backing;
      // Replaces an earlier backing for the name; DeviceConnect looks it up at the next request.
      gBacking[name] = backing;
   } else if (verb == "commitword") {
      in >> gCommitEnd;
   } else {
      return false;
   }
   return true;
}

} // namespace rukstandin
