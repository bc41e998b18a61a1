#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "platform/dirs.hpp"

namespace pebblet {

// `pebblet call COMMAND [ARGS_JSON]`: runs one command without a window. The result goes to `out`
// as compact JSON (status 0); a failure's text goes to `err` (status 1).
// `pebblet call -`: runs the JSON lines {"cmd": ..., "args": {...}} read from `in`, in order, in
// one session, answering each with a line {"ok": RESULT} or {"error": TEXT}.
int run_call(const AppDirs& dirs, std::span<const std::string> args, std::istream& in,
             std::ostream& out, std::ostream& err);

}  // namespace pebblet
