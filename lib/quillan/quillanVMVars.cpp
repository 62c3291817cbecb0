/*
 * quillanVMVars.cpp --
 *
 *    A VM's named variables: the one dispatcher that reads them
 *    ("Config.", "Resource." and "Status." names, case-sensitive, by whole
 *    name or by prefix), the setter (only "Resource." names), the typed
 *    getters layered on the dispatcher, the configuration, resource and
 *    guest-information helpers, the tools and resumed-session queries, the
 *    connected users and the summary record.  Texts the VM process sends
 *    are peer input: a missing reply text is "no such variable", never a
 *    crash.
 */

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "dazavo.h"
#include "quillanInt.h"
#include "runtimeHooks.h"
#include "str.h"

// Reads and writes a VM's variables by dotted names. A read enters through Quillan_VMGetAsString,
// which sends "Resource." names to the server daemon and passes the rest to GetVariable and, from
// there, to the "Status." branches. These build their answers in malloc memory, and
// QuillanHandOverString converts the result once, on the way out. The numeric getters parse such a
// text, and the prefix helpers join a full name before they take the same path. Failure is NULL or
// false with the reason in vm->error, where an unknown name gives vmErr_NOPROPERTY.
#define QUILLAN_FILE_TAG "F(2113)"

namespace {

enum {
   kAccessWrite = 2,
   kAclGetCapabilities = 380,
   kConfigGetAsString = 432,
   kConfigDBEnumerateDevices = 449,
   kConfigFileGetFullPath = 450,
   kConfigDBSetFromString = 451,
   kToolsLastActive = 520,
   kToolsGetGuestOsPhase = 523,
   kToolsGetState = 524,
   kRukGetVMID = 537,
   kRukGetRUKPID = 538,
   kVuiNumberOfClients = 574,
   kVuiWho = 575,
   kVuiGetUsername = 578,
   kVuiGetResumedSession = 599,
   kMStatQuery = 610,
};

/* The configuration class of message 432. */
const int32_t kConfigClass = 11;

/* Bits of the tools state word (524). */
const int32_t kToolsSeen = 1;
const int32_t kToolsSoftPowerCapable = 6;
const int32_t kToolsSoftPowerPending = 8;

/* Each name that Quillan_VMInfo reports, in order. */
const char *const kInfoNames[] = {"Config.filename", "Config.guestOS", "Config.memsize",
                                  "Config.log.filename"};

bool
StartsWith(const char *s, const char *prefix, const char **rest)
{
   // On a match the rest points into the given text and needs no freeing; without one it is left
   // unset.
   size_t n = strlen(prefix);
   if (strncmp(s, prefix, n) != 0) {
      return false;
   }
   *rest = s + n;
   return true;
}

/* After a request: a lost connection is -13. */
bool
Up(QuillanVM *vm)
{
   return QuillanVMCheckConnected(vm, true);
}

// Returns NULL so that a caller can record the error and leave in one statement.
char *
NoProperty(QuillanVM *vm)
{
   Quillan_VMSetError(vm, vmErr_NOPROPERTY, NULL);
   return NULL;
}

/* A number as a library-memory text. */
char *
Decimal(int32_t value)
{
   // The longest value, -2147483648, takes 11 characters and a terminator, so 16 bytes are enough.
   char text[16];
   Str_Snprintf(text, sizeof text, "%d", value);
   char *copy = strdup(text);
   QUILLAN_MEM_ALLOC(copy);
   return copy;
}

char *
Copy(const char *text)
{
   char *copy = strdup(text);
   QUILLAN_MEM_ALLOC(copy);
   return copy;
}

/* A text reply of the VM process; none is "no such variable". */
char *
TextReply(QuillanVM *vm, char *reply)
{
   // Takes over the reply: it is returned to the caller, or freed here when the connection was
   // lost after a text had arrived.
   if (!Up(vm)) {
      free(reply);
      return NULL;
   }
   return reply != NULL ? reply : NoProperty(vm);
}

char *
IntegerReply(QuillanVM *vm, int number)
{
   // A reply of 0 is a valid result and becomes "0"; only a lost connection gives NULL.
   int32_t value = 0;
   DAZavo_SendMsg(number, vm->ipcThread, &value);
   return Up(vm) ? Decimal(value) : NULL;
}

int
PeerVersion(QuillanVM *vm)
{
   int minor = 0;
   return IPC_GetThreadInterfaceVersion(vm->ipcThread, &minor);
}

const char *
PlatformName(const char *product, int32_t platform)
{
   switch (platform) {
   case 1:
      // Platform 1 goes by two names, and the exact product text chooses between them. Numbers
      // other than 1 and 2 are shown as unknown and do not fail the query.
      return strcmp(product, "Tamric Dunmore Server") == 0 ? "Svcdeck" : "Linux";
   case 2:
      return "Win32";
   default:
      return "Unknown platform";
   }
}

char *
VersionText(QuillanVM *vm)
{
   char *product, *version, *build;
   int32_t platform;
   // After success the three texts belong to this function, which frees them once they are
   // formatted.
   if (!QuillanVMGetVersionInfo(vm, &product, &version, &build, &platform)) {
      return NULL;
   }
   char *text = Str_Asprintf(NULL, "%s (%s) Version %s Build %s", product,
                             PlatformName(product, platform), version, build);
   QUILLAN_MEM_ALLOC(text);
   free(product);
   free(version);
   free(build);
   return text;
}

bool
QuestionsChanged(QuillanVM *vm, void *data)
{
   return vm->questions != data;
}

QuillanPendingQuestion *
FindQuestion(QuillanVM *vm, int32_t id)
{
   for (QuillanPendingQuestion *q = vm->questions; q != NULL; q = q->next) {
      if (q->question->id == id) {
         return q;
      }
   }
   return NULL;
}

/* A decimal number that is all of `text` (for names, not peer replies). */
bool
WholeNumber(const char *text, size_t length, int32_t *value)
{
   // The limit keeps the copy inside the buffer and the value inside a long long. Ten characters
   // hold 2147483647, but -2147483648 has eleven and is refused.
   if (length == 0 || length > 10) {
      return false;
   }
   char digits[12];
   memcpy(digits, text, length);
   digits[length] = '\0';
   char *end;
   // Anything left after the digits refuses the text: "12x" stops at the x. The text "9999999999"
   // is read whole and then fails the range test.
   long long v = strtoll(digits, &end, 10);
   if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) {
      return false;
   }
   *value = (int32_t)v;
   return true;
}

