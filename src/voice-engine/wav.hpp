#pragma once

// 16-bit mono PCM as Open JTalk writes it, and the edits the engine makes before answering:
// trimming, silence, volume, resampling and the WAV container.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace pebblet::voice_engine {

struct Pcm {
  int sample_rate = 0;
  std::vector<std::int16_t> samples;

  double seconds() const {
    return sample_rate > 0 ? static_cast<double>(samples.size()) / sample_rate : 0.0;
  }
};

// The samples of a RIFF/WAVE file holding 16-bit little-endian PCM, one channel. Other layouts
// and truncated files fail with the reason in words.
Expected<Pcm, std::string> parse_wav(std::string_view bytes);

// A canonical 44-byte-header WAV; `stereo` writes every sample to both channels.
std::string encode_wav(const Pcm& pcm, bool stereo);

// Drops the quiet lead-in and tail (samples whose magnitude stays at or under `threshold`),
// keeping `margin_s` seconds of each so that the first and last sounds are not clipped.
void trim_silence(Pcm& pcm, std::int16_t threshold, double margin_s);

// Adds `before_s` and `after_s` seconds of silence.
void pad_silence(Pcm& pcm, double before_s, double after_s);

// Multiplies every sample by `gain`, saturating at the 16-bit range.
void scale_volume(Pcm& pcm, double gain);

// `pcm` at `rate` samples per second: band-limited (windowed-sinc) interpolation, with the
// cut-off lowered to the new Nyquist frequency when the rate goes down.
Pcm resample(const Pcm& pcm, int rate);

}  // namespace pebblet::voice_engine
