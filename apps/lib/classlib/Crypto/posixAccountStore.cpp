/*
 * Keeps passwords as sealed entries in the XML store, and certificates as data files whose sealed
 * paths are in the store. The object has no fields: each operation opens the key, loads a fresh
 * document and works on the entry below its section. Operations that change the store also hold
 * StoreWriteLock from before the load until after SaveStore, so that two writers cannot lose each
 * other's changes. Reads take no lock and discard their document. Names are checked first, before
 * a key or store file can be created.
 */
#include "classlib/Crypto/posixAccountStore.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "classlib/Crypto/accountCipher.h"
#include "classlib/Crypto/accountStoreFile.h"
#include "classlib/NodeLib/node.h"
#include "classlib/NodeLib/nodeType.h"
#include "classlib/Posix/posixIO.h"
#include "classlib/StringLib/stringLib.h"
#include "classlib/XMLParseLib/plainName.h"

namespace zel {
namespace Crypto {

using NodeLib::ElementNode;

namespace {

const char kStoreName[] = ".zel-passwd";
const char kKeyName[] = ".zel-passwd.key";
const char kAccounts[] = "AccountInfo";
const char kCertificates[] = "CertInfo";
const char kAccountAttribute[] = "account";
/* Certificates are small; a larger data file is not read. */
const off_t kMaxCertificateSize = 16 * 1024 * 1024;

/* The key of an account's entry, or null for a name that has none. */
const char *
AccountKey(const char *accountName)
{
   // "xbob" has the key "bob", and so has "ybob"; BelongsTo tells the two apart by the recorded
   // whole name. The result points into accountName and is valid only as long as that string is.
   if (accountName == nullptr || strlen(accountName) < 3 || !XMLParseLib::IsPlainName(accountName + 1)) {
      return nullptr;
   }
   return accountName + 1;
}

/* A document for the length of one operation. */
class Document
{
public:
   explicit Document(ElementNode *node) : mNode(node) {}
   // In the operations that take the lock, the document is declared after it, so the tree is
   // released before the lock. A null node, from a store that could not be opened, is allowed.
   ~Document()
   {
      if (mNode != nullptr) {
         mNode->ReleaseTree();
      }
   }
   Document(const Document &) = delete;
   Document &operator=(const Document &) = delete;
   ElementNode *Get() const { return mNode; }

private:
   ElementNode *mNode;
};

std::string
EntryText(const ElementNode *entry)
{
   std::string text;
   // The text may be spread over several child nodes, so their values are joined in order. A value
   // without data adds nothing.
   for (const ElementNode *c = entry->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      String value;
      c->GetValue(value);
      text.append(value.GetData() != nullptr ? value.GetData() : "", (size_t)value.GetLength());
   }
   return text;
}

/* Whether the entry may serve this account: recorded for it, or written
 * before entries were recorded. */
bool
BelongsTo(const ElementNode *entry, const char *accountName)
{
   String recorded;
   if (!entry->GetAttribute(String(String::Borrowed, kAccountAttribute), recorded)) {
      return true;
   }
   return recorded.GetData() != nullptr && strcmp(recorded.GetData(), accountName) == 0;
}

void
StoreText(ElementNode *section, const char *key, const std::string &text,
          const char *accountName)
{
   ElementNode *entry = NodeLib::FindChild(section, String(String::Borrowed, key));
   if (entry == nullptr) {
      entry = NodeLib::CreateElement(nullptr, key, NodeLib::GetNodeType(NodeLib::kElement));
      section->AppendChild(entry);
   }
   // All old children go first, since EntryText joins whatever is there and would read the old and
   // new texts as one. RemoveChild only detaches the node; ReleaseTree frees it.
   while (entry->GetFirstChild() != nullptr) {
      entry->RemoveChild(entry->GetFirstChild())->ReleaseTree();
   }
   entry->AppendChild(NodeLib::CreateValueNode(
      NodeLib::GetNodeType(NodeLib::kTextNode),
      String(String::Borrowed, text.data(), (int32_t)text.size())));
   // An entry without a recorded name becomes bound to this account here, and BelongsTo then
   // refuses it to others with the same key. Certificates pass null and record no name.
   if (accountName != nullptr) {
      String name(String::Copy, accountName);
      entry->SetAttribute(String(String::Borrowed, kAccountAttribute), name);
   }
}

/* Writes the data as a new 0600 file at `path`, never through a link. */
bool
WriteDataFile(const std::string &path, const uint8_t *data, int32_t length)
{
   // The old file is unlinked because O_EXCL refuses any existing name, a symbolic link included.
   // A missing file is the normal case for a new certificate, so ENOENT is no error.
   if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return false;
   }
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
   if (fd < 0) {
      return false;
   }
   bool ok = IO::WriteFully(fd, data, length > 0 ? (size_t)length : 0);
   ok = close(fd) == 0 && ok;
   if (!ok) {
      unlink(path.c_str());
   }
   return ok;
}

bool
ReadDataFile(const std::string &path, uint8_t **dataOut, int32_t *lengthOut)
{
   int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   struct stat info;
   if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxCertificateSize) {
      close(fd);
      return false;
   }
   size_t size = (size_t)info.st_size;
   // An empty file still gives the caller an array to free, with length 0. The size limit of 16
   // MiB also keeps the length within int32_t, and the outputs are set only after a full read.
   uint8_t *data = new uint8_t[size > 0 ? size : 1];
   bool ok = IO::ReadFully(fd, data, size);
   close(fd);
   if (!ok) {
      delete[] data;
      return false;
   }
   *dataOut = data;
   *lengthOut = (int32_t)size;
   return true;
}

} // namespace

