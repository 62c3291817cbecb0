/*
 * vmclientRemoteDevice.cpp --
 *
 *    Offering a device of this machine to a running virtual machine: the
 *    machine's "remoteDevice" service is reached through the
 *    authentication service and the device is served on that socket by the
 *    remote-device library.
 *
 *    A device description is a "key=value; key=value" text:
 *        type      cdrom, cdromImage, cdromRaw, cdromRawExclusive or floppy
 *                  (or the type's number, 0 to 4)
 *        path      the device node or image file
 *        fileType  floppy only: "device" or "file"
 *        drive     floppy only: the drive number, 0 to 3
 */

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "remoteDevice.h"
#include "runtimeHooks.h"
#include "util.h"
#include "vmclientInt.h"

namespace {

const char *const kTypeNames[REMOTEDEVICE_NUM_TYPES] = {
   "cdrom", "cdromImage", "cdromRaw", "cdromRawExclusive", "floppy",
};

std::string
Trim(const std::string &s)
{
   size_t b = s.find_first_not_of(" \t");
   size_t e = s.find_last_not_of(" \t");
   return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

/* The value of `key` in the description, or "" when it is missing. */
std::string
DescValue(const char *desc, const char *key)
{
   std::string rest = desc != NULL ? desc : "";
   size_t pos = 0;
   while (pos <= rest.size()) {
      size_t end = rest.find(';', pos);
      std::string item = rest.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      size_t eq = item.find('=');
      if (eq != std::string::npos && Trim(item.substr(0, eq)) == key) {
         return Trim(item.substr(eq + 1));
      }
      if (end == std::string::npos) {
         break;
      }
      pos = end + 1;
   }
   return "";
}

/* A device type by name or number; REMOTEDEVICE_NUM_TYPES when unknown. */
uint32_t
DescType(const std::string &text)
{
   for (uint32_t i = 0; i < REMOTEDEVICE_NUM_TYPES; i++) {
      if (strcasecmp(text.c_str(), kTypeNames[i]) == 0) {
         return i;
      }
   }
   if (text.size() == 1 && text[0] >= '0' && text[0] <= '4') {
      return (uint32_t)(text[0] - '0');
   }
   return REMOTEDEVICE_NUM_TYPES;
}

void
Disconnected(void *, int status, int code)
{
   Log("RemoteDeviceDisconnect %d:%d\n", status, code);
}

} // namespace

VmdbResult
VMClient_ConnectRemoteDevice(const char *host, int port, const char *cfgPath, const char *user,
                             const char *password, const char *, const char *deviceName,
                             const char *deviceDesc, char **errorText)
{
   *errorText = NULL;
   if (deviceName == NULL || deviceDesc == NULL) {
      return VMDB_E_POINTER;
   }
   VMClientService svc;
   VmdbResult res =
      Cnx_ConnectToService(host, port, "remoteDevice", cfgPath, user, password, &svc, errorText);
   if (res < 0) {
      return res;
   }

   std::string type = DescValue(deviceDesc, "type");
   std::string path = DescValue(deviceDesc, "path");
   std::string fileType = DescValue(deviceDesc, "fileType");
   std::string drive = DescValue(deviceDesc, "drive");
   RemoteDeviceConfig config = {};
   config.type = DescType(type);
   config.path = path.c_str();
   config.fileType = fileType.c_str();
   // Anything but one digit is no drive number: the open refuses it.
   config.drive = drive.empty() ? 0 : drive.size() == 1 ? (uint32_t)(drive[0] - '0') : UINT32_MAX;
   RemoteDevice *device = RemoteDevice_Open(&config);
   if (device == NULL) {
      close(svc.fd);
      std::string text = std::string("Cannot open the device ") + deviceName + ".";
      *errorText = UTIL_STRDUP(text.c_str());
      return VMDB_E_INVALID_ARG;
   }
   RemoteDeviceTransport transport = {};
   transport.kind = REMOTEDEVICE_FD;
   transport.name = deviceName;
   transport.fd = svc.fd;
   transport.useSSL = svc.ssl;
   // The descriptor is the session's from here on.
   RemoteDevice_Connect(&transport, device, Disconnected, NULL);
   return VMDB_S_OK;
}