/* "Status.question." + rest. */
char *
Question(QuillanVM *vm, const char *rest)
{
   if (strcmp(rest, "current") == 0) {
      if (vm->questions == NULL) {
         const char *state = QuillanVMGetAppState(vm, true);
         // A stuck VM whose question has not arrived yet gets timeoutUs to deliver it. In another
         // state an empty list means no such variable at once.
         if (state != NULL && strcmp(state, "stuck") == 0 &&
             !QuillanVMWaitUntil(vm, QuestionsChanged, NULL, vm->timeoutUs)) {
            return NULL;
         }
      }
      QuillanPendingQuestion *first = NULL;
      // A question already answered can stay listed while its answer is under way, so the current
      // one is the first without an answer.
      for (QuillanPendingQuestion *q = vm->questions; q != NULL; q = q->next) {
         if (!q->answered) {
            first = q;
            break;
         }
      }
      return first != NULL ? Decimal(first->question->id) : NoProperty(vm);
   }
   // The id stands between "Status.question." and the next ".".
   const char *dot = strchr(rest, '.');
   int32_t id = 0;
   // For "7.choices.2" the dot is at index 1, so "7" is read as the id and the field becomes
   // "choices.2". A name with nothing before or after the dot is no variable.
   if (dot == NULL || dot[1] == '\0' || !WholeNumber(rest, (size_t)(dot - rest), &id)) {
      return NoProperty(vm);
   }
   QuillanPendingQuestion *entry = FindQuestion(vm, id);
   if (entry == NULL) {
      return NoProperty(vm);
   }
   const QuillanQuestionRecord *q = entry->question;
   const char *field = dot + 1;
   const char *choice;
   if (strcmp(field, "text") == 0) {
      // A missing text is given as an empty one, because NULL would tell the caller that the read
      // failed.
      return Copy(q->text != NULL ? q->text : "");
   }
   if (strcmp(field, "choices.number") == 0) {
      return Decimal(q->choiceCount);
   }
   int32_t n = 0;
   // With three choices "choices.0" to "choices.2" are answered, while "choices.3" falls through
   // to no such variable.
   if (StartsWith(field, "choices.", &choice) && WholeNumber(choice, strlen(choice), &n) &&
       n >= 0 && n < q->choiceCount) {
      return Copy(q->choices[n] != NULL ? q->choices[n] : "");
   }
   return NoProperty(vm);
}