void
PosixAccountStore::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "PosixAccountStore");
}

bool
PosixAccountStore::GetPassword(const char *accountName, const char *, String &passwordOut)
{
   const char *key = AccountKey(accountName);
   AccountCipher cipher(HomePath(kKeyName));
   // KeyMissing is let through: Recover can still read entries of the older form without a key.
   // Reading does not create a key file.
   if (key == nullptr || cipher.Open() == AccountCipher::KeyUnsafe) {
      return false;
   }
   Document document(LoadStore(HomePath(kStoreName)));
   if (document.Get() == nullptr) {
      return false;
   }
   ElementNode *section = FindSection(document.Get(), kAccounts);
   ElementNode *entry = NodeLib::FindChild(section, String(String::Borrowed, key));
   // An entry without children counts as missing, so the caller gets false and not an empty
   // password.
   if (entry == nullptr || entry->GetFirstChild() == nullptr || !BelongsTo(entry, accountName)) {
      return false;
   }
   std::string password = cipher.Recover(EntryText(entry));
   passwordOut.Assign(String::Copy, password.data(), (int32_t)password.size());
   Wipe(password);
   return true;
}

bool
PosixAccountStore::SetPassword(const char *accountName, const char *, const String &password)
{
   const char *key = AccountKey(accountName);
   if (key == nullptr) {
      return false;
   }
   std::string path = HomePath(kStoreName);
   AccountCipher cipher(HomePath(kKeyName));
   // Locals are destroyed in reverse order, so the lock outlives the document and is released on
   // every return and on exceptions from Protect or SaveStore.
   StoreWriteLock lock(path);
   if (!cipher.OpenOrCreate() || !lock.Acquire()) {
      return false;
   }
   Document document(LoadStore(path));
   if (document.Get() == nullptr) {
      return false;
   }
   ElementNode *section = FindSection(document.Get(), kAccounts);
   // This comes after the key, the lock and the load, so an empty password still returns false
   // when one of those fails. The document is dropped unsaved.
   if (password.GetLength() == 0) {
      return true;
   }
   ElementNode *entry = NodeLib::FindChild(section, String(String::Borrowed, key));
   // Overwriting would destroy the password of another account with the same key, such as "xbob"
   // when "ybob" is being set.
   if (entry != nullptr && !BelongsTo(entry, accountName)) {
      return false;
   }
   std::string clear(password.GetData(), (size_t)password.GetLength());
   std::string sealed = cipher.Protect(clear);
   Wipe(clear);
   StoreText(section, key, sealed, accountName);
   SaveStore(path, document.Get());
   return true;
}

