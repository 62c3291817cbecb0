#include "cui/dlg.h"

namespace cui {

Dlg::Dlg()
   : mActive(false),
     mGoneDuringAnswer(nullptr)
{
}

Dlg::~Dlg()
{
   if (mGoneDuringAnswer != nullptr) {
      *mGoneDuringAnswer = true;
   }
   destroyedSignal.emit();
   destroyedSignal.clear();
}

int
Dlg::Answer()
{
   mActive = true;
   /* A slot may delete the dialog; nothing of it is touched afterwards. */
   bool gone = false;
   bool *outer = mGoneDuringAnswer;
   mGoneDuringAnswer = &gone;
   /* An answer signal with slots that were all skipped gives 0 (sigc's
    * default result); only a signal without any slot means "delete". */
   int result = DESTROY;
   if (!answerSignal.empty()) {
      /* Emitted through a second handle of the same slots, so that a slot
       * list whose dialog goes away under it is released with the handle
       * rather than left behind by the emission. */
      sigc::signal<int> emitting = answerSignal;
      result = emitting.emit();
   }
   if (gone) {
      if (outer != nullptr) {
         *outer = true;
      }
      return result;
   }
   mGoneDuringAnswer = outer;
   mActive = outer != nullptr;
   return result;
}

} // namespace cui
