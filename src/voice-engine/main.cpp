// pebblet-voice: a VOICEVOX-compatible speech engine on Open JTalk, serving 127.0.0.1 only.
//
//   pebblet-voice [--port N] [--workers N] [--time-limit-ms N] [--read-timeout-ms N]
//                 [--open-jtalk PATH] [--dictionary DIR] [--voice FILE]
//
// Prints one line, "pebblet-voice ready on http://127.0.0.1:PORT", once it is listening (port 0
// picks a free one), then serves until SIGINT or SIGTERM.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "voice-engine/http_server.hpp"
#include "voice-engine/synthesizer.hpp"

namespace {

using namespace pebblet::voice_engine;

std::optional<long> parse_number(std::string_view text, long min, long max) {
  long v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size() || v < min || v > max) {
    return std::nullopt;
  }
  return v;
}

constexpr const char* kUsage =
    "usage: pebblet-voice [--port N] [--workers N] [--time-limit-ms N] [--read-timeout-ms N] "
    "[--open-jtalk PATH] [--dictionary DIR] [--voice FILE]\n";

int usage(const std::string& why) {
  std::fprintf(stderr, "pebblet-voice: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions options;
  OpenJtalkPaths paths;
  long time_limit_ms = 30000;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) return usage("missing value after " + std::string(arg));
    const std::string_view value = argv[++i];
    if (arg == "--port") {
      const auto n = parse_number(value, 0, 65535);
      if (!n) return usage("--port wants a number within 0..65535");
      options.port = static_cast<int>(*n);
    } else if (arg == "--workers") {
      const auto n = parse_number(value, 1, 64);
      if (!n) return usage("--workers wants a number within 1..64");
      options.workers = static_cast<std::size_t>(*n);
    } else if (arg == "--time-limit-ms") {
      const auto n = parse_number(value, 100, 600000);
      if (!n) return usage("--time-limit-ms wants a number within 100..600000");
      time_limit_ms = *n;
    } else if (arg == "--read-timeout-ms") {
      const auto n = parse_number(value, 100, 600000);
      if (!n) return usage("--read-timeout-ms wants a number within 100..600000");
      options.read_timeout = std::chrono::milliseconds(*n);
    } else if (arg == "--open-jtalk") {
      paths.program = value;
    } else if (arg == "--dictionary") {
      paths.dictionary = value;
    } else if (arg == "--voice") {
      paths.voice = value;
    } else {
      return usage("unknown option " + std::string(arg));
    }
  }

  // A client that hangs up mid-answer must not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  OpenJtalk jtalk(paths, std::chrono::milliseconds(time_limit_ms));
  if (const std::string missing = jtalk.check_installation(); !missing.empty()) {
    std::fprintf(stderr, "pebblet-voice: %s (run scripts/bootstrap.sh)\n", missing.c_str());
    return 1;
  }
  VoiceServer server(jtalk, options);
  const auto port = server.listen();
  if (!port) {
    std::fprintf(stderr, "pebblet-voice: cannot listen on 127.0.0.1:%d: %s\n", options.port,
                 port.error().c_str());
    return 1;
  }
  std::printf("pebblet-voice ready on http://127.0.0.1:%d\n", *port);
  std::fflush(stdout);
  server.run();
  return 0;
}
