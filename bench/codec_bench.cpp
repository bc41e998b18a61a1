// Time the host spends converting one 1 MiB recording between bytes and the JSON text of the
// command bridge: Base64 both ways and JSON both ways. Prints a table; asserts nothing.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/json.hpp"

namespace {

// Runs `work` `runs` times and returns the middle of the sorted timings. With the default 41 runs
// that is index 20, so up to 20 slow runs, such as a cold first one, cannot move the figure.
// `runs` must be at least one, because the index is read from the sorted samples.
double median_ms(const std::function<void()>& work, int runs = 41) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    samples.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  using namespace pebblet;
  std::string bytes(1 << 20, '\0');
  // Byte i is the low eight bits of i * 7 + i / 512, so the input is not one repeated byte. For i
  // = 600 that is 4200 + 1 = 4201, which is kept as 105.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + (i >> 9));
  const std::string encoded = base64_encode(bytes);
  Json result = Json::object();
  result["audio_base64"] = encoded;
  result["mime_type"] = "audio/wav";
  const std::string line =
      dump_compact(Json{{"cmd", "transcribe_audio"}, {"args", {{"req", result}}}});

  // Every timed call adds its output size here, and main exits with 1 if the total stays 0, so
  // each result is used.
  std::size_t sink = 0;
  const double encode = median_ms([&] { sink += base64_encode(bytes).size(); });
  const double decode = median_ms([&] { sink += base64_decode(encoded)->size(); });
  const double dump = median_ms([&] { sink += dump_compact(result).size(); });
  const double parse = median_ms([&] { sink += parse_json_strict(line)->size(); });

  std::printf("\n| 1 MiB of audio through the bridge's text form (median of 41) | figure |\n");
  std::printf("|---|---|\n");
  std::printf("| Base64 encode (generate_tts_audio result) | %.2f ms |\n", encode);
  std::printf("| JSON result written (1.33 MiB string) | %.2f ms |\n", dump);
  std::printf("| JSON request parsed (transcribe_audio line) | %.2f ms |\n", parse);
  std::printf("| strict Base64 decode (transcribe_audio) | %.2f ms |\n", decode);
  return sink == 0 ? 1 : 0;
}
