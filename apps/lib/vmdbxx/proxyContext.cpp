#include "vmdbxx/proxyContext.h"

namespace vmdb {

ProxyContext::ProxyContext(const Ref<Context> &ctx, const std::string &path)
   : mCtx(ctx),
     mPath(path)
{
}

ProxyContext::~ProxyContext() = default;

bool
ProxyContext::TestEqual(const Value &value) const
{
   return mCtx->TestEqual(mPath, value);
}

void
ProxyContext::Set(const Value &value)
{
   mCtx->Set(mPath, value);
}

Value
ProxyContext::Get() const
{
   return mCtx->Get(mPath);
}

bool ProxyContext::operator==(const char *text) const { return TestEqual(Value(text)); }
bool ProxyContext::operator==(const std::string &text) const { return TestEqual(Value(text)); }
bool ProxyContext::operator==(int number) const { return TestEqual(Value(number)); }
bool ProxyContext::operator==(bool flag) const { return TestEqual(Value(flag)); }
bool ProxyContext::operator!=(const char *text) const { return !(*this == text); }
bool ProxyContext::operator!=(const std::string &text) const { return !(*this == text); }
bool ProxyContext::operator!=(int number) const { return !(*this == number); }
bool ProxyContext::operator!=(bool flag) const { return !(*this == flag); }

ProxyContext &
ProxyContext::operator=(const Value &value)
{
   Set(value);
   return *this;
}

ProxyContext &
ProxyContext::operator=(const ProxyContext &other)
{
   Set(other.Get());
   return *this;
}

ProxyContext::operator std::string() const { return Get(); }
ProxyContext::operator int() const { return Get(); }
ProxyContext::operator unsigned int() const { return Get(); }
ProxyContext::operator int64() const { return Get(); }
ProxyContext::operator bool() const { return Get(); }

bool
ProxyContext::operator!() const
{
   return !static_cast<bool>(*this);
}

std::string
ProxyContext::operator+(const std::string &tail) const
{
   return static_cast<std::string>(Get()) + tail;
}

std::string
ProxyContext::operator+(const char *tail) const
{
   return static_cast<std::string>(Get()) + tail;
}

std::string ProxyContext::GetBinary() const { return mCtx->GetBinary(mPath); }
ChildIter ProxyContext::Children() const { return ChildIter(mCtx, mPath); }
int ProxyContext::Unset() { return mCtx->Unset(mPath); }
int ProxyContext::LocalArrayUnset(bool force) { return mCtx->LocalArrayUnset(mPath, force); }
bool ProxyContext::IsSet() const { return mCtx->IsSet(mPath); }
std::string ProxyContext::GetParent() const { return mCtx->GetParent(mPath); }
std::string ProxyContext::GetAbsPath() const { return mCtx->GetAbsPath(mPath); }
std::string ProxyContext::GetRelPath() const { return mCtx->GetRelPath(mPath); }
std::string ProxyContext::NewArrayIndex() { return mCtx->NewArrayIndex(mPath); }

Context::CallData *
ProxyContext::RegisterCallback(const Context::Slot &slot, bool recursive)
{
   return mCtx->RegisterCallback(mPath, slot, recursive);
}

Context::CallData *
ProxyContext::RegisterCallback(const Context::ChangesSlot &slot, bool recursive)
{
   return mCtx->RegisterCallback(mPath, slot, recursive);
}

void
ProxyContext::UnregisterCallback(Context::CallData *data)
{
   mCtx->UnregisterCallback(mPath, data);
}

} // namespace vmdb
