#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "chat/openai_compat.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/poison_lock.hpp"
#include "core/task.hpp"
#include "net/http.hpp"
#include "platform/vault.hpp"
#include "store/db.hpp"

namespace pebblet {

// One text turn on a configuration copy: stores the user's message, asks the configured chat
// endpoint with the system prompt, the optional memory note and the session's recent messages,
// stores the trimmed reply and returns it. A failed chat call ends with
// " (provider=NAME, base_url=URL)" so that the user can see where it went.
// A coroutine: no thread waits while the model is asked, and no lock is held across that wait.
// `store`, `http` and `vault` must outlive the task.
Task<Result<std::string>> run_text_turn(QuilloConfig config, PoisonLock<Db>& store,
                                        const HttpClient& http, Vault& vault, std::string text);

// How a streamed turn ended well.
struct StreamedReply {
  // The stored reply, trimmed: the whole reply, or, when cancelled, the kept text ("" when
  // nothing was kept).
  std::string text;
  bool cancelled = false;
};

// Stops a streamed turn from any thread. Shared between the turn and whoever may stop it.
class TurnCancel {
 public:
  TurnCancel() = default;
  TurnCancel(const TurnCancel&) = delete;
  TurnCancel& operator=(const TurnCancel&) = delete;

  // Ends the turn's chat call at once (its connection is closed) and makes the turn store
  // `kept_text`, trimmed, as the reply (no row when it is blank) and end cancelled. True when
  // this cancelled the turn; false, changing nothing, when the turn's call had already ended
  // (the turn then finishes as it would have) or the turn was cancelled before (the first kept
  // text stands). Cancelling a turn before its call starts keeps the call from being made.
  bool cancel(std::string kept_text);
  bool cancelled() const;

  // For the turn: the call's own cancel.
  const std::shared_ptr<HttpCancel>& http_cancel() const { return http_; }
  // For the turn: hands `piece` to `on_piece` unless the turn was cancelled. A cancel() that
  // comes while a piece is being handed on waits for it, so that once cancel() returned no piece
  // follows (on_piece may call cancel() itself).
  void deliver(const ChatPieceSink& on_piece, std::string piece);
  // For the turn, once its call ended: from now on cancel() changes nothing. The kept text when
  // the turn was cancelled before.
  std::optional<std::string> settle();

 private:
  mutable std::mutex mutex_;
  std::recursive_mutex delivering_;  // held while a piece is handed on; taken before mutex_
  bool settled_ = false;
  std::optional<std::string> kept_;  // set by the first cancel()
  std::shared_ptr<HttpCancel> http_ = std::make_shared<HttpCancel>();
};

// run_text_turn() with the reply streamed: the same steps, error texts and stored rows, but the
// endpoint is asked with "stream": true (chat_completions_stream()) and each piece of the reply
// goes to `on_piece` as it arrives, in order, on the HTTP client's network thread (it must return
// quickly; see HttpRequest::on_body), or, when the server answered the whole reply at once, as
// one piece from where the task continues. On success the user's row and the trimmed whole reply
// are stored and returned, not cancelled. A call that fails, also mid-stream, stores no reply and
// fails with its error and the provider note, as run_text_turn() does; pieces handed on before
// stay handed on. Cancelled through `control` (which may be empty), the call ends at once, no
// further piece is handed on, and the turn stores the kept text as the reply (see TurnCancel)
// and returns it marked cancelled. Failures before the call (an empty message, the store, the
// credential store) fail as in run_text_turn(), cancelled or not.
// `store`, `http` and `vault` must outlive the task.
Task<Result<StreamedReply>> run_streamed_text_turn(QuilloConfig config, PoisonLock<Db>& store,
                                                   const HttpClient& http, Vault& vault,
                                                   std::string text, ChatPieceSink on_piece,
                                                   std::shared_ptr<TurnCancel> control);

}  // namespace pebblet
