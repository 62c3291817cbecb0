/*
 * authdIpcServer.h --
 *
 *    The interface version the legacy IPC sides of the stand-in host speak
 *    ("quillan-temp"): the server daemon's (hostdIpcServer.h) and the VM
 *    process's (rukIpcControl.h).  Each answers the client's interface
 *    query with it, and accepts only when the client tries exactly that
 *    version.
 */
#pragma once

namespace authdstandin {

struct IpcServerVersion {
   int major = 0;     /* 0: no IPC side */
   int minor = 0;
};

} // namespace authdstandin
