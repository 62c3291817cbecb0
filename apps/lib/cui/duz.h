/*
 * duz.h --
 *
 *    cui::DUZ: the model of one machine's remote screen session as one
 *    console display sees it.  Everything goes through the machine's
 *    "duz/" subtree: attaching mounts it (on the local host after claiming
 *    the machine's local screen in "ruk/localDuzOwner/", else through a
 *    connection of its own that starts the remote-display program), and
 *    the object then follows the guest screen size, the window size and the
 *    input-grab state, asks for grab-state changes, scales the screen,
 *    passes the keys the console wants reported, and starts the watermark.
 *
 *    Attach and detach are asynchronous and run one at a time: a call made
 *    while one runs waits in a queue, in arrival order.  Every one that
 *    starts ends in its done or error handler, so the session never stays
 *    busy; failures appear as error dialogs of the machine's dialog
 *    manager.  A power-on of the machine detaches and attaches again;
 *    "present/" turning false and the loss of the connection detach.
 *
 *    What the peer writes is read defensively: a grab-state word outside
 *    the four reads as UngrabbedHard (logged), an unset size keeps the last
 *    one (640 x 480 at first).
 *
 *    The owner id written into the machine's tree names this process and a
 *    counter, never an address of ours.
 *
 *    Owners call Disconnect before destroying the object; the destructor
 *    does not detach.  Main loop only.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include <sigc++/connection.h>
#include <sigc++/signal.h>
#include <sigc++/trackable.h>

#include "cui/cui.h"
#include "vmdbxx/context.h"

typedef struct VMClient VMClient;

namespace vmdbLayout {
class Cnx;
}

namespace cui {

class VM;

class DUZ : public virtual sigc::trackable
{
public:
   enum GrabState { UngrabbedHard = 0, UngrabbedSoft = 1, Grabbed = 2, GrabbedMotion = 3 };

   /* `client` serves machines whose host has no connection object; it and
    * `vm` are not owned.  Nothing is attached yet. */
   DUZ(VMClient *client, VM *vm);
   ~DUZ();

   DUZ(const DUZ &) = delete;
   DUZ &operator=(const DUZ &) = delete;

   /* May throw vmdb::Error (a detach whose owner release fails). */
   void SetAttached(bool on);
   /* Detaches, and a later power-on no longer attaches. */
   void Disconnect();
   bool IsAttached() const { return attached; }
   bool IsBusy() const { return busy; }

   /* Widths, heights and factors must be above 0.  A failure is shown as
    * an error dialog and then runs `onFailed`, so a caller waiting for the
    * command is never left waiting. */
   void SetTargetWidth(unsigned int width, const sigc::slot<void> &onDone,
                       const sigc::slot<void> &onFailed = sigc::slot<void>());
   void SetTargetHeight(unsigned int height, const sigc::slot<void> &onDone,
                        const sigc::slot<void> &onFailed = sigc::slot<void>());
   void SetScaleFactor(double factor, const sigc::slot<void> &onDone,
                       const sigc::slot<void> &onFailed = sigc::slot<void>());

   void GetWindowSize(unsigned int *width, unsigned int *height);
   void GetVirtualScreenSize(unsigned int *width, unsigned int *height);
   GrabState GetGrabState();
   void SetGrabState(GrabState state, const CompletionSlot &onError,
                     const sigc::slot<void> &onDone);
   void SetHookedKeys(const std::string &keys);

   bool IsConnected() const { return connected; }
   void SetConnectedFlag(bool on);
   void StartWatermark(int delay);

   const std::string &GetOwnerId() const { return ownerId; }

   sigc::signal<void> windowSizeChanged;
   sigc::signal<void> virtualScreenChanged;
   sigc::signal<void> grabStateChanged;
   sigc::signal<void, std::string> hookedKeyPressed;
   sigc::signal<void> connectedChanged;

protected:
   /* The context on the machine's "duz/", for toolkit widgets that clone
    * it. */
   const vmdb::Ref<vmdb::Context> &GetContext() const { return ctx; }

private:
   void FinishOperation();
   void Attach();
   void Detach();
   void Claim();
   void MountScreen(bool useHostConnection);
   void ReleaseClaim();
   void DropConnection();
   void OnMountError(uint64_t op, const vmdb::Error &e);
   void OnAttachDone(uint64_t op);
   void OnAttachError(uint64_t op, const vmdb::Error &e);
   void OnExecStateChanged();
   void OnPresentChanged();
   void OnConnectionLost();
   void OnWindowSizeChanged();
   void OnVirtualScreenChanged();
   void OnHookedKeyPressed();
   void WriteHookedKeys();
   void RunScale(const char *mode, const std::string &value, const sigc::slot<void> &onDone,
                 const sigc::slot<void> &onFailed);
   void OnScaleError(bool cancelled, const Error &e);
   void ShowError(const std::string &text);
   void ReadSize(const char *node, unsigned int *width, unsigned int *height);
   std::string GetRemoteDuzProgram();
   static void OnClientSessionEnded(void *data);

   vmdb::Ref<vmdb::Context> ctx;
   VM *vm;
   VMClient *client;
   std::string vmPath;
   bool attached = false;
   bool busy = false;
   /* Attach (true) and detach (false) calls waiting their turn. */
   std::deque<bool> pending;
   sigc::connection execStateConnection;
   unsigned int windowWidth = 640, windowHeight = 480;
   unsigned int screenWidth = 640, screenHeight = 480;
   std::string ownerId;
   std::string hookedKeys;
   vmdbLayout::Cnx *connection = nullptr;
   bool ownsConnection = false;
   /* Our owner id was committed to the local screen's owner node. */
   bool claimed = false;
   sigc::connection connectionLost;
   bool connected = false;
   vmdb::Context::CallData *presentWatch = nullptr;
   /* The attach or detach under way: a completion of an earlier one is
    * ignored. */
   uint64_t operation = 0;
   bool attaching = false;
   /* Identifies this object to the VM client's end-of-session callback. */
   uintptr_t sessionKey;
};

} // namespace cui
