/*
 * Carries tree changes to listeners in batches. A notification builds an event on the stack, and
 * Dispatch climbs to the nearest element with listeners and copies the event, with the paths,
 * positions and snapshot it needs, into one owned by the calling thread's notifier. The notifier
 * links that event into a queue for each listener, and nothing is handled until Flush, which runs
 * on request or when the notifier is destroyed. Flush delivers the queues first and only then
 * frees the objects whose release was deferred.
 */
#include "classlib/NodeLib/nodeEvents.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "classlib/exceptions.h"
#include "classlib/IO/writer.h"
#include "classlib/NodeLib/nodeType.h"
#include "classlib/StringLib/stringLib.h"
#include "classlib/ThreadLib/mutex.h"
#include "classlib/ThreadLib/threadLocal.h"

namespace zel {
namespace NodeLib {

/* Element side: adding and removing listeners, the six notifications and
 * the walk up to the nearest listening element. */

void
ElementNode::AddNodeListener(NodeListener *listener)
{
   // Only nodes initialised with listener support have a lock and an array to add to.
   if (mListenerLock == nullptr) {
      throw NewRuntimeException("ElementNode::AddNodeListener");
   }
   ThreadLib::MutexLocker hold(mListenerLock);
   ListenerArray *array = mListeners;
   if (array->count == array->capacity) {
      // Grows by half, counting the new entry: a full array of 5 gets (5 + 1) * 1.5 = 9 places,
      // and a full 9 gets 15.
      int32_t capacity = static_cast<int32_t>((array->count + 1) * 1.5);
      NodeListener **data = new NodeListener *[capacity]();
      memcpy(data, array->data, sizeof(NodeListener *) * array->count);
      // The first array lies inside the ListenerArray itself and must not be freed separately.
      if (array->data != array->inner) {
         delete[] array->data;
      }
      array->data = data;
      array->capacity = capacity;
   }
   array->data[array->count++] = listener;
}

void
ElementNode::RemoveNodeListener(NodeListener *listener)
{
   if (mListenerLock == nullptr) {
      throw NewRuntimeException("ElementNode::RemoveNodeListener");
   }
   ThreadLib::MutexLocker hold(mListenerLock);
   ListenerArray *array = mListeners;
   // Removes the first match only, so a listener added twice stays once. The order of the others
   // is kept, and an unknown listener is ignored without an error.
   for (int32_t i = 0; i < array->count; i++) {
      if (array->data[i] == listener) {
         memmove(array->data + i, array->data + i + 1,
                 sizeof(NodeListener *) * (array->count - i - 1));
         array->count--;
         return;
      }
   }
}

/* The event of a notification, on the stack; paths copied when given. */
static void
Notify(ElementNode *element, int32_t kind, String *path, String *secondPath, Node *node,
       Node *given, int32_t first, int32_t second, int32_t third)
{
   // Lives only for this call; Dispatch copies whatever has to last. The two paths are given
   // together or not at all.
   NodeEvent event;
   event.kind = kind;
   if (path != nullptr) {
      event.path.Assign(String::Copy, *path);
      event.secondPath.Assign(String::Copy, *secondPath);
   }
   event.node = node;
   event.first = first;
   event.second = second;
   event.third = third;
   element->Dispatch(event, given);
}

// Kind 1. The edited node is both the start of the walk and the node that gets copied.
void
ElementNode::NotifyEdited(String &path, String &secondPath, int32_t position,
                          int32_t inserted, int32_t deleted)
{
   Notify(this, 1, &path, &secondPath, nullptr, this, position, inserted, deleted);
}

// Kind 2. No path is passed, because the child is already linked and Dispatch can work it out.
void
ElementNode::NotifyAdded(Node *child, int32_t flag)
{
   Notify(this, 2, nullptr, nullptr, nullptr, child, flag, 0, 0);
}

void
ElementNode::NotifyAddedEx(Node *child, int32_t flag)
{
   Notify(this, 6, nullptr, nullptr, nullptr, child, flag, 0, 0);
}

// Kind 3. This node goes along as the former parent, and nextSibling, null after the last child,
// marks the gap. The flag goes into second because Dispatch puts the position into first.
void
ElementNode::NotifyRemoved(String &path, String &secondPath, Node *nextSibling, int32_t flag)
{
   Notify(this, 3, &path, &secondPath, this, nextSibling, 0, flag, 0);
}

void
ElementNode::NotifyRemovedEx(String &path, String &secondPath, Node *nextSibling,
                             int32_t flag)
{
   Notify(this, 5, &path, &secondPath, this, nextSibling, 0, flag, 0);
}

// Kind 4. The paths are those of the replaced child; second is left for the position that Dispatch
// finds.
void
ElementNode::NotifyReplaced(String &path, String &secondPath, Node *newChild,
                            int32_t flag, int32_t secondFlag)
{
   Notify(this, 4, &path, &secondPath, nullptr, newChild, flag, 0, secondFlag);
}

// Counts the children in front of stop. A null stop gives the number of children, which is the
// right position for a removed last child. After B is removed from A, B, C, the stop is C and the
// result is 1, where B stood.
static int32_t
IndexBefore(const ElementNode *parent, const ElementNode *stop)
{
   int32_t index = 0;
   for (const ElementNode *c = parent->GetFirstChild(); c != nullptr && c != stop;
        c = c->GetNextSibling()) {
      index++;
   }
   return index;
}

/*
 * Walks up iteratively: an edit's node is the text node itself, a
 * removal's node is the former next sibling (the event names the former
 * parent).
 */
void
ElementNode::Dispatch(NodeEvent &event, Node *node)
{
   // Stops at the first element that has listeners, so ancestors above it hear nothing. If there
   // is none, no event is made and nothing is cloned.
   ElementNode *element = this;
   while (element != nullptr) {
      if (element->mListenerLock != nullptr) {
         ThreadLib::MutexLocker hold(element->mListenerLock);
         // Support alone is not enough: an element with an empty array is passed over, and its
         // lock is released before the walk goes on.
         if (element->mListeners->count != 0) {
            Notifier *notifier = GetNotifier();
            NodeEvent *queued = notifier->NewEvent(event.kind);
            switch (event.kind) {
            case 1:
               queued->path.Assign(String::Copy, event.path);
               queued->secondPath.Assign(String::Copy, event.secondPath);
               queued->node = node;
               // The copy keeps the state at the moment of the change, since the node may change
               // again before the queue is handled.
               queued->snapshot = node->DeepClone();
               queued->first = event.first;
               queued->second = event.second;
               queued->third = event.third;
               break;
            case 2:
            case 6:
               // Worked out now, while the child is in the place it was added to.
               GetPaths(node, queued->path, queued->secondPath);
               queued->node = node;
               queued->snapshot = node->DeepClone();
               queued->first = event.first;
               break;
            case 3:
            case 5: {
               // The removed node itself is not in the event. Listeners get its former paths, its
               // former parent and its position there, and no snapshot.
               ElementNode *former = AsElement(event.node);
               queued->path.Assign(String::Copy, event.path);
               queued->secondPath.Assign(String::Copy, event.secondPath);
               queued->node = former;
               queued->first = IndexBefore(former, AsElement(node));
               queued->second = event.second;
               break;
            }
            case 4: {
               ElementNode *child = AsElement(node);
               queued->path.Assign(String::Copy, event.path);
               queued->secondPath.Assign(String::Copy, event.secondPath);
               queued->node = node;
               queued->snapshot = node->DeepClone();
               queued->first = event.first;
               queued->second = IndexBefore(child->GetParent(), child);
               queued->third = event.third;
               break;
            }
            default:
               break;
            }
            // Called with the element's lock still held, so the array cannot change while it is
            // read. The Attached call for a new listener therefore also runs under this lock.
            notifier->Post(queued, element->mListeners);
            return;
         }
      }
      element = element->mParent;
   }
}

/* The per-thread notifier. */

namespace {

// One listener's place in the delivery order, with its waiting events. The queue member is the
// head of a ring of links and carries no event itself.
struct ListenerRecord {
   NodeListener *listener;
   EventLink queue;
   ListenerRecord *next;
   ListenerRecord *previous;
};

// Belongs to one thread and therefore uses no lock. Records form a ring around mRecords in
// delivery order. Events, links and records are reused through free lists, and one event may be in
// several queues at once, so its lifetime is tracked in mUsedEvents and not by the links.
class NotifierImpl : public Notifier
{
public:
   NotifierImpl()
   {
      // An empty ring points at itself. The null listener marks the head, which Follows relies on
      // to stop.
      mRecords.next = mRecords.previous = &mRecords;
      mRecords.listener = nullptr;
   }

