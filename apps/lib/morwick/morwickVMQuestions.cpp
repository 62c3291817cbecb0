/*
 * morwickVMQuestions.cpp --
 *
 *    The messages a running machine posts under "msg/event/#" and
 *    "duz/msg/event/#" as pending questions of its VM handle: offered
 *    through event 4 with a PropertyList describing each, answered by the
 *    application or with the default choice, and the power-state bit 0x100
 *    kept current (morwickVM.h).
 */
#include "morwick/morwickVM.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "morwick/morwickCallback.h"
#include "morwick/morwickHandleProperties.h"
#include "morwick/morwickPropertyList.h"
#include "util.h"
#include "vmdb.h"

namespace {

// Describe writes all ten keys into the list handed out. MorwickVM_PostQuestion reads back only
// kPropAnswer and kPropAnswered, so a callback answers in place by changing those two.
enum {
   kPropText = 4000,
   kPropType = 4001,
   kPropChoiceType = 4002,
   kPropDefaultChoice = 4003,
   kPropPrompt = 4004,
   kPropAnswer = 4005,
   kPropAnswered = 4006,
   kPropMessageId = 4007,
   kPropChoices = 4008,
   kPropQuestionId = 4009,
};

// Both are appended directly to the handle's valuePath, which therefore has to end in a slash.
const char *const kMessageArrays[] = {"msg/event/", "duz/msg/event/"};
/* Bounds of the walks over what a machine publishes. */
const int kMaxElements = 4096;
/* Answering a message someone else answered; it has no text of its own. */
const OmnelError kAlreadyAnswered = 4005;

/* The elements ("#1", "#2", ...) of the array at `list`, templates left
 * out, each with a trailing "/". */
template <typename Fn>
void
ForEachElement(VmdbCtx *ctx, const std::string &list, Fn fn)
{
   /* Walked by absolute paths: `fn` may move the context. */
   char elem[VMDB_PATH_SIZE];
   char here[VMDB_PATH_SIZE];
   int n = 0;
   // Skipped elements count towards kMaxElements too, since a continue still runs the increment.
   // The bound is on siblings visited, not on calls of `fn`.
   for (VmdbResult r = Vmdb_GetFirstChild(ctx, list.c_str(), elem);
        r == VMDB_S_OK && n < kMaxElements && Vmdb_GetAbsPath(ctx, elem, here) >= 0;
        r = Vmdb_GetNextSibling(ctx, here, elem), n++) {
      std::string e = here;
      if (e.back() != '/') {
         e += '/';
      }
      // For ".../event/#3/" the closing slash is cut first, so the search for the last slash finds
      // the one before "#3" and leaves "#3" as the name.
      std::string name = e.substr(0, e.size() - 1);
      name = name.substr(name.rfind('/') + 1);
      // "#1" passes, while "#", "##" and plain names such as "text" are passed over.
      if (name.size() < 2 || name[0] != '#' || name == "##") {
         continue;
      }
      if (!fn(e)) {
         return;
      }
   }
}

struct FixedChoices {
   const char *choiceType;
   const char *text;
};

// Each choice is two lines, its id and then its label. "retryAbort" thus offers 0 for Retry and 1
// for Abort, and the id is what gets written as the answer.
const FixedChoices kFixedChoices[] = {
   {"yesNo", "0\nYes\n1\nNo\n"},
   {"okCancel", "0\nOk\n1\nCancel\n"},
   {"retryCancel", "0\nRetry\n1\nCancel\n"},
   {"retryAbort", "0\nRetry\n1\nAbort\n"},
};

const char kOkChoices[] = "0\nOk\n";

// On success the handle comes back locked and the caller must unlock it. On null nothing is locked
// and there is no record to use.
MorwickHandleState *
LockVM(MorwickHandle vm, MorwickVMRecord **rec)
{
   void *data = nullptr;
   MorwickHandleState *h = Morwick_GetHandleState(vm, MORWICK_HANDLE_VM, &data);
   if (h == nullptr) {
      return nullptr;
   }
   // The record is read from typeData only once the lock is held, not taken from the `data` the
   // lookup filled in.
   MORWICK_LOCK(h);
   *rec = (MorwickVMRecord *)h->typeData;
   if (*rec == nullptr) {
      MORWICK_UNLOCK(h);
      return nullptr;
   }
   return h;
}

// Does not touch the list, so the question must be unlinked from rec->questions first, as both
// callers here do.
void
FreeQuestion(MorwickVMQuestion *q)
{
   free(q->text);
   free(q->type);
   free(q->choiceType);
   free(q->messageId);
   free(q->choices);
   free(q->questionId);
   free(q->path);
   free(q);
}

/* An answer is there when "input/choice" holds a value. */
bool
Answered(VmdbCtx *ctx, const std::string &element)
{
   char choice[256] = "";
   // A value that cannot be read counts as no answer. `element` needs its trailing slash because
   // the name is simply appended.
   return Vmdb_Get(ctx, (element + "input/choice").c_str(), choice, sizeof choice) >= 0 &&
          choice[0] != '\0';
}

// The caller owns the returned handle and must release it. An invalid handle means that the list
// could not be created.
MorwickHandle
Describe(const MorwickVMQuestion *q)
{
   // The answer starts as the default choice with answered false, so a callback that only sets
   // answered to true picks the default.
   MorwickHandle list = MORWICK_INVALID_HANDLE;
   if (Morwick_CreatePropertyList(&list) != OMNEL_OK) {
      return MORWICK_INVALID_HANDLE;
   }
   (void)Morwick_SetProperties(list, kPropText, q->text, kPropType, q->type, kPropChoiceType,
                               q->choiceType, kPropDefaultChoice, q->defaultChoice, kPropPrompt,
                               (int32_t)q->prompt, kPropAnswer, q->defaultChoice, kPropAnswered,
                               false, kPropMessageId, q->messageId, kPropChoices, q->choices,
                               kPropQuestionId, q->questionId, 0);
   return list;
}

} // namespace

