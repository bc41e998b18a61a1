#include "app/memory_commands.hpp"

#include <optional>
#include <utility>

#include "app/config_commands.hpp"
#include "chat/profile.hpp"
#include "core/utf8.hpp"

namespace pebblet {
namespace {

Json memory_state(const std::optional<MemoryEntry>& entry, bool enabled) {
  Json state = Json::object();
  state["profile"] = entry ? entry->value : std::string();
  state["enabled"] = enabled;
  state["updated_at"] = entry ? Json(entry->updated_at) : Json(nullptr);
  state["limit"] = kProfileLimit;
  return state;
}

// The state with `entry` as the profile, which the caller has just written or read.
Result<Json> state_with(AppState& state, const std::optional<MemoryEntry>& entry) {
  auto config = state.cfg.lock();
  if (!config) return fail(std::move(config).error());
  return memory_state(entry, (*config)->memory.enabled);
}

Result<Json> current_state(AppState& state) {
  std::optional<MemoryEntry> entry;
  {
    auto db = state.db.lock();
    if (!db) return fail(std::move(db).error());
    auto read = (*db)->get_memory_entry(kProfileKey);
    if (!read) return fail(std::move(read).error());
    entry = std::move(*read);
  }
  return state_with(state, entry);
}

}  // namespace

Result<Json> get_memory_profile(AppState& state) {
  return current_state(state);
}

Result<Json> set_memory_profile(AppState& state, std::string text) {
  const std::string profile(trim_white_space(text));
  if (const auto length = count_scalars(profile); length > kProfileLimit) {
    return fail(QuilloError::plain("the profile is longer than " + std::to_string(kProfileLimit) +
                                   " characters (" + std::to_string(length) + ")"));
  }
  auto saved = state.memory.save(state, profile);
  if (!saved) return fail(std::move(saved).error());
  return state_with(state, *saved);
}

Result<Json> set_memory_enabled(const AppDirs& dirs, AppState& state, bool on) {
  auto config = state.config_snapshot();
  if (!config) return fail(std::move(config).error());
  config->memory.enabled = on;
  if (auto saved = save_config(dirs, state, std::move(*config)); !saved) {
    return fail(std::move(saved).error());
  }
  if (!on) state.memory.drop_rewrite();
  return current_state(state);
}

Result<Json> forget_memory(AppState& state) {
  if (auto forgotten = state.memory.forget(state); !forgotten) {
    return fail(std::move(forgotten).error());
  }
  return state_with(state, std::nullopt);
}

}  // namespace pebblet
