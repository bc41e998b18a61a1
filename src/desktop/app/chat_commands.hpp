#pragma once

// The chat commands of the command table.

#include <cstdint>
#include <optional>
#include <string>

#include "app/command.hpp"

namespace pebblet {

// The text turn on the configuration in force: {"assistant_text": reply}.
Task<Result<Json>> send_text_message(AppState& state, std::string text);

// How many messages get_recent_history gives: the last ten exchanges.
inline constexpr std::uint64_t kHistoryShown = 20;

// The conversation as the user last saw it, for the chat log at start: the newest kHistoryShown
// non-blank messages of any session, oldest first, each {"role", "content", "created_at",
// "this_session"} (false for an earlier start's, whose turns the model is no longer given).
Result<Json> get_recent_history(AppState& state);

// The event that carries a streamed turn to the page.
inline constexpr const char* kChatStreamEvent = "chat_stream";

// The same turn with the reply streamed: while it arrives, "chat_stream" events
// {"stream_id", "kind": "piece", "text"} carry its pieces in order; the turn then ends with
// exactly one {"kind": "done", "assistant_text", "cancelled"} or {"kind": "error", "error"}
// event, emitted before this command answers as send_text_message does. An id that is not
// 1 to 64 of A-Z a-z 0-9 _ -, or that names a stream still running, is refused without any event.
Task<Result<Json>> stream_text_message(AppState& state, EventSink& events, std::string text,
                                       std::string stream_id);

// Cancels the streamed turn `stream_id`: its upstream call is closed and it keeps `kept_text`
// (trimmed; nothing when blank) as the stored reply. True when a running turn was cancelled.
Result<bool> cancel_text_stream(AppState& state, std::string stream_id,
                                std::optional<std::string> kept_text);

}  // namespace pebblet
