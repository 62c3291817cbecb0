/*
 * demoData.h --
 *
 *    The data directory of the embedded default host, made on first run:
 *
 *      DATA/                  mode 0700
 *        users                the user file (standinUsers format): "alice"
 *        demo-password        alice's password, drawn at random, mode 0600
 *        certs/               mode 0700: the host's CA file, certificate and
 *                             key ("standin-ca.crt", "standin.crt",
 *                             "standin.key", the key mode 0600)
 *        vms/<name>/<name>.ruk  the sample machines, each with a sparse disk
 *                             "<name>.rkdk"; one has a snapshot
 *
 *    The host defaults, the run directory and the registrations belong to
 *    the daemon, which makes them itself.
 *
 *    Setting up is idempotent: every part that is already whole is left as
 *    it is, so a second run writes nothing.  A part is whole when:
 *      - the password file holds a password and the user file accepts it
 *        for "alice" (a password file without a matching user gets the
 *        user; no password file gets a new password and the user again);
 *      - the certificate, its key and the CA file are there and the
 *        certificate has not expired (else all three are made anew, as the
 *        daemon does at its start);
 *      - a machine's directory holds its ".ruk" file.  A machine is made in
 *        a scratch directory beside the others and renamed into place only
 *        once its disk, its configuration and its snapshot exist, so an
 *        interrupted run leaves no half machine that a later run would
 *        take for a whole one.
 */
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace demostandin {

extern const char kDemoUser[];

struct SampleMachine {
   const char *name;          // directory and file base name
   const char *displayName;
   const char *guestOS;
   int32_t memsizeMb;
   int32_t vcpus;
   uint64_t diskMiB;          // capacity of its sparse disk
   const char *snapshot;      // display name of the snapshot it gets, or NULL
};

/* The machines every data directory gets. */
const std::vector<SampleMachine> &SampleMachines();

/* Paths inside a data directory. */
std::string UsersFile(const std::string &data);
std::string PasswordFile(const std::string &data);
std::string CertDir(const std::string &data);
std::string CAFile(const std::string &data);
std::string MachineFile(const std::string &data, const SampleMachine &vm);

/*
 * Makes what is missing of the data directory at `data` (an absolute
 * path).  Every line of `made` names one thing made; empty when nothing
 * was.  False with `error` set when something could not be made; what was
 * made before stays and is whole.
 */
bool SetupData(const std::string &data, std::vector<std::string> *made, std::string *error);

/*
 * The demo password from the password file: its first line.  False with
 * `error` set when the file is missing, empty, longer than a password may
 * be, or readable by others than its owner.
 */
bool ReadPassword(const std::string &data, std::string *password, std::string *error);

} // namespace demostandin
