/*
 * Turns WAV bytes into a Pcm and back, and edits the samples in between. parse_wav walks the RIFF
 * chunks from byte 12, requires "fmt " before "data" and returns at the first data chunk;
 * encode_wav writes a fixed 44-byte header and then the samples, each one twice for stereo.
 * trim_silence, pad_silence and scale_volume change the samples in place and keep the rate, while
 * resample builds a new Pcm with a windowed-sinc filter, computing the weights once per phase when
 * the rate ratio has at most 4096 phases.
 */
#include "voice-engine/wav.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>

namespace pebblet::voice_engine {

namespace {

// Little-endian read; the callers have already checked that four bytes exist at `at`.
std::uint32_t read_u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t read_u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

// Rounds half away from zero, then clamps: 40000.4 gives 32767 and -1.5 gives -2.
std::int16_t saturate(double v) {
  return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

}  // namespace

Expected<Pcm, std::string> parse_wav(std::string_view b) {
  // Bytes 4 to 7 hold the RIFF size, which is never checked; the chunks start at byte 12.
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") {
    return Unexpected{std::string("not a RIFF/WAVE file")};
  }
  Pcm pcm;
  bool have_format = false;
  std::size_t at = 12;
  // Each chunk has an 8-byte header (id and size), so fewer than 8 bytes left ends the walk.
  while (at + 8 <= b.size()) {
    const std::string_view id = b.substr(at, 4);
    const std::uint32_t size = read_u32(b, at + 4);
    const std::size_t body = at + 8;
    // Compared with the bytes left rather than computing body + size, which cannot overflow here.
    if (size > b.size() - body) return Unexpected{std::string("truncated WAV chunk")};
    if (id == "fmt ") {
      if (size < 16) return Unexpected{std::string("short WAV format chunk")};
      const std::uint16_t format = read_u16(b, body);
      const std::uint16_t channels = read_u16(b, body + 2);
      const std::uint32_t rate = read_u32(b, body + 4);
      // Offsets 8 and 12 (block align and byte rate) are not read; bits per sample sit at offset
      // 14.
      const std::uint16_t bits = read_u16(b, body + 14);
      if (format != 1 || channels != 1 || bits != 16 || rate == 0 || rate > 384000) {
        return Unexpected{std::string("not 16-bit mono PCM")};
      }
      pcm.sample_rate = static_cast<int>(rate);
      have_format = true;
    } else if (id == "data") {
      if (!have_format) return Unexpected{std::string("WAV data before its format")};
      // An odd byte count drops the last byte: 7 data bytes give 3 samples.
      pcm.samples.resize(size / 2);
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(pcm.samples.data(), b.data() + body, pcm.samples.size() * 2);
      } else {
        for (std::size_t i = 0; i < pcm.samples.size(); ++i) {
          pcm.samples[i] = static_cast<std::int16_t>(read_u16(b, body + 2 * i));
        }
      }
      return pcm;
    }
    // Chunks are padded to an even length, so a 7-byte chunk is followed 8 bytes after its body;
    // unknown chunks are skipped this way.
    at = body + size + (size & 1);
  }
  return Unexpected{std::string("WAV without data")};
}

std::string encode_wav(const Pcm& pcm, bool stereo) {
  const std::uint16_t channels = stereo ? 2 : 1;
  const auto data_bytes = static_cast<std::uint32_t>(pcm.samples.size() * 2 * channels);
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  // The RIFF size counts everything after its own 8 bytes: 36 header bytes plus the data, for a
  // file of 44 + data_bytes.
  put_u32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, channels);
  put_u32(out, static_cast<std::uint32_t>(pcm.sample_rate));
  // Byte rate: 24000 Hz mono gives 48000 bytes per second.
  put_u32(out, static_cast<std::uint32_t>(pcm.sample_rate) * 2 * channels);
  put_u16(out, static_cast<std::uint16_t>(2 * channels));
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_bytes);
  // The buffer's byte order already matches the file only for mono on a little-endian host; every
  // other case writes each sample through put_u16.
  if (std::endian::native == std::endian::little && channels == 1) {
    const std::size_t header = out.size();
    out.resize(header + data_bytes);
    std::memcpy(out.data() + header, pcm.samples.data(), data_bytes);
    return out;
  }
  for (const std::int16_t s : pcm.samples) {
    for (int c = 0; c < channels; ++c) put_u16(out, static_cast<std::uint16_t>(s));
  }
  return out;
}

void trim_silence(Pcm& pcm, std::int16_t threshold, double margin_s) {
  auto loud = [threshold](std::int16_t s) { return std::abs(static_cast<int>(s)) > threshold; };
  const auto first = std::find_if(pcm.samples.begin(), pcm.samples.end(), loud);
  // When every sample is quiet, nothing is kept.
  if (first == pcm.samples.end()) {
    pcm.samples.clear();
    return;
  }
  // base() of the reverse iterator points one past the last loud sample.
  const auto last = std::find_if(pcm.samples.rbegin(), pcm.samples.rend(), loud).base();
  // In samples: 0.05 s at 24000 Hz is 1200 on each side, limited to the ends of the recording by
  // max and min.
  const auto margin = static_cast<std::ptrdiff_t>(margin_s * pcm.sample_rate);
  const auto begin = std::max(first - margin, pcm.samples.begin());
  const auto end = std::min(last + margin, pcm.samples.end());
  pcm.samples = std::vector<std::int16_t>(begin, end);
}