/* "Status.guest." + rest. */
char *
Guest(QuillanVM *vm, const char *rest)
{
   if (strcmp(rest, "state") == 0) {
      int32_t phase = 0;
      DAZavo_SendMsg(kToolsGetGuestOsPhase, vm->ipcThread, &phase);
      if (!Up(vm)) {
         return NULL;
      }
      // Any phase but 1 and 2, the initial 0 included, reads as unknown.
      return Copy(phase == 1 ? "running" : phase == 2 ? "halting/rebooting" : "unknown");
   }
   const char *tool;
   if (!StartsWith(rest, "tools.", &tool)) {
      return NoProperty(vm);
   }
   int32_t mask;
   if (strcmp(tool, "seen") == 0) {
      mask = kToolsSeen;
   } else if (strcmp(tool, "softPowerCapable") == 0) {
      mask = kToolsSoftPowerCapable;
   } else if (strcmp(tool, "softPowerPending") == 0) {
      mask = kToolsSoftPowerPending;
   } else {
      return NoProperty(vm);
   }
   int32_t state = 0;
   DAZavo_SendMsg(kToolsGetState, vm->ipcThread, &state);
   if (!Up(vm)) {
      return NULL;
   }
   // The softPowerCapable mask covers two bits, and either is enough. A state of 12 gives 12 & 6 =
   // 4 and so "1" for it, 12 & 8 = 8 and "1" for softPowerPending, but 12 & 1 = 0 and "0" for
   // seen.
   return Copy((state & mask) != 0 ? "1" : "0");
}

bool
ResumedSessionArrived(QuillanVM *vm, void *data)
{
   return !vm->resumedSessionPending;
}

bool
GetResumedSession(QuillanVM *vm, bool *resumed)
{
   QuillanClearLastError(&vm->error);
   if (!QuillanVMIsUp(vm)) {
      Quillan_VMSetError(vm, vmErr_DISCONNECT, NULL);
      return false;
   }
   if (PeerVersion(vm) < 8) {
      Quillan_VMSetError(vm, vmErr_NOTSUPPORTED, NULL);
      return false;
   }
   // Must be set before the request, or ResumedSessionArrived would hold at once and an old
   // resumedSession would be returned. The request has no reply argument; the answer shows in
   // these two fields while the poll loop runs.
   vm->resumedSessionPending = true;
   DAZavo_SendMsg(kVuiGetResumedSession, vm->ipcThread);
   if (!QuillanVMWaitUntil(vm, ResumedSessionArrived, NULL, vm->timeoutUs)) {
      Log("Failed to get resumed session information from the RUK.");
      return false;
   }
   *resumed = vm->resumedSession;
   return true;
}

