/*
 * Runs the Open JTalk program once per line of text and turns the WAV it writes into PCM samples.
 * Each run gets its own temporary folder holding the input text, the output WAV and the program's
 * standard error, and the folder is removed when synthesize returns. The run may last the smaller
 * of the configured limit and the time left before the caller's deadline; a run past that is
 * killed and reported with the true flag, and a failing exit is reported with the first line of
 * its standard error. check_installation is the check, made before any run, that the program,
 * dictionary and voice are in place.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "voice-engine/process.hpp"
#include "voice-engine/synthesizer.hpp"

namespace pebblet::voice_engine {

namespace {

// A file that cannot be opened yields an empty string rather than an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Four decimals, as Open JTalk options take them: 0.55 becomes "0.5500".
std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

// The first line of what the program said on standard error, for the error text.
std::string first_line(std::string text) {
  // Cut at the first newline, then at 200 characters, so the error text stays one short line: "bad
  // dict\nmore" gives "bad dict".
  if (const auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text.substr(0, 200);
}

}  // namespace

OpenJtalk::OpenJtalk(OpenJtalkPaths paths, std::chrono::milliseconds time_limit)
    : paths_(std::move(paths)), time_limit_(time_limit) {}

// Empty when all three paths look usable, otherwise a sentence naming the first one that is not:
// the program must be executable, the dictionary a directory and the voice a regular file.
std::string OpenJtalk::check_installation() const {
  if (::access(paths_.program.c_str(), X_OK) != 0) {
    return "Open JTalk program not found at " + paths_.program.string();
  }
  // With ec the checks do not throw; a path that cannot be examined reads as not found.
  std::error_code ec;
  if (!std::filesystem::is_directory(paths_.dictionary, ec)) {
    return "Open JTalk dictionary not found at " + paths_.dictionary.string();
  }
  if (!std::filesystem::is_regular_file(paths_.voice, ec)) {
    return "HTS voice not found at " + paths_.voice.string();
  }
  return "";
}

Expected<Pcm, SynthesisError> OpenJtalk::synthesize(std::string_view line,
                                                    const JtalkSettings& settings,
                                                    Deadline deadline) const {
  using std::chrono::milliseconds;
  // Deadline::max() means the caller set no deadline. Otherwise the time left is rounded up to
  // whole ms (1.2 ms left gives 2 ms), and a deadline already passed is reported the way a killed
  // run is, without starting the program.
  milliseconds limit = time_limit_;
  if (deadline != Deadline::max()) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds(0)) {
      return Unexpected{SynthesisError{true, "the synthesis ran past its time limit"}};
    }
    limit = std::min(limit, left);
  }
  // Every return below removes this folder and its files when dir goes out of scope.
  auto dir = TempDir::make();
  if (!dir) return Unexpected{SynthesisError{false, dir.error()}};
  const auto in = dir->path() / "in.txt";
  const auto out = dir->path() / "out.wav";
  const auto err = dir->path() / "stderr.txt";
  // Open JTalk reads the text from this file, ending in a newline; write_new_file fails rather
  // than reuse a file already there.
  if (!write_new_file(in, std::string(line) + "\n")) {
    return Unexpected{SynthesisError{false, "cannot write the text file"}};
  }

  // frame_period goes in as an integer, the other settings through number().
  std::vector<std::string> args = {paths_.program.string(),
                                   "-x",
                                   paths_.dictionary.string(),
                                   "-m",
                                   paths_.voice.string(),
                                   "-ow",
                                   out.string(),
                                   "-p",
                                   std::to_string(settings.frame_period),
                                   "-fm",
                                   number(settings.half_tones),
                                   "-a",
                                   number(settings.all_pass),
                                   "-jf",
                                   number(settings.intonation),
                                   in.string()};
  // The child reads nothing and its output is dropped; standard error goes to a file in the folder
  // so its first line can be quoted on failure.
  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(actions.get(), 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  const auto pid = spawn_process(args, actions);
  if (!pid) return Unexpected{SynthesisError{false, pid.error()}};

  // An error, nullopt if the limit passed with the child still running, or the child's wait
  // status.
  auto waited = wait_for_child(*pid, limit);
  if (!waited) return Unexpected{SynthesisError{false, waited.error()}};
  // Killed, then reaped without a limit, so no zombie stays behind and the folder it writes in can
  // be removed.
  if (!*waited) {
    ::kill(*pid, SIGKILL);
    (void)wait_for_child(*pid, std::nullopt);
    return Unexpected{SynthesisError{
        true, "open_jtalk took longer than " + std::to_string(limit.count()) + " ms"}};
  }
  const int status = **waited;
  // Killed by a signal reports the signal; a non-zero exit reports the status and the first line
  // the child wrote to standard error, if any.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string said = first_line(read_file(err));
    return Unexpected{SynthesisError{
        false, WIFSIGNALED(status)
                   ? "open_jtalk was killed by signal " + std::to_string(WTERMSIG(status))
                   : "open_jtalk failed with status " + std::to_string(WEXITSTATUS(status)) +
                         (said.empty() ? "" : ": " + said)}};
  }
  // Exit 0 alone is not enough: the output must also parse as a WAV.
  auto pcm = parse_wav(read_file(out));
  if (!pcm)
    return Unexpected{SynthesisError{false, "open_jtalk wrote no usable WAV: " + pcm.error()}};
  return std::move(*pcm);
}

}  // namespace pebblet::voice_engine
