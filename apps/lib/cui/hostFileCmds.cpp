/*
 * hostFileCmds.cpp --
 *
 *    The host's file commands: the console never touches a host's file
 *    system itself, it asks the host's file utility.  Each operation is one
 *    command under the host's "util/file/cmd/##/"; its done handler reads
 *    the outputs before the request layer removes the element.  Finding a
 *    free name and checking a directory for machine files are built on one
 *    listing each.
 */

#include <set>

#include <sigc++/adaptors/bind.h>
#include <sigc++/adaptors/hide.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/host.h"
#include "cui/hostCmdOutput.h"
#include "cui/slotCall.h"
#include "log.h"
#include "vmdbLayout/cmd.h"
#include "vmdbLayout/rpcMgr.h"
#include "vmdbxx/childIter.h"

namespace cui {

namespace {

const char kFileArea[] = "util/file/cmd/##/";
/* Free space is an "ls" whose area the host is given without its slash. */
const char kFreeSpaceArea[] = "util/file/cmd/##";

/* Candidates of a numbered name stop below INT_MAX; the message always
 * names that bound. */
const unsigned int kLastCandidate = 2147483646u;
const int kCandidateBound = 2147483647;

const char *const kVmFileSuffixes[] = {".ruk", ".rkdk"};

// The length test has to come first: for a text shorter than the tail the unsigned subtraction
// would wrap to a huge position and compare would throw. The match is case sensitive, so "a.RUK"
// does not end with ".ruk".
bool
EndsWith(const std::string &text, const std::string &tail)
{
   return text.size() >= tail.size() &&
          text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

// The area is a parameter because GetFreeSpace passes a different spelling of it than the other
// file commands do.
vmdbLayout::rpc::Cmd
Host::NewFileCmd(const char *area, const char *op)
{
   return NewCmd(area, op);
}

// Sends the path to the host and delivers three values through OnGetWritablePathDone: the writable
// flag, the existing path and the remaining path.
void
Host::GetWritablePath(const std::string &filePath, const CompletionSlot &onError,
                      const sigc::slot<void, bool, const std::string &, const std::string &>
                         &onResult)
{
   vmdbLayout::rpc::Cmd cmd = NewFileCmd(kFileArea, "getWritablePath");
   cmd.In("path/") = vmdb::Value(filePath);
   cmd->doneSignal.connect(
      sigc::bind(sigc::mem_fun(*this, &Host::OnGetWritablePathDone), onResult));
   cmd->errorSignal.connect(MakeErrorSlot(onError));
   cmd->Invoke();
}

void
Host::OnGetWritablePathDone(
   vmdbLayout::rpc::Cmd cmd,
   const sigc::slot<void, bool, const std::string &, const std::string &> &onResult)
{
   // Only the flag is required. The two path outputs are handed on as they are read.
   RequireCmdOutput(cmd, "writable/");
   bool writable = cmd.Out("writable/");
   std::string existing = cmd.Out("existingPath/");
   std::string remaining = cmd.Out("remainingPath/");
   CallSlot(onResult, writable, existing, remaining);
}

// Lists one directory on the host. The filter goes to the host as given, and the two helpers built
// on this method pass an empty one. They also bind their own arguments behind the listing, so
// their handlers take the DirList first.
void
Host::ListDirectory(const std::string &dir, const std::string &filter,
                    const sigc::slot<void, const DirList &> &onResult,
                    const CompletionSlot &onError)
{
   vmdbLayout::rpc::Cmd cmd = NewFileCmd(kFileArea, "ls");
   cmd.In("dir/") = vmdb::Value(dir);
   cmd.In("filter/") = vmdb::Value(filter);
   cmd->doneSignal.connect(sigc::bind(sigc::mem_fun(*this, &Host::OnListDirectoryDone), onResult));
   cmd->errorSignal.connect(MakeErrorSlot(onError));
   cmd->Invoke();
}

/* An item of a type the listing does not know is logged and skipped: the
 * rest of the listing is still good. */
void
Host::OnListDirectoryDone(vmdbLayout::rpc::Cmd cmd,
                          const sigc::slot<void, const DirList &> &onResult)
{
   // Entries keep the host's order. Their path field is the text of the item's "path/" output,
   // unchanged, and the helpers below compare against exactly that text.
   DirList entries;
   for (vmdb::ChildIter it = cmd.Out("item/#/").Children(); it; ++it) {
      std::string type = cmd.Out(*it + "type/");
      std::string name = cmd.Out(*it + "path/");
      if (type == "file") {
         entries.push_back({DirEntry::TYPE_FILE, name});
      } else if (type == "dir") {
         entries.push_back({DirEntry::TYPE_DIR, name});
      } else {
         Log("Host: listing item \"%s\" of unknown type \"%s\" skipped\n", name.c_str(),
             type.c_str());
      }
   }
   CallSlot(onResult, entries);
}

void
Host::MakeDirectory(const std::string &dir, const sigc::slot<void> &onDone,
                    const CompletionSlot &onError)
{
   vmdbLayout::rpc::Cmd cmd = NewFileCmd(kFileArea, "mkdir");
   cmd.In("dir/") = vmdb::Value(dir);
   // This command has no output to read, so the caller's slot is connected directly, with the
   // command argument hidden, and needs no done handler of its own.
   cmd->doneSignal.connect(sigc::hide(onDone));
   cmd->errorSignal.connect(MakeErrorSlot(onError));
   cmd->Invoke();
}

void
Host::StatPath(const std::string &filePath, const sigc::slot<void, const FileStat &> &onResult,
               const CompletionSlot &onError)
{
   vmdbLayout::rpc::Cmd cmd = NewFileCmd(kFileArea, "stat");
   cmd.In("path/") = vmdb::Value(filePath);
   cmd->doneSignal.connect(sigc::bind(sigc::mem_fun(*this, &Host::OnStatPathDone), onResult));
   cmd->errorSignal.connect(MakeErrorSlot(onError));
   cmd->Invoke();
}

/* Every output is read before the slot is called: a missing one ends at
 * the completion slot, never in a half-filled record. */
void
Host::OnStatPathDone(vmdbLayout::rpc::Cmd cmd, const sigc::slot<void, const FileStat &> &onResult)
{
   RequireCmdOutput(cmd, "size/");
   FileStat st;
   st.size = cmd.Out("size/");
   st.atime = cmd.Out("atime/");
   st.mtime = cmd.Out("mtime/");
   st.ctime = cmd.Out("ctime/");
   st.isFifo = cmd.Out("isFifo/");
   st.isDir = cmd.Out("isDir/");
   st.isChr = cmd.Out("isChr/");
   st.isBlk = cmd.Out("isBlk/");
   st.isReg = cmd.Out("isReg/");
   st.isLnk = cmd.Out("isLnk/");
   st.isSock = cmd.Out("isSock/");
   CallSlot(onResult, st);
}

// The host splits the name, not the console, so the parts follow the host's own idea of a path.
// They arrive as directory, base name and suffix, in that order.
void
Host::ParsePath(const std::string &filename,
                const sigc::slot<void, const std::string &, const std::string &,
                                 const std::string &> &onResult,
                const CompletionSlot &onError)
{
   vmdbLayout::rpc::Cmd cmd = NewFileCmd(kFileArea, "parse");
   cmd.In("filename/") = vmdb::Value(filename);
   cmd->doneSignal.connect(sigc::bind(sigc::mem_fun(*this, &Host::OnParsePathDone), onResult));
   cmd->errorSignal.connect(MakeErrorSlot(onError));
   cmd->Invoke();
}

void
Host::OnParsePathDone(vmdbLayout::rpc::Cmd cmd,
                      const sigc::slot<void, const std::string &, const std::string &,
                                       const std::string &> &onResult)
{
   RequireCmdOutput(cmd, "dirname/");
   std::string dirname = cmd.Out("dirname/");
   std::string basename = cmd.Out("basename/");
   std::string suffix = cmd.Out("suffix/");
   CallSlot(onResult, dirname, basename, suffix);
}

// Uses the same "ls" operation as ListDirectory but sends no filter, and its handler reads the
// space outputs instead of the items. CreateVirtualDisk relies on it before it creates a
// preallocated disk.
void
Host::GetFreeSpace(const std::string &dir, const CompletionSlot &onError,
                   const sigc::slot<void, vmdb::int64, bool> &onResult)
{
   vmdbLayout::rpc::Cmd cmd = NewFileCmd(kFreeSpaceArea, "ls");
   cmd.In("dir/") = vmdb::Value(dir);
   cmd->doneSignal.connect(sigc::bind(sigc::mem_fun(*this, &Host::OnGetFreeSpaceDone), onResult));
   cmd->errorSignal.connect(MakeErrorSlot(onError));
   cmd->Invoke();
}

void
Host::OnGetFreeSpaceDone(vmdbLayout::rpc::Cmd cmd,
                         const sigc::slot<void, vmdb::int64, bool> &onResult)
{
   RequireCmdOutput(cmd, "bytesFree/");
   vmdb::int64 bytesFree = cmd.Out("bytesFree/");
   bool largeFiles = cmd.Out("supportsLargeFiles/");
   CallSlot(onResult, bytesFree, largeFiles);
}

// Lists the directory once and tests all candidates against that listing. With the name "VM", the
// pattern "VM%u", a start of 2 and both "VM" and "VM2" present, the result is "VM3". Nothing is
// created or reserved: the name was free when the listing was made, and the caller still has to
// make the directory.
void
Host::FindAvailableDirectory(const std::string &dir, const std::string &name,
                             const std::string &pattern,
                             const sigc::slot<void, const std::string &> &onResult,
                             const CompletionSlot &onError, unsigned int start)
{
   ListDirectory(dir, "",
                 sigc::bind(sigc::mem_fun(*this, &Host::OnFindAvailableListed), name, pattern,
                            onResult, onError, start),
                 onError);
}

void
Host::OnFindAvailableListed(const DirList &entries, const std::string &name,
                            const std::string &pattern,
                            const sigc::slot<void, const std::string &> &onResult,
                            const CompletionSlot &onError, unsigned int start)
{
   // Files and directories both count as taken, since either would be in the way of a new
   // directory. The set keeps each test cheap when many numbers are in use.
   std::set<std::string> taken;
   for (const DirEntry &e : entries) {
      taken.insert(e.path);
   }
   // The plain name is tried before any number, so start matters only when that name is taken.
   if (taken.count(name) == 0) {
      CallSlot(onResult, name);
      return;
   }
   // A start above the last candidate skips the loop and ends in the error below.
   for (unsigned int i = start; i <= kLastCandidate; i++) {
      /* The pattern is the caller's own, never a host's text. */
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
      std::string candidate = Format(pattern.c_str(), i);
#pragma clang diagnostic pop
      // The pattern has to contain a conversion for the unsigned number. Without one each pass
      // would test the same text, and a taken one would be tried until the numbers run out.
      if (taken.count(candidate) == 0) {
         CallSlot(onResult, candidate);
         return;
      }
   }
   Error exhausted(Format(GetLocalizedMsg("@&!*@*@(msg.cui.Host.FindAvailableFailed)Unable to find "
                                          "available directory; giving up after trying %d times.")
                             .c_str(),
                          kCandidateBound));
   CallSlot(onError, false, exhausted);
}

// There is no error slot here: success and failure of the listing both end in onResult. Its bool
// is true when the directory can be used, and the string gives the reason when it cannot.
void
Host::CheckDirectoryForVMFiles(const std::string &dir,
                               const sigc::slot<void, bool, const std::string &> &onResult)
{
   ListDirectory(dir, "", sigc::bind(sigc::mem_fun(*this, &Host::OnCheckDirectoryListed), onResult),
                 sigc::bind(sigc::mem_fun(*this, &Host::OnCheckDirectoryFailed), onResult));
}

void
Host::OnCheckDirectoryListed(const DirList &entries,
                             const sigc::slot<void, bool, const std::string &> &onResult)
{
   for (const DirEntry &e : entries) {
      for (const char *suffix : kVmFileSuffixes) {
         // The first match decides, and the message names only its suffix, for example "Existing
         // .ruk files were found". The entry's type is not looked at, so a directory with such a
         // name counts too.
         if (EndsWith(e.path, suffix)) {
            CallSlot(onResult, false, Format("Existing %s files were found", suffix));
            return;
         }
      }
   }
   // An empty directory ends here as well, with no reason text.
   CallSlot(onResult, true, std::string());
}

/* A directory that cannot be listed (most often one not made yet) is one
 * a machine may go into. */
void
Host::OnCheckDirectoryFailed(bool, const Error &,
                             const sigc::slot<void, bool, const std::string &> &onResult)
{
   // The error is dropped, so the receiver cannot tell this answer from that for a directory that
   // was listed and holds no machine files.
   CallSlot(onResult, true, std::string());
}

} // namespace cui
