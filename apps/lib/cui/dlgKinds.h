/*
 * dlgKinds.h --
 *
 *    The dialog kinds the model asks for, implemented by the toolkit.
 *    Every base is virtual, so a dialog object holds one cui::Dlg.
 */
#pragma once

#include <string>

#include "cui/dlg.h"

namespace cui {

class DlgInfo : public virtual Dlg {};
class DlgWarning : public virtual Dlg {};
class DlgError : public virtual Dlg {};
/* The two texts the user typed, unchanged; only while the dialog is
 * active.  Comparing them is the caller's business. */
class DlgPassword : public virtual Dlg
{
public:
   virtual std::string GetPassword() const = 0;
   virtual std::string GetConfirmation() const = 0;
};

/* A bar that follows a running operation, with a Cancel button that the
 * model enables only while the operation can be cancelled. */
class DlgProgress : public virtual Dlg
{
public:
   /* The percentage as the operation reported it, not clamped. */
   virtual void SetProgress(int percent) = 0;
   virtual void SetCancellable(bool cancellable) = 0;
   /* Replaces the text, as a long operation moves to its next stage. */
   virtual void SetText(const std::string &text) = 0;
};

/* A dialog with several answers, one button each. */
class DlgChoice : public virtual Dlg
{
public:
   /* The index of the chosen answer; only while the dialog is active. */
   virtual int GetChoice() const = 0;
};

/* A dialog with a box that hides it from now on. */
class DlgSuppress : public virtual Dlg
{
public:
   virtual void SetSuppressed(bool suppressed) = 0;
   virtual bool IsSuppressed() const = 0;
};

class DlgQuestion : public virtual DlgChoice {};
class DlgSQuestion : public virtual DlgChoice, public virtual DlgSuppress {};
class DlgHint : public virtual DlgSuppress {};
/* A tip whose text the next tip replaces in place. */
class DlgTip : public virtual DlgChoice, public virtual DlgSuppress
{
public:
   virtual void SetText(const std::string &text) = 0;
};

} // namespace cui
