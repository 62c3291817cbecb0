/*
 * Finds nodes by name among children and siblings, and builds the tree edits, keyed searches and
 * path walks on that. NameEquals decides each match; FindSibling scans with it, and the other
 * searches go through FindSibling, directly or by way of FindChild. Nothing is cached: each call
 * walks the sibling links as they are at that moment. Searches return pointers into the tree,
 * while an edit that displaces a node has to settle who frees it.
 */
#include "classlib/NodeLib/node.h"

#include <cstring>

#include "classlib/exceptions.h"
#include "classlib/NodeLib/nodeType.h"
#include "classlib/StringLib/stringLib.h"
#include "classlib/StringLib/stringMap.h"

namespace zel {
namespace NodeLib {

// A node without a name matches nothing, not even an empty name. Lengths are compared first, so
// memcmp never reads beyond the shorter text.
bool
NameEquals(const Node *node, const String &name)
{
   const char *own = node->GetType()->GetNodeName(node);
   if (own == nullptr) {
      return false;
   }
   int32_t length = StringLib::Length(own);
   return length == name.GetLength() && memcmp(own, name.GetData(), length) == 0;
}

// The start node is itself a candidate, and a null start gives null, so callers can pass a first
// child or next sibling unchecked.
ElementNode *
FindSibling(ElementNode *start, const String &name)
{
   for (ElementNode *n = start; n != nullptr; n = n->GetNextSibling()) {
      if (NameEquals(n, name)) {
         return n;
      }
   }
   return nullptr;
}

ElementNode *
FindChild(const ElementNode *parent, const String &name)
{
   return FindSibling(parent->GetFirstChild(), name);
}

ElementNode *
FindNextSibling(const ElementNode *node, const String &name)
{
   return FindSibling(node->GetNextSibling(), name);
}

// Returns the displaced node, now out of the tree, for the caller to dispose of, or null when the
// child was appended. A child without a name is always appended.
ElementNode *
ReplaceOrAppendChild(ElementNode *parent, ElementNode *child)
{
   const char *name = child->GetType()->GetNodeName(child);
   ElementNode *old = name ? FindChild(parent, String(String::Borrowed, name)) : nullptr;
   if (old != nullptr) {
      parent->ReplaceChild(child, old);
      return old;
   }
   parent->AppendChild(child);
   return nullptr;
}

// Reads only the first child of the first match; a missing tag, a missing child and an empty value
// each throw.
void
GetChildText(const ElementNode *parent, const char *name, String &out)
{
   ElementNode *child = FindChild(parent, String(String::Borrowed, name));
   if (child == nullptr) {
      throw NewRuntimeException("Tag not found");
   }
   if (child->GetFirstChild() == nullptr) {
      throw NewRuntimeException("Missing child");
   }
   child->GetFirstChild()->GetValue(out);
   if (out.IsEmpty()) {
      throw NewRuntimeException("No text node value");
   }
}

ElementNode *
FindChildWithKey(const ElementNode *parent, const String &name, const String &key)
{
   for (ElementNode *n = FindChild(parent, name); n != nullptr; n = FindNextSibling(n, name)) {
      // GetChildText throws when the tag is absent, so candidates without a key child are passed
      // over here first.
      if (FindChild(n, String(String::Borrowed, "key")) == nullptr) {
         continue;
      }
      String text;
      GetChildText(n, "key", text);
      if (text.GetLength() == key.GetLength() &&
          memcmp(text.GetData(), key.GetData(), key.GetLength()) == 0) {
         return n;
      }
   }
   return nullptr;
}

void
SetChildText(ElementNode *parent, const char *name, const String &text)
{
   // Empty text leaves the tree as it is; it does not clear an existing value.
   if (text.IsEmpty()) {
      return;
   }
   ElementNode *value = CreateValueNode(GetNodeType(kStaticTextNode), text);
   ElementNode *child = FindChild(parent, String(String::Borrowed, name));
   if (child == nullptr) {
      ElementNode *element = CreateElement(name, true);
      element->AppendChild(value);
      parent->AppendChild(element);
   } else if (child->GetFirstChild() != nullptr) {
      // Only the first child is exchanged; ReplaceChild hands back the old one, which is released
      // here with everything below it.
      Node *old = child->ReplaceChild(value, child->GetFirstChild());
      old->ReleaseTree();
   } else {
      child->AppendChild(value);
   }
}

bool
GetAttributeWithPrefix(const ElementNode *element, const char *prefix, String &name,
                       String &value)
{
   StringLib::_StringMapIterator *it = nullptr;
   if (!element->GetAttributes(&it)) {
      return false;
   }
   int32_t prefixLength = StringLib::Length(prefix);
   String key;
   char *text;
   bool found = false;
   while (it->Next(key, &text)) {
      if (key.GetLength() >= prefixLength && memcmp(key.GetData(), prefix, prefixLength) == 0) {
         // Both texts are copied because the iterator is deleted before returning. The first match
         // in map order wins, and without a match name and value keep their old contents.
         name.Assign(String::Copy, key);
         value.Assign(String::Copy, text);
         found = true;
         break;
      }
   }
   delete it;
   return found;
}

// True with a found node means the path exists. With creatable set, true can also mean that only
// the last step is missing and could be added under *parent.
bool
FindPath(ElementNode *start, const String &path, bool creatable, ElementNode **node,
         ElementNode **parent)
{
   String rest(String::Borrowed, path);
   ElementNode *current = start;
   for (;;) {
      String name, next;
      int32_t index = 0;
      StringLib::SplitPath(rest, name, index, next);
      *parent = current;
      ElementNode *found = FindChild(current, name);
      if (found == nullptr) {
         *node = nullptr;
         return creatable && index == 0 && next.IsEmpty();
      }
      // An index counts steps along adjacent siblings of the same name. For "b[2]" after only two
      // b's, step 2 fails with step == index, so a third may be created and *node is the sibling
      // it would precede, or null. After a single b, step 1 fails and the result is false.
      for (int32_t step = 1; step <= index; step++) {
         ElementNode *following = found->GetNextSibling();
         if (following == nullptr || !NameEquals(following, name)) {
            *node = following;
            return creatable && step == index && next.IsEmpty();
         }
         found = following;
      }
      *node = found;
      if (next.IsEmpty()) {
         return true;
      }
      rest.Assign(String::Borrowed, next);
      current = found;
   }
}

} // namespace NodeLib
} // namespace zel