// When this returns true, *choices is a heap string for the caller to free, possibly an empty one;
// on false it is null. For "custom" the context must already stand on the message element, because
// the choice array is looked up relative to it.
bool
MorwickVM_BuildChoices(VmdbCtx *ctx, const char *type, const char *choiceType,
                       int32_t cancelChoice, char **choices)
{
   *choices = nullptr;
   /* A notice: by its type, or by the one-choice kind the schema names. */
   if (strcmp(type, "ok") == 0 || strcmp(choiceType, "ok") == 0) {
      *choices = UTIL_STRDUP(kOkChoices);
      return true;
   }
   for (const FixedChoices &f : kFixedChoices) {
      if (strcmp(choiceType, f.choiceType) == 0) {
         *choices = UTIL_STRDUP(f.text);
         return true;
      }
   }
   // An unknown choice type is not an error: the choices are empty and the question is still
   // posted.
   if (strcmp(choiceType, "custom") != 0) {
      *choices = UTIL_STRDUP("");
      return true;
   }
   char array[VMDB_PATH_SIZE];
   if (Vmdb_GetAbsPath(ctx, "choiceType/custom/choice/", array) < 0) {
      return false;
   }
   std::string text;
   bool cancelListed = false;
   // Choices 5 "Keep" and 7 "Drop" with a cancel choice of 9 give "5\nKeep\n7\nDrop\n", and the
   // step after the walk adds "9\nCancel\n".
   ForEachElement(ctx, array, [&](const std::string &e) {
      int32_t id = 0;
      char *label = nullptr;
      if (Vmdb_GetInt(ctx, (e + "id").c_str(), &id) < 0 ||
          Vmdb_AllocGet(ctx, nullptr, (e + "text").c_str(), &label) < 0) {
         free(label);
         return false; /* the list ends at a choice that cannot be read */
      }
      text += std::to_string(id) + "\n" + (label != nullptr ? label : "") + "\n";
      free(label);
      cancelListed = cancelListed || id == cancelChoice;
      return true;
   });
   // A cancel choice of -1 means there is none to add. One already in the list keeps its own label
   // and is not repeated.
   if (cancelChoice != -1 && !cancelListed) {
      text += std::to_string(cancelChoice) + "\nCancel\n";
   }
   *choices = UTIL_STRDUP(text.c_str());
   return true;
}

