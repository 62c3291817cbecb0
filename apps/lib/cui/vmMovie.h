/*
 * vmMovie.h --
 *
 *    cui::Movie: one movie capture of a running machine's screen.  The
 *    machine's remote-display side records; the console starts it with the
 *    "beginRecording" command under "duz/cmd/##/", follows the status of
 *    "duz/recordings/<index>/", and asks for its end with "endRecording".
 *
 *    State (GetState): Recording while the status reads "recording",
 *    Stopped once it reads "stopped", Unknown before the recording's index
 *    is known or for any other status (which keeps being watched).  On
 *    "stopped" the watch ends, `stateChanged` is emitted, then `stopped`.
 *
 *    Failures reach the caller's error slot; nothing is thrown.  Main loop
 *    only.
 */
#pragma once

#include <string>

#include <sigc++/signal.h>
#include <sigc++/trackable.h>

#include "cui/cui.h"
#include "vmdbxx/context.h"

namespace vmdbLayout {
namespace rpc {
class Cmd;
}
} // namespace vmdbLayout

namespace cui {

class VM;

class Movie : public sigc::trackable
{
public:
   enum State { Recording = 0, Stopped = 1, Unknown = 2 };
   enum Quality { Low = 0, Medium = 1, High = 2 };

   /* Nothing is sent yet. */
   Movie(const std::string &fileName, VM *vm, int quality, bool encodeEmptyFrames);
   ~Movie();

   Movie(const Movie &) = delete;
   Movie &operator=(const Movie &) = delete;

   /* Only a powered-on machine records.  A quality outside the three
    * stops the program. */
   void BeginRecording(const CompletionSlot &onError);
   /* Fails through the slot while no recording has been started. */
   void EndRecording(const CompletionSlot &onError);
   State GetState();
   const std::string &GetIndex() const { return index; }

   sigc::signal<void> stateChanged;
   sigc::signal<void> stopped;

private:
   void OnBeginDone(vmdbLayout::rpc::Cmd cmd);
   void OnRecordingStatusChanged();

   std::string fileName;
   VM *vm;
   int quality;
   bool encodeEmptyFrames;
   vmdb::Ref<vmdb::Context> ctx;
   std::string index;
   vmdb::Context::CallData *statusWatch = nullptr;
};

} // namespace cui
