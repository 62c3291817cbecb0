/*
 * Builds, links, copies and frees the nodes of a document tree. A change to the child list first
 * takes the node out of its old parent, then sets the links, and then notifies, because the
 * notification code reads paths and positions from the finished links. Removal and replacement are
 * the exception for paths, which are taken while the old child is still linked. LinkLast and
 * SetChildren link without notifying and serve trees under construction. Names, values and
 * attribute texts are heap arrays that the node frees itself.
 */
#include "classlib/NodeLib/node.h"

#include <cstring>

#include "classlib/exceptions.h"
#include "classlib/IO/writer.h"
#include "classlib/NodeLib/nodeEvents.h"
#include "classlib/NodeLib/nodeType.h"
#include "classlib/StringLib/stringLib.h"
#include "classlib/StringLib/stringMap.h"
#include "classlib/ThreadLib/mutex.h"

namespace zel {
namespace NodeLib {

void
Node::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "Node");
}

/* Copies a tree without recursion: each copied node is linked to the copy
 * of its parent as the walk reaches it in document order. */
Node *
Node::DeepClone() const
{
   // The cast is needed only because AsElementNode is not const; the source is not changed.
   const ElementNode *source = const_cast<Node *>(this)->AsElementNode();
   ElementNode *top = AsElement(Clone());
   const ElementNode *from = source->GetFirstChild();
   // Holds the copy of from's parent at each step, so it goes down and up together with from.
   ElementNode *copyParent = top;
   while (from != nullptr) {
      ElementNode *copy = AsElement(from->Clone());
      copyParent->LinkLast(copy);
      if (from->GetFirstChild() != nullptr) {
         copyParent = copy;
         from = from->GetFirstChild();
         continue;
      }
      // Climbs until a node has a next sibling. For a source with children A (holding A1) and B,
      // the walk copies A and A1, climbs from A1 to A, then copies B under top. Stopping at source
      // keeps its own siblings out of the copy.
      while (from != source && from->GetNextSibling() == nullptr) {
         from = from->GetParent();
         copyParent = copyParent->GetParent();
      }
      if (from == source) {
         break;
      }
      from = from->GetNextSibling();
   }
   return top;
}

// The node must come from new and must already be out of its parent's list, since nothing is
// unlinked here.
void
Node::Release()
{
   delete this;
}

/* Frees the subtree bottom-up in a loop: a leaf is freed after its next
 * sibling (or parent) is read. */
void
Node::ReleaseTree()
{
   ElementNode *top = AsElementNode();
   ElementNode *node = top;
   for (;;) {
      while (node->GetFirstChild() != nullptr) {
         node = node->GetFirstChild();
      }
      // Tested before the sibling is read, so the walk never leaves the subtree through top's own
      // links.
      if (node == top) {
         break;
      }
      ElementNode *next = node->GetNextSibling();
      ElementNode *parent = node->GetParent();
      node->Release();
      if (next != nullptr) {
         node = next;
      } else {
         /* The parent's children are all gone now. */
         parent->ClearChildLinks();
         node = parent;
      }
   }
   top->Release();
}

ElementNode *
AsElement(Node *node)
{
   return node == nullptr ? nullptr : node->AsElementNode();
}

ElementNode::ElementNode()
   : mFirstChild(nullptr), mLastChild(nullptr), mNextSibling(nullptr),
     mPreviousSibling(nullptr), mParent(nullptr), mType(nullptr), mPrefix(nullptr),
     mLocalName(nullptr), mValue(nullptr), mValueLength(0), mAttributes(nullptr),
     mListenerLock(nullptr), mListeners(nullptr)
{
}

ElementNode::~ElementNode()
{
   delete[] mPrefix;
   delete[] mLocalName;
   delete[] mValue;
   FreeAttributes();
   delete mListenerLock;
   // The array is a separate block only after it has outgrown inner; inner itself goes with
   // mListeners.
   if (mListeners != nullptr && mListeners->data != mListeners->inner) {
      delete[] mListeners->data;
   }
   delete mListeners;
}

// The map holds only pointers to the texts, so each text is freed through an iterator before the
// map goes.
void
ElementNode::FreeAttributes()
{
   if (mAttributes == nullptr) {
      return;
   }
   StringLib::_StringMapIterator *it = mAttributes->NewIterator();
   String key;
   char *text;
   while (it->Next(key, &text)) {
      delete[] text;
   }
   delete it;
   delete mAttributes;
   mAttributes = nullptr;
}

