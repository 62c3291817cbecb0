/*
 * dlg.h --
 *
 *    cui::Dlg: the base of every dialog the model asks the toolkit for.
 *    It tells its observers when it goes away (destroyedSignal, emitted by
 *    the destructor while the dialog still exists) and when the user has
 *    answered (answerSignal).  A slot of the answer signal returns the
 *    disposition the toolkit acts on:
 *       0  the dialog stays open and is made responsive again;
 *       1  it stays open and unresponsive until the model closes it;
 *       2  the toolkit deletes it (also the result when no slot is
 *          connected).
 *    The answer getters of the derived kinds may only be read while the
 *    dialog is active, that is from inside a slot of the answer signal.
 */
#pragma once

#include <sigc++/signal.h>

namespace cui {

class Dlg
{
public:
   enum Disposition { KEEP = 0, KEEP_DISABLED = 1, DESTROY = 2 };

   Dlg();
   virtual ~Dlg();

   Dlg(const Dlg &) = delete;
   Dlg &operator=(const Dlg &) = delete;

   /* Called by the toolkit when the user has answered.  A slot may delete
    * the dialog; the result is still returned and nothing of the dialog
    * is touched afterwards. */
   int Answer();
   bool IsActive() const { return mActive; }

   sigc::signal<void> destroyedSignal;
   sigc::signal<int> answerSignal;

private:
   bool mActive;
   bool *mGoneDuringAnswer;   // set while answering: the destructor marks it
};

} // namespace cui
