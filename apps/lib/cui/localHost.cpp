/*
 * localHost.cpp --
 *
 *    The local host object.
 */

#include "cui/localHost.h"

namespace cui {

LocalHost::LocalHost(const vmdb::Ref<vmdb::Context> &ctx, const std::string &path)
   : Host(nullptr, ctx, path)
{
}

LocalHost::~LocalHost() = default;

} // namespace cui
