#pragma once

// What a command body returns: its value, or its failure already in the one form that reaches the
// page, plain text.

#include <cstddef>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/poison_lock.hpp"

namespace pebblet {

struct CommandError {
  std::string text;
  CommandError(std::string t) : text(std::move(t)) {}        // NOLINT: implicit by design
  CommandError(const char* t) : text(t) {}                   // NOLINT
  CommandError(const QuilloError& e) : text(e.display()) {}  // NOLINT
  CommandError(const LockPoisoned& p) : text(p.message) {}   // NOLINT
};

template <class T>
using CommandResult = Expected<T, CommandError>;
// The result of commands that only say they completed: JSON null.
using Null = std::nullptr_t;

}  // namespace pebblet
