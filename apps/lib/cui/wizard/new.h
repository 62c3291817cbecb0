/*
 * new.h --
 *
 *    cui::wizard::New: the wizard model of anything made as a named file
 *    in a folder of a host (a machine ".ruk", a clone, a team ".rktm").
 *    It keeps the name and the location typed, proposes a default name
 *    whose folder does not exist yet, moves the location along with the
 *    name until the user edits the location, and validates both on the
 *    host before the name page may be left: forbidden characters, lengths
 *    of the name, of each folder and of the whole path, and whether the
 *    target exists or can be written.
 *
 *    Host answers that arrive after the wizard has gone reach nothing.
 */
#pragma once

#include <string>

#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include "cui/error.h"
#include "cui/wizard/wizard.h"

namespace cui {

class Host;

namespace wizard {

class New : public virtual Wizard
{
public:
   /* `host` is not owned; the wizard closes when it goes. */
   explicit New(Host *host);
   ~New() override;

   virtual std::string GetName() { return name; }
   virtual std::string GetLocation() { return location; }
   virtual void SetName(const std::string &value) { SetName(value, true); }
   virtual void SetLocation(const std::string &value) { SetLocation(value, true); }
   void Setup() override;
   /* The name page's validator. */
   virtual void Validate(const DoneSlot &done);
   virtual void SetName(const std::string &value, bool byUser);
   virtual void SetLocation(const std::string &value, bool byUser);
   virtual bool IsComplete();
   /* The concrete wizard makes and links its pages, then calls SetPages
    * and SetNamePage. */
   virtual void CreatePages() = 0;

   void SetFileInfo(const std::string &suffix, const std::string &fallbackMessage,
                    const std::string &pathExistsMessage);
   void SetDefaultName(const std::string &defaultName, const std::string &defaultNameFormat);
   void SetNamePage(Page *page);
   Host *GetHost() const { return host; }
   /* The location made absolute against the default folder. */
   std::string GetDirectory();
   std::string GetCfgPath();
   std::string GetLongLocationMessage();
   const std::string &GetDefaultLocation() const { return defaultLocation; }

   sigc::signal<void> nameChanged;
   sigc::signal<void> locationChanged;

protected:
   bool IsPathTooLong(const std::string &path);

   /* The clone and new-machine wizards: on a Linux host their paths are
    * also measured URL-escaped. */
   bool checkEscapedLength = false;

private:
   void OnHostGone() { Close(); }
   void SearchDefaultName();
   void OnAvailableName(const std::string &found);
   void OnAvailableNameError(bool cancelled, const Error &error);
   void OnWritablePath(bool writable, const std::string &existingPath,
                       const std::string &remainingPath, DoneSlot done);
   void OnHostError(bool cancelled, const Error &error, DoneSlot done);
   void OnPathStat(const DoneSlot &done);
   void OnPathMissing(const DoneSlot &done);
   void PageComplete(bool complete);

   Page *namePage = nullptr;
   Host *host;
   std::string name;
   std::string location;
   std::string defaultLocation;
   std::string suffix;
   std::string defaultName;
   std::string defaultNameFormat;
   std::string fallbackMessage;
   std::string pathExistsMessage;
   bool nameEdited = false;
   bool locationEdited = false;
   sigc::connection hostConnection;
};

} // namespace wizard
} // namespace cui
