/*
 * quillanVMHandlers.cpp --
 *
 *    The messages a VM process sends its clients at any time (270 to 280):
 *    application-state words, guest state, questions and their revoking,
 *    removable devices.  Each finds its object through the process-wide
 *    list by the calling thread.  A VM process is outside input: a word
 *    index outside the table is ignored, question texts and choice lists
 *    are capped, and a question that cannot be answered as asked is
 *    answered with its default choice instead of ending this process.
 */

#include <stdlib.h>
#include <string.h>

#include "dazavo.h"
#include "quillanInt.h"
#include "runtimeHooks.h"
#include "str.h"

// Handlers for messages 270 to 280 update the VM record whose IPC thread sent the message; state,
// question, revoke and device messages then run the client's callbacks. Pending questions and
// devices hang off the record in two linked lists with the newest entry first, and the exported
// free functions empty them. Sending a message or running callbacks can end the connection or
// change these lists, so handlers check QuillanVMIsUp after sending, unlink entries before
// sending, and give question and device callbacks private copies. A VM can be found only after
// version negotiation has put it in the process-wide list.
#define QUILLAN_FILE_TAG "F(2111)"

namespace {

// Sent back to the VM process from inside a handler. The first two fill a variable passed by
// address; the third carries a question's answer.
enum {
   kGetCallerId = 201,
   kGetThreadIdUsername = 203,
   kDialogReply = 570,
};

/* What a VM process may make this library keep for one question. */
const size_t kMaxQuestionText = 16384;
// With the two text limits this bounds one record at 16384 + 64 * 1024 = 81920 text bytes, plus
// terminators and pointers.
const int32_t kMaxChoices = 64;
// Also the limit for device names, as the question limit is for device backings.
const size_t kMaxChoiceText = 1024;

// Null stays null, which is how a null choice or a missing backing is kept. Otherwise the caller
// owns a terminated copy of at most cap bytes.
char *
CopyCapped(const char *s, size_t cap)
{
   if (s == NULL) {
      return NULL;
   }
   char *copy = strndup(s, cap);
   QUILLAN_MEM_ALLOC(copy);
   return copy;
}

// Frees the record with its text and choices. The kind is left alone because it points at a string
// literal from Classify.
void
FreeQuestion(QuillanQuestionRecord *q)
{
   if (q == NULL) {
      return;
   }
   free(q->text);
   // By the count: a peer's null choice does not end the list early.
   for (int i = 0; q->choices != NULL && i < q->choiceCount; i++) {
      free(q->choices[i]);
   }
   free(q->choices);
   free(q);
}

// Deep copy apart from the kind, which is shared. The source must have a choice count of at least
// 0 and that many entries; the extra zeroed slot ends the new array with a null.
QuillanQuestionRecord *
CopyQuestion(const QuillanQuestionRecord *q)
{
   QuillanQuestionRecord *copy =
      static_cast<QuillanQuestionRecord *>(calloc(1, sizeof *copy));
   QUILLAN_MEM_ALLOC(copy);
   copy->id = q->id;
   copy->kind = q->kind;
   copy->text = CopyCapped(q->text, kMaxQuestionText);
   copy->choiceCount = q->choiceCount;
   copy->choices = static_cast<char **>(calloc((size_t)q->choiceCount + 1, sizeof(char *)));
   QUILLAN_MEM_ALLOC(copy->choices);
   for (int i = 0; i < q->choiceCount; i++) {
      copy->choices[i] = CopyCapped(q->choices[i], kMaxChoiceText);
   }
   return copy;
}

void
FreeDevice(QuillanDevice *d)
{
   free(d->name);
   free(d->backing);
   free(d);
}

// Exact, case-sensitive match. The name must not be null, and the result still belongs to the VM's
// list.
QuillanDevice *
FindDevice(QuillanVM *vm, const char *name)
{
   for (QuillanDeviceNode *n = vm->devices; n != NULL; n = n->next) {
      if (strcmp(n->device->name, name) == 0) {
         return n->device;
      }
   }
   return NULL;
}

// For log lines: an unnamed thread gives an empty string, so %s never gets a null.
const char *
CallerName(void)
{
   const char *name = IPC_GetThreadName(IPC_CallerThread());
   return name != NULL ? name : "";
}

/*
 * The kind text of a posted question and whether it may be answered
 * without the user.  false for a kind this library does not know.
 */
bool
Classify(int32_t kind, int32_t type, const char **text, bool *autoAnswer)
{
   // Kinds 1 and 2 settle the result alone; the type counts only for kind 0. So kind 1 with type 4
   // is an "info" that may be answered automatically, while kind 0 with type 4 is a "warning" that
   // may not. An unknown kind leaves both outputs untouched.
   switch (kind) {
   case 1:
      *text = "info";
      *autoAnswer = true;
      return true;
   case 2:
      *text = "question";
      *autoAnswer = true;
      return true;
   case 0:
      break;
   default:
      return false;
   }
   switch (type) {
   case 2:
      *text = "warning";
      *autoAnswer = true;
      break;
   case 3:
   case 5:
   case 6:
      *text = "error";
      *autoAnswer = false;
      break;
   case 4:
      *text = "warning";
      *autoAnswer = false;
      break;
   default:   // 0, 1 and 7 up
      *text = "info";
      *autoAnswer = true;
   }
   return true;
}

/* 270 */
void
AppStateChange(DAZavoArgs *args)
{
   int32_t index = args->in[0].u.d;
   int32_t value = args->in[1].u.d;
   if (index < 0 || index >= QUILLAN_APPSTATE_WORDS) {
      return;
   }
   QuillanVM *vm = QuillanVMFind(IPC_CallerThread());
   if (vm == NULL) {
      Log("Quillan: AppState message from unknown virtual machine %s: %d %d\n", CallerName(),
          index, value);
      return;
   }
   // These two flags latch before any early return, so the event is remembered even if a later
   // message overwrites the word before a waiter looks.
   vm->offSeen = vm->offSeen || (index == 0 && value == QUILLAN_POWER_OFF);
   vm->commitSeen = vm->commitSeen || (index == 3 && value == QUILLAN_COMMIT_RUNNING);
   // The VM is already in the list while its words are still being queried, so changes can arrive
   // with the table half filled. Until it is complete and word 2 is known, values are stored
   // without naming a state or running callbacks.
   if (!vm->appStateReceived || vm->appState[2] == QUILLAN_READINESS_UNKNOWN) {
      vm->appState[index] = value;
      return;
   }
   // Must be taken before the store below, or the old and new state would compare equal.
   const char *previous = QuillanVMGetAppState(vm, false);
   if (!QuillanVMIsUp(vm)) {
      return;
   }
   vm->appState[index] = value;
   // While word 0 is in between, the suspended flag keeps its last value; recomputing it then
   // would always give false, since it needs word 0 to be off.
   if (vm->appState[0] != QUILLAN_POWER_BETWEEN) {
      QuillanVMComputeSuspended(vm);
   }
   const char *current = QuillanVMGetAppState(vm, false);
   // Many word changes leave the named state as it was; those are stored but not reported.
   if (!QuillanVMIsUp(vm) || previous == NULL || current == NULL ||
       strcmp(previous, current) == 0) {
      return;
   }
   QUILLAN_ASSERT(strcmp(previous, "stuck") != 0 && strcmp(current, "stuck") != 0);
   int minor = 0;
   // Done before the callbacks, so with these interface versions clients told of "off" or
   // "suspended" already find the device list empty.
   if (IPC_GetThreadInterfaceVersion(vm->ipcThread, &minor) < 9 &&
       (strcmp(current, "off") == 0 || strcmp(current, "suspended") == 0)) {
      QuillanVMFreeDevices(vm);
   }
   // Lives on the stack, so it is valid only while the callbacks run.
   QuillanStateChange change = {"unknown", previous, current};
   QuillanRunCallbacks(QUILLAN_CALLBACK_STATE, vm, &change);
}

/* 271, 279, 280 */
void
GuestStateChange(DAZavoArgs *args)
{
   QuillanVM *vm = QuillanVMFind(IPC_CallerThread());
   if (vm == NULL) {
      Log("Quillan: GuestState message from unknown virtual machine %s: %d\n", CallerName(),
          args->in[0].u.d);
      return;
   }
   vm->guestOsPhase = args->in[0].u.d;
   // Stays set once halting was reported, even when the next message moves the phase on.
   vm->guestHaltSeen = vm->guestHaltSeen || vm->guestOsPhase == QUILLAN_GUEST_HALTING;
}

// A plain store without callbacks; a later message simply replaces the value.
void
SetToolsRunningState(DAZavoArgs *args)
{
   QuillanVM *vm = QuillanVMFind(IPC_CallerThread());
   if (vm == NULL) {
      Log("Quillan: toolsRunningState message from unknown virtual machine %s: state %d\n",
          CallerName(), args->in[0].u.d);
      return;
   }
   vm->toolsRunningState = args->in[0].u.d;
}

void
SetToolsStateChangesSupported(DAZavoArgs *args)
{
   QuillanVM *vm = QuillanVMFind(IPC_CallerThread());
   if (vm == NULL) {
      Log("Quillan: toolsStateChangesSupported message from unknown virtual machine %s: "
          "value %d\n",
          CallerName(), args->in[0].u.d);
      return;
   }
   vm->toolsStateChangesSupported = args->in[0].u.d != 0;
}

/* 272 */
void
DialogRemote(DAZavoArgs *args)
{
   int32_t kind = args->in[0].u.d;
   int32_t type = args->in[1].u.d;
   const char *text = args->in[2].u.s;
   const char *const *choices = static_cast<const char *const *>(args->in[3].u.block.data);
   // Counts pointers, not bytes: it bounds the index into choices.
   int32_t count = args->in[3].u.block.length;
   int32_t id = args->in[4].u.d;
   QuillanVM *vm = QuillanVMFind(IPC_CallerThread());
   if (vm == NULL || !QuillanVMIsUp(vm)) {
      return;
   }
   const char *kindText = NULL;
   bool autoAnswer = false;
   if (!Classify(kind, type, &kindText, &autoAnswer)) {
      Log("Quillan: question %d of %s has an unknown kind %d; ignored\n", id, vm->configPath,
          kind);
      return;
   }
   // Without this check, a count of -1 would fall through to the built-in OK list as if no choices
   // had been sent.
   if (count < 0) {
      Log("Quillan: question %d of %s has a negative choice count; ignored\n", id,
          vm->configPath);
      return;
   }
   if (count > kMaxChoices) {
      Log("Quillan: question %d of %s offers %d choices; the first %d are kept\n", id,
          vm->configPath, count, kMaxChoices);
      // A list of 100 choices keeps indexes 0 to 63, so the remaining choices are never offered.
      count = kMaxChoices;
   }

   QuillanQuestionRecord *q = static_cast<QuillanQuestionRecord *>(calloc(1, sizeof *q));
   QUILLAN_MEM_ALLOC(q);
   q->id = id;
   q->kind = kindText;
   q->text = CopyCapped(text != NULL ? text : "", kMaxQuestionText);
   // With no array or a count of 0, the question gets a lone "OK", or "OK" and "Cancel" for kind 1
   // with type 1.
   if (choices != NULL && count >= 1) {
      q->choiceCount = count;
      q->choices = static_cast<char **>(calloc((size_t)count + 1, sizeof(char *)));
      QUILLAN_MEM_ALLOC(q->choices);
      for (int32_t i = 0; i < count; i++) {
         q->choices[i] = CopyCapped(choices[i], kMaxChoiceText);
      }
   } else {
      bool okCancel = kind == 1 && type == 1;
      q->choiceCount = okCancel ? 2 : 1;
      // Room for two texts and the ending null.
      q->choices = static_cast<char **>(calloc(3, sizeof(char *)));
      QUILLAN_MEM_ALLOC(q->choices);
      q->choices[0] = CopyCapped("OK", kMaxChoiceText);
      if (okCancel) {
         q->choices[1] = CopyCapped("Cancel", kMaxChoiceText);
      }
   }

   bool answeredAtOnce = false;
   // All three conditions are needed; nonInteractive only adds the log line. A kind 0, type 2
   // question without choices has just "OK" and is answered here while the VM is waiting, but kind
   // 1, type 1 has two choices and goes to the list.
   if (autoAnswer && vm->waiting && q->choiceCount == 1) {
      if (vm->nonInteractive) {
         // Nobody would answer it: the default choice keeps the VM going.
         Log("Quillan: answering question %d of %s (\"%s\") with its default choice for a "
             "non-interactive client\n",
             id, vm->configPath, q->text);
      }
      DAZavo_SendMsg(kDialogReply, vm->ipcThread, id, 0, 0);
      // The question was never listed, so nothing else would free it after a lost connection.
      if (!QuillanVMIsUp(vm)) {
         FreeQuestion(q);
         return;
      }
      answeredAtOnce = true;
   } else {
      QuillanPendingQuestion *entry =
         static_cast<QuillanPendingQuestion *>(calloc(1, sizeof *entry));
      QUILLAN_MEM_ALLOC(entry);
      // From here the list owns the question; a revoke or QuillanVMFreeQuestions may free it.
      entry->question = q;
      entry->next = vm->questions;
      vm->questions = entry;
      vm->appState[0] |= QUILLAN_WAITS_FOR_INPUT;
   }
   // The callbacks may lead to the listed question being freed, so they get a copy that lasts
   // until they return.
   QuillanQuestionRecord *copy = CopyQuestion(q);
   QuillanRunCallbacks(QUILLAN_CALLBACK_QUESTION, vm, copy);
   FreeQuestion(copy);
   // A listed question must not be touched here, as it may already be gone.
   if (answeredAtOnce) {
      FreeQuestion(q);
   }
}

/* 273 */
void
DialogRevoke(DAZavoArgs *args)
{
   int32_t id = args->in[0].u.d;
   int32_t answererId = args->in[1].u.d;
   int32_t third = args->in[2].u.d;
   IPCThread *thread = IPC_CallerThread();
   QuillanVM *vm = QuillanVMFind(thread);
   if (vm == NULL || !QuillanVMIsUp(vm)) {
      return;
   }
   QuillanPendingQuestion *entry = NULL;
   // Walking the links rather than the entries lets the head be removed like any other. If an id
   // occurs twice, the newest entry goes.
   for (QuillanPendingQuestion **link = &vm->questions; *link != NULL;
        link = &(*link)->next) {
      if ((*link)->question->id == id) {
         entry = *link;
         *link = entry->next;
         // Now off the list, the entry survives the list being emptied during the sends below.
         entry->next = NULL;
         break;
      }
   }
   if (entry == NULL) {
      return;
   }
   // With questions 7 and 8 pending, revoking 8 leaves the flag set; revoking 7 as well clears it.
   if (vm->questions == NULL) {
      vm->appState[0] &= ~QUILLAN_WAITS_FOR_INPUT;
   }
   // Read before answered can be cleared below: the answer operation still holds such an entry, so
   // it must not be freed here.
   bool keep = entry->answered;
   if (entry->answered) {
      int32_t ownId = 0;
      DAZavo_SendMsg(kGetCallerId, thread, &ownId);
      if (!QuillanVMIsUp(vm)) {
         // The answer operation that owns the entry is ended by the loss.
         return;
      }
      // Another client's answer won. With own id 4 and answerer 7, answered turns false, which
      // tells the waiting operation that its reply did not count, yet the entry is still kept.
      if (ownId != answererId) {
         entry->answered = false;
      }
      entry->answerPending = false;
   } else if (entry->answerPending) {
      // An answer that was never sent cannot be pending: a confused peer.
      Log("Quillan: revoke of question %d of %s that waits for an answer\n", id,
          vm->configPath);
      entry->answerPending = false;
   }
   char *name = NULL;
   DAZavo_SendMsg(kGetThreadIdUsername, thread, answererId, &name);
   // A lost connection skips only the callbacks; the name and an entry not kept are still freed.
   if (QuillanVMIsUp(vm)) {
      QuillanQuestionRevoke revoke = {entry->question, name != NULL ? name : "LOCAL-GUI",
                                      third};
      QuillanRunCallbacks(QUILLAN_CALLBACK_REVOKE, vm, &revoke);
   }
   free(name);
   if (!keep) {
      FreeQuestion(entry->question);
      free(entry);
   }
}

/* 274 */
void
WarnCollision(DAZavoArgs *args)
{
   Log("Configuration changes rejected by the ruk %s\n", CallerName());
}

/* 275 */
void
RegisterConfigurableDevice(DAZavoArgs *args)
{
   // A null name registers as the empty name, so a second null name is a duplicate.
   const char *name = args->in[0].u.s != NULL ? args->in[0].u.s : "";
   QuillanVM *vm = QuillanVMFind(IPC_CallerThread());
   if (vm == NULL) {
      Log("Quillan: Configurable device registration from unknown virtual machine %s: %s\n",
          CallerName(), name);
      return;
   }
   // The existing device stays, with its backing and connected state.
   if (FindDevice(vm, name) != NULL) {
      Log("Quillan: Duplicate configurable device registration from %s: %s\n", CallerName(),
          name);
      return;
   }
   // Zeroed, so a new device is unconnected and has no backing until a connect message names it.
   QuillanDevice *device = static_cast<QuillanDevice *>(calloc(1, sizeof *device));
   QuillanDeviceNode *node = static_cast<QuillanDeviceNode *>(calloc(1, sizeof *node));
   QUILLAN_MEM_ALLOC(device);
   QUILLAN_MEM_ALLOC(node);
   device->name = CopyCapped(name, kMaxChoiceText);
   node->device = device;
   node->next = vm->devices;
   vm->devices = node;
}

/* 276 */
void
ResetConfigurableDevices(DAZavoArgs *args)
{
   // Afterwards a connect message finds no device until its name is registered again.
   QuillanVM *vm = QuillanVMFind(IPC_CallerThread());
   if (vm != NULL) {
      QuillanVMFreeDevices(vm);
   }
}

/* 277 */
void
DeviceConnect(DAZavoArgs *args)
{
   const char *name = args->in[0].u.s;
   const char *backing = args->in[1].u.s;
   if (name == NULL) {
      Log("Quillan: device connect without a device name from %s; ignored\n", CallerName());
      return;
   }
   QuillanVM *vm = QuillanVMFind(IPC_CallerThread());
   if (vm == NULL) {
      Log("Quillan: Configurable device connect from unknown virtual machine %s: %s (%s)\n",
          CallerName(), name, backing != NULL ? backing : "(null)");
      return;
   }
   QuillanDevice *device = FindDevice(vm, name);
   if (device == NULL) {
      Log("Quillan: Config device connect from %s for unregistered device %s (%s)\n",
          CallerName(), name, backing != NULL ? backing : "(null)");
      return;
   }
   // Kept until the callbacks have returned, so a pointer to the old backing remains valid during
   // them.
   char *oldBacking = device->backing;
   device->backing = CopyCapped(backing, kMaxQuestionText);
   // A null backing means disconnected, and the stored backing becomes null with it.
   device->connected = backing != NULL ? 1 : 0;
   QuillanDeviceReport report = {device->name, device->backing, (uint8_t)device->connected};
   // Separate copies, because the device itself may be freed while the callbacks run.
   char *nameCopy = CopyCapped(name, kMaxChoiceText);
   char *backingCopy = CopyCapped(backing, kMaxQuestionText);
   report.name = nameCopy;
   report.backing = backingCopy;
   QuillanRunCallbacks(QUILLAN_CALLBACK_DEVICE, vm, &report);
   free(nameCopy);
   free(backingCopy);
   free(oldBacking);
}

/* 278 */
void
SetResumedSession(DAZavoArgs *args)
{
   QuillanVM *vm = QuillanVMFind(IPC_CallerThread());
   if (vm != NULL && QuillanVMIsUp(vm)) {
      // Both fields change before control returns to the poll loop, so a waiter that sees the
      // pending flag drop also finds the value.
      vm->resumedSessionPending = false;
      vm->resumedSession = args->in[0].u.d != 0;
   }
}

} // namespace

