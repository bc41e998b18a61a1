#include "voice-engine/voices.hpp"

#include <algorithm>
#include <array>

namespace pebblet::voice_engine {

namespace {

// The recorded voice is an adult man (median F0 about 120 Hz, all-pass constant 0.55 at 48 kHz).
// Young and female characters are raised by up to an octave and brightened; adult men stay near
// the recording, older ones are lowered, darker and slower. No two rows are alike, so every
// character is told apart by ear.
constexpr std::array kStyles{
    VoiceStyle{3, "ずんだもん", 11.0, 1.05, 0.60, 1.30},
    VoiceStyle{2, "四国めたん", 8.0, 1.00, 0.58, 1.10},
    VoiceStyle{8, "春日部つむぎ", 10.0, 1.05, 0.59, 1.20},
    VoiceStyle{10, "雨晴はう", 9.0, 1.00, 0.585, 1.00},
    VoiceStyle{9, "波音リツ", 7.0, 0.95, 0.575, 0.90},
    VoiceStyle{11, "玄野武宏", 0.0, 1.00, 0.55, 1.00},
    VoiceStyle{12, "白上虎太郎", 3.0, 1.08, 0.565, 1.20},
    VoiceStyle{13, "青山龍星", -3.0, 0.92, 0.53, 0.80},
    VoiceStyle{14, "冥鳴ひまり", 7.5, 0.95, 0.58, 0.90},
    VoiceStyle{16, "九州そら", 7.0, 1.00, 0.575, 1.05},
    VoiceStyle{20, "もち子さん", 8.5, 0.98, 0.58, 1.10},
    VoiceStyle{21, "剣崎雌雄", -1.5, 0.97, 0.54, 0.90},
    VoiceStyle{23, "WhiteCUL", 9.5, 1.00, 0.59, 1.10},
    VoiceStyle{27, "後鬼", 6.0, 0.95, 0.57, 0.90},
    VoiceStyle{29, "No.7", 6.5, 1.00, 0.57, 0.85},
    VoiceStyle{42, "ちび式じい", -2.0, 0.85, 0.53, 0.70},
    VoiceStyle{43, "櫻歌ミコ", 10.5, 1.05, 0.60, 1.25},
    VoiceStyle{46, "小夜/SAYO", 11.5, 1.02, 0.605, 1.20},
    VoiceStyle{47, "ナースロボ＿タイプＴ", 8.0, 1.00, 0.58, 0.40},
    VoiceStyle{51, "聖騎士 紅桜", 1.0, 1.00, 0.555, 1.10},
    VoiceStyle{52, "雀松朱司", -1.0, 0.95, 0.545, 0.85},
    VoiceStyle{53, "麒ヶ島宗麟", -4.0, 0.90, 0.525, 0.80},
    VoiceStyle{54, "春歌ナナ", 10.0, 1.05, 0.595, 1.25},
    VoiceStyle{55, "猫使アル", 5.0, 1.03, 0.565, 1.10},
    VoiceStyle{58, "猫使ビィ", 9.0, 1.05, 0.59, 1.15},
};

}  // namespace

std::span<const VoiceStyle> voice_styles() {
  return kStyles;
}

std::optional<VoiceStyle> find_voice_style(int id) {
  const auto it = std::find_if(kStyles.begin(), kStyles.end(),
                               [id](const VoiceStyle& s) { return s.id == id; });
  if (it == kStyles.end()) return std::nullopt;
  return *it;
}

}  // namespace pebblet::voice_engine
