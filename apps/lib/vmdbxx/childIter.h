/*
 * childIter.h --
 *
 *    vmdb::ChildIter: walks the elements of an array node.  Built over the
 *    array's element pattern (the array's path followed by "#", e.g. "dev/#"
 *    or "item/#/"), it yields each element's path relative to the context's
 *    current path, ending in "/", so field paths are built by appending
 *    ("name/").  Each step asks the database afresh; nothing is copied.
 *
 *      for (vmdb::ChildIter it = ctx["dev/#"].Children(); it; ++it) {
 *         std::string name = ctx[*it + "name/"];
 *      }
 */
#pragma once

#include <string>

#include "vmdbxx/ref.h"

namespace vmdb {

class ChildIter
{
public:
   /* Steps to the first element at once; a database failure throws. */
   ChildIter(const Ref<Context> &ctx, const std::string &parent);

   void Next();
   ChildIter &operator++() { Next(); return *this; }
   std::string operator*() const { return mChild; }
   /* True while there is a current element. */
   explicit operator bool() const { return !mChild.empty(); }

private:
   Ref<Context> mCtx;
   std::string mParent;
   std::string mChild;
};

} // namespace vmdb
