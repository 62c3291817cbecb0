/*
 * vmRecording.cpp --
 *
 *    cui::VM's movie capture: the one cui::Movie it holds, the flags the
 *    views read, the remembered movie settings, the next free movie name,
 *    and stopping a capture before a power operation cuts it off.
 */

#include "cui/vm.h"

#include <sigc++/adaptors/bind.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/vmMovie.h"
#include "file.h"
#include "runtimeHooks.h"

namespace cui {

namespace {

const int kMaxMovieNumber = 999999;
/* Movies are written on the console's own machine, a POSIX one. */
const char kLocalPathSeparator[] = "/";

/* "~" is the user's home directory wherever a file name is used later,
 * so a name is free only where the movie will really be written. */
std::string
ExpandHome(const std::string &dir)
{
   if (dir.empty() || dir[0] != '~' || (dir.size() > 1 && dir[1] != '/')) {
      return dir;
   }
   const char *home = getenv("HOME");
   return home != nullptr && home[0] != '\0' ? home + dir.substr(1) : dir;
}

} // namespace

bool
VM::CanStartMovie()
{
   return GetExecState() == PoweredOn && !IsOpPending(3) && canCaptureScreen && movie == nullptr;
}

bool
VM::CanStopMovie()
{
   return GetExecState() == PoweredOn && !IsOpPending(3) && canCaptureScreen &&
          movie != nullptr && movie->GetState() == Movie::Recording;
}

void
VM::SetMovie(Movie *m)
{
   delete movie;
   movie = m;
   if (m != nullptr) {
      m->stopped.connect(sigc::mem_fun(*this, &VM::OnMovieStopped));
      m->stateChanged.connect(sigc::mem_fun(stateChanged, &sigc::signal<void>::emit));
   }
   stateChanged.emit();
}

/* Runs inside the movie's own `stopped` emission; the slots connected
 * after this one (a power operation waiting for the end) still run. */
void
VM::OnMovieStopped()
{
   SetMovie(nullptr);
}

void
VM::CreateMovie(const std::string &fileName, int quality, bool emptyFrames)
{
   SetMovie(new Movie(fileName, this, quality, emptyFrames));
}

std::string
VM::GetNextMovieName()
{
   const std::string base = Format(
      GetLocalizedMsg("@&!*@*@(msg.cui.VM.movie.movieTextFmt)%s Movie").c_str(),
      GetCfgBaseName().c_str());
   const std::string prefix = ExpandHome(moviePath) + kLocalPathSeparator;
   for (int n = 1; n <= kMaxMovieNumber; n++) {
      std::string candidate = n == 1 ? base : Format("%s%03d", base.c_str(), n);
      if (!File_Exists((prefix + candidate + ".avi").c_str())) {
         return candidate;
      }
   }
   return std::string();
}

/*
 * The continuation runs when the capture reports its end.  A request to
 * end it that fails goes to the power operation's error slot: the
 * operation would otherwise wait for an end that never comes.
 */
void
VM::StopMovieThen(const sigc::slot<void> &next, const CompletionSlot &onError)
{
   if (movie == nullptr) {
      next();
      return;
   }
   movie->stopped.connect(next);
   movie->EndRecording(onError);
}

} // namespace cui
