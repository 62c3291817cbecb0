/*
 * Moves the account store between its XML file and a document in memory, and guards changes with a
 * lock between processes. A change runs in a fixed order: acquire StoreWriteLock, LoadStore, edit
 * below FindSection, SaveStore, then let the lock go. Since SaveStore renames a finished file over
 * the old one, a reader without the lock finds either the old text or the new, not a mixture.
 */
#include "classlib/Crypto/accountStoreFile.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "classlib/IO/files.h"
#include "classlib/IO/ioExceptions.h"
#include "classlib/IO/reader.h"
#include "classlib/IO/stringWriter.h"
#include "classlib/NodeLib/node.h"
#include "classlib/NodeLib/nodeType.h"
#include "classlib/Posix/posixIO.h"
#include "classlib/XMLParseLib/loader.h"
#include "fileLock.h"

namespace zel {
namespace Crypto {

using NodeLib::ElementNode;

namespace {

/* The store holds a handful of short entries; anything near this size is
 * not a store. */
const off_t kMaxStoreSize = 4 * 1024 * 1024;
// With 10 ms between tries, a busy lock is tried about 1000 times at most before Acquire gives up.
const int kLockWaitMs = 10000;
const int kLockRetryMs = 10;

bool
IsElement(const ElementNode *node)
{
   return node->GetType() == NodeLib::GetNodeType(NodeLib::kElement);
}

ElementNode *
NewElement(const char *name)
{
   return NodeLib::CreateElement(nullptr, name, NodeLib::GetNodeType(NodeLib::kElement));
}

/* Creates the store empty unless it is there; false when neither. */
bool
EnsureStore(const std::string &path, struct stat *info)
{
   int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0 && errno == ENOENT) {
      // O_EXCL makes the creation fail with EEXIST if another process made the store since the
      // first open; that file is then opened instead of being treated as an error.
      fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST) {
         fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      }
   }
   if (fd < 0) {
      return false;
   }
   bool ok = fstat(fd, info) == 0;
   close(fd);
   return ok;
}

} // namespace

std::string
HomePath(const char *name)
{
   const char *home = getenv("HOME");
   if (home == nullptr || *home == '\0') {
      return name;
   }
   return std::string(home) + "/" + name;
}

ElementNode *
LoadStore(const std::string &path)
{
   struct stat info;
   if (!EnsureStore(path, &info)) {
      return nullptr;
   }
   if (!S_ISREG(info.st_mode) || info.st_size > kMaxStoreSize) {
      throw new IO::IOException("account store is not a plain file of a store's size");
   }
   // A store just created by EnsureStore has no bytes, which is not XML the loader could parse, so
   // it stands for an empty document.
   if (info.st_size == 0) {
      return NodeLib::CreateDocument(NodeLib::GetNodeType(NodeLib::kDocument));
   }
   IO::Reader *reader = IO::OpenFileReader(path.c_str());
   ElementNode *document = nullptr;
   try {
      document = NodeLib::AsElement(XMLParseLib::LoadDocument(reader));
   } catch (...) {
      delete reader;
      throw;
   }
   reader->Close();
   delete reader;
   if (document == nullptr) {
      document = NodeLib::CreateDocument(NodeLib::GetNodeType(NodeLib::kDocument));
   }
   return document;
}

ElementNode *
FindSection(ElementNode *document, const char *name)
{
   ElementNode *root = nullptr;
   // The first element counts as the root whatever its name; other nodes before it are skipped.
   // Nodes added here exist only in memory until SaveStore, so a lookup that adds a section leaves
   // the file as it was.
   for (ElementNode *c = document->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      if (IsElement(c)) {
         root = c;
         break;
      }
   }
   if (root == nullptr) {
      root = NewElement("zel");
      document->AppendChild(root);
   }
   ElementNode *section = NodeLib::FindChild(root, String(String::Borrowed, name));
   if (section == nullptr) {
      section = NewElement(name);
      root->AppendChild(section);
   }
   return section;
}

void
SaveStore(const std::string &path, ElementNode *document)
{
   IO::StringWriter *writer = IO::CreateStringWriter(4096);
   String text;
   try {
      // The whole text is built before any file is made, so a failure here leaves the directory
      // and the store untouched.
      NodeLib::WriteNode(writer, document, false);
      writer->GetString(String::Copy, text);
   } catch (...) {
      delete writer;
      throw;
   }
   delete writer;

   size_t slash = path.rfind('/');
   // The temporary file must share the store's directory, because rename cannot cross file
   // systems. "/home/u/.zel-passwd" gives "/home/u"; a bare name gives ".".
   std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
   std::string temp = dir + "/.zel-passwd.XXXXXX";
   int fd = mkstemp(&temp[0]);
   if (fd < 0) {
      throw IO::NewSystemIOException();
   }
   try {
      if (fchmod(fd, 0600) != 0) {
         throw IO::NewSystemIOException();
      }
      if (!IO::WriteFully(fd, text.GetData(), (size_t)text.GetLength())) {
         throw IO::NewSystemIOException();
      }
      // The data must reach the disk before the rename, or a crash could leave the store's name on
      // an incomplete file.
      if (fsync(fd) != 0) {
         throw IO::NewSystemIOException();
      }
   } catch (...) {
      close(fd);
      unlink(temp.c_str());
      throw;
   }
   if (close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
      // The exception is made before unlink, because unlink may itself change errno.
      IO::IOException *e = IO::NewSystemIOException();
      unlink(temp.c_str());
      throw e;
   }
}

StoreWriteLock::~StoreWriteLock()
{
   // After a failed Acquire the lock may belong to another process, so it is released only when
   // this object holds it.
   if (mHeld) {
      FileLock_Unlock(mPath.c_str(), false);
   }
}

bool
StoreWriteLock::Acquire()
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs);
   for (;;) {
      int result = FileLock_Lock(mPath.c_str(), false);
      if (result == 1) {
         mHeld = true;
         return true;
      }
      // A negative result ends the wait at once; other results besides 1 are retried until the
      // deadline. The steady clock keeps that deadline unaffected by changes to the system time.
      if (result < 0 || std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kLockRetryMs));
   }
}

} // namespace Crypto
} // namespace zel
