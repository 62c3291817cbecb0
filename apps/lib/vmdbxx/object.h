/*
 * object.h --
 *
 *    vmdb::Object: a reference-counted object that binds its own member
 *    functions to signals or database callbacks.  Being a sigc::trackable,
 *    every slot bound to it is disconnected when it dies, after the derived
 *    destructors have run, so nothing calls into a dead object.
 */
#pragma once

#include <sigc++/trackable.h>

#include "vmdbxx/refCounter.h"

namespace vmdb {

class Object : public RefCounter, public sigc::trackable
{
public:
   Object();
   ~Object() override;
};

} // namespace vmdb