ElementNode *
ElementNode::Create(NodeType *type)
{
   ElementNode *node = new ElementNode();
   node->Init(type, false);
   return node;
}

void
ElementNode::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "ElementNode");
}

// Overwrites the pointers without freeing what they held, so it belongs on a freshly constructed
// node. Without listener support the lock and the listener array stay null from the constructor,
// and HasListenerSupport tests that lock.
void
ElementNode::Init(NodeType *type, bool withListeners)
{
   mFirstChild = mLastChild = mNextSibling = mPreviousSibling = mParent = nullptr;
   mType = type;
   mPrefix = mLocalName = mValue = nullptr;
   mValueLength = 0;
   mAttributes = nullptr;
   if (withListeners) {
      mListenerLock = ThreadLib::CreateMutex();
      mListeners = new ListenerArray;
      mListeners->data = mListeners->inner;
      mListeners->count = 0;
      // Must match the size of inner in ListenerArray.
      mListeners->capacity = 5;
   }
}

// Takes over both arrays, which the destructor frees with delete[]. Either may be null. The
// previous pointers are not freed, so this is for a node that has no names yet.
void
ElementNode::SetName(char *prefix, char *localName)
{
   mPrefix = prefix;
   mLocalName = localName;
}

// Takes over the array and frees the earlier value. The text needs a terminating NUL as well as
// its length, because GetValue passes it on without the length.
void
ElementNode::SetValue(char *value, int32_t length)
{
   delete[] mValue;
   mValue = value;
   mValueLength = length;
}

void
ElementNode::LinkLast(ElementNode *child)
{
   child->mParent = this;
   child->mPreviousSibling = mLastChild;
   child->mNextSibling = nullptr;
   if (mLastChild != nullptr) {
      mLastChild->mNextSibling = child;
   } else {
      mFirstChild = child;
   }
   mLastChild = child;
}

void
ElementNode::ClearChildLinks()
{
   mFirstChild = mLastChild = nullptr;
}

// Copies this node alone: the copy has no parent, siblings or children. DeepClone adds the
// children.
Node *
ElementNode::Clone() const
{
   ElementNode *copy = new ElementNode();
   copy->CopyFrom(*this);
   return copy;
}

// Expects a node fresh from its constructor, because Init drops pointers without freeing them.
// Listener support is copied as a new lock and an empty array; the listeners themselves are not
// carried over.
void
ElementNode::CopyFrom(const ElementNode &other)
{
   Init(other.mType, other.HasListenerSupport());
   mPrefix = other.mPrefix ? StringLib::Dup(other.mPrefix) : nullptr;
   mLocalName = other.mLocalName ? StringLib::Dup(other.mLocalName) : nullptr;
   mValue = other.mValue ? StringLib::CopyRange(other.mValue, 0, other.mValueLength) : nullptr;
   mValueLength = other.mValueLength;
   if (other.mAttributes != nullptr) {
      StringLib::_StringMapIterator *it = other.mAttributes->NewIterator();
      String key;
      char *text;
      while (it->Next(key, &text)) {
         // SetAttribute takes the text out of the string it is given, so it gets a copy and the
         // other node keeps its own.
         String value(String::Copy, text);
         SetAttribute(key, value);
      }
      delete it;
   }
}

void
ElementNode::WriteValue(IO::Writer *writer) const
{
   if (mValueLength > 0) {
      writer->Write(mValue, mValueLength);
   }
}

void
ElementNode::WriteText(IO::Writer *writer, bool) const
{
   WriteValue(writer);
}

// The result borrows the node's text and is valid only until SetValue is called or the node is
// freed.
void
ElementNode::GetValue(String &out) const
{
   if (mValue == nullptr) {
      out.Assign(String::Borrowed, String::EmptyLiteral(), 0);
   } else {
      out.Assign(String::Borrowed, mValue);
   }
}

int32_t
ElementNode::SetAttribute(const String &name, String &value)
{
   if (mAttributes == nullptr) {
      mAttributes = StringLib::CreateStringMap(sizeof(char *), 20, 0.75f);
   }
   // The detached text now belongs to this node, which is why value is not const.
   char *text = value.Detach();
   char *old = nullptr;
   /* The map keeps its own copy of the key. */
   int32_t replaced = mAttributes->Put(name, &text, &old);
   // Put gives back the text it displaced, and nobody else holds it, so it is freed here.
   if (replaced) {
      delete[] old;
   }
   return replaced;
}