/* "Status." + rest. */
char *
Status(QuillanVM *vm, const char *rest)
{
   const char *tail;
   if (strcmp(rest, "power") == 0) {
      const char *state = QuillanVMGetAppState(vm, true);
      if (state == NULL) {
         // A word outside the table records nothing itself.
         if (vm->error.code == vmErr_NOERR) {
            Quillan_VMSetError(vm, vmErr_GARBAGE, "The virtual machine reported an unknown state");
         }
         return NULL;
      }
      return Copy(state);
   }
   if (strcmp(rest, "username") == 0) {
      char *name = NULL;
      DAZavo_SendMsg(kVuiGetUsername, vm->ipcThread, &name);
      return TextReply(vm, name);
   }
   if (strcmp(rest, "version") == 0) {
      return VersionText(vm);
   }
   if (strcmp(rest, "capabilities") == 0) {
      return IntegerReply(vm, kAclGetCapabilities);
   }
   if (strcmp(rest, "remoteConnections.number") == 0) {
      return IntegerReply(vm, kVuiNumberOfClients);
   }
   if (strcmp(rest, "devices") == 0) {
      char *list = NULL;
      DAZavo_SendMsg(kConfigDBEnumerateDevices, vm->ipcThread, &list);
      return TextReply(vm, list);
   }
   // Unlike the bare name "devices" above, this one has a tail that names a single device. A
   // device without a backing gives an empty text, and a failed query gives no such variable.
   if (StartsWith(rest, "devices.", &tail)) {
      char *backing = NULL;
      if (!QuillanVMGetDeviceBacking(vm, tail, &backing)) {
         return NoProperty(vm);
      }
      return backing != NULL ? backing : Copy("");
   }
   if (StartsWith(rest, "stats.", &tail)) {
      char *value = NULL;
      uint8_t found = 0;
      DAZavo_SendMsg(kMStatQuery, vm->ipcThread, tail, &value, &found);
      return TextReply(vm, value);
   }
   if (strcmp(rest, "id") == 0) {
      return IntegerReply(vm, kRukGetVMID);
   }
   if (strcmp(rest, "pid") == 0) {
      // Peers below version 8 are not asked; for them the variable counts as undefined.
      return PeerVersion(vm) >= 8 ? IntegerReply(vm, kRukGetRUKPID) : NoProperty(vm);
   }
   if (strcmp(rest, "resume.repeatable.resumed_session") == 0) {
      bool resumed = false;
      return GetResumedSession(vm, &resumed) ? Copy(resumed ? "true" : "false") : NULL;
   }
   if (StartsWith(rest, "guest.", &tail)) {
      return Guest(vm, tail);
   }
   if (StartsWith(rest, "question.", &tail)) {
      return Question(vm, tail);
   }
   return NoProperty(vm);
}

/* The dispatcher's answer in library memory. */
char *
GetVariable(QuillanVM *vm, const char *name)
{
   const char *rest;
   // Must come before the "Config." prefix, which would match as well and ask for an ordinary
   // setting called "filename" instead of the full path.
   if (strcmp(name, "Config.filename") == 0) {
      char *path = NULL;
      DAZavo_SendMsg(kConfigFileGetFullPath, vm->ipcThread, &path);
      return TextReply(vm, path);
   }
   if (StartsWith(name, "Config.", &rest)) {
      char *value = NULL;
      // The peer gets the name without its prefix, so "Config.memsize" asks for "memsize".
      DAZavo_SendMsg(kConfigGetAsString, vm->ipcThread, kConfigClass, rest, &value);
      return TextReply(vm, value);
   }
   if (StartsWith(name, "Resource.", &rest)) {
      // The server daemon's value comes in caller memory already.
      return NULL;
   }
   if (StartsWith(name, "Status.", &rest)) {
      return Status(vm, rest);
   }
   return NoProperty(vm);
}

/* A numeric status variable. */
bool
GetNumber(QuillanVM *vm, const char *name, int32_t *result)
{
   QuillanClearLastError(&vm->error);
   char *text = Quillan_VMGetAsString(vm, name);
   // On failure the result is left untouched. A text that does not start with a number still
   // succeeds and gives 0.
   if (text == NULL) {
      return false;
   }
   *result = QuillanParseDecimal(text);
   Quillan_Free(text);
   return true;
}

} // namespace

