#pragma once

// The voices this engine offers: one style per character of the settings' voice table, each a
// setting of the single Open JTalk voice that makes it sound like its own character.

#include <optional>
#include <span>
#include <string_view>

namespace pebblet::voice_engine {

struct VoiceStyle {
  int id;                 // the VOICEVOX style id clients ask for
  std::string_view name;  // the character, as the settings list shows it
  double half_tones;      // Open JTalk -fm: pitch shift from the recorded male voice
  double speed;           // multiplies the client's speedScale
  double all_pass;        // Open JTalk -a: higher is a smaller, brighter vocal tract
  double intonation;      // multiplies the client's intonationScale (Open JTalk -jf)
};

// All styles, in the order of the settings list.
std::span<const VoiceStyle> voice_styles();

std::optional<VoiceStyle> find_voice_style(int id);

}  // namespace pebblet::voice_engine
