/*
 * accountStoreFile.h --
 *
 *    The account store's file: where it lives, loading it into a document,
 *    writing a document back (to a new 0600 file renamed over the store)
 *    and the write lock held around each read-change-write.
 */
#pragma once

#include <string>

namespace zel {

namespace NodeLib {
class ElementNode;
}

namespace Crypto {

/* "$HOME/name", or the name alone when HOME is unset or empty. */
std::string HomePath(const char *name);

/* The store's document (the caller releases it), or null when the file
 * can be neither opened nor created.  A missing file is created empty. */
NodeLib::ElementNode *LoadStore(const std::string &path);

/* The document's root element ("zel", added when there is none) and the
 * named section under it (added when missing). */
NodeLib::ElementNode *FindSection(NodeLib::ElementNode *document, const char *name);

/* Replaces the store with the document; IOException on failure. */
void SaveStore(const std::string &path, NodeLib::ElementNode *document);

/* Holds the store's write lock for its lifetime, once Acquire succeeds;
 * a lock kept busy past a bounded wait gives up. */
class StoreWriteLock
{
public:
   explicit StoreWriteLock(const std::string &path) : mPath(path) {}
   ~StoreWriteLock();
   StoreWriteLock(const StoreWriteLock &) = delete;
   StoreWriteLock &operator=(const StoreWriteLock &) = delete;
   bool Acquire();

private:
   std::string mPath;
   bool mHeld = false;
};

} // namespace Crypto
} // namespace zel
