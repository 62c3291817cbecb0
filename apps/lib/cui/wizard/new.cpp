/*
 * new.cpp --
 *
 *    Name and location of a new object, its default name and its
 *    validation on the host.
 */

#include "cui/wizard/new.h"

#include <vector>

#include <sigc++/adaptors/bind.h>
#include <sigc++/adaptors/hide.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/host.h"
#include "cui/hostSettings.h"
#include "cui/nameChars.h"
#include "cui/slotCall.h"
#include "cui/textUtil.h"
#include "url.h"

namespace cui {
namespace wizard {

namespace {

// Builds the path of a file to be made on a host from a name and a location, and decides whether
// it may be used. SetDefaultName starts a search on the host, and the answer goes through SetName,
// which can move the location along. Both setters refresh the name page's completeness with local
// checks; Validate goes further and then asks the host. SetFileInfo belongs before these checks,
// since the suffix is part of the path. Host answers arrive through slots, so the name may have
// changed since the question was asked.
const size_t kMaxNameBytes = 199;     // a longer name keeps the page from continuing
const size_t kMaxComponentBytes = 255;
const size_t kMaxPathBytes = 4096;
/* Room the escaped path needs beside the name for the files made next to
 * it, and the buffer it is escaped into. */
const size_t kEscapedExtra = 14;
// Three characters for each of 4096 bytes, should all be escaped, and the terminator: 3 * 4096 + 1
// = 12289.
const size_t kEscapeBuffer = 12289;
const size_t kNameExtra = 20;

} // namespace

New::New(Host *host)
   : host(host)
{
   defaultLocation = host->GetSettings()->GetDefaultVMPath();
   hostConnection = host->destroyed.connect(sigc::mem_fun(*this, &New::OnHostGone));
}

New::~New()
{
   // The host is not owned and can outlive the wizard, so its signal must no longer reach
   // OnHostGone.
   hostConnection.disconnect();
}

void
New::SetFileInfo(const std::string &s, const std::string &fallback, const std::string &exists)
{
   suffix = s;
   fallbackMessage = fallback;
   pathExistsMessage = exists;
}

void
New::Setup()
{
   defaultLocation = host->GetSettings()->GetDefaultVMPath();
   // The default-name search and relative locations need a folder to start from, so the root
   // stands in when the settings name none.
   if (defaultLocation.empty()) {
      defaultLocation = host->GetRootPath();
   }
   CreatePages();
}

void
New::SetNamePage(Page *page)
{
   namePage = page;
   page->SetValidator(sigc::mem_fun(*this, &New::Validate));
}

// The location follows the name unless the user typed both. With /vms as the default folder,
// typing `a` gives /vms/a; after the user has edited the location, typing `b` leaves it, while a
// proposed default name still moves it.
void
New::SetName(const std::string &value, bool byUser)
{
   if (value == name) {
      return;
   }
   name = value;
   nameChanged.emit();
   const bool locationWasEdited = locationEdited;
   nameEdited = byUser;
   if (!(locationWasEdited && byUser)) {
      SetLocation(host->JoinPath(host->GetSettings()->GetDefaultVMPath(), name), false);
   }
   if (namePage != nullptr) {
      namePage->SetComplete(IsComplete());
   }
}

void
New::SetLocation(const std::string &value, bool byUser)
{
   // An unchanged text returns before locationEdited is touched, so the mark still tells who last
   // changed it.
   if (value == location) {
      return;
   }
   location = value;
   locationChanged.emit();
   locationEdited = byUser;
   if (namePage != nullptr) {
      namePage->SetComplete(IsComplete());
   }
}

bool
New::IsComplete()
{
   if (name.size() > kMaxNameBytes || TrimSpace(name).empty() || TrimSpace(location).empty()) {
      return false;
   }
   return !IsPathTooLong(GetCfgPath());
}

std::string
New::GetDirectory()
{
   return host->IsAbsolutePath(location) ? location : host->JoinPath(defaultLocation, location);
}

std::string
New::GetCfgPath()
{
   // The size test comes first because the unsigned subtraction would wrap for a name shorter than
   // the suffix. With ".ruk", `a` becomes a.ruk and a.ruk stays as it is; the comparison is
   // case-sensitive.
   const bool hasSuffix = name.size() >= suffix.size() &&
                          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
   return host->JoinPath(GetDirectory(), hasSuffix ? name : name + suffix);
}

bool
New::IsPathTooLong(const std::string &path)
{
   if (path.size() > kMaxPathBytes) {
      return true;
   }
   // The limit falls on the escaped text here: 255 - 14 leaves 241 characters. A path of 230
   // bytes, six of which escape to three characters each, grows to 242 and is refused.
   if (checkEscapedLength && host->GetOSType() == Host::OSTYPE_LINUX) {
      std::vector<char> escaped(kEscapeBuffer);
      URL_Escape(path.c_str(), escaped.data(), escaped.size());
      return std::string(escaped.data()).size() + kEscapedExtra > 255;
   }
   return false;
}

std::string
New::GetLongLocationMessage()
{
   return GetLocalizedMsg("@&!*@*@(msg.cui.wizard.new.longLocation)The chosen name and "
                          "location would result in file paths that are longer than allowed "
                          "for your system. Please shorten the name and/or location");
}

void
New::PageComplete(bool complete)
{
   // A search can start before the wizard has a current page.
   if (Page *page = GetCurrentPage()) {
      page->SetComplete(complete);
   }
}

void
New::SetDefaultName(const std::string &first, const std::string &format)
{
   if (first == defaultName && format == defaultNameFormat) {
      return;
   }
   // Returning before the new pair is stored keeps it from passing later for one already searched.
   if (nameEdited) {
      return;
   }
   defaultName = first;
   defaultNameFormat = format;
   SearchDefaultName();
}

void
New::SearchDefaultName()
{
   // The page is held until an answer slot runs. A throw goes to the error slot too, or the page
   // would stay held.
   PageComplete(false);
   try {
      host->FindAvailableDirectory(defaultLocation, defaultName, defaultNameFormat,
                                   sigc::mem_fun(*this, &New::OnAvailableName),
                                   sigc::mem_fun(*this, &New::OnAvailableNameError), 2);
   } catch (const Error &e) {
      OnAvailableNameError(false, e);
   }
}

void
New::OnAvailableName(const std::string &found)
{
   if (!nameEdited) {
      SetName(found, false);
   }
   PageComplete(true);
}

void
New::OnAvailableNameError(bool, const Error &error)
{
   const std::string root = host->GetRootPath();
   // The root is tried once: defaultLocation then equals it, so a second failure falls through and
   // takes defaultName unsearched.
   if (!fallbackMessage.empty() && defaultLocation != root) {
      CreateError(Format(GetLocalizedMsg(fallbackMessage.c_str()).c_str(),
                         host->GetSettings()->GetDefaultVMPath().c_str(), error.what()),
                  "");
      defaultLocation = root;
      SearchDefaultName();
      return;
   }
   SetName(defaultName, false);
   PageComplete(true);
}

void
New::Validate(const DoneSlot &done)
{
   char bad = 0;
   if (!CheckNameChars(name, invalidNameChars, &bad)) {
      CallSlot(done, false,
               Format(GetLocalizedMsg("@&!*@*@(msg.cui.wizard.new.invalidName)Invalid "
                                      "character '%c' in name. The characters %s cannot be "
                                      "used")
                         .c_str(),
                      bad, invalidNameChars.c_str()));
      return;
   }
   // With a suffix of 4 bytes this allows names up to 255 - 20 - 4 = 231 bytes.
   if (name.size() + suffix.size() + kNameExtra > 255) {
      CallSlot(done, false,
               Format(GetLocalizedMsg("@&!*@*@(msg.cui.wizard.new.longName)The name \"%s\" is "
                                      "too long, and would result in an invalid file path for "
                                      "your system. Please shorten the name")
                         .c_str(),
                      name.c_str()));
      return;
   }

   /* The location again from its parts: doubled and trailing separators
    * go. */
   const std::string sep = host->GetPathSeparator();
   std::vector<std::string> parts;
   std::string rest = location;
   // Cuts from the right: /vms//a/ gives an empty part, `a`, an empty part and `vms`. Empty parts
   // are dropped and the others inserted in front, which restores their order.
   while (!rest.empty()) {
      const size_t at = rest.rfind(sep[0]);
      const std::string part = at == std::string::npos ? rest : rest.substr(at + 1);
      rest = at == std::string::npos ? "" : rest.substr(0, at);
      if (part.size() > kMaxComponentBytes) {
         CallSlot(done, false,
                  Format(GetLocalizedMsg("@&!*@*@(msg.cui.wizard.new.longDirectory)The "
                                         "directory name \"%s\" is too long, and would result "
                                         "in an invalid file path for your system. Please "
                                         "shorten the directory name")
                            .c_str(),
                         part.c_str()));
         return;
      }
      if (!part.empty()) {
         parts.insert(parts.begin(), part);
      }
   }
   std::string normal;
   for (const std::string &p : parts) {
      normal += (normal.empty() ? "" : sep) + p;
   }
   // The split loses the leading separator, so vms/a becomes /vms/a again.
   if (host->GetOSType() == Host::OSTYPE_LINUX && host->IsAbsolutePath(location)) {
      normal = host->GetRootPath() + normal;
   }
   if (normal != location) {
      // Stored before GetCfgPath below, which reads the location.
      SetLocation(normal);
   }

   const std::string path = GetCfgPath();
   if (IsPathTooLong(path)) {
      CallSlot(done, false, GetLongLocationMessage());
      return;
   }
   try {
      if (host->GetProductType() == Host::PRODUCT_ATELIER) {
         host->GetWritablePath(
            path, sigc::bind(sigc::mem_fun(*this, &New::OnHostError), done),
            sigc::bind(sigc::mem_fun(*this, &New::OnWritablePath), done));
      } else {
         // The slots are crossed on purpose: a stat that succeeds means the target exists and
         // refuses the page, an error lets it pass.
         host->StatPath(path, sigc::hide(sigc::bind(sigc::mem_fun(*this, &New::OnPathStat), done)),
                        sigc::hide(sigc::hide(sigc::bind(sigc::mem_fun(*this, &New::OnPathMissing),
                                                         done))));
      }
   } catch (const Error &e) {
      CallSlot(done, false, std::string(e.what()));
   }
}

void
New::OnWritablePath(bool writable, const std::string &existingPath,
                    const std::string &remainingPath, DoneSlot done)
{
   // A remainder means the path exists only in part and nothing can be made below that part; no
   // remainder means the whole target is there already.
   if (writable) {
      CallSlot(done, true, std::string());
   } else if (!remainingPath.empty()) {
      CallSlot(done, false,
               Format(GetLocalizedMsg("@&!*@*@(msg.cui.wizard.new.notWritable)The path \"%s\" "
                                      "cannot be written to. Please enter another path and try "
                                      "again")
                         .c_str(),
                      existingPath.c_str()));
   } else {
      CallSlot(done, false,
               Format(GetLocalizedMsg("@&!*@*@(msg.cui.wizard.new.pathExists)The path \"%s\" "
                                      "already exists. Please enter another path and try again")
                         .c_str(),
                      GetCfgPath().c_str()));
   }
}

void
New::OnHostError(bool, const Error &error, DoneSlot done)
{
   CallSlot(done, false, std::string(error.what()));
}

void
New::OnPathStat(const DoneSlot &done)
{
   CallSlot(done, false, pathExistsMessage);
}

void
New::OnPathMissing(const DoneSlot &done)
{
   CallSlot(done, true, std::string());
}

} // namespace wizard
} // namespace cui