// Works on the message element the context stands on, so callers move the context there first. The
// question is put in the list before the event fires, which lets a callback find it by its id.
void
MorwickVM_PostQuestion(MorwickVMRecord *rec)
{
   MorwickHandleState *h = rec->handleState;
   VmdbCtx *ctx = h->dbCtx;
   char here[VMDB_PATH_SIZE];
   if (Vmdb_GetCurrentPath(ctx, here) < 0 || strlen(here) > 254) {
      return;
   }
   std::string element = here;
   if (element.back() != '/') {
      element += '/';
   }
   char text[1024] = "", id[1024] = "", type[32] = "", choiceType[32] = "";
   int32_t defaultChoice = 0, cancelChoice = -1;
   bool prompt = false;
   // All seven values must be readable; if one is missing, the message is dropped without a
   // question.
   if (Vmdb_Get(ctx, (element + "text").c_str(), text, sizeof text) < 0 ||
       Vmdb_Get(ctx, (element + "id").c_str(), id, sizeof id) < 0 ||
       Vmdb_Get(ctx, (element + "type").c_str(), type, sizeof type) < 0 ||
       Vmdb_GetInt(ctx, (element + "defaultChoice").c_str(), &defaultChoice) < 0 ||
       Vmdb_GetInt(ctx, (element + "cancelChoice").c_str(), &cancelChoice) < 0 ||
       Vmdb_Get(ctx, (element + "choiceType").c_str(), choiceType, sizeof choiceType) < 0 ||
       Vmdb_GetBool(ctx, (element + "prompt").c_str(), &prompt) < 0) {
      return;
   }
   char *choices = nullptr;
   if (!MorwickVM_BuildChoices(ctx, type, choiceType, cancelChoice, &choices)) {
      return;
   }
   /* A message seen again (its type rewritten) stays one question. */
   for (MorwickVMQuestion *q = rec->questions; q != nullptr; q = q->next) {
      if (strcmp(q->path, element.c_str()) == 0) {
         // The choices were built before the search for a duplicate, so they have no owner yet and
         // are freed here.
         free(choices);
         return;
      }
   }
   auto *q = (MorwickVMQuestion *)Util_SafeCalloc(1, sizeof(MorwickVMQuestion));
   q->text = UTIL_STRDUP(text);
   q->type = UTIL_STRDUP(type);
   q->choiceType = UTIL_STRDUP(choiceType);
   q->defaultChoice = defaultChoice;
   q->prompt = prompt;
   q->messageId = UTIL_STRDUP(id);
   // The question takes over the string, and FreeQuestion frees it.
   q->choices = choices;
   char number[16];
   // The counter only moves forward here, so answering a question does not free its number for the
   // next one. Sixteen bytes hold any 32-bit value with its sign and terminator.
   snprintf(number, sizeof number, "%d", (int)rec->questionCounter++);
   q->questionId = UTIL_STRDUP(number);
   q->path = UTIL_STRDUP(element.c_str());
   // New questions go to the front, so Morwick_VMGetQuestions lists the newest first.
   q->next = rec->questions;
   rec->questions = q;

   MorwickHandle description = Describe(q);
   bool noAutoAnswer = (h->flags & MORWICK_HF_DB_HANDED_OUT) != 0;
   bool answered = false;
   int32_t answer = defaultChoice;
   if (description != MORWICK_INVALID_HANDLE &&
       Morwick_CountEventCallbacks(h, OMNEL_EVENT_VM_QUESTION) > 0) {
      Morwick_FireEvent(h, OMNEL_EVENT_VM_QUESTION, description);
      // With a callback registered the default is no longer given unasked: the question stays
      // pending until the application answers it.
      noAutoAnswer = true;
      /* A callback run inside (caller-driven) may have answered. */
      if (Morwick_GetProperties(description, kPropAnswered, &answered, 0) == OMNEL_OK &&
          answered &&
          Morwick_GetProperties(description, kPropAnswer, &answer, 0) != OMNEL_OK) {
         answer = defaultChoice;
      }
   }
   // With no callback and no handed-out context the default choice is written at once. With a
   // callback, an answer is written only if the callback set answered. The open flag blocks both,
   // leaving the answer to a later Morwick_VMAnswerQuestion call.
   if (!(rec->openFlags & MORWICK_VM_OPEN_NO_AUTO_ANSWER) && (answered || !noAutoAnswer)) {
      // A successful answer frees the question and its id with it, so a copy is passed.
      std::string questionId = q->questionId;
      (void)Morwick_VMAnswerQuestion(h->id, questionId.c_str(), answer);
   }
   if (description != MORWICK_INVALID_HANDLE) {
      MORWICK_RELEASE(description);
   }
   (void)Vmdb_SetCurrentPath(ctx, here);
}

