#pragma once

#include <optional>
#include <sys/types.h>

#include "config/config.hpp"
#include "core/poison_lock.hpp"
#include "store/db.hpp"

namespace pebblet {

// The running system-voice process, if any.
struct TtsState {
  std::optional<pid_t> pid;
};

// The host's one shared state, created by the setup hook and kept until the process exits.
// Each lock is held only to copy, replace or run one short sequence; never across the network and
// never together with another.
struct AppState {
  AppState(QuilloConfig config, Db store)
      : cfg("cfg lock poisoned", std::move(config)), db("db lock poisoned", std::move(store)) {}

  PoisonLock<QuilloConfig> cfg;
  PoisonLock<Db> db;
  PoisonLock<TtsState> tts{"tts lock poisoned", TtsState{}};
};

}  // namespace pebblet
