/*
 * node.h --
 *
 *    The XML document model.  Every node (element, text, comment, character
 *    data, reference, processing instruction, document) is one
 *    ElementNode; its NodeType decides how it is named and written.
 *
 *    Children form a doubly linked list (firstChild .. lastChild through
 *    nextSibling/previousSibling, each pointing back through parent); a node
 *    is in at most one list.  Destroying a node frees its own texts,
 *    attributes, listener lock and listener array, never its children nor
 *    its place in a list: Release frees one unlinked node, ReleaseTree an
 *    unlinked node and everything below it.  Freeing and cloning walk the
 *    tree in loops, so a deep tree costs no stack.
 *
 *    Attributes live in a string map (pointer-sized values, 20 buckets,
 *    load factor 0.75) from names to owned NUL-terminated texts, made on
 *    the first SetAttribute.  Elements made with listener support hold a
 *    lock and a listener array with room for 5 inside it; changes below an
 *    element are reported to the nearest ancestor with listeners.
 */
#pragma once

#include <cstdint>

#include "classlib/interface.h"
#include "classlib/StringLib/zelString.h"

namespace zel {

namespace IO {
class Writer;
}
namespace StringLib {
class _StringMap;
class _StringMapIterator;
class StringBuffer;
}
namespace ThreadLib {
class Mutex;
}

namespace NodeLib {

class ElementNode;
class EditableString;
class NodeListener;
class NodeType;
struct NodeEvent;

class Node : public virtual Interface
{
public:
   void ToString(String &out) const override;

   virtual void Init(NodeType *type, bool withListeners) = 0;
   virtual void SetName(char *prefix, char *localName) = 0;
   virtual Node *Clone() const = 0;
   virtual Node *DeepClone() const;
   virtual void Release();
   virtual void ReleaseTree();
   virtual void WriteValue(IO::Writer *writer) const = 0;
   virtual void WriteText(IO::Writer *writer, bool pretty) const = 0;
   virtual NodeType *GetType() const = 0;
   virtual const char *GetPrefix() const = 0;
   virtual const char *GetLocalName() const = 0;
   virtual void GetValue(String &out) const = 0;
   virtual ElementNode *AsElementNode() = 0;
   virtual EditableString *AsEditableString() = 0;
   virtual StringLib::StringBuffer *AsStringBuffer() = 0;
   virtual int32_t SetAttribute(const String &name, String &value) = 0;
   virtual bool GetAttribute(const String &name, String &out) const = 0;
   virtual bool GetAttributes(StringLib::_StringMapIterator **out) const = 0;
   virtual void AddNodeListener(NodeListener *listener) = 0;
   virtual void RemoveNodeListener(NodeListener *listener) = 0;
   virtual void NotifyEdited(String &path, String &secondPath, int32_t position,
                             int32_t inserted, int32_t deleted) = 0;
   virtual void NotifyAdded(Node *child, int32_t flag) = 0;
   virtual void NotifyRemoved(String &path, String &secondPath, Node *nextSibling,
                              int32_t flag) = 0;
   virtual void NotifyReplaced(String &path, String &secondPath, Node *newChild,
                               int32_t flag, int32_t secondFlag) = 0;
   virtual void NotifyRemovedEx(String &path, String &secondPath, Node *nextSibling,
                                int32_t flag) = 0;
   virtual void NotifyAddedEx(Node *child, int32_t flag) = 0;
   virtual void Dispatch(NodeEvent &event, Node *node) = 0;
};

/* The listener list of an element: data points at inner until it grows. */
struct ListenerArray {
   NodeListener **data;
   int32_t count;
   int32_t capacity;
   NodeListener *inner[5];
};

class ElementNode : public Node
{
public:
   ElementNode();
   ~ElementNode() override;
   ElementNode(const ElementNode &) = delete;
   ElementNode &operator=(const ElementNode &) = delete;

   /* An element of that type without listener support or names. */
   static ElementNode *Create(NodeType *type);

   void ToString(String &out) const override;
   void Init(NodeType *type, bool withListeners) override;
   void SetName(char *prefix, char *localName) override;
   Node *Clone() const override;
   void WriteValue(IO::Writer *writer) const override;
   void WriteText(IO::Writer *writer, bool pretty) const override;
   NodeType *GetType() const override { return mType; }
   const char *GetPrefix() const override { return mPrefix; }
   const char *GetLocalName() const override { return mLocalName; }
   void GetValue(String &out) const override;
   ElementNode *AsElementNode() override { return this; }
   EditableString *AsEditableString() override { return nullptr; }
   StringLib::StringBuffer *AsStringBuffer() override { return nullptr; }
   int32_t SetAttribute(const String &name, String &value) override;
   bool GetAttribute(const String &name, String &out) const override;
   bool GetAttributes(StringLib::_StringMapIterator **out) const override;
   void AddNodeListener(NodeListener *listener) override;
   void RemoveNodeListener(NodeListener *listener) override;
   void NotifyEdited(String &path, String &secondPath, int32_t position,
                     int32_t inserted, int32_t deleted) override;
   void NotifyAdded(Node *child, int32_t flag) override;
   void NotifyRemoved(String &path, String &secondPath, Node *nextSibling,
                      int32_t flag) override;
   void NotifyReplaced(String &path, String &secondPath, Node *newChild,
                       int32_t flag, int32_t secondFlag) override;
   void NotifyRemovedEx(String &path, String &secondPath, Node *nextSibling,
                        int32_t flag) override;
   void NotifyAddedEx(Node *child, int32_t flag) override;
   void Dispatch(NodeEvent &event, Node *node) override;
   virtual void CopyFrom(const ElementNode &other);

