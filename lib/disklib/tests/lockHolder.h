/*
 * lockHolder.h --
 *
 *    Another process holding a disk's write lock: a child takes the lock,
 *    says so through a pipe, and keeps it until the test lets it die.  It
 *    dies without giving the lock back, as a grow or shrink killed while it
 *    held the lock would.
 */
#pragma once

#include <string>
#include <unistd.h>

#include "childProcess.h"
#include "fileLock.h"

class LockHolder {
public:
   explicit LockHolder(const std::string &path)
   {
      int ready[2];
      if (pipe(ready) != 0 || pipe(release) != 0) {
         return;
      }
      pid = StartChild([&]() {
         close(ready[0]);
         close(release[1]);
         char c = FileLock_Lock(path.c_str(), false) == 1 ? 'L' : 'F';
         /* Waits until the test closes its end: a read that returns 0. */
         return write(ready[1], &c, 1) == 1 && read(release[0], &c, 1) == 0 ? 0 : 2;
      });
      close(ready[1]);
      close(release[0]);
      char c = 0;
      holding = pid > 0 && read(ready[0], &c, 1) == 1 && c == 'L';
      close(ready[0]);
   }
   ~LockHolder() { Die(); }

   bool Holding() const { return holding; }

   /* Lets the child die with the lock still named in its lock file; its exit status. */
   int Die()
   {
      if (pid <= 0) {
         return -1;
      }
      close(release[1]);
      int status = WaitChild(pid, 60000);
      pid = -1;
      return status;
   }

private:
   pid_t pid = -1;
   int release[2] = {-1, -1};
   bool holding = false;
};