// Reads a number from peer text without ever failing: leading blanks and one sign are skipped,
// reading stops at the first other character, and a value too large is held at the nearest limit.
// So "12abc" gives 12 and "abc" gives 0.
int32_t
QuillanParseDecimal(const char *text)
{
   while (*text == ' ' || *text == '\t') {
      text++;
   }
   bool negative = *text == '-';
   if (*text == '-' || *text == '+') {
      text++;
   }
   int64_t value = 0;
   // The loop stops as soon as the value passes INT32_MAX, so the next step, at most 2147483647 *
   // 10 + 9, fits in 64 bits. Longer digit strings cannot overflow it.
   for (; isdigit((unsigned char)*text) && value <= INT32_MAX; text++) {
      value = value * 10 + (*text - '0');
   }
   if (value > INT32_MAX) {
      // The negative side reaches one further: "-2147483648" gives 2147483648 here and is negated
      // below, while "99999999999" ends as 2147483647.
      value = negative ? (int64_t)INT32_MAX + 1 : INT32_MAX;
   }
   return (int32_t)(negative ? -value : value);
}

char *
Quillan_VMGetAsString(QuillanVM *vm, const char *name)
{
   QuillanClearLastError(&vm->error);
   if (!QuillanVMCheckConnected(vm, false)) {
      return NULL;
   }
   // Pending messages may change what the answer is taken from, such as the question list, or end
   // the connection, hence the second check.
   QuillanProcessPending();
   if (!Up(vm)) {
      return NULL;
   }
   if (name == NULL) {
      return NoProperty(vm);
   }
   // Leaves before GetVariable, whose results are handed over below; a daemon value has been
   // through that step already and must not go through it again.
   if (strncmp(name, "Resource.", 9) == 0) {
      return Quillan_VMGetAsStringServerd(vm, name);
   }
   char *value = GetVariable(vm, name);
   return value != NULL ? QuillanHandOverString(value, &vm->error) : NULL;
}

bool
Quillan_VMSetAsString(QuillanVM *vm, const char *name, const char *value)
{
   QuillanClearLastError(&vm->error);
   if (!QuillanVMCheckConnected(vm, false)) {
      return false;
   }
   QuillanProcessPending();
   if (!Up(vm)) {
      return false;
   }
   // "Config." names are refused here as well; they are changed through Quillan_VMSetConfig.
   if (name == NULL || strncmp(name, "Resource.", 9) != 0) {
      Quillan_VMSetError(vm, vmErr_NOPROPERTY, NULL);
      return false;
   }
   return QuillanVMSetServerdVariable(vm, name, value);
}

bool
QuillanVMAccessVariable(QuillanVM *vm, const char *name, const char *value, const char *prefix,
                        char **result)
{
   QuillanClearLastError(&vm->error);
   if (name == NULL) {
      Quillan_VMSetError(vm, vmErr_INVALIDARGS, NULL);
      return false;
   }
   char *joined = Str_Asprintf(NULL, "%s%s", prefix, name);
   if (joined == NULL) {
      Quillan_VMSetError(vm, vmErr_NOMEM, NULL);
      return false;
   }
   bool ok;
   // A place for the result makes this a read, NULL makes it a write. A write goes to the daemon
   // for the "Resource." prefix and otherwise becomes a configuration line.
   if (result != NULL) {
      *result = Quillan_VMGetAsString(vm, joined);
      ok = *result != NULL;
   } else if (strcasecmp(prefix, "Resource.") == 0) {
      ok = Quillan_VMSetAsString(vm, joined, value);
   } else {
      // A NULL value is written as an empty one, "name=". The line stays ours and is freed once
      // the change has been made or refused.
      char *line = Str_Asprintf(NULL, "%s=%s", joined, value != NULL ? value : "");
      QUILLAN_MEM_ALLOC(line);
      const char *lines[] = {line, NULL};
      ok = Quillan_VMSetConfigChanges(vm, lines);
      free(line);
   }
   free(joined);
   return ok;
}

char *
Quillan_VMGetConfig(QuillanVM *vm, const char *name)
{
   // Stays NULL when the access fails, even when it fails before a read, so the return value alone
   // tells success; the reason is in vm->error.
   char *value = NULL;
   QuillanVMAccessVariable(vm, name, NULL, "Config.", &value);
   return value;
}

