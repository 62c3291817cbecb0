/*
 * demoSession.h --
 *
 *    A short client session against the stand-in host, as the console's
 *    own session object runs it: connect over TLS with the demo user's
 *    password (the host's certificate trusted through the data directory's
 *    CA file, never with verification off), register the sample machines
 *    when the host has none, list the host and its machines, open one
 *    machine, power it on and off, take a snapshot, revert to it, remove
 *    it again and consolidate the machine's disks (so that repeated
 *    sessions pile up neither snapshots nor disks), and disconnect.  Every step says what it saw on `out`; every wait ends at
 *    the step bound.
 */
#pragma once

#include <stdio.h>

#include <string>

namespace demostandin {

struct SessionOptions {
   std::string data;         // the host's data directory (password, CA file, machines)
   int port = 0;             // the authentication service's loopback port
   int stepTimeoutMs = 30000;
};

/* 0 when every step did what it should; 1 otherwise (the failing step is
 * the last line on `out`). */
int RunSession(const SessionOptions &options, FILE *out);

} // namespace demostandin
