#include "voice/tts.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>
#include <string>
#include <system_error>
#include <utility>

#include <glib.h>

#include "core/fd.hpp"
#include "core/ids.hpp"
#include "core/private_dirs.hpp"

namespace pebblet {

namespace {

// The whole file, or the system's message.
Result<std::string> read_whole_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(QuilloError::plain(QuilloError::from_errno(errno).text()));
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(QuilloError::plain(QuilloError::from_errno(errno).text()));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// Runs `work` on a thread for blocking work and waits for its result. Each call gets its own
// thread, so a slow synthesis never holds up another, and the command workers only wait.
template <class Work>
Result<std::string> run_blocking(Work work) {
  try {
    auto task = std::async(std::launch::async, std::move(work));
    return task.get();
  } catch (const std::exception& e) {
    return fail(QuilloError::plain(std::string("blocking task failed: ") + e.what()));
  }
}

}  // namespace

std::string lowercase_emotion(std::string_view emotion) {
  // GLib stops at a NUL byte; such a label matches no mood either way, so it is left as it is.
  if (emotion.find('\0') != std::string_view::npos ||
      !g_utf8_validate_len(emotion.data(), emotion.size(), nullptr)) {
    return std::string(emotion);
  }
  gchar* lower = g_utf8_strdown(emotion.data(), static_cast<gssize>(emotion.size()));
  std::string out(lower);
  g_free(lower);
  return out;
}

std::int32_t adjusted_say_rate(std::int32_t rate, const std::optional<std::string>& emotion) {
  std::int64_t change = 0;
  if (emotion) {
    const auto mood = lowercase_emotion(*emotion);
    if (mood == "happy" || mood == "joy" || mood == "fun") {
      change = 25;
    } else if (mood == "angry") {
      change = 40;
    } else if (mood == "surprised") {
      change = 30;
    } else if (mood == "sad") {
      change = -35;
    } else if (mood == "confused") {
      change = -15;
    }
  }
  // Widened first: a configured rate near the integer limits must not overflow.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(rate + change, 80, 400));
}

Status tts_speak(TtsState& state, const SpeechProgram& program, const std::string& text,
                 const std::string& voice, std::int32_t rate) {
  tts_stop(state);
  auto pid = program.speak(text, voice, rate);
  if (!pid) return fail(std::move(pid).error());
  state.pid = *pid;
  return {};
}

void tts_stop(TtsState& state) {
  const auto pid = std::exchange(state.pid, std::nullopt);
  if (pid) stop_speech_process(*pid);
}

Status synthesize_wav_to_path(const SpeechProgram& program, const std::string& text,
                              const std::string& voice, std::int32_t rate,
                              const std::filesystem::path& path) {
  return program.synthesize(text, voice, rate, path);
}

Result<std::string> system_voice_wav(const SpeechProgram& program,
                                     const std::filesystem::path& cache_dir,
                                     const std::string& text, const std::string& voice,
                                     std::int32_t rate) {
  // Spoken replies pass through here: the folder is private to the user.
  if (const int err = create_private_dirs(cache_dir); err != 0) {
    return fail(QuilloError::plain(QuilloError::from_errno(err).text()));
  }
  // Every call has its own file, so calls running together never share one.
  const auto path = cache_dir / ("tts-" + new_uuid_v4() + ".wav");

  return run_blocking([&program, &text, &voice, rate, path]() -> Result<std::string> {
    auto made = synthesize_wav_to_path(program, text, voice, rate, path);
    if (!made) return fail(QuilloError::plain(made.error().text()));
    auto bytes = read_whole_file(path);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return bytes;
  });
}

}  // namespace pebblet
