// A stand-in chat proxy and VOICEVOX engine for benchmarks: answers chat completions, account
// validation, transcriptions, audio queries and syntheses (a 1 MiB WAV) at once, prints its base
// URL as one line on standard output and serves until standard input closes or SIGTERM (or SIGINT)
// arrives.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "fake_server.hpp"

namespace {

// A mono 16-bit 24 kHz WAV of 1 MiB in all, as VOICEVOX answers: a 44-byte header and a ramp.
std::string one_mebibyte_wav() {
  constexpr std::uint32_t kTotal = 1 << 20;
  constexpr std::uint32_t kData = kTotal - 44;
  auto le = [](std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  std::string wav = "RIFF";
  le(wav, kTotal - 8, 4);
  wav += "WAVEfmt ";
  le(wav, 16, 4);
  le(wav, 1, 2);  // PCM
  le(wav, 1, 2);  // mono
  le(wav, 24000, 4);
  le(wav, 48000, 4);
  le(wav, 2, 2);
  le(wav, 16, 2);
  wav += "data";
  le(wav, kData, 4);
  for (std::uint32_t i = 0; i < kData; ++i) wav.push_back(static_cast<char>(i * 7));
  return wav;
}

}  // namespace

int main() {
  // The signals are taken synchronously below, so they must not kill the process first.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // inherited by the server's threads

  pebblet::testing::FakeServer server;
  server.reply(
      "/v1/chat/completions",
      {200, R"({"choices":[{"message":{"role":"assistant","content":"はい、なのだ。"}}]})"});
  server.reply("/auth/validate", {200, R"({"ok":true,"accountId":"bench"})"});
  server.reply("/v1/audio/transcriptions", {200, "こんにちは", "text/plain; charset=utf-8"});
  server.reply(
      "/audio_query",
      {200, R"({"accent_phrases":[],"speedScale":1.0,"pitchScale":0.0,"intonationScale":1.0,)"
            R"("volumeScale":1.0,"prePhonemeLength":0.1,"postPhonemeLength":0.1,)"
            R"("outputSamplingRate":24000,"outputStereo":false,"kana":""})"});
  server.reply("/synthesis", {200, one_mebibyte_wav(), "audio/wav"});
  std::cout << server.base_url() << std::endl;

  // A signalfd would be tidier, but polling stdin every 100 ms and checking for a pending
  // signal keeps this to plain POSIX.
  for (;;) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, 100) > 0) {
      char buf[256];
      if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;  // closed (or broken)
    }
    // Nobody reads what was recorded here; megabytes of uploads must not pile up.
    server.clear_requests();
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT)) break;
  }
  return 0;
}
