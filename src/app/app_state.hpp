#pragma once

#include <sys/types.h>
#include <memory>
#include <optional>

#include "config/config.hpp"
#include "core/poison_lock.hpp"
#include "net/http.hpp"
#include "platform/vault.hpp"
#include "store/db.hpp"

namespace pebblet {

// The running system-voice process, if any.
struct TtsState {
  std::optional<pid_t> pid;
};

// The host's one shared state, created by the setup hook and kept until the process exits.
// Each lock is held only to copy, replace or run one short sequence; never across the network and
// never together with another. The HTTP client and the vault are safe to share without a lock.
struct AppState {
  AppState(QuilloConfig config, Db store, std::unique_ptr<Vault> secrets)
      : cfg("cfg lock poisoned", std::move(config)),
        db("db lock poisoned", std::move(store)),
        vault(std::move(secrets)) {}

  PoisonLock<QuilloConfig> cfg;
  PoisonLock<Db> db;
  PoisonLock<TtsState> tts{"tts lock poisoned", TtsState{}};
  HttpClient http;
  std::unique_ptr<Vault> vault;
};

}  // namespace pebblet
