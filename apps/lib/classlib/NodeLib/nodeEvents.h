/*
 * nodeEvents.h --
 *
 *    Change notification.  A change below an element travels up to the
 *    nearest element with listeners; there it is copied into the calling
 *    thread's notifier with a deep-copied snapshot of what changed and
 *    queued for each listener.  Nothing reaches a listener before the
 *    thread calls FlushNotifications, and snapshots stay valid after the
 *    changed nodes are freed.  Events, queue links and listener records are
 *    recycled; a thread's notifier is freed when the thread ends.
 *
 *    Event numbers by kind (first, second, third):
 *      1 edit      position, inserted, deleted; snapshot of the text node
 *      2/6 add     flag; snapshot of the new child
 *      3/5 remove  index of the removed child, flag; no snapshot
 *      4 replace   flag, index of the new child, flag; snapshot of it
 */
#pragma once

#include "classlib/NodeLib/node.h"

namespace zel {
namespace NodeLib {

class Notifier;

struct NodeEvent {
   int32_t kind = 0;
   String path;
   String secondPath;
   Node *node = nullptr;
   Node *snapshot = nullptr;
   int32_t first = 0;
   int32_t second = 0;
   int32_t third = 0;
};

/* A queue is a circular list of links behind a sentinel link. */
struct EventLink {
   NodeEvent *value;
   EventLink *next;
   EventLink *previous;
   Notifier *owner;
};

class NodeListener : public virtual Interface
{
public:
   virtual void Attached(Notifier *notifier) = 0;
   /* The queue's sentinel; its events are valid until the flush ends. */
   virtual void HandleEvents(EventLink *queue) = 0;
};

class DummyNodeListener : public NodeListener
{
public:
   void ToString(String &out) const override;
   void Attached(Notifier *) override {}
   void HandleEvents(EventLink *) override {}
};

class Notifier
{
public:
   virtual void Post(NodeEvent *event, const ListenerArray *listeners) = 0;
   virtual void RegisterAfter(NodeListener *a, NodeListener *b) = 0;
   virtual void PostRegistered(NodeEvent *event, const ListenerArray *listeners) = 0;
   virtual void DeferRelease(Interface *object) = 0;
   virtual void DeferReleaseTree(Node *node) = 0;
   virtual void Flush() = 0;
   virtual NodeEvent *NewEvent(int32_t kind) = 0;
   virtual void FreeLink(EventLink *link) = 0;
   virtual ~Notifier() = default;
};

/* The calling thread's notifier, made on first use. */
Notifier *GetNotifier();
void FlushNotifications();
NodeListener *CreateDummyNodeListener();
void DumpEvents(IO::Writer *writer, const char *title, EventLink *queue);

} // namespace NodeLib
} // namespace zel