bool
ElementNode::GetAttribute(const String &name, String &out) const
{
   char *text = nullptr;
   if (mAttributes == nullptr || !mAttributes->Get(name, &text)) {
      return false;
   }
   // Borrowed from the map: replacing this attribute or freeing the node ends its life.
   out.Assign(String::Borrowed, text);
   return true;
}

// On true the caller gets a new iterator and has to delete it, as CopyFrom does with its own. On
// false, out is left untouched.
bool
ElementNode::GetAttributes(StringLib::_StringMapIterator **out) const
{
   if (mAttributes == nullptr) {
      return false;
   }
   *out = mAttributes->NewIterator();
   return true;
}

/* Child operations. */

void
ElementNode::Adopt(ElementNode *child)
{
   // Going through RemoveChild makes the old parent report the removal before the new parent
   // reports anything. It also works when both parents are the same node, which is how a child is
   // moved within its list.
   if (child->mParent != nullptr) {
      child->mParent->RemoveChild(child);
   }
   child->mParent = this;
}

Node *
ElementNode::AppendChild(Node *node)
{
   ElementNode *child = AsElement(node);
   Adopt(child);
   LinkLast(child);
   // Comes after linking, because Dispatch works out the child's path through its new parent.
   NotifyAdded(child, 1);
   return child;
}

// Differs from AppendChild only in the kind of event sent, 6 instead of 2. A removal from an old
// parent is still reported as an ordinary one.
Node *
ElementNode::AppendChildEx(Node *node)
{
   ElementNode *child = AsElement(node);
   Adopt(child);
   LinkLast(child);
   NotifyAddedEx(child, 1);
   return child;
}

// A null reference means the end of the list. Otherwise the reference must be a child of this node
// and not the inserted node itself.
Node *
ElementNode::InsertBefore(Node *node, Node *referenceNode)
{
   if (referenceNode == nullptr) {
      return AppendChild(node);
   }
   ElementNode *child = AsElement(node);
   ElementNode *reference = AsElement(referenceNode);
   Adopt(child);
   child->mNextSibling = reference;
   // Read only after Adopt, which may have just removed the child from beside the reference.
   child->mPreviousSibling = reference->mPreviousSibling;
   if (reference->mPreviousSibling != nullptr) {
      reference->mPreviousSibling->mNextSibling = child;
   } else {
      mFirstChild = child;
   }
   reference->mPreviousSibling = child;
   NotifyAdded(child, 1);
   return child;
}

// The reference must be a child of this node, other than the inserted one; null has no special
// meaning here.
Node *
ElementNode::InsertAfter(Node *node, Node *referenceNode)
{
   ElementNode *child = AsElement(node);
   ElementNode *reference = AsElement(referenceNode);
   Adopt(child);
   child->mPreviousSibling = reference;
   child->mNextSibling = reference->mNextSibling;
   if (reference->mNextSibling != nullptr) {
      reference->mNextSibling->mPreviousSibling = child;
   } else {
      mLastChild = child;
   }
   reference->mNextSibling = child;
   NotifyAdded(child, 1);
   return child;
}

// A missing neighbour means the child was at that end of the list, so the parent's first or last
// pointer moves instead. Clearing the child's links lets it be linked elsewhere or released.
void
ElementNode::Unlink(ElementNode *child)
{
   if (child->mPreviousSibling != nullptr) {
      child->mPreviousSibling->mNextSibling = child->mNextSibling;
   } else {
      mFirstChild = child->mNextSibling;
   }
   if (child->mNextSibling != nullptr) {
      child->mNextSibling->mPreviousSibling = child->mPreviousSibling;
   } else {
      mLastChild = child->mPreviousSibling;
   }
   child->mNextSibling = child->mPreviousSibling = child->mParent = nullptr;
}

/* Unlinks a child of this node, giving its paths while still linked and
 * its former next sibling. */
ElementNode *
ElementNode::Detach(Node *node, String &path, String &secondPath, ElementNode **next)
{
   ElementNode *child = AsElement(node);
   if (child->mParent != this) {
      throw NewIllegalArgumentException("Wrong parent");
   }
   // Both the paths and the next sibling depend on links that Unlink clears, so they are taken
   // first.
   GetPaths(child, path, secondPath);
   *next = child->mNextSibling;
   Unlink(child);
   return child;
}