// Frees answered entries too, so no pointer to a listed entry may be used afterwards. The
// waiting-for-input bit in word 0 is left as it is. Each entry is unlinked before it is freed.
void
QuillanVMFreeQuestions(QuillanVM *vm)
{
   while (vm->questions != NULL) {
      QuillanPendingQuestion *entry = vm->questions;
      vm->questions = entry->next;
      FreeQuestion(entry->question);
      free(entry);
   }
}

// Invalidates every device pointer obtained from the list. An empty list is fine, as when a new
// connection is set up.
void
QuillanVMFreeDevices(QuillanVM *vm)
{
   while (vm->devices != NULL) {
      QuillanDeviceNode *node = vm->devices;
      vm->devices = node->next;
      FreeDevice(node->device);
      free(node);
   }
}

// Registration is by message number, not per VM: a handler receives only the arguments, which is
// why each one that needs a VM looks it up by thread. Handlers read arguments by position and
// type, so number and handler must stay paired.
void
QuillanRegisterVMHandlers(void)
{
   const uint32_t fromVM = 2;
   DAZavo_RegisterHandler(270, fromVM, AppStateChange);
   DAZavo_RegisterHandler(271, fromVM, GuestStateChange);
   DAZavo_RegisterHandler(272, fromVM, DialogRemote);
   DAZavo_RegisterHandler(273, fromVM, DialogRevoke);
   DAZavo_RegisterHandler(274, fromVM, WarnCollision);
   DAZavo_RegisterHandler(275, fromVM, RegisterConfigurableDevice);
   DAZavo_RegisterHandler(276, fromVM, ResetConfigurableDevices);
   DAZavo_RegisterHandler(277, fromVM, DeviceConnect);
   DAZavo_RegisterHandler(278, fromVM, SetResumedSession);
   DAZavo_RegisterHandler(279, fromVM, SetToolsRunningState);
   DAZavo_RegisterHandler(280, fromVM, SetToolsStateChangesSupported);
}
