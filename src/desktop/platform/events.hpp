#pragma once

#include <string_view>

#include "core/json.hpp"

namespace pebblet {

// Host-to-page events: what a command tells the page while it runs (the pieces of a reply as they
// arrive), beside the one answer it gives at its end. The window shell delivers them to its own
// page only; without a window (`pebblet call`) they go nowhere.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Callable from any thread. Events reach the page in the order they were emitted, and an event
  // emitted before a command answers reaches the page before that answer.
  virtual void emit(std::string_view name, const Json& payload) = 0;
};

// Drops every event: the sink of the modes without a page.
class NoEvents final : public EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

}  // namespace pebblet