void pad_silence(Pcm& pcm, double before_s, double after_s) {
  // For example, 0.1 s at 24000 Hz adds 2400 zero samples.
  const auto before = static_cast<std::size_t>(std::lround(before_s * pcm.sample_rate));
  const auto after = static_cast<std::size_t>(std::lround(after_s * pcm.sample_rate));
  pcm.samples.insert(pcm.samples.begin(), before, 0);
  pcm.samples.insert(pcm.samples.end(), after, 0);
}

void scale_volume(Pcm& pcm, double gain) {
  // A gain of exactly 1 leaves the samples unchanged, so the pass is skipped.
  if (gain == 1.0) return;
  for (auto& s : pcm.samples) s = saturate(s * gain);
}

Pcm resample(const Pcm& pcm, int rate) {
  // The same rate or no samples: a plain copy with the rate set.
  if (rate == pcm.sample_rate || pcm.samples.empty()) return Pcm{rate, pcm.samples};
  const double ratio = static_cast<double>(rate) / pcm.sample_rate;
  // Cut-off as a fraction of the input's Nyquist frequency, a little under the lower of the two
  // so that the filter's transition band stays out of the new band.
  const double cutoff = std::min(1.0, ratio) * 0.95;
  constexpr int kZeroCrossings = 16;
  // 48 to 24 kHz: cutoff 0.475, half_width ceil(33.7) = 34, 68 taps; any upward change has cutoff
  // 0.95, half_width 17 and 34 taps.
  const int half_width = static_cast<int>(std::ceil(kZeroCrossings / cutoff));
  const int taps = 2 * half_width;
  // Weight at distance d input samples: a sinc narrowed to the cut-off, times a Hann window that
  // falls to zero at ±half_width; the factor cutoff keeps the gain at DC near 1.
  auto tap = [&](double d) {
    const double x = std::numbers::pi * cutoff * d;
    const double sinc = x == 0.0 ? 1.0 : std::sin(x) / x;
    const double hann = 0.5 + 0.5 * std::cos(std::numbers::pi * d / half_width);
    return cutoff * sinc * hann;
  };
  // Output sample n sits at input position n * in / out, whose fraction repeats every
  // out / gcd(in, out) samples: for the usual rates the filter is computed once per phase
  // (one phase for 48 -> 24 kHz) instead of once per sample.
  const int g = std::gcd(rate, pcm.sample_rate);
  // 48000 to 24000 Hz gives g 24000, one phase and step 2; 24000 to 44100 Hz gives g 300, 147
  // phases and step 80.
  const int phases = rate / g;
  const int step = pcm.sample_rate / g;  // input samples per `phases` output samples
  std::vector<double> table;
  // Past 4096 phases the table stays empty and the weights are computed for every output sample
  // below.
  if (phases <= 4096) {
    table.resize(static_cast<std::size_t>(phases) * taps);
    for (int p = 0; p < phases; ++p) {
      // Output n has fraction (n * step mod phases) / phases, which depends only on n mod phases,
      // so row p serves every n with n % phases == p.
      const double frac = static_cast<double>(static_cast<long long>(p) * step % phases) / phases;
      for (int j = 0; j < taps; ++j) {
        table[static_cast<std::size_t>(p) * taps + j] = tap(frac + half_width - 1 - j);
      }
    }
  }
  const auto n_in = static_cast<std::ptrdiff_t>(pcm.samples.size());
  // Rounded down: 1001 input samples at ratio 0.5 give 500.
  const auto n_out = static_cast<std::size_t>(std::floor(static_cast<double>(n_in) * ratio));
  Pcm out{rate, std::vector<std::int16_t>(n_out)};
  // Converted once rather than at each of the filter's taps.
  const std::vector<double> input(pcm.samples.begin(), pcm.samples.end());
  for (std::size_t n = 0; n < n_out; ++n) {
    // Exact integer position: t = n * step / phases = center + frac.
    const auto whole = static_cast<long long>(n) * step;
    const auto center = static_cast<std::ptrdiff_t>(whole / phases);
    const int phase = static_cast<int>(n % static_cast<std::size_t>(phases));
    const double frac = static_cast<double>(whole % phases) / phases;
    // Taps whose input sample lies outside the recording count as silence.
    const std::ptrdiff_t first = center - half_width + 1;
    const int j_begin = static_cast<int>(std::max<std::ptrdiff_t>(0, -first));
    const int j_end = static_cast<int>(std::min<std::ptrdiff_t>(taps, n_in - first));
    const double* x = input.data();
    double acc = 0.0;
    if (table.empty()) {
      // Tap j weighs input first + j at distance t - (first + j) = frac + half_width - 1 - j.
      for (int j = j_begin; j < j_end; ++j) acc += x[first + j] * tap(frac + half_width - 1 - j);
    } else {
      const double* w = table.data() + static_cast<std::size_t>(phase) * taps;
      // Four running sums that do not wait on one another: the loop is bound by the latency of
      // one chain of additions otherwise, and this is most of the engine's own time.
      double sums[4] = {0.0, 0.0, 0.0, 0.0};
      int j = j_begin;
      // Blocks of four taps; the 0 to 3 taps that remain are added to sums[0] afterwards.
      for (; j + 4 <= j_end; j += 4) {
        sums[0] += x[first + j] * w[j];
        sums[1] += x[first + j + 1] * w[j + 1];
        sums[2] += x[first + j + 2] * w[j + 2];
        sums[3] += x[first + j + 3] * w[j + 3];
      }
      for (; j < j_end; ++j) sums[0] += x[first + j] * w[j];
      acc = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    }
    out.samples[n] = saturate(acc);
  }
  return out;
}

}  // namespace pebblet::voice_engine
