/*
 * Tests the WAV helpers on generated signals: encode_wav and parse_wav round trip mono audio,
 * stereo is written but not read back, broken inputs are refused, and trim_silence, pad_silence,
 * scale_volume and resample are checked with exact sample counts and measured pitch and level.
 * sine builds the input tones, and tone_hz and peak measure the results.
 */
#include "voice-engine/wav.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace pebblet::voice_engine {
namespace {

Pcm sine(int rate, double hz, double seconds, double amplitude) {
  Pcm pcm{rate, {}};
  // The sample count is the rate times the duration, truncated: 24000 × 0.1 gives 2400 samples.
  const auto n = static_cast<std::size_t>(rate * seconds);
  for (std::size_t i = 0; i < n; ++i) {
    pcm.samples.push_back(static_cast<std::int16_t>(
        std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate))));
  }
  return pcm;
}

// Zero crossings per second / 2: the frequency of a clean tone.
double tone_hz(const Pcm& pcm) {
  int crossings = 0;
  for (std::size_t i = 1; i < pcm.samples.size(); ++i) {
    if ((pcm.samples[i - 1] < 0) != (pcm.samples[i] < 0)) ++crossings;
  }
  // A sine changes sign twice per cycle, so a 1000 Hz tone lasting 0.5 s gives about 1000
  // crossings, and 1000 / 0.5 / 2 = 1000 Hz.
  return crossings / pcm.seconds() / 2;
}

int peak(const Pcm& pcm, std::size_t from, std::size_t to) {
  int p = 0;
  // Promoting to int before abs keeps -32768 from overflowing int16.
  for (std::size_t i = from; i < to; ++i) p = std::max(p, std::abs(int{pcm.samples[i]}));
  return p;
}

TEST(Wav, EncodeThenParseKeepsSamplesAndRate) {
  const Pcm pcm = sine(24000, 440, 0.1, 10000);
  const auto parsed = parse_wav(encode_wav(pcm, false));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->sample_rate, 24000);
  EXPECT_EQ(parsed->samples, pcm.samples);
}

TEST(Wav, StereoWritesEverySampleTwice) {
  const std::string wav = encode_wav(Pcm{16000, {1, -2, 3}}, true);
  // 44 header bytes plus 3 samples × 2 channels × 2 bytes.
  ASSERT_EQ(wav.size(), 44u + 12u);
  EXPECT_EQ(wav[22], 2);  // channels
  // Little-endian 1, written once per channel.
  EXPECT_EQ(wav.substr(44, 4), std::string("\x01\x00\x01\x00", 4));
  EXPECT_FALSE(parse_wav(wav));  // only mono is read back
}

TEST(Wav, RefusesWhatIsNotMonoPcm) {
  std::string good = encode_wav(Pcm{48000, {1, 2, 3, 4}}, false);
  std::string truncated = good.substr(0, 40);
  std::string huge_chunk = good;
  // Bytes 40 to 43 hold the data size; the result claims far more bytes than follow.
  huge_chunk[40] = '\xff';
  huge_chunk[43] = '\x7f';
  for (const std::string& bad :
       {std::string(), std::string("RIFF"), std::string(64, 'x'), truncated, huge_chunk}) {
    EXPECT_FALSE(parse_wav(bad));
  }
}

TEST(Wav, TrimKeepsTheMarginAndPadAddsExactSilence) {
  Pcm pcm{1000, std::vector<std::int16_t>(100, 0)};
  pcm.samples[40] = 500;
  pcm.samples[59] = -500;
  // At 1000 Hz, the 0.005 s margin is 5 samples; samples 35 to 64 are kept, so the 500 lands at
  // index 5.
  trim_silence(pcm, 64, 0.005);
  EXPECT_EQ(pcm.samples.size(), 30u);  // 20 loud-to-loud samples and 5 each side
  EXPECT_EQ(pcm.samples[5], 500);
  // 0.25 s and 0.1 s at 1000 Hz are 250 and 100 samples.
  pad_silence(pcm, 0.25, 0.1);
  EXPECT_EQ(pcm.samples.size(), 30u + 250u + 100u);

  Pcm quiet{1000, std::vector<std::int16_t>(100, 10)};
  // Every sample is 10, below the threshold of 64, so nothing is kept.
  trim_silence(quiet, 64, 0.005);
  EXPECT_TRUE(quiet.samples.empty());
}

TEST(Wav, VolumeSaturatesInsteadOfWrapping) {
  Pcm pcm{1000, {20000, -20000, 100}};
  // 20000 × 2 = 40000 is clamped to 32767, and -40000 to -32768.
  scale_volume(pcm, 2.0);
  EXPECT_EQ(pcm.samples, (std::vector<std::int16_t>{32767, -32768, 200}));
}

TEST(Wav, ResampleKeepsPitchLengthAndLevel) {
  struct Case {
    int from;
    int to;
  };
  for (const Case c :
       {Case{48000, 24000}, Case{48000, 16000}, Case{24000, 44100}, Case{48000, 44101}}) {
    const Pcm in = sine(c.from, 1000, 0.5, 10000);
    const Pcm out = resample(in, c.to);
    EXPECT_EQ(out.sample_rate, c.to);
    EXPECT_NEAR(out.seconds(), 0.5, 0.001) << c.from << "->" << c.to;
    EXPECT_NEAR(tone_hz(out), 1000, 5) << c.from << "->" << c.to;
    const std::size_t n = out.samples.size();
    // Only the middle half is measured, so the start and end of the output do not count.
    EXPECT_NEAR(peak(out, n / 4, 3 * n / 4), 10000, 300) << c.from << "->" << c.to;
  }
}

TEST(Wav, ResampleDownRemovesWhatTheNewRateCannotHold) {
  // 10 kHz cannot exist at 16 kHz; without the low-pass filter it would fold down to 6 kHz.
  const Pcm out = resample(sine(48000, 10000, 0.5, 10000), 16000);
  const std::size_t n = out.samples.size();
  // 500 is 5% of the input amplitude.
  EXPECT_LT(peak(out, n / 4, 3 * n / 4), 500);
}

}  // namespace
}  // namespace pebblet::voice_engine
