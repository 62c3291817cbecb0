#include "cui/dlg.h"

namespace cui {

Dlg::Dlg()
   : mActive(false)
{
}

Dlg::~Dlg()
{
   destroyedSignal.emit();
   destroyedSignal.clear();
}

int
Dlg::Answer()
{
   mActive = true;
   /* An answer signal with slots that were all skipped gives 0 (sigc's
    * default result); only a signal without any slot means "delete". */
   int result = answerSignal.empty() ? DESTROY : answerSignal.emit();
   mActive = false;
   return result;
}

} // namespace cui
