/*
 * quillanVMQuestions.cpp --
 *
 *    The question a VM waits on, as the caller sees it, and answering it.
 *    The questions themselves arrive through the VM process's messages
 *    (quillanVMHandlers.cpp) and are read back through the variable names
 *    "Status.question...".  Answering is for interactive objects: nobody
 *    answers for a non-interactive one.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dazavo.h"
#include "quillanInt.h"
#include "runtimeHooks.h"

// Turns the question of a stuck VM into a QuillanQuestion for the caller and sends the caller's
// answer back. Reading goes through named variables, one call each, and yields texts that the
// matching destroy function releases. Answering works directly on the entries of vm->questions: it
// marks the entry, sends the reply, waits until answerPending falls, and looks for a further
// question before it unlinks and frees the entry. Both ways rely on the poll loop to bring changes
// to the list and the marks.
#define QUILLAN_FILE_TAG "F(2115)"

namespace {

enum {
   kAccessExecute = 1,
   kVuiDialogReply = 570,
};

/* How long an answered VM may take to ask its next question. */
const uint64_t kNextQuestionUs = 500000;

const char kAnswerConflict[] =
   "The requested operation (answering a question) could not be completed because it "
   "conflicted with the state of the virtual machine at the time the request was received.  "
   "This error often occurs because the state of the virtual machine changed before it "
   "received the request (for example, another user already answered the question).";

char *
ReadVariable(QuillanVM *vm, const char *fmt, const char *id, int32_t n = 0)
{
   // The number is passed for every format, and formats without %d ignore the extra argument. The
   // result comes from Quillan_VMGetAsString and is released with Quillan_Free.
   char name[1024];
   snprintf(name, sizeof name, fmt, id, n);
   return Quillan_VMGetAsString(vm, name);
}

bool
QuestionsChanged(QuillanVM *vm, void *data)
{
   // The data is the old list head; with NULL the test means that the list is no longer empty.
   return vm->questions != data;
}

void
RemoveEntry(QuillanVM *vm, QuillanPendingQuestion *entry)
{
   // Walks the links instead of the entries, so the first entry needs no special case. An entry
   // that is already unlinked is not found here and is still freed below.
   for (QuillanPendingQuestion **link = &vm->questions; *link != NULL; link = &(*link)->next) {
      if (*link == entry) {
         *link = entry->next;
         break;
      }
   }
   QuillanQuestionRecord *q = entry->question;
   free(q->text);
   for (int i = 0; q->choices != NULL && i < q->choiceCount; i++) {
      free(q->choices[i]);
   }
   free(q->choices);
   free(q);
   free(entry);
}

bool
AnswerTaken(QuillanVM *vm, void *data)
{
   QuillanPendingQuestion *entry = static_cast<QuillanPendingQuestion *>(data);
   return !entry->answerPending;
}

bool
AnotherQuestion(QuillanVM *vm, void *data)
{
   // The entry being answered may still be in the list and must not count as another question.
   for (QuillanPendingQuestion *q = vm->questions; q != NULL; q = q->next) {
      if (q != data) {
         return true;
      }
   }
   return false;
}

} // namespace

QuillanQuestion *
Quillan_VMGetExternalQuestion(QuillanVM *vm)
{
   QuillanClearLastError(&vm->error);
   VmExecutionState state;
   if (!Quillan_VMGetExecutionState(vm, &state)) {
      return NULL;
   }
   if (state != vmExecutionState_Stuck) {
      Quillan_VMSetError(vm, vmErr_BADSTATE, NULL);
      return NULL;
   }
   // Each of these reads handles pending messages first, so the question can vanish between two of
   // them. The read then returns NULL and the whole call fails, so the caller never gets a
   // half-filled question.
   char *id = Quillan_VMGetAsString(vm, "Status.question.current");
   if (id == NULL) {
      return NULL;
   }
   char *text = ReadVariable(vm, "Status.question.%s.text", id);
   char *number = text != NULL ? ReadVariable(vm, "Status.question.%s.choices.number", id) : NULL;
   if (number == NULL) {
      Quillan_Free(id);
      Quillan_Free(text);
      return NULL;
   }
   int32_t count = QuillanParseDecimal(number);
   Quillan_Free(number);
   // The VM process numbers the choices; a negative count is its fault.
   if (count < 0) {
      Quillan_VMSetError(vm, vmErr_GARBAGE, "The virtual machine reported a negative number of choices");
      Quillan_Free(id);
      Quillan_Free(text);
      return NULL;
   }
   // The extra slot stays NULL and ends the list for Quillan_VMDestroyExternalQuestion: 3 choices
   // take 4 slots, and a question without choices takes 1.
   char **choices = static_cast<char **>(calloc((size_t)count + 1, sizeof *choices));
   QuillanQuestion *question = static_cast<QuillanQuestion *>(calloc(1, sizeof *question));
   if (choices == NULL || question == NULL) {
      free(choices);
      free(question);
      Quillan_Free(id);
      Quillan_Free(text);
      Quillan_VMSetError(vm, vmErr_NOMEM, NULL);
      return NULL;
   }
   for (int32_t i = 0; i < count; i++) {
      choices[i] = ReadVariable(vm, "Status.question.%s.choices.%d", id, i);
      if (choices[i] == NULL) {
         // Only the texts before index i exist at this point. The error is the one left by the
         // failed read.
         for (int32_t j = 0; j < i; j++) {
            Quillan_Free(choices[j]);
         }
         free(choices);
         free(question);
         Quillan_Free(id);
         Quillan_Free(text);
         return NULL;
      }
   }
   question->id = QuillanParseDecimal(id);
   // The text and the choices now belong to the question; only the id text is finished with.
   question->text = text;
   question->choices = choices;
   Quillan_Free(id);
   return question;
}

