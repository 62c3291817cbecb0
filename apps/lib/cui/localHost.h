/*
 * localHost.h --
 *
 *    cui::LocalHost: the host object of the machine the console runs on.
 *    It has no connection layout: its machines are opened and closed
 *    through the console's own VM client.
 */
#pragma once

#include <string>

#include "cui/host.h"

namespace cui {

class LocalHost : public virtual Host
{
public:
   LocalHost(const vmdb::Ref<vmdb::Context> &ctx, const std::string &path);
   ~LocalHost() override;
};

} // namespace cui
