#include "vmdbxx/context.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace vmdb {

namespace {

/* Throws the database's code for a failed call; passes other results on. */
int
Check(int result)
{
   if (result < 0) {
      throw Error(result);
   }
   return result;
}

} // namespace

Context *
NewContext(VmdbCtx *source, int cloneFlags)
{
   return new Context(source, cloneFlags);
}

VmdbCtx *
GetContextVmdbCtx(const Context *ctx)
{
   return ctx->GetVmdbCtx();
}

Context::Context(VmdbCtx *source, int cloneFlags)
   : mCtx(nullptr)
{
   Check(Vmdb_CloneCtx(source, static_cast<uint32_t>(cloneFlags), &mCtx));
}

Context::~Context()
{
   /* Drops the database's registrations, an open transaction and the poll
    * registration; when called from inside this context's own dispatch the
    * database finishes the job after that dispatch returns. */
   Vmdb_FreeCtx(mCtx);
}

Ref<Context>
Context::NewChild(int cloneFlags)
{
   return Ref<Context>(new Context(mCtx, cloneFlags));
}

Value
Context::Get(const std::string &path)
{
   char *text = nullptr;
   Check(Vmdb_AllocGet(mCtx, nullptr, path.c_str(), &text));
   if (text == nullptr) {
      return Value("");
   }
   std::unique_ptr<char, decltype(&free)> owned(text, &free);
   return Value(text);
}

std::string
Context::GetBinary(const std::string &path)
{
   /*
    * Ask for the size with room for nothing.  A real (empty) buffer rather
    * than none: the database copies the zero bytes of an empty value into
    * whatever it is given.
    */
   char probe[1];
   size_t size = 0;
   int res = Vmdb_GetBinary(mCtx, path.c_str(), probe, &size);
   if (res == VMDB_E_BUFFER && size != 0) {
      std::string bytes(size, '\0');
      Check(Vmdb_GetBinary(mCtx, path.c_str(), bytes.data(), &size));
      bytes.resize(size);
      return bytes;
   }
   Check(res);
   return std::string();
}

void
Context::Set(const std::string &path, const Value &value)
{
   Check(Vmdb_Set(mCtx, path.c_str(), static_cast<std::string>(value).c_str()));
}

bool
Context::TestEqual(const std::string &path, const Value &value)
{
   return Check(Vmdb_TestEqual(mCtx, path.c_str(), static_cast<std::string>(value).c_str())) == 0;
}

bool
Context::IsSet(const std::string &path)
{
   return Check(Vmdb_IsSet(mCtx, path.c_str())) == 0;
}

bool
Context::Exists(const std::string &path)
{
   return Check(Vmdb_PathExists(mCtx, path.c_str())) == 0;
}

int
Context::Unset(const std::string &path)
{
   return Check(Vmdb_Unset(mCtx, path.c_str()));
}

int
Context::LocalArrayUnset(const std::string &path, bool force)
{
   return Check(Vmdb_LocalArrayUnset(mCtx, path.c_str(), force));
}

std::string
Context::NewArrayIndex(const std::string &path)
{
   char out[VMDB_PATH_SIZE] = {0};
   Check(Vmdb_NewArrayIndex(mCtx, path.c_str(), out));
   return out;
}

int
Context::SetCurrentPath(const std::string &path)
{
   return Check(Vmdb_SetCurrentPath(mCtx, path.c_str()));
}

std::string
Context::GetCurrentPath()
{
   char out[VMDB_PATH_SIZE] = {0};
   Check(Vmdb_GetCurrentPath(mCtx, out));
   return out;
}

std::string
Context::GetAbsPath(const std::string &path)
{
   char out[VMDB_PATH_SIZE] = {0};
   Check(Vmdb_GetAbsPath(mCtx, path.c_str(), out));
   return out;
}

std::string
Context::GetRelPath(const std::string &path)
{
   char out[VMDB_PATH_SIZE] = {0};
   Check(Vmdb_GetRelPath(mCtx, path.c_str(), out));
   return out;
}

std::string
Context::GetParent(const std::string &path)
{
   char out[VMDB_PATH_SIZE] = {0};
   Check(Vmdb_GetParent(mCtx, path.c_str(), out));
   return out;
}

std::string
Context::GetNextSibling(const std::string &path)
{
   char out[VMDB_PATH_SIZE] = {0};
   /* A positive result means there is none and leaves the buffer empty. */
   if (Check(Vmdb_GetNextSibling(mCtx, path.c_str(), out)) != 0) {
      return std::string();
   }
   return out;
}

int
Context::BeginTransaction()
{
   return Check(Vmdb_BeginTransaction(mCtx));
}

int
Context::EndTransaction(bool commit)
{
   return Check(Vmdb_EndTransaction(mCtx, commit));
}

} // namespace vmdb