   ~NotifierImpl() override
   {
      Flush();
      // Flush leaves the records alone when there were no events, so they are collected here
      // before the free lists are deleted.
      ClearRecords();
      while (mFreeRecords != nullptr) {
         ListenerRecord *next = mFreeRecords->next;
         delete mFreeRecords;
         mFreeRecords = next;
      }
      while (mFreeLinks != nullptr) {
         EventLink *next = mFreeLinks->next;
         delete mFreeLinks;
         mFreeLinks = next;
      }
      for (NodeEvent *event : mFreeEvents) {
         delete event;
      }
   }

   void Post(NodeEvent *event, const ListenerArray *listeners) override
   {
      for (int32_t i = 0; i < listeners->count; i++) {
         // A listener gets its record with its first event, so without RegisterAfter the delivery
         // order is the order of first appearance.
         ListenerRecord *record = Find(listeners->data[i]);
         if (record == nullptr) {
            record = MakeRecord(listeners->data[i], &mRecords);
         }
         Enqueue(record, event);
      }
   }

   // Makes b's events be delivered after a's. An unknown b goes to the end, behind all present
   // records. If a is unknown or already in front of b, the order stays.
   void RegisterAfter(NodeListener *a, NodeListener *b) override
   {
      ListenerRecord *recordB = Find(b);
      if (recordB == nullptr) {
         MakeRecord(b, &mRecords);
         return;
      }
      ListenerRecord *recordA = Find(a);
      if (recordA == nullptr || !Follows(recordA, recordB)) {
         return;
      }
      // Takes b out and puts it right behind a: the order b, x, a becomes x, a, b.
      recordB->previous->next = recordB->next;
      recordB->next->previous = recordB->previous;
      recordB->previous = recordA;
      recordB->next = recordA->next;
      recordA->next->previous = recordB;
      recordA->next = recordB;
   }

