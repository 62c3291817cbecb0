/*
 * hostValidatePath.cpp --
 *
 *    Whether a path exists on the host, and as what: the path is made
 *    absolute and normalised with the host's own path syntax, then the
 *    host's file status answers.
 */

#include <sigc++/adaptors/bind.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/filePath.h"
#include "cui/host.h"
#include "cui/slotCall.h"
#include "vmdbxx/error.h"

namespace cui {

namespace {

/* Whatever stopped the status, the path is not there for the caller. */
void
ReportNotFound(bool, const Error &, const sigc::slot<void, Host::PathExistence> &onResult)
{
   CallSlot(onResult, Host::PATH_NOT_FOUND);
}

} // namespace

void
Host::ValidateExistence(const std::string &pathIn, const std::string &base,
                        const sigc::slot<void, PathExistence> &onResult,
                        const CompletionSlot &onError)
{
   try {
      std::string target = filePath->GetType(pathIn) == FilePath::TYPE_ABSOLUTE
                              ? filePath->Normalize(pathIn)
                              : filePath->MakeAbsolute(base, pathIn);
      StatPath(target,
               sigc::bind(sigc::mem_fun(*this, &Host::OnExistenceStat), onResult, onError),
               sigc::bind(sigc::ptr_fun(&ReportNotFound), onResult));
   } catch (const vmdb::Error &e) {
      Error error(Format(GetLocalizedMsg("@&!*@*@(msg.cui.validate.existence.status)Unable to "
                                         "collect status information with the given paths: %s")
                            .c_str(),
                         e.what()));
      CallSlot(onError, false, error);
   } catch (const Error &e) {
      if (std::string(e.what()).empty()) {
         Error error(GetLocalizedMsg("@&!*@*@(msg.cui.validate.existence.badPaths)Could not "
                                     "determine existence with the given paths."));
         CallSlot(onError, false, error);
      } else {
         CallSlot(onError, false, e);
      }
   }
}

void
Host::OnExistenceStat(const FileStat &st, const sigc::slot<void, PathExistence> &onResult,
                      const CompletionSlot &onError)
{
   if (st.isDir) {
      CallSlot(onResult, PATH_DIRECTORY);
   } else if (st.isReg) {
      CallSlot(onResult, PATH_FILE);
   } else if (st.isLnk) {
      CallSlot(onResult, PATH_LINK);
   } else {
      Error error(GetLocalizedMsg("@&!*@*@(msg.cui.validate.existence.unknown_type)The path "
                                  "specifies an unknown filesystem type."));
      CallSlot(onError, false, error);
   }
}

} // namespace cui