// The returned node belongs to the caller. The notification goes out after unlinking, with the
// former next sibling marking the place where the child was.
Node *
ElementNode::RemoveChild(Node *node)
{
   String path, second;
   ElementNode *next;
   ElementNode *child = Detach(node, path, second, &next);
   NotifyRemoved(path, second, next, 1);
   return child;
}

Node *
ElementNode::RemoveChildEx(Node *node)
{
   String path, second;
   ElementNode *next;
   ElementNode *child = Detach(node, path, second, &next);
   NotifyRemovedEx(path, second, next, 1);
   return child;
}

Node *
ElementNode::ReplaceChild(Node *newNode, Node *oldNode)
{
   ElementNode *oldChild = AsElement(oldNode);
   ElementNode *newChild = AsElement(newNode);
   if (oldChild->mParent != this) {
      throw NewIllegalArgumentException("Node::ReplaceChild");
   }
   String path, second;
   GetPaths(oldChild, path, second);
   // Replacing a child by itself changes nothing and sends no event.
   if (newChild == oldChild) {
      return oldChild;
   }
   // Must come before oldChild's links are read: if newChild is its neighbour, removing it changes
   // those links, and stale ones would tie newChild to itself.
   Adopt(newChild);
   newChild->mPreviousSibling = oldChild->mPreviousSibling;
   newChild->mNextSibling = oldChild->mNextSibling;
   if (oldChild->mPreviousSibling != nullptr) {
      oldChild->mPreviousSibling->mNextSibling = newChild;
   } else {
      mFirstChild = newChild;
   }
   if (oldChild->mNextSibling != nullptr) {
      oldChild->mNextSibling->mPreviousSibling = newChild;
   } else {
      mLastChild = newChild;
   }
   oldChild->mNextSibling = oldChild->mPreviousSibling = oldChild->mParent = nullptr;
   NotifyReplaced(path, second, newChild, 1, 1);
   return oldChild;
}

// The first and last pointers are overwritten, so this node should have no children yet, and the
// given nodes should be in no other list. A count of zero or less leaves the list as it is.
void
ElementNode::SetChildren(Node **nodes, int32_t start, int32_t count)
{
   if (count <= 0) {
      return;
   }
   ElementNode *previous = nullptr;
   for (int32_t i = 0; i < count; i++) {
      ElementNode *child = AsElement(nodes[start + i]);
      child->mParent = this;
      child->mPreviousSibling = previous;
      child->mNextSibling = nullptr;
      if (previous != nullptr) {
         previous->mNextSibling = child;
      } else {
         mFirstChild = child;
      }
      previous = child;
   }
   mLastChild = previous;
}

void
DocumentImpl::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "DocumentImpl");
}

DocumentImpl::~DocumentImpl() = default;

/* Creation. */

ElementNode *
CreateElement(const char *name, bool withListeners)
{
   // The name is stored whole as the local name, with no prefix split off.
   ElementNode *node = new ElementNode();
   node->Init(GetNodeType(kElement), withListeners);
   node->SetName(nullptr, StringLib::Dup(name));
   return node;
}

// Copies both names, so the caller keeps its own. Either may be null and then stays null.
ElementNode *
CreateElement(const char *prefix, const char *localName, NodeType *type)
{
   ElementNode *node = ElementNode::Create(type);
   node->SetName(prefix ? StringLib::Dup(prefix) : nullptr,
                 localName ? StringLib::Dup(localName) : nullptr);
   return node;
}

// The node gets its own copy of the text, cut to the string's length.
ElementNode *
CreateValueNode(NodeType *type, const String &text)
{
   ElementNode *node = ElementNode::Create(type);
   node->SetValue(StringLib::CopyRange(text.GetData(), 0, text.GetLength()), text.GetLength());
   return node;
}

ElementNode *
CreateValueNode(NodeType *type, const char *text)
{
   return CreateValueNode(type, String(String::Borrowed, text));
}

// Documents always get listener support, so a listener on the document can hear of changes that no
// element nearer to them reports.
ElementNode *
CreateDocument(NodeType *type)
{
   DocumentImpl *node = new DocumentImpl();
   node->Init(type, true);
   return node;
}

} // namespace NodeLib
} // namespace zel
