/*
 * vmdbDbDeclSchema.cpp --
 *
 *    The schema every database declares for itself when it is created:
 *    "/db/connection/#" (connections and their mount state), "/db/info"
 *    (the command interface peers may use) and "/rmtDb/#" (a local mount
 *    point per remote database, with the same "info" subtree).  Peers may
 *    read these nodes but neither set nor unset them, except in the command
 *    area "info/cmd/##": there a peer may create and drop a command and set
 *    its operation and inputs, but not what the serving side writes (the
 *    outputs, the status, and the user the command is served for).
 */

#include "vmdbInt.h"

#define DECL_SOURCE "lib/vmdb/vmdbDbDeclSchema"

namespace {

/* A declaration cursor; each step runs only while nothing has failed. */
struct Decl {
   VmdbDb *db;
   char path[VMDB_PATH_SIZE];
   VmdbResult status;
   uint32_t prot = VMDB_PROT_READ;

   void Check(int line, VmdbResult r)
   {
      status = VmdbSchema_Check(DECL_SOURCE, line, r);
   }
   void Node(int line, const char *name, uintptr_t type, const char *def = nullptr)
   {
      if (status >= 0) {
         Check(line, VmdbSchema_DeclareNode(db, path, name, prot, 0, 0, type, def));
      }
   }
   void Xref(int line, const char *name, const char *target)
   {
      if (status >= 0) {
         Check(line, VmdbSchema_DeclareXref(db, path, name, prot, 0, 0, target));
      }
   }
   void Link(int line, const char *name, const char *source)
   {
      if (status >= 0) {
         Node(line, name, VMDB_TYPE_NONE);
      }
      if (status >= 0) {
         Check(line, VmdbSchema_DeclareDefault(db, path, name, source));
      }
   }
   void Enter(int line, const char *name)
   {
      if (status >= 0) {
         Check(line, VmdbSchema_Enter(path, name));
      }
   }
   void Leave(int line)
   {
      if (status >= 0) {
         Check(line, VmdbSchema_Leave(path));
      }
   }
};

#define NODE(...) d.Node(__LINE__, __VA_ARGS__)
#define XREF(...) d.Xref(__LINE__, __VA_ARGS__)
#define LINK(...) d.Link(__LINE__, __VA_ARGS__)
#define ENTER(name) d.Enter(__LINE__, name)
#define LEAVE() d.Leave(__LINE__)

/* mountState: val/path/# with the given leaves, req/# and new. */
void
DeclareMountState(Decl &d, bool sub)
{
   NODE("mountState", VMDB_TYPE_NONE);
   ENTER("mountState");
   NODE("val", VMDB_TYPE_NONE);
   ENTER("val");
   NODE("path", VMDB_TYPE_NONE);
   ENTER("path");
   NODE("#", VMDB_TYPE_NONE);
   ENTER("#");
   NODE("present", VMDB_TYPE_BOOL, "1");
   NODE("local", VMDB_TYPE_STR);
   if (sub) {
      NODE("remote", VMDB_TYPE_STR);
      NODE("doUnset", VMDB_TYPE_BOOL, "1");
   }
   LEAVE();
   LEAVE();
   LEAVE();
   NODE("req", VMDB_TYPE_NONE);
   ENTER("req");
   NODE("#", VMDB_TYPE_NONE);
   ENTER("#");
   LINK("val", "../../../val");
   NODE("status", VMDB_TYPE_ONEOF);
   ENTER("status");
   NODE("done", VMDB_TYPE_NONE);
   NODE("error", VMDB_TYPE_INT, "0");
   LEAVE();
   LEAVE();
   LEAVE();
   XREF("new", "../req/#");
   LEAVE();
}

/* info: cmdEnabled and the command elements. */
void
DeclareInfo(Decl &d)
{
   NODE("info", VMDB_TYPE_NONE);
   ENTER("info");
   NODE("cmdEnabled", VMDB_TYPE_BOOL, "0");
   NODE("cmd", VMDB_TYPE_NONE);
   ENTER("cmd");
   const uint32_t peerInput = VMDB_PROT_READ | VMDB_PROT_SET | VMDB_PROT_UNSET;
   d.prot = peerInput;
   NODE("##", VMDB_TYPE_NONE);
   ENTER("##");
   NODE("op", VMDB_TYPE_ONEOF);
   ENTER("op");
   NODE("query", VMDB_TYPE_NONE);
   ENTER("query");
   NODE("in", VMDB_TYPE_NONE);
   ENTER("in");
   NODE("searchPath", VMDB_TYPE_STR);
   NODE("filter", VMDB_TYPE_STR);
   NODE("tuplePath", VMDB_TYPE_NONE);
   ENTER("tuplePath");
   NODE("#", VMDB_TYPE_STR);
   LEAVE();
   LEAVE();
   d.prot = VMDB_PROT_READ;
   NODE("out", VMDB_TYPE_NONE);
   ENTER("out");
   NODE("match", VMDB_TYPE_NONE);
   ENTER("match");
   NODE("#", VMDB_TYPE_NONE);
   ENTER("#");
   NODE("path", VMDB_TYPE_STR);
   NODE("tupleValue", VMDB_TYPE_NONE);
   ENTER("tupleValue");
   NODE("#", VMDB_TYPE_STR);
   LEAVE();
   LEAVE();
   LEAVE();
   LEAVE();
   LEAVE();
   LEAVE();
   NODE("user", VMDB_TYPE_STR);
   NODE("status", VMDB_TYPE_ONEOF);
   ENTER("status");
   NODE("done", VMDB_TYPE_NONE);
   NODE("inProgress", VMDB_TYPE_NONE);
   ENTER("inProgress");
   NODE("percentDone", VMDB_TYPE_INT, "-1");
   LEAVE();
   NODE("error", VMDB_TYPE_NONE);
   ENTER("error");
   NODE("errCode", VMDB_TYPE_INT, "-1");
   NODE("errMsg", VMDB_TYPE_STR);
   LEAVE();
   LEAVE();
   LEAVE();
   LEAVE();
   LEAVE();
}

}  // namespace

VmdbResult
VmdbDbDeclareSchema(VmdbDb *db)
{
   Decl d{db, "/", VMDB_S_OK};

   NODE("db", VMDB_TYPE_NONE);
   ENTER("db");
   NODE("connection", VMDB_TYPE_NONE);
   ENTER("connection");
   NODE("#", VMDB_TYPE_NONE);
   ENTER("#");
   NODE("lastError", VMDB_TYPE_INT, "0");
   NODE("tag", VMDB_TYPE_STR);
   NODE("user", VMDB_TYPE_STR);
   XREF("rmtDb", "/rmtDb/#/");
   NODE("type", VMDB_TYPE_ONEOF);
   ENTER("type");
   NODE("sub", VMDB_TYPE_NONE);
   ENTER("sub");
   DeclareMountState(d, true);
   LEAVE();
   NODE("pub", VMDB_TYPE_NONE);
   ENTER("pub");
   DeclareMountState(d, false);
   LEAVE();
   LEAVE();
   LEAVE();
   LEAVE();
   DeclareInfo(d);
   LEAVE();

   NODE("rmtDb", VMDB_TYPE_NONE);
   ENTER("rmtDb");
   NODE("#", VMDB_TYPE_NONE);
   ENTER("#");
   DeclareInfo(d);
   LEAVE();
   LEAVE();
   return d.status < 0 ? d.status : VMDB_S_OK;
}