   // Unlike Post, makes no records: each listener must have one already, and a missing one is
   // reported by its text.
   void PostRegistered(NodeEvent *event, const ListenerArray *listeners) override
   {
      for (int32_t i = 0; i < listeners->count; i++) {
         ListenerRecord *record = Find(listeners->data[i]);
         if (record == nullptr) {
            String text;
            listeners->data[i]->ToString(text);
            throw new IllegalArgumentException(text);
         }
         Enqueue(record, event);
      }
   }

   // The object is deleted at the end of the next Flush, after the waiting events were handled.
   void DeferRelease(Interface *object) override { mDeferred.push_back(object); }

   void DeferReleaseTree(Node *node) override
   {
      /* Children before their parents, without recursion: a post-order
       * walk of the subtree. */
      ElementNode *top = AsElement(node);
      ElementNode *current = top;
      for (;;) {
         while (current->GetFirstChild() != nullptr) {
            current = current->GetFirstChild();
         }
         // A parent is added once its last child has been. For a top with children A (holding A1)
         // and B the order is A1, A, B, top. Only pointers are stored, so the subtree must stay as
         // it is until Flush releases the nodes one by one.
         for (;;) {
            mDeferredNodes.push_back(current);
            if (current == top) {
               return;
            }
            if (current->GetNextSibling() != nullptr) {
               current = current->GetNextSibling();
               break;
            }
            current = current->GetParent();
         }
      }
   }

