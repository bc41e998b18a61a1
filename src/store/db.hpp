#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

struct sqlite3;

namespace pebblet {

// The conversation store handle. Every operation opens its own connection and closes it, so the
// handle can move between threads freely (callers serialise it with a lock).
struct Db {
  std::filesystem::path path;
  std::string session_id;
  // One idle connection kept open from `open` on, never used for statements. Without it every
  // operation's close would be the last one, and SQLite checkpoints the write-ahead log into the
  // database, syncs and deletes the log and its index at each last close: four syncs and two
  // file re-creations per stored message.
  std::shared_ptr<sqlite3> log_keeper;

  // Creates the directory and database as needed, runs the schema, and records a new session.
  static Result<Db> open(const std::filesystem::path& data_dir);

  // Stores one message of the running session; returns its new id.
  Result<std::string> insert_message(std::string_view role, std::string_view content) const;
  // The newest `limit` messages of the running session as (role, content), oldest first.
  Result<std::vector<std::pair<std::string, std::string>>> recent_messages(
      std::uint64_t limit) const;
  Result<std::optional<std::string>> get_memory(std::string_view key) const;
};

inline constexpr const char* kDatabaseFileName = "pebblet.sqlite";

}  // namespace pebblet
