#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "chat/text_turn.hpp"

namespace pebblet {

// The streamed turns now running, by the id the page gave each, so that the page can cancel one
// (the user spoke over the companion, or sent a new message). Safe to use from any thread.
class ActiveStreams {
 public:
  // Registers a running turn; false when a turn of that id is already running.
  bool add(const std::string& id, std::shared_ptr<TurnCancel> control) {
    std::lock_guard lock(mutex_);
    return streams_.emplace(id, std::move(control)).second;
  }

  void remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    streams_.erase(id);
  }

  // Cancels the turn of that id, which then keeps `kept_text` as its reply; false when no turn of
  // that id is running, or its call has already ended (it then stores its whole reply).
  bool cancel(const std::string& id, std::string kept_text) {
    std::shared_ptr<TurnCancel> control;
    {
      std::lock_guard lock(mutex_);
      auto found = streams_.find(id);
      if (found == streams_.end()) return false;
      control = found->second;
    }
    return control->cancel(std::move(kept_text));
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<TurnCancel>> streams_;
};

}  // namespace pebblet
