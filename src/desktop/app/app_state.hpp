#pragma once

#include <memory>

#include "app/active_streams.hpp"
#include "app/memory_keeper.hpp"
#include "config/config.hpp"
#include "core/poison_lock.hpp"
#include "net/http.hpp"
#include "platform/local_service.hpp"
#include "platform/vault.hpp"
#include "store/db.hpp"
#include "voice/tts.hpp"

namespace pebblet {

// The host's one shared state, created by the setup hook and kept until the process exits.
// Each lock is held only to copy, replace or run one short sequence; never across the network and
// never together with another. The HTTP client and the vault are safe to share without a lock.
struct AppState {
  // `resume_on` is where commands continue after a network wait (see HttpClient); by default on
  // the network thread, which suits tests that wait for one call at a time.
  AppState(QuilloConfig config, Db store, std::unique_ptr<Vault> secrets,
           HttpClient::Executor resume_on = {})
      : cfg("cfg lock poisoned", std::move(config)),
        db("db lock poisoned", std::move(store)),
        http(std::move(resume_on)),
        vault(std::move(secrets)) {}

  // A copy of the configuration in force. Commands work on their own copy, taken once, so a
  // settings change while they wait on the network never mixes into them.
  Result<QuilloConfig> config_snapshot() {
    auto held = cfg.lock();
    if (!held) return fail(std::move(held).error());
    return **held;
  }

  PoisonLock<QuilloConfig> cfg;
  PoisonLock<Db> db;
  PoisonLock<TtsState> tts{"tts lock poisoned", TtsState{}};
  HttpClient http;
  std::unique_ptr<Vault> vault;
  // The built-in speech engine and the local proxy, each started on demand for its own address;
  // none in tests that do not need them.
  std::unique_ptr<LocalService> voice_engine;
  std::unique_ptr<LocalService> proxy;
  // The streamed text turns in flight, which the page may cancel.
  ActiveStreams streams;
  // Rewrites the user's profile behind the conversation.
  MemoryKeeper memory;
};

}  // namespace pebblet
