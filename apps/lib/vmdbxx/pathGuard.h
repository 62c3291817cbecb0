/*
 * pathGuard.h --
 *
 *    vmdb::PathGuard: moves a context's current path for a scope and puts
 *    the old one back on every exit, an exception's included.
 */
#pragma once

#include <string>

#include "vmdbxx/context.h"

namespace vmdb {

class PathGuard
{
public:
   PathGuard(Ref<Context> ctx, const std::string &to)
      : ctx(ctx),
        saved(ctx->GetCurrentPath())
   {
      ctx->SetCurrentPath(to);
   }
   ~PathGuard() { ctx->SetCurrentPath(saved); }

   PathGuard(const PathGuard &) = delete;
   PathGuard &operator=(const PathGuard &) = delete;

private:
   Ref<Context> ctx;
   std::string saved;
};

} // namespace vmdb