// With `post` false only the waiting bit is recomputed. With `post` true each element found is
// also offered as a question, and those already listed are ignored by their path.
void
MorwickVM_ScanMessages(MorwickVMRecord *rec, bool post)
{
   MorwickHandleState *h = rec->handleState;
   VmdbCtx *ctx = h->dbCtx;
   if (ctx == nullptr || h->valuePath == nullptr) {
      return;
   }
   bool waiting = false;
   for (const char *array : kMessageArrays) {
      ForEachElement(ctx, std::string(h->valuePath) + array, [&](const std::string &e) {
         waiting = waiting || !Answered(ctx, e);
         if (post && Vmdb_SetCurrentPath(ctx, e.c_str()) >= 0) {
            MorwickVM_PostQuestion(rec);
         }
         return true;
      });
   }
   (void)Vmdb_SetCurrentPath(ctx, h->valuePath);
   // One unanswered message in either array is enough to set the bit; it is cleared only when both
   // arrays have none.
   if (waiting) {
      rec->powerState |= MORWICK_VM_QUESTION_WAITING;
   } else {
      rec->powerState &= ~(uint32_t)MORWICK_VM_QUESTION_WAITING;
   }
}

void
MorwickVM_ClearQuestions(MorwickVMRecord *rec)
{
   // The head moves on before the question is freed, because `next` lives inside it. Nothing is
   // written to the database, so the messages stay unanswered there.
   while (rec->questions != nullptr) {
      MorwickVMQuestion *q = rec->questions;
      rec->questions = q->next;
      FreeQuestion(q);
   }
}

void
MorwickVMOnMessageEvent(MorwickVMRecord *rec, VmdbTuple *changes)
{
   VmdbCtx *ctx = rec->handleState->dbCtx;
   for (VmdbTuple *t = changes; t != nullptr; t = t->next) {
      if (t->action == VMDB_ACTION_UNSET || t->path == nullptr) {
         continue;
      }
      std::string path = t->path;
      // Trailing slashes must go first, or the cut below would remove nothing. A change at
      // ".../#2/type" then leads to the element ".../#2/".
      while (!path.empty() && path.back() == '/') {
         path.pop_back();
      }
      size_t slash = path.rfind('/');
      if (slash == std::string::npos || Vmdb_SetCurrentPath(ctx, path.substr(0, slash + 1).c_str()) < 0) {
         continue;
      }
      MorwickVM_PostQuestion(rec);
   }
   if (rec->handleState->valuePath != nullptr) {
      (void)Vmdb_SetCurrentPath(ctx, rec->handleState->valuePath);
   }
   // The new questions were posted above, so this pass only brings the waiting bit up to date.
   MorwickVM_ScanMessages(rec, false);
}

OmnelError
Morwick_VMGetQuestions(MorwickHandle vm, MorwickHandle **questions, int32_t *count)
{
   if (count == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   MorwickVMRecord *rec = nullptr;
   MorwickHandleState *h = LockVM(vm, &rec);
   if (h == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   int32_t n = 0;
   for (MorwickVMQuestion *q = rec->questions; q != nullptr; q = q->next) {
      n++;
   }
   *count = n;
   // `questions` may be null to ask for the count alone. The array has one zeroed slot more than
   // there are questions, and an entry is an invalid handle if its description could not be made.
   if (questions != nullptr) {
      *questions = (MorwickHandle *)Util_SafeCalloc((size_t)n + 1, sizeof(MorwickHandle));
      int32_t i = 0;
      for (MorwickVMQuestion *q = rec->questions; q != nullptr; q = q->next) {
         (*questions)[i++] = Describe(q);
      }
   }
   MORWICK_UNLOCK(h);
   return OMNEL_OK;
}

OmnelError
Morwick_VMAnswerQuestion(MorwickHandle vm, const char *questionId, int32_t choice)
{
   MorwickVMRecord *rec = nullptr;
   MorwickHandleState *h = questionId != nullptr ? LockVM(vm, &rec) : nullptr;
   if (h == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   // `link` points at the pointer that leads to the question, so removing the head and removing a
   // later entry are the same assignment.
   MorwickVMQuestion **link = &rec->questions;
   while (*link != nullptr && strcmp((*link)->questionId, questionId) != 0) {
      link = &(*link)->next;
   }
   OmnelError err = OMNEL_OK;
   if (*link == nullptr) {
      err = OMNEL_E_INVALID_ARG;
   } else if (h->dbCtx == nullptr) {
      err = RUKI_VMDB_ERROR;
   } else if (Answered(h->dbCtx, (*link)->path)) {
      err = kAlreadyAnswered;
   } else if (Vmdb_Set(h->dbCtx, (std::string((*link)->path) + "input/choice").c_str(),
                       std::to_string(choice).c_str()) < 0) {
      err = RUKI_VMDB_ERROR;
   } else {
      // Unlinked only after the choice has been written. On every error the question stays in the
      // list.
      MorwickVMQuestion *q = *link;
      *link = q->next;
      FreeQuestion(q);
   }
   MORWICK_UNLOCK(h);
   return err;
}
