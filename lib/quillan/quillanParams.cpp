/*
 * quillanParams.cpp --
 *
 *    Connect parameters: host, port, user name and password, and what the
 *    connection library makes of them.  No field holds an empty string,
 *    the port is at least 1, and a password's bytes are zero before its
 *    memory goes back.
 */

#include <stdlib.h>
#include <string.h>

#include "quillanInt.h"
#include "runtimeHooks.h"

#define QUILLAN_FILE_TAG "F(2104)"

namespace {

/* A copy of a non-empty text into *slot; false when the copy failed. */
bool
Keep(char **slot, const char *text)
{
   if (text == NULL || *text == '\0') {
      return true;
   }
   *slot = strdup(text);
   return *slot != NULL;
}

void
Wipe(char *secret)
{
   if (secret != NULL) {
      explicit_bzero(secret, strlen(secret));
      free(secret);
   }
}

} // namespace

int
Quillan_GetDefaultTCPPort(void)
{
   int port = Preference_GetLong(CNX_DEFAULT_PORT, "authd.client.port");
   return port == 0 ? CNX_DEFAULT_PORT : port;
}

QuillanConnectParams *
Quillan_ConnectParamsNew(const char *host, int port, const char *user, const char *password)
{
   QuillanConnectParams *params =
      static_cast<QuillanConnectParams *>(calloc(1, sizeof *params));
   if (params == NULL) {
      return NULL;
   }
   if (!Keep(&params->host, host) || !Keep(&params->user, user) ||
       !Keep(&params->password, password)) {
      Quillan_ConnectParamsDestroy(params);
      return NULL;
   }
   params->port = port < 1 ? Quillan_GetDefaultTCPPort() : port;
   return params;
}

void
Quillan_ConnectParamsDestroy(QuillanConnectParams *params)
{
   if (params == NULL) {
      return;
   }
   free(params->host);
   free(params->user);
   Wipe(params->password);
   free(params);
}

QuillanConnectParams *
QuillanConnectParamsCopy(const QuillanConnectParams *params)
{
   return Quillan_ConnectParamsNew(params->host, params->port, params->user,
                                   params->password);
}

CnxParams *
QuillanCnxParamsFromConnectParams(const QuillanConnectParams *params, const char *cfgPath,
                                  const char *service, bool start)
{
   QUILLAN_ASSERT(params != NULL);
   CnxParams *cnx = static_cast<CnxParams *>(calloc(1, sizeof *cnx));
   if (cnx == NULL) {
      return NULL;
   }
   cnx->localFd = -1;
   if (params->host != NULL) {
      Cnx_SetRemoteParams(cnx, params->host, params->port, params->user, params->password);
   } else {
      // The service's default pipe; the connection library knows its name.
      Cnx_SetLocalParams(cnx, NULL, params->user, params->password, true);
   }
   if (Preference_GetBool(false, "proxy.use")) {
      char *proxyHost = Preference_GetString(NULL, "proxy.host");
      int proxyPort = Preference_GetLong(0, "proxy.port");
      char *exclude = Preference_GetString(NULL, "proxy.exclude");
      // Applied to remote connections only.
      Cnx_SetHttpProxy(cnx, proxyHost, proxyPort, exclude);
      free(proxyHost);
      free(exclude);
   }
   if (cfgPath != NULL) {
      Cnx_SetVMParams(cnx, cfgPath, service, start, false);
   } else {
      Cnx_SetGlobalParams(cnx, service);
   }
   return cnx;
}