bool
Quillan_VMSetConfig(QuillanVM *vm, const char *name, const char *value)
{
   // The prefix is empty because the name goes into the line as it is: "gui.ExitOnCLIHLT" and
   // "TRUE" give "gui.ExitOnCLIHLT=TRUE". Reading the same setting back adds "Config.".
   return QuillanVMAccessVariable(vm, name, value, "", NULL);
}

char *
Quillan_VMGetResource(QuillanVM *vm, const char *name)
{
   char *value = NULL;
   QuillanVMAccessVariable(vm, name, NULL, "Resource.", &value);
   return value;
}

bool
Quillan_VMSetResource(QuillanVM *vm, const char *name, const char *value)
{
   return QuillanVMAccessVariable(vm, name, value, "Resource.", NULL);
}

char *
Quillan_VMGetGuestInfo(QuillanVM *vm, const char *key)
{
   char *value = NULL;
   // The key "ip" is read as "Config.guestinfo.ip" and reaches the peer as "guestinfo.ip", the
   // same name that Quillan_VMSetGuestInfo writes.
   QuillanVMAccessVariable(vm, key, NULL, "Config.guestinfo.", &value);
   return value;
}

bool
Quillan_VMSetGuestInfo(QuillanVM *vm, const char *key, const char *value)
{
   QuillanClearLastError(&vm->error);
   if (key == NULL || value == NULL) {
      Quillan_VMSetError(vm, vmErr_INVALIDARGS, NULL);
      return false;
   }
   if (!QuillanVMCheckConnected(vm, false)) {
      return false;
   }
   char *line = Str_Asprintf(NULL, "guestinfo.%s=%s", key, value);
   QUILLAN_MEM_ALLOC(line);
   bool ok;
   // Older peers take the line as a configuration change. From version 9 on one message sets it,
   // after a check for write access, and success then means only that the connection held.
   if (PeerVersion(vm) < 9) {
      const char *lines[] = {line, NULL};
      ok = Quillan_VMSetConfigChanges(vm, lines);
   } else {
      ok = QuillanVMAccessCheck(vm, kAccessWrite, "set guestinfo variables");
      if (ok) {
         DAZavo_SendMsg(kConfigDBSetFromString, vm->ipcThread, line, 1);
         ok = Up(vm);
      }
   }
   free(line);
   return ok;
}

bool
Quillan_VMGetHeartbeat(QuillanVM *vm, int32_t *result)
{
   return GetNumber(vm, "Status.stats.vm.heartbeat", result);
}

bool
Quillan_VMGetUptime(QuillanVM *vm, int32_t *result)
{
   return GetNumber(vm, "Status.stats.vm.uptime", result);
}

bool
Quillan_VMGetId(QuillanVM *vm, int32_t *result)
{
   return GetNumber(vm, "Status.id", result);
}

bool
Quillan_VMGetPid(QuillanVM *vm, int32_t *result)
{
   // Fails with vmErr_NOPROPERTY for a peer below version 8, since the status variable does not
   // exist there.
   return GetNumber(vm, "Status.pid", result);
}

bool
Quillan_VMGetCapabilities(QuillanVM *vm, int32_t *result)
{
   return GetNumber(vm, "Status.capabilities", result);
}

bool
Quillan_VMGetRemoteConnections(QuillanVM *vm, int32_t *result)
{
   return GetNumber(vm, "Status.remoteConnections.number", result);
}

bool
Quillan_VMGetExecutionState(QuillanVM *vm, VmExecutionState *state)
{
   QuillanClearLastError(&vm->error);
   char *text = Quillan_VMGetAsString(vm, "Status.power");
   if (text == NULL) {
      return false;
   }
   static const struct {
      const char *name;
      VmExecutionState state;
   } kStates[] = {{"on", vmExecutionState_On},
                  {"off", vmExecutionState_Off},
                  {"suspended", vmExecutionState_Suspended},
                  {"stuck", vmExecutionState_Stuck}};
   *state = vmExecutionState_Unknown;
   // A text outside the table leaves the state at unknown and the call still succeeds: true means
   // that the text was read, not that it was recognised.
   for (const auto &s : kStates) {
      if (strcmp(text, s.name) == 0) {
         *state = s.state;
      }
   }
   Quillan_Free(text);
   return true;
}

