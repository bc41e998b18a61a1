// pebblet-voice: a VOICEVOX-compatible speech engine on Open JTalk, serving 127.0.0.1 only, or
// speaking one text and exiting.
//
//   pebblet-voice [--port N | --socket PATH] [--workers N] [--read-timeout-ms N]
//                 [--request-limit-ms N] [--control-fd N]
//                 [--time-limit-ms N] [--open-jtalk PATH] [--dictionary DIR] [--voice FILE]
//   pebblet-voice --speak [--style ID] [--speed X] [OPEN JTALK OPTIONS] -- TEXT
//   pebblet-voice --write FILE [--style ID] [--speed X] [OPEN JTALK OPTIONS] -- TEXT
//
// Server: prints one line, "pebblet-voice ready on http://127.0.0.1:PORT", once it is listening
// (port 0 picks a free one), or "pebblet-voice ready on unix:PATH" with --socket (a Unix socket
// only its user may use, removed again at exit), then serves until SIGINT or SIGTERM. With
// --control-fd N, N is one end of a socketpair from the process that started the engine: the ready
// line is written to it as well, and the engine stops (exit 0) when the other end closes, so that
// it never outlives that process.
//
// --speak plays the speech through the first of pw-play, paplay and aplay found in PATH; --write
// puts it at FILE as a WAV, whole or not at all. Both exit 0 when done, 1 with a one-line message
// on failure, and 128 + the signal on SIGTERM or SIGINT, having ended Open JTalk or the player
// and removed their temporary files. Usage errors exit 2.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "build_settings.hpp"
#include "voice-engine/engine.hpp"
#include "voice-engine/http_server.hpp"
#include "voice-engine/speak.hpp"
#include "voice-engine/synthesizer.hpp"

namespace {

using namespace pebblet::voice_engine;
namespace build = pebblet::build;

std::optional<long> parse_number(std::string_view text, long min, long max) {
  long v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size() || v < min || v > max) {
    return std::nullopt;
  }
  return v;
}

std::optional<double> parse_decimal(std::string_view text) {
  double v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

constexpr const char* kUsage =
    "usage: pebblet-voice [--port N | --socket PATH] [--workers N] [--read-timeout-ms N]\n"
    "                     [--request-limit-ms N] [--control-fd N]\n"
    "                     [--time-limit-ms N] [--open-jtalk PATH] [--dictionary DIR] [--voice "
    "FILE]\n"
    "       pebblet-voice --speak [--style ID] [--speed X] [OPEN JTALK OPTIONS] -- TEXT\n"
    "       pebblet-voice --write FILE [--style ID] [--speed X] [OPEN JTALK OPTIONS] -- TEXT\n"
    "       pebblet-voice --help | --version\n";

void print_help() {
  std::fputs(kUsage, stdout);
  std::printf(
      "\n"
      "Serves the VOICEVOX engine's HTTP interface on 127.0.0.1, or speaks one text and exits.\n"
      "\n"
      "Server:\n"
      "  --port N             port on 127.0.0.1 (default %d; 0 picks a free one)\n"
      "  --socket PATH        listen on a Unix socket at PATH instead, usable by this user\n"
      "                       only (mode 0600); a socket left by an engine that died is\n"
      "                       replaced, one a running server answers on is not; removed at exit\n"
      "  --workers N          syntheses running at once, 1..64 (default 4)\n"
      "  --read-timeout-ms N  time a request has to arrive whole (default 30000)\n"
      "  --request-limit-ms N time within which every admitted synthesis is answered (default\n"
      "                       60000): 503 if it is still waiting for a worker, 504 if running\n"
      "  --control-fd N       an inherited socket, one end of a socketpair (N >= 3; pipes are\n"
      "                       not supported): the ready line is written to it too, and the\n"
      "                       engine stops, exit 0, when its other end closes\n"
      "One text (no server):\n"
      "  --speak              play it through pw-play, paplay or aplay -q, the first found in\n"
      "                       PATH in that order\n"
      "  --write FILE         write it to FILE as a 16-bit 24 kHz mono WAV\n"
      "  --style ID           a style id of GET /speakers (default 3)\n"
      "  --speed X            0.5..2.0, as speedScale (default 1.0)\n"
      "  -- TEXT              the text, one argument, at most %zu characters\n"
      "Open JTalk:\n"
      "  --time-limit-ms N    longest run of Open JTalk before it is killed (default 30000)\n"
      "  --open-jtalk PATH    the program (default /usr/bin/open_jtalk)\n"
      "  --dictionary DIR     its dictionary (default /var/lib/mecab/dic/open-jtalk/naist-jdic)\n"
      "  --voice FILE         its HTS voice (default nitech_jp_atr503_m001.htsvoice)\n"
      "\n"
      "The server prints \"pebblet-voice ready on http://127.0.0.1:PORT\" (or unix:PATH) once it\n"
      "listens and serves until SIGINT or SIGTERM. --speak and --write exit 0 when done, 1 with a\n"
      "message on failure, 128 + the signal on SIGTERM or SIGINT; usage errors exit 2.\n",
      build::kVoiceEnginePort, kMaxSpeechChars);
}

int usage(const std::string& why) {
  std::fprintf(stderr, "pebblet-voice: %s\n%s", why.c_str(), kUsage);
  return 2;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "pebblet-voice: %s\n", why.c_str());
  return 1;
}