bool
PosixAccountStore::RemovePassword(const char *accountName)
{
   const char *key = AccountKey(accountName);
   if (key == nullptr) {
      return false;
   }
   std::string path = HomePath(kStoreName);
   AccountCipher cipher(HomePath(kKeyName));
   StoreWriteLock lock(path);
   // Removal decrypts nothing, so a missing key is accepted and none is created; KeyUnsafe refuses
   // the change, as it does for the other operations.
   if (cipher.Open() == AccountCipher::KeyUnsafe || !lock.Acquire()) {
      return false;
   }
   Document document(LoadStore(path));
   if (document.Get() == nullptr) {
      return false;
   }
   ElementNode *section = FindSection(document.Get(), kAccounts);
   ElementNode *entry = NodeLib::FindChild(section, String(String::Borrowed, key));
   if (entry == nullptr || !BelongsTo(entry, accountName)) {
      return false;
   }
   // The entry is detached before it is released, so the document written by SaveStore holds no
   // pointer to freed nodes.
   section->RemoveChild(entry)->ReleaseTree();
   SaveStore(path, document.Get());
   return true;
}

bool
PosixAccountStore::GetCertificate(const char *certificateName, uint8_t **dataOut,
                                  int32_t *lengthOut)
{
   AccountCipher cipher(HomePath(kKeyName));
   if (!XMLParseLib::IsPlainName(certificateName) || dataOut == nullptr || lengthOut == nullptr ||
       cipher.Open() == AccountCipher::KeyUnsafe) {
      return false;
   }
   Document document(LoadStore(HomePath(kStoreName)));
   if (document.Get() == nullptr) {
      return false;
   }
   ElementNode *section = FindSection(document.Get(), kCertificates);
   ElementNode *entry = NodeLib::FindChild(section, String(String::Borrowed, certificateName));
   if (entry == nullptr || entry->GetFirstChild() == nullptr) {
      return false;
   }
   // The entry's text yields a path, not the certificate itself; the bytes come from that file. An
   // entry whose file is gone returns false.
   return ReadDataFile(cipher.Recover(EntryText(entry)), dataOut, lengthOut);
}

bool
PosixAccountStore::SetCertificate(const char *certificateName, const uint8_t *data,
                                  int32_t length)
{
   if (!XMLParseLib::IsPlainName(certificateName) || (data == nullptr && length > 0) || length < 0) {
      return false;
   }
   std::string path = HomePath(kStoreName);
   std::string dataPath = HomePath(certificateName);
   AccountCipher cipher(HomePath(kKeyName));
   StoreWriteLock lock(path);
   // The order matters: the data file is written under the lock and before the entry is saved, so
   // a failed write returns without changing the store. A null data pointer is accepted only with
   // length 0, which makes an empty file.
   if (!cipher.OpenOrCreate() || !lock.Acquire() || !WriteDataFile(dataPath, data, length)) {
      return false;
   }
   Document document(LoadStore(path));
   if (document.Get() == nullptr) {
      return false;
   }
   // What is sealed is the full path, so the entry keeps pointing to the same file if HOME later
   // changes.
   StoreText(FindSection(document.Get(), kCertificates), certificateName,
             cipher.Protect(dataPath), nullptr);
   SaveStore(path, document.Get());
   return true;
}

AccountStore *
CreateAccountStore()
{
   return new PosixAccountStore();
}

} // namespace Crypto
} // namespace zel
