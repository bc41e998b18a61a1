#pragma once

#include <iosfwd>
#include <memory>
#include <span>
#include <string>

#include "platform/dirs.hpp"
#include "platform/vault.hpp"

namespace pebblet {

// `pebblet call COMMAND [ARGS_JSON]`: runs one command without a window. The result goes to `out`
// as compact JSON (status 0); a failure's text goes to `err` (status 1).
// `pebblet call -`: runs the JSON lines {"cmd": ..., "args": {...}} read from `in`, in order, in
// one session, answering each with a line {"ok": RESULT} or {"error": TEXT}.
// `vault` keeps the proxy account.
int run_call(const AppDirs& dirs, std::unique_ptr<Vault> vault, std::span<const std::string> args,
             std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace pebblet
