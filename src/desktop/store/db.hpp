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

// A damaged store file that a start moved aside before starting a fresh store in its place.
struct SetAside {
  // The damaged file's new name, "pebblet.sqlite.damaged-<UTC time>" beside the old one. Its
  // companions ("-wal", "-shm", "-journal"), where there were any, moved with it under this name.
  std::filesystem::path kept_as;
  // What SQLite said of the file ("file is not a database").
  std::string reason;
};

// A stored memory value and when it was last written (RFC 3339 UTC).
struct MemoryEntry {
  std::string value;
  std::string updated_at;
};

// One stored message as the conversation history shows it.
struct StoredMessage {
  std::string role;
  std::string content;
  std::string created_at;
  // Whether it belongs to the running session (the turns the model is given), or an earlier one.
  bool this_session = false;

  friend bool operator==(const StoredMessage&, const StoredMessage&) = default;
};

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
  // Set when this start found the file damaged and moved it aside (see `open`).
  std::optional<SetAside> set_aside;
  // Set on a handle made by `unavailable`: every operation fails with this error.
  std::optional<QuilloError> unavailable_because;

  // Creates the directory and database as needed, runs the schema, and records a new session.
  // Folders it creates are private to the user (0700), and so is a new database file (0600), whose
  // write-ahead log files SQLite creates with the file's own mode.
  // A file that SQLite finds malformed (not a database, a damaged header, cut short) is never
  // deleted: it is renamed to "pebblet.sqlite.damaged-<UTC time>" with its companions and a fresh
  // store is started; `set_aside` tells where it went. A store that cannot be opened at all (a
  // folder in its place, a folder the user cannot write) fails with an error that names the file
  // and says what to do.
  static Result<Db> open(const std::filesystem::path& data_dir);
  // A handle whose every operation fails with `why`: the host's state for a store that could not
  // be opened, so that the rest of the host (configuration, voice, account) still works.
  static Db unavailable(QuilloError why);

  // Stores one message of the running session; returns its new id.
  Result<std::string> insert_message(std::string_view role, std::string_view content) const;
  // The newest `limit` messages of the running session as (role, content), oldest first; with
  // `after`, only those stored after that mark (see message_mark).
  Result<std::vector<std::pair<std::string, std::string>>> recent_messages(
      std::uint64_t limit, std::int64_t after = 0) const;
  // The newest `limit` non-blank messages of any session, oldest first: the conversation as the
  // user last saw it, also across restarts.
  Result<std::vector<StoredMessage>> recent_history(std::uint64_t limit) const;
  // A mark of the newest message stored so far, in any session (0 when there is none): messages
  // stored later are "after" it.
  Result<std::int64_t> message_mark() const;

  Result<std::optional<std::string>> get_memory(std::string_view key) const;
  Result<std::optional<MemoryEntry>> get_memory_entry(std::string_view key) const;
  // Stores `value` under `key`, replacing what was there, stamped with the current time.
  Result<MemoryEntry> set_memory(std::string_view key, std::string_view value) const;
  Result<void> delete_memory(std::string_view key) const;
  // Empties the memory table.
  Result<void> clear_memory() const;
};

inline constexpr const char* kDatabaseFileName = "pebblet.sqlite";

}  // namespace pebblet
