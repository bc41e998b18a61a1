#pragma once

// What the one-shot modes need besides the engine: ending promptly on SIGTERM or SIGINT, the
// choice of an audio player, and a file put in place whole or not at all.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace pebblet::voice_engine {

// Makes the process a process group leader, so that its children (Open JTalk runs, the player)
// share a group of their own that it can signal without touching its parent, and blocks SIGTERM
// and SIGINT in every thread: a thread of its own waits for them. Once one arrives, every child
// is sent SIGTERM (again every few milliseconds, so that one started just then is ended too)
// until the process exits; the waits for those children then end, and the caller, seeing
// stop_signal(), cleans up and exits with 128 + that signal. Call before any thread or child is
// started; once per process.
Expected<void, std::string> stop_on_signal();

// The signal that asked the process to stop, 0 while none has.
int stop_signal();

struct Player {
  std::filesystem::path program;
  std::vector<std::string> options;  // before the file's name
};

// The first of pw-play, paplay and aplay (in that order) found in the folders of
// `path_variable` (PATH's value; only absolute folders count).
std::optional<Player> find_player(const char* path_variable);

inline constexpr const char* kNoPlayer =
    "no audio player found in PATH: install pipewire-bin (pw-play), pulseaudio-utils (paplay) "
    "or alsa-utils (aplay)";

// Writes `wav` into a private temporary folder and plays it with `player`, waiting until it ends.
Expected<void, std::string> play_wav(const Player& player, std::string_view wav);

// Puts `bytes` at `file` whole or not at all: written under a temporary name in the same folder,
// then renamed over `file`.
Expected<void, std::string> write_file_whole(const std::filesystem::path& file,
                                             std::string_view bytes);

}  // namespace pebblet::voice_engine
