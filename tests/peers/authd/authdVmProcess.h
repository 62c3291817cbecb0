/*
 * authdVmProcess.h --
 *
 *    The VM processes the authentication stand-in hands "control" and
 *    "servercontrol" to: one stand-in VM process (tamric-ruk-standin in its
 *    control form, rukControl.h) per configuration path, reached as a
 *    daemon is, on its socket "<service>-fd" under the configuration's link
 *    in the run directory (CnxUnix_ConnectVMSocket), and started there
 *    first when the client lets the service start the machine.  Starts of
 *    one path wait for each other on the service's per-configuration lock.
 */
#pragma once

#include <string>

namespace authdstandin {

/* How a VM process is started. */
struct VmProcessStart {
   std::string program;             // tamric-ruk-standin
   std::string runDir;              // where its socket folder is linked
   std::string certFile, keyFile;   // its TLS side (empty: none)
   int major = 0;                   // the interface version it speaks
   int minor = 0;
   /*
    * A pipe's read end whose write end only the service's main process
    * holds: the VM process ends once it reports end of file (-1: it runs
    * until stopped).
    */
   int lifeFd = -1;
};

/*
 * The socket of `service` of the VM process of `cfgPath`, connected, with
 * the process's id read; when none answers and `start` is given, the
 * process is started with it first.  -1 when no process can be reached.
 */
int ReachVMProcess(const std::string &cfgPath, const std::string &service,
                   const VmProcessStart *start);

} // namespace authdstandin