enum class Mode { kServe, kSpeak, kWrite };

struct Command {
  Mode mode = Mode::kServe;
  ServerOptions server;
  OpenJtalkPaths paths;
  long time_limit_ms = 30000;
  std::filesystem::path write_to;
  std::optional<std::string> style;
  std::optional<std::string> speed;
  std::optional<std::string> text;
  std::optional<std::string> server_option;  // the first server-only option given
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int serve(const Command& c, const OpenJtalk& jtalk) {
  // A client that hangs up mid-answer must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  VoiceServer server(jtalk, c.server);
  const auto port = server.listen();
  if (!port && !c.server.socket.empty()) return fail(port.error());
  if (!port) {
    return fail("cannot listen on 127.0.0.1:" + std::to_string(c.server.port) + ": " +
                port.error());
  }
  const std::string ready =
      c.server.socket.empty()
          ? "pebblet-voice ready on http://127.0.0.1:" + std::to_string(*port) + "\n"
          : "pebblet-voice ready on unix:" + c.server.socket.string() + "\n";
  std::fputs(ready.c_str(), stdout);
  std::fflush(stdout);
  if (c.server.control_fd >= 0 && !write_all(c.server.control_fd, ready)) {
    // The process that started us is gone or its socket broken: nobody would stop us.
    return fail("cannot write to --control-fd " + std::to_string(c.server.control_fd) + ": " +
                std::strerror(errno));
  }
  server.run();
  return 0;
}

int one_shot(const Command& c, const OpenJtalk& jtalk) {
  if (auto started = stop_on_signal(); !started) return fail(started.error());
  int style_id = 3;
  if (c.style) {
    const auto n =
        parse_number(*c.style, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (!n) return fail("--style wants an integer");
    style_id = static_cast<int>(*n);
  }
  double speed = 1.0;
  if (c.speed) {
    const auto x = parse_decimal(*c.speed);
    if (!x) return fail("--speed wants a number within 0.5..2.0");
    speed = *x;
  }
  const auto job = prepare_speech(*c.text, style_id, speed, kMaxSpeechChars);
  if (!job) return fail(job.error().detail);
  std::optional<Player> player;
  if (c.mode == Mode::kSpeak) {
    player = find_player(std::getenv("PATH"));
    if (!player) return fail(kNoPlayer);
  }
  const auto wav = synthesize_wav(jtalk, *job);
  if (const int sig = stop_signal()) return 128 + sig;
  if (!wav) return fail("synthesis failed: " + wav.error().text);
  const auto done = player ? play_wav(*player, *wav) : write_file_whole(c.write_to, *wav);
  if (const int sig = stop_signal()) return 128 + sig;
  if (!done) return fail(done.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Command c;
  bool port_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      print_help();
      return 0;
    }
    if (arg == "--version" || arg == "-V") {
      std::printf("pebblet-voice %s\n", build::kVersion);
      return 0;
    }
    if (arg == "--") {
      if (argc - i != 2) return usage("give the text as one argument after --");
      c.text = argv[i + 1];
      break;
    }
    if (arg == "--speak") {
      if (c.mode != Mode::kServe) return usage("--speak and --write do not go together");
      c.mode = Mode::kSpeak;
      continue;
    }
    if (!arg.starts_with("-")) {
      return usage("unexpected argument " + std::string(arg) + ": the text goes after --");
    }
    if (i + 1 >= argc) return usage("missing value after " + std::string(arg));
    const std::string_view value = argv[++i];
    const bool server_only = arg == "--port" || arg == "--socket" || arg == "--workers" ||
                             arg == "--read-timeout-ms" || arg == "--request-limit-ms" ||
                             arg == "--control-fd";
    if (server_only && !c.server_option) c.server_option = arg;
    if (arg == "--port") {
      const auto n = parse_number(value, 0, 65535);
      if (!n) return usage("--port wants a number within 0..65535");
      c.server.port = static_cast<int>(*n);
      port_given = true;
    } else if (arg == "--socket") {
      if (value.empty()) return usage("--socket wants a file name");
      c.server.socket = std::string(value);
    } else if (arg == "--workers") {
      const auto n = parse_number(value, 1, 64);
      if (!n) return usage("--workers wants a number within 1..64");
      c.server.workers = static_cast<std::size_t>(*n);
    } else if (arg == "--time-limit-ms") {
      const auto n = parse_number(value, 100, 600000);
      if (!n) return usage("--time-limit-ms wants a number within 100..600000");
      c.time_limit_ms = *n;
    } else if (arg == "--read-timeout-ms") {
      const auto n = parse_number(value, 100, 600000);
      if (!n) return usage("--read-timeout-ms wants a number within 100..600000");
      c.server.read_timeout = std::chrono::milliseconds(*n);
    } else if (arg == "--request-limit-ms") {
      const auto n = parse_number(value, 100, 600000);
      if (!n) return usage("--request-limit-ms wants a number within 100..600000");
      c.server.request_limit = std::chrono::milliseconds(*n);
    } else if (arg == "--control-fd") {
      const auto n = parse_number(value, 3, 1 << 20);
      if (!n || ::fcntl(static_cast<int>(*n), F_GETFD) < 0) {
        return usage("--control-fd wants an open file descriptor, 3 or above");
      }
      c.server.control_fd = static_cast<int>(*n);
    } else if (arg == "--open-jtalk") {
      c.paths.program = value;
    } else if (arg == "--dictionary") {
      c.paths.dictionary = value;
    } else if (arg == "--voice") {
      c.paths.voice = value;
    } else if (arg == "--write") {
      if (c.mode != Mode::kServe) return usage("--speak and --write do not go together");
      if (value.empty()) return usage("--write wants a file name");
      c.mode = Mode::kWrite;
      c.write_to = value;
    } else if (arg == "--style") {
      c.style = value;
    } else if (arg == "--speed") {
      c.speed = value;
    } else {
      return usage("unknown option " + std::string(arg));
    }
  }
  if (port_given && !c.server.socket.empty()) return usage("--socket does not go with --port");
  if (c.mode == Mode::kServe) {
    if (c.text) return usage("a text is read only with --speak or --write");
    if (c.style || c.speed) return usage("--style and --speed go with --speak or --write");
  } else {
    if (c.server_option)
      return usage(*c.server_option + " is for the server, not --speak or --write");
    if (!c.text) return usage("--speak and --write read the text after --");
  }
  // Open JTalk runs must not hold the control socket open after we are gone.
  if (c.server.control_fd >= 0) ::fcntl(c.server.control_fd, F_SETFD, FD_CLOEXEC);

  OpenJtalk jtalk(c.paths, std::chrono::milliseconds(c.time_limit_ms));
  if (const std::string missing = jtalk.check_installation(); !missing.empty()) {
    return fail(missing + " (run scripts/bootstrap.sh)");
  }
  return c.mode == Mode::kServe ? serve(c, jtalk) : one_shot(c, jtalk);
}