   void Flush() override
   {
      // Without events the records are kept, so an order set up by RegisterAfter survives an empty
      // flush.
      if (!mUsedEvents.empty()) {
         for (ListenerRecord *r = mRecords.next; r != &mRecords; r = r->next) {
            r->listener->HandleEvents(&r->queue);
         }
         // The links point at the events, so they are given back before the events are emptied for
         // reuse.
         ClearRecords();
         // NewEvent does not clear these members and relies on this step. The node is only
         // referred to, while the snapshot belongs to the event and is freed with its whole
         // subtree.
         for (NodeEvent *event : mUsedEvents) {
            event->path.AssignEmpty();
            event->secondPath.AssignEmpty();
            event->node = nullptr;
            if (event->snapshot != nullptr) {
               event->snapshot->ReleaseTree();
               event->snapshot = nullptr;
            }
            mFreeEvents.push_back(event);
         }
         mUsedEvents.clear();
      }
      // Comes after delivery, since events may still refer to these objects and to the nodes
      // below.
      for (Interface *object : mDeferred) {
         delete object;
      }
      mDeferred.clear();
      for (Node *node : mDeferredNodes) {
         node->Release();
      }
      mDeferredNodes.clear();
   }

   // The event stays the notifier's through mUsedEvents, and the next Flush recycles it; callers
   // only fill it in.
   NodeEvent *NewEvent(int32_t kind) override
   {
      NodeEvent *event;
      if (!mFreeEvents.empty()) {
         event = mFreeEvents.back();
         mFreeEvents.pop_back();
      } else {
         event = new NodeEvent();
      }
      mUsedEvents.push_back(event);
      event->kind = kind;
      event->first = event->second = event->third = 0;
      return event;
   }

   // Takes the link out of its queue and reuses its next pointer for the free list, so a handler
   // walking the queue must read next before freeing a link.
   void FreeLink(EventLink *link) override
   {
      link->previous->next = link->next;
      link->next->previous = link->previous;
      link->value = nullptr;
      link->next = mFreeLinks;
      mFreeLinks = link;
   }

private:
   ListenerRecord *Find(NodeListener *listener)
   {
      for (ListenerRecord *r = mRecords.next; r != &mRecords; r = r->next) {
         if (r->listener == listener) {
            return r;
         }
      }
      return nullptr;
   }

   static bool Follows(ListenerRecord *a, ListenerRecord *b)
   {
      // Goes forward from b to the ring's head and does not wrap around, so true means that a is
      // delivered later than b.
      for (ListenerRecord *r = b->next; r != nullptr && r->listener != nullptr; r = r->next) {
         if (r == a) {
            return true;
         }
      }
      return false;
   }

   // Inserts the record in front of the given one; with the ring's head that means at the end.
   ListenerRecord *MakeRecord(NodeListener *listener, ListenerRecord *before)
   {
      ListenerRecord *record = mFreeRecords;
      if (record != nullptr) {
         mFreeRecords = record->next;
      } else {
         record = new ListenerRecord;
      }
      record->listener = listener;
      record->queue.value = nullptr;
      record->queue.next = record->queue.previous = &record->queue;
      record->queue.owner = this;
      record->next = before;
      record->previous = before->previous;
      before->previous->next = record;
      before->previous = record;
      // Called last, when the record is complete and linked, so the listener can already be found
      // if it calls back into the notifier.
      listener->Attached(this);
      return record;
   }

   // Adds at the tail, so a listener sees its events in the order they were posted. The link
   // refers to the event without owning it.
   void Enqueue(ListenerRecord *record, NodeEvent *event)
   {
      EventLink *link = mFreeLinks;
      if (link != nullptr) {
         mFreeLinks = link->next;
      } else {
         link = new EventLink;
      }
      link->value = event;
      link->owner = this;
      link->next = &record->queue;
      link->previous = record->queue.previous;
      record->queue.previous->next = link;
      record->queue.previous = link;
   }

   void ClearRecords()
   {
      while (mRecords.next != &mRecords) {
         ListenerRecord *r = mRecords.next;
         // Collects the links that the listener has not freed itself.
         while (r->queue.next != &r->queue) {
            FreeLink(r->queue.next);
         }
         // The ring is closed around the record before its next pointer is reused for the free
         // list.
         mRecords.next = r->next;
         r->next->previous = &mRecords;
         r->next = mFreeRecords;
         mFreeRecords = r;
      }
   }

