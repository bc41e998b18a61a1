#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>

#include "platform/dirs.hpp"
#include "platform/vault.hpp"

namespace pebblet {

// The longest request `pebblet call` reads from standard input: one JSON line of `pebblet call -`,
// or the ARGS_JSON of `pebblet call COMMAND -`. It leaves room for several minutes of recorded
// audio in Base64 for transcribe_audio; memory for a request stays within about this size.
inline constexpr std::size_t kMaxRequestBytes = std::size_t{64} << 20;

// How many requests with an "id" `pebblet call -` keeps in flight at once; at this number it
// reads no further line until one of them has been answered.
inline constexpr std::size_t kMaxRequestsInFlight = 16;

// `pebblet call COMMAND [ARGS_JSON]`: runs one command without a window. The result goes to `out`
// as compact JSON (status 0); a failure's text goes to `err` (status 1). Usage errors and an
// unreadable ARGS_JSON give status 2.
// `pebblet call COMMAND -`: the same, with ARGS_JSON read from `in` (all of it, at most
// `max_request_bytes`), so that secrets never appear on a command line.
// `pebblet call -`: runs the JSON lines {"cmd": NAME, "args": {...}} read from `in`, in one
// session, answering each with a line {"ok": RESULT} or {"error": TEXT} on `out`. A line that
// carries an "id" (a JSON string or number) starts its command without waiting for it, and its
// answer {"id": ID, "ok": ...} / {"id": ID, "error": ...} comes whenever the command ends; a line
// without one is answered before the next line is read. Lines longer than `max_request_bytes` or
// holding a NUL byte are refused. Every answer in flight is written before run_call returns.
// `vault` keeps the proxy account.
int run_call(const AppDirs& dirs, std::unique_ptr<Vault> vault, std::span<const std::string> args,
             std::istream& in, std::ostream& out, std::ostream& err,
             std::size_t max_request_bytes = kMaxRequestBytes);

}  // namespace pebblet