   /* Child operations.  Adopting first removes the child from its parent
    * (notifying that parent). */
   Node *AppendChild(Node *child);
   Node *AppendChildEx(Node *child);
   Node *InsertBefore(Node *child, Node *reference);
   Node *InsertAfter(Node *child, Node *reference);
   /* IllegalArgumentException "Wrong parent" when not a child of this. */
   Node *RemoveChild(Node *child);
   Node *RemoveChildEx(Node *child);
   /* IllegalArgumentException "Node::ReplaceChild" when oldChild is not a
    * child of this; returns oldChild unlinked. */
   Node *ReplaceChild(Node *newChild, Node *oldChild);
   /* Links nodes[start .. start+count) as the children, without
    * notification; for a node nobody else has seen. */
   void SetChildren(Node **nodes, int32_t start, int32_t count);
   /* Links an unlinked node as the last child without notification (for
    * copies and frees nobody else sees); ClearChildLinks forgets them. */
   void LinkLast(ElementNode *child);
   void ClearChildLinks();

   ElementNode *GetFirstChild() const { return mFirstChild; }
   ElementNode *GetLastChild() const { return mLastChild; }
   ElementNode *GetNextSibling() const { return mNextSibling; }
   ElementNode *GetPreviousSibling() const { return mPreviousSibling; }
   ElementNode *GetParent() const { return mParent; }
   bool HasListenerSupport() const { return mListenerLock != nullptr; }
   int32_t GetListenerCount() const { return mListeners ? mListeners->count : 0; }
   int32_t GetListenerCapacity() const { return mListeners ? mListeners->capacity : 0; }
   /* Owned value text: for the value nodes made by CreateValueNode. */
   void SetValue(char *value, int32_t length);
   int32_t GetValueLength() const { return mValueLength; }
   const char *GetValueData() const { return mValue; }

protected:
   ElementNode *mFirstChild;
   ElementNode *mLastChild;
   ElementNode *mNextSibling;
   ElementNode *mPreviousSibling;
   ElementNode *mParent;
   NodeType *mType;
   char *mPrefix;
   char *mLocalName;
   char *mValue;
   int32_t mValueLength;
   StringLib::_StringMap *mAttributes;
   ThreadLib::Mutex *mListenerLock;
   ListenerArray *mListeners;

private:
   void Adopt(ElementNode *child);
   void Unlink(ElementNode *child);
   ElementNode *Detach(Node *child, String &path, String &secondPath, ElementNode **next);
   void FreeAttributes();
};

class DocumentImpl : public ElementNode
{
public:
   ~DocumentImpl() override;
   void ToString(String &out) const override;
};

/* The element node behind a node; every node of the library is one. */
ElementNode *AsElement(Node *node);

/* Creation; each new node is the caller's until linked into a tree. */
ElementNode *CreateElement(const char *name, bool withListeners);
ElementNode *CreateElement(const char *prefix, const char *localName, NodeType *type);
ElementNode *CreateValueNode(NodeType *type, const String &text);
ElementNode *CreateValueNode(NodeType *type, const char *text);
ElementNode *CreateStringNode(NodeType *type);
ElementNode *CreateStringNode(NodeType *type, const String &text);
ElementNode *CreateStringNode(NodeType *type, const char *text);
ElementNode *CreateDocument(NodeType *type);

/* Lookup and convenience. */
bool NameEquals(const Node *node, const String &name);
ElementNode *FindSibling(ElementNode *start, const String &name);
ElementNode *FindChild(const ElementNode *parent, const String &name);
ElementNode *FindNextSibling(const ElementNode *node, const String &name);
ElementNode *ReplaceOrAppendChild(ElementNode *parent, ElementNode *child);
/* RuntimeException "Tag not found", "Missing child", "No text node value". */
void GetChildText(const ElementNode *parent, const char *name, String &out);
ElementNode *FindChildWithKey(const ElementNode *parent, const String &name,
                              const String &key);
void SetChildText(ElementNode *parent, const char *name, const String &text);
bool GetAttributeWithPrefix(const ElementNode *element, const char *prefix,
                            String &name, String &value);
bool FindPath(ElementNode *start, const String &path, bool creatable,
              ElementNode **node, ElementNode **parent);

} // namespace NodeLib
} // namespace zel
