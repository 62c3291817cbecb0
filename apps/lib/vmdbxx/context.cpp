#include "vmdbxx/context.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include <sigc++/adaptors/bind.h>
#include <sigc++/functors/mem_fun.h>

#include "panic.h"
#include "runtimeHooks.h"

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
   InstallDispatcher();
}

void
Context::InstallDispatcher()
{
   /* Every change callback of this VmdbCtx comes to this object. */
   VmdbCallbackFn fn = &Context::Callback;
   int res = Vmdb_SetCtxParam(mCtx, VMDB_P_CALLBACK_FN, reinterpret_cast<uintptr_t>(fn));
   if (res >= 0) {
      res = Vmdb_SetCtxParam(mCtx, VMDB_P_CALLBACK_CTX, reinterpret_cast<uintptr_t>(this));
   }
   if (res < 0) {
      Vmdb_FreeCtx(mCtx);
      throw Error(res);
   }
}

Context::~Context()
{
   /* Drops the database's registrations, an open transaction and the poll
    * registration; when called from inside this context's own dispatch the
    * database finishes the job after that dispatch returns. */
   Vmdb_FreeCtx(mCtx);
   /* Slots first lose their parents: their destruction must not try to
    * unregister from a context that is going away. */
   for (auto &e : mCallbacks0) {
      e.second.slot.set_parent(nullptr, nullptr);
   }
   for (auto &e : mCallbacks1) {
      e.second.slot.set_parent(nullptr, nullptr);
   }
   mCallbacks0.clear();
   mCallbacks1.clear();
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

Context::CallData::CallData(int kind)
   : type(kind)
{
}

Context::CallData::~CallData() = default;

void *
Context::CallData::OnSlotInvalid(void *self)
{
   CallData *data = static_cast<CallData *>(self);
   if (data->unregister.empty() || data->unregister.blocked()) {
      return nullptr;
   }
   /*
    * Call a copy: unregistering deletes this record and with it the slot
    * whose bound path the call would still be reading.  This runs inside
    * the destructor of the slot's target, so nothing may escape.
    */
   Slot unregister = data->unregister;
   try {
      unregister();
   } catch (const std::exception &e) {
      Log("vmdb::Context::CallData: unregistering failed: %s\n", e.what());
   }
   return nullptr;
}

template <class S>
Context::CallData *
Context::Register(std::multimap<std::string, Entry<S>> &map, int type, const std::string &path,
                  const S &slot, bool recursive)
{
   std::string abs = GetAbsPath(path);
   auto it = map.insert(std::make_pair(abs, Entry<S>{slot, Ref<CallData>()}));
   CallData *data = new CallData(type);
   it->second.data = Ref<CallData>(data);
   data->SetEntry(it);
   data->unregister = sigc::bind(sigc::mem_fun(*this, &Context::UnregisterCallback), abs, data);
   it->second.slot.set_parent(data, &CallData::OnSlotInvalid);

   uint32_t flags = (type == 1 ? VMDB_CB_CHANGES : 0) | (recursive ? VMDB_CB_RECURSIVE : 0);
   int res = Vmdb_RegisterCallback(mCtx, abs.c_str(), flags, reinterpret_cast<uintptr_t>(data));
   if (res < 0) {
      it->second.slot.set_parent(nullptr, nullptr);
      map.erase(it);
      throw Error(res);
   }
   return data;
}

Context::CallData *
Context::RegisterCallback(const std::string &path, const Slot &slot, bool recursive)
{
   return Register(mCallbacks0, 0, path, slot, recursive);
}

Context::CallData *
Context::RegisterCallback(const std::string &path, const ChangesSlot &slot, bool recursive)
{
   return Register(mCallbacks1, 1, path, slot, recursive);
}

/*
 * The database's registration goes first: were it left behind after the
 * entry (and the record it points to) had gone, its next change would be
 * delivered to freed memory.  On failure the entry stays as it was.
 */
template <class S>
void
Context::UnregisterAll(std::multimap<std::string, Entry<S>> &map, const std::string &abs)
{
   auto it = map.lower_bound(abs);
   while (it != map.end() && it->first == abs) {
      Ref<CallData> keep = it->second.data;   // survives the erase below
      auto cur = it++;
      Check(Vmdb_UnregisterCallback(mCtx, abs.c_str(), reinterpret_cast<uintptr_t>(keep.Get())));
      cur->second.slot.set_parent(nullptr, nullptr);
      map.erase(cur);
   }
}

void
Context::UnregisterCallback(const std::string &path, CallData *data)
{
   /* A local copy: `path` may live in the record that is about to go. */
   std::string abs = GetAbsPath(path);
   if (data == nullptr) {
      UnregisterAll(mCallbacks0, abs);
      UnregisterAll(mCallbacks1, abs);
      return;
   }
   if (data->type != 0 && data->type != 1) {
      throw Error("cannot unregister " + abs + ": unknown type");
   }
   Check(Vmdb_UnregisterCallback(mCtx, abs.c_str(), reinterpret_cast<uintptr_t>(data)));
   if (data->type == 0) {
      auto it = data->entry0;
      it->second.slot.set_parent(nullptr, nullptr);
      mCallbacks0.erase(it);   // deletes the record
   } else {
      auto it = data->entry1;
      it->second.slot.set_parent(nullptr, nullptr);
      mCallbacks1.erase(it);
   }
}

/*
 * Called by the database from its delivery loop, a C frame: nothing may be
 * thrown through it.  The slot is copied before the call because the slot
 * may end its own registration or release the last reference of this
 * context, which destroys the registered slot; after the call neither the
 * record nor the context is touched.
 */
void
Context::Callback(uintptr_t callbackData, uintptr_t data, VmdbTuple *changes)
{
   try {
      ASSERT(data != 0);
      CallData *record = reinterpret_cast<CallData *>(data);
      if (record->type == 0) {
         Slot slot = record->entry0->second.slot;
         if (!slot.empty() && !slot.blocked()) {
            slot();
         }
      } else if (record->type == 1) {
         ChangesSlot slot = record->entry1->second.slot;
         if (changes != nullptr && !slot.empty() && !slot.blocked()) {
            slot(*changes);
         }
      } else {
         std::ostringstream msg;
         msg << "Context::Callback(" << reinterpret_cast<void *>(callbackData) << ", "
             << reinterpret_cast<void *>(data) << "): "
             << "unknown data->type = " << record->type;
         throw Error(msg.str());
      }
   } catch (const std::exception &e) {
      Log("vmdb::Context::Callback: %s\n", e.what());
   } catch (...) {
      Log("vmdb::Context::Callback: unknown exception\n");
   }
}

} // namespace vmdb
