/*
 * ipcTestSupport.h --
 *
 *    A fixture with a real IPC state on the poll loop (GLib's on Linux,
 *    the Windows one there), raw peers over socket pairs (UNIX ones, or
 *    loopback TCP on Windows) that speak bytes, on Windows peers over the
 *    in-process channel, and bounded waits.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dazavo.h"
#include "ipc.h"
#include "ipcInt.h"

/* Wire bytes from a hexadecimal text; blanks are ignored. */
std::string Hex(const char *text);
std::string ToHex(const std::string &bytes);

std::string Frame(uint32_t magic, uint32_t length, uint32_t seq, uint16_t type, uint16_t pri,
                  const std::string &payload);
inline std::string
Frame(uint32_t seq, uint16_t type, uint16_t pri, const std::string &payload)
{
   return Frame(IPC_MAGIC, (uint32_t)payload.size(), seq, type, pri, payload);
}
std::string U32(uint32_t v);
std::string Text(const char *s);

struct RawFrame {
   IPCMessageHeader hdr;
   std::string payload;
};

/* Blocking helpers for the raw end of a socketpair, each bounded. */
bool WriteAll(int fd, const std::string &bytes);
bool ReadFrame(int fd, RawFrame *frame, int timeoutMs = 10000);
/* Ends the raw end's sending side; reading goes on. */
void ShutdownWrite(int fd);

/* Runs the main loop until `done` holds or the bound passes. */
bool RunLoopUntil(const std::function<bool()> &done, int timeoutMs = 10000);

class IpcTest : public ::testing::Test {
protected:
   void SetUp() override;
   void TearDown() override;

   /* Declares the own thread (after SetUp if a test wants another name). */
   IPCThread *DeclareOwn(const char *name = "CONTROL", uint32_t module = 2,
                         uint32_t roleSet = IPC_ROLE_CONSOLE);
   /* A polled peer; `*rawFd` is the peer's end, blocking. */
   IPCThread *AddPeer(const char *name, uint32_t module, uint32_t roleSet, int *rawFd,
                      bool negotiate = false, bool poll = true);
#ifdef _WIN32
   /*
    * A polled peer over the in-process channel `channel`: the first call
    * of a channel makes it, the second declares its other end.
    */
   IPCThread *AddChannelPeer(const char *channel, const char *name, uint32_t module,
                             uint32_t roleSet, bool poll = true);
#endif
   bool Vanished(IPCThread *t) const;
   static bool Logged(const std::string &needle);
   /* From any thread: waits, within the bound, until a line holds `needle`. */
   static bool WaitLogged(const std::string &needle, int timeoutMs = 10000);
   static std::vector<std::string> &Lines();

   std::vector<int> rawFds_;
   std::vector<IPCThread *> vanishedSeen_;
};