bool
Quillan_GuestToolsLastActive(QuillanVM *vm, int32_t *result)
{
   QuillanClearLastError(&vm->error);
   if (!QuillanVMCheckConnected(vm, false)) {
      return false;
   }
   if (PeerVersion(vm) < 8) {
      Quillan_VMSetError(vm, vmErr_NOTSUPPORTED, NULL);
      return false;
   }
   // The reply goes into a local value first, so the caller's result changes only on success.
   int32_t value = 0;
   DAZavo_SendMsg(kToolsLastActive, vm->ipcThread, &value);
   if (!Up(vm)) {
      return false;
   }
   *result = value;
   return true;
}

char **
Quillan_VMWho(QuillanVM *vm)
{
   QuillanClearLastError(&vm->error);
   if (!QuillanVMCheckConnected(vm, false)) {
      return NULL;
   }
   int32_t first = 0;
   char **names = NULL;
   int32_t count = 0;
   // The array and the names in it are ours after this call, to be freed or passed on.
   DAZavo_SendMsg(kVuiWho, vm->ipcThread, &first, &names, &count);
   if (!Up(vm)) {
      for (int32_t i = 0; names != NULL && i < count; i++) {
         free(names[i]);
      }
      free(names);
      return NULL;
   }
   // The count is peer input. A negative one, or a missing array, is taken as no names, and the
   // list still gets its number and its end.
   if (count < 0 || names == NULL) {
      count = 0;
   }
   // One slot more is for the number and one for the closing NULL: two names take four slots, in
   // the order number, name, name, NULL.
   char **result = static_cast<char **>(calloc((size_t)count + 2, sizeof *result));
   QUILLAN_MEM_ALLOC(result);
   result[0] = Decimal(first);
   for (int32_t i = 0; i < count; i++) {
      // The name itself moves into the result, so only the array is freed afterwards. An empty
      // text stands in for a missing name, because NULL would end the list early.
      result[i + 1] = names[i] != NULL ? names[i] : Copy("");
   }
   free(names);
   return result;
}

char **
Quillan_VMInfo(QuillanVM *vm)
{
   QuillanClearLastError(&vm->error);
   if (!QuillanVMCheckConnected(vm, false)) {
      return NULL;
   }
   const QuillanMemoryRoutines *mem = QuillanGetMemoryRoutines();
   // One pair more than there are names, left NULL to end the list. Four names make five pairs, or
   // ten slots: names at 0, 2, 4 and 6, values at 1, 3, 5 and 7.
   const size_t pairs = sizeof kInfoNames / sizeof kInfoNames[0] + 1;
   // Names and values share this array, and the values come from the caller's memory routines, so
   // the array and the names are allocated with them too.
   char **info = static_cast<char **>(mem->calloc(pairs * 2, sizeof *info));
   if (info == NULL) {
      Quillan_VMSetError(vm, vmErr_NOMEM, NULL);
      return NULL;
   }
   bool ok = true;
   size_t at = 0;
   for (const char *name : kInfoNames) {
      size_t size = strlen(name) + 1;
      info[at] = static_cast<char *>(mem->malloc(size));
      if (info[at] == NULL) {
         ok = false;
         Quillan_VMSetError(vm, vmErr_NOMEM, NULL);
         break;
      }
      memcpy(info[at], name, size);
      info[at + 1] = Quillan_VMGetAsString(vm, name);
      at += 2;
      // A NULL value alone does not tell an undefined name from a lost connection, so the
      // connection is tested after each read.
      if (!QuillanVMIsUp(vm)) {
         ok = false;
         Quillan_VMSetError(vm, vmErr_DISCONNECT, NULL);
         break;
      }
   }
   if (!ok) {
      // Goes over all ten slots, names and values alike, so it does not matter at which name the
      // loop above stopped.
      for (size_t i = 0; i < pairs * 2; i++) {
         mem->free(info[i]);
      }
      mem->free(info);
      return NULL;
   }
   // An undefined value is a NULL entry, not the call's failure.
   QuillanClearLastError(&vm->error);
   return info;
}
