/*
 * msg.h --
 *
 *    cui::Msg: one message event of a machine (or of its remote display)
 *    shown as a dialog.  The machine writes the event; any client may
 *    answer it by writing the chosen button's index into "input/choice/".
 *    A message owns itself: it is deleted when its dialog goes, or at once
 *    when the event was answered before this client saw it.
 *
 *    Events come from a peer.  One that breaks the message protocol (a
 *    fixed-button kind with another button set, an unknown button set, a
 *    custom question without buttons 0 and 1) is logged and shown with the
 *    nearest button set.
 */
#pragma once

#include <string>
#include <vector>

#include <sigc++/trackable.h>

#include "vmdbxx/context.h"

namespace cui {

class Dlg;
class DlgMgr;

class Msg : public sigc::trackable
{
public:
   /* `path` is the event's absolute path, ending with "/". */
   Msg(const vmdb::Ref<vmdb::Context> &ctx, const std::string &path, DlgMgr *dlgMgr);
   virtual ~Msg();
   Msg(const Msg &) = delete;
   Msg &operator=(const Msg &) = delete;

   void SetTitle(const std::string &title) { mTitle = title; }
   /* Shows the message unless it is answered already, in which case the
    * message is deleted.  A database failure deletes it too, and throws. */
   void Post();

protected:
   /* Builds the dialog (mDlg). */
   virtual void Show() = 0;
   /* The answer's index; writes any further input nodes. */
   virtual int GetReply() = 0;

   /* "text/", logged when empty. */
   std::string ReadText();
   /* Logs, once, an event whose buttons are not those of its kind. */
   void CheckFixedButtons(const char *choiceType, int cancelChoice, int defaultChoice);
   void LogProtocol(const std::string &what);

   vmdb::Ref<vmdb::Context> mCtx;
   DlgMgr *mDlgMgr;
   Dlg *mDlg = nullptr;
   std::string mTitle;

private:
   void OnChoiceChanged();
   int OnDlgReplied();
   void OnDlgDestroyed();
};

class MsgInfo : public Msg {
public:
   using Msg::Msg;
protected:
   void Show() override;
   int GetReply() override { return 0; }
};

class MsgWarning : public Msg {
public:
   using Msg::Msg;
protected:
   void Show() override;
   int GetReply() override { return 0; }
};

class MsgError : public Msg {
public:
   using Msg::Msg;
protected:
   void Show() override;
   int GetReply() override { return 0; }
};

/* A hint writes the state of its "do not show again" box with the answer. */
class MsgHint : public Msg {
public:
   using Msg::Msg;
protected:
   void Show() override;
   int GetReply() override;
};

/* An OK/Cancel question with the box; Cancel never records the box. */
class MsgSQuestion : public Msg {
public:
   using Msg::Msg;
protected:
   void Show() override;
   int GetReply() override;
};

class MsgQuestion : public Msg {
public:
   using Msg::Msg;
   /* The absolute path of the custom choice with that id, or "". */
   std::string FindCustomChoice(unsigned id);
protected:
   void Show() override;
   int GetReply() override;
private:
   std::vector<std::string> CustomChoices(int cancelIndex);
};

} // namespace cui
