/*
 * stateReq.h --
 *
 *    A request on one of the user's state subtrees ("/user/prefState/",
 *    "/user/hintsState/"): a new element of the state's "req/#/" whose
 *    "val/" starts as a copy of the committed values, so the requester
 *    edits the current state and the host services apply it whole.
 */
#pragma once

#include <string>

#include "vmdbLayout/req.h"

namespace cui {

/* `state` is absolute and ends with "/". */
vmdbLayout::rpc::Req NewStateReq(const std::string &state);

} // namespace cui
