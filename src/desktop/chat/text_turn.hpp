#pragma once

#include <string>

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

}  // namespace pebblet