void
Quillan_VMDestroyExternalQuestion(QuillanQuestion *question)
{
   QUILLAN_ASSERT(question != NULL);
   // Texts go back through Quillan_Free, the array and the record through free, matching how each
   // was allocated.
   Quillan_Free(question->text);
   for (char **c = question->choices; c != NULL && *c != NULL; c++) {
      Quillan_Free(*c);
   }
   free(question->choices);
   free(question);
}

bool
Quillan_VMAnswerQuestion(QuillanVM *vm, int32_t id, int32_t choice)
{
   QuillanClearLastError(&vm->error);
   if (choice < 0) {
      Quillan_VMSetError(vm, vmErr_INVALIDARGS, "Invalid choice number.");
      return false;
   }
   if (!QuillanVMCheckConnected(vm, false)) {
      return false;
   }
   if (vm->nonInteractive) {
      Quillan_VMSetError(vm, vmErr_INVALIDARGS,
                         "Questions are answered only through an interactive connection");
      return false;
   }
   if (!QuillanVMAccessCheck(vm, kAccessExecute, "answer a question")) {
      return false;
   }
   QuillanProcessPending();
   if (!QuillanVMCheckConnected(vm, true)) {
      return false;
   }
   if (vm->questions == NULL) {
      const char *state = QuillanVMGetAppState(vm, true);
      // The state can say stuck before the question is in the list, so it gets the usual time to
      // arrive. In another state the empty list leads straight to the conflict error.
      if (state != NULL && strcmp(state, "stuck") == 0 &&
          !QuillanVMWaitUntil(vm, QuestionsChanged, NULL, vm->timeoutUs)) {
         return false;
      }
   }
   QuillanPendingQuestion *entry = NULL;
   for (QuillanPendingQuestion *q = vm->questions; q != NULL; q = q->next) {
      if (q->question->id == id) {
         entry = q;
         break;
      }
   }
   if (entry == NULL) {
      Quillan_VMSetError(vm, vmErr_BADSTATE, kAnswerConflict);
      return false;
   }
   // Choices count from 0, so with 3 of them 0 to 2 pass and 3 is refused.
   if (choice >= entry->question->choiceCount) {
      Quillan_VMSetError(vm, vmErr_INVALIDARGS, "Invalid choice number.");
      return false;
   }
   // Both marks must be set before the send. With answerPending false AnswerTaken would end the
   // wait at once, and answered is read afterwards to see whether the answer stood.
   entry->answered = true;
   entry->answerPending = true;
   // The bit is dropped together with the answer, so finding it set later points to a new
   // question.
   vm->appState[0] &= ~QUILLAN_WAITS_FOR_INPUT;
   vm->waiting = true;
   bool ok = false;
   DAZavo_SendMsg(kVuiDialogReply, vm->ipcThread, id, choice, 0);
   if (!QuillanVMCheckConnected(vm, true)) {
      // The entry stays ours: a lost connection frees nothing by itself.
   } else if (QuillanVMWaitUntil(vm, AnswerTaken, entry, vm->timeoutUs)) {
      if (!entry->answered) {
         Quillan_VMSetError(vm, vmErr_BADSTATE, kAnswerConflict);
      } else if (AnotherQuestion(vm, entry)) {
         // The bit cleared above goes back because another question is listed. This answer was
         // taken, yet the call returns false with vmErr_NEEDINPUT, so a caller must not read that
         // code as a refused answer.
         vm->appState[0] |= QUILLAN_WAITS_FOR_INPUT;
         Quillan_VMSetError(vm, vmErr_NEEDINPUT, NULL);
      } else {
         // A short look for the next question; its end is no failure.
         QuillanVMWaitUntil(vm, AnotherQuestion, entry, kNextQuestionUs);
         if (!QuillanVMIsUp(vm)) {
            Quillan_VMSetError(vm, vmErr_DISCONNECT, NULL);
         } else if ((vm->appState[0] & QUILLAN_WAITS_FOR_INPUT) != 0 ||
                    AnotherQuestion(vm, entry)) {
            Quillan_VMSetError(vm, vmErr_NEEDINPUT, NULL);
         } else {
            ok = true;
         }
      }
   }
   vm->waiting = false;
   // Still listed, or unlinked and left to us by the revoke of our answer.
   RemoveEntry(vm, entry);
   return ok;
}