   // Head of the ring; it stands for no listener.
   ListenerRecord mRecords;
   ListenerRecord *mFreeRecords = nullptr;
   EventLink *mFreeLinks = nullptr;
   std::vector<NodeEvent *> mFreeEvents;
   // Events handed out since the last flush, each listed once however many queues hold it.
   std::vector<NodeEvent *> mUsedEvents;
   std::vector<Interface *> mDeferred;
   // Nodes to release one at a time, children ahead of their parents.
   std::vector<Node *> mDeferredNodes;
};

void
DeleteNotifier(void *value)
{
   delete static_cast<NotifierImpl *>(value);
}

ThreadLib::_ThreadLocal *
NotifierSlot()
{
   // Created once for the whole program; each thread keeps its own notifier in it, and
   // DeleteNotifier is passed along to free that value.
   static ThreadLib::_ThreadLocal *slot = ThreadLib::CreateThreadLocal(DeleteNotifier);
   return slot;
}

} // namespace

Notifier *
GetNotifier()
{
   // A thread gets its notifier on first use and keeps it from then on.
   ThreadLib::_ThreadLocal *slot = NotifierSlot();
   Notifier *notifier = static_cast<Notifier *>(slot->Get());
   if (notifier == nullptr) {
      notifier = new NotifierImpl();
      slot->Set(notifier);
   }
   return notifier;
}

// Delivers only what the calling thread has queued; other threads have to flush for themselves.
void
FlushNotifications()
{
   GetNotifier()->Flush();
}

void
DummyNodeListener::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "DummyNodeListener");
}

NodeListener *
CreateDummyNodeListener()
{
   return new DummyNodeListener();
}

static void
WriteText(IO::Writer *writer, const char *text)
{
   writer->Write(text, StringLib::Length(text));
}

static void
WriteNumber(IO::Writer *writer, int32_t value)
{
   String text;
   StringLib::FromInt(text, value);
   writer->Write(text.GetData(), text.GetLength());
}

// Writes one line for each event and leaves the queue as it is, so it can run before the events
// are handled.
void
DumpEvents(IO::Writer *writer, const char *title, EventLink *queue)
{
   // Indexed by kind; the first entry stands for kinds outside 1 to 6.
   static const char *const kNames[] = {"?", "edit", "add", "remove", "replace", "removeEx", "addEx"};
   WriteText(writer, title);
   WriteText(writer, ":\n");
   for (EventLink *link = queue->next; link != queue; link = link->next) {
      NodeEvent *e = link->value;
      WriteText(writer, "    ");
      WriteText(writer, e->kind >= 1 && e->kind <= 6 ? kNames[e->kind] : kNames[0]);
      WriteText(writer, " \"");
      writer->Write(e->path.GetData(), e->path.GetLength());
      WriteText(writer, "\" ");
      String snapshot;
      if (e->snapshot != nullptr) {
         e->snapshot->ToString(snapshot);
      }
      switch (e->kind) {
      case 1:
         // With 3 inserted and 2 deleted this gives e+3-2, with only 2 deleted e-2, and with
         // neither e+0.
         if (e->second > 0 || e->third == 0) {
            WriteText(writer, "e+");
            WriteNumber(writer, e->second);
            if (e->third > 0) {
               WriteText(writer, "-");
               WriteNumber(writer, e->third);
            }
         } else {
            WriteText(writer, "e-");
            WriteNumber(writer, e->third);
         }
         break;
      case 2:
      case 6:
         WriteText(writer, "i");
         WriteNumber(writer, e->first);
         break;
      case 3:
      case 5:
         // One child removed from position 2 gives d1 @ 2.
         WriteText(writer, "d");
         WriteNumber(writer, e->second);
         WriteText(writer, " @ ");
         WriteNumber(writer, e->first);
         break;
      case 4:
         WriteText(writer, "r+");
         WriteNumber(writer, e->first);
         WriteText(writer, "-");
         WriteNumber(writer, e->third);
         break;
      default:
         WriteText(writer, "???");
         break;
      }
      // Removals are left out here because Dispatch gives them no snapshot.
      if (e->kind != 3 && e->kind != 5 && e->kind >= 1 && e->kind <= 6) {
         WriteText(writer, ": ");
         writer->Write(snapshot.GetData(), snapshot.GetLength());
      }
      WriteText(writer, "\n");
   }
}

} // namespace NodeLib
} // namespace zel
