#include "app/command_table.hpp"

#include "app/account_commands.hpp"
#include "app/chat_commands.hpp"
#include "app/config_commands.hpp"
#include "app/memory_commands.hpp"
#include "app/model_service_commands.hpp"
#include "app/voice_commands.hpp"
#include "app/window_commands.hpp"

namespace pebblet {

std::span<const CommandSpec> command_table() {
  static constexpr CommandSpec kCommands[] = {
      command<&get_config>("get_config", Runs::Sync),
      command<&save_config, "cfg">("save_config", Runs::Sync),
      command<&set_always_on_top, "on">("set_always_on_top", Runs::Sync),
      command<&set_always_on_bottom, "on">("set_always_on_bottom", Runs::Sync),
      command<&set_input_region, "rects">("set_input_region", Runs::Sync),
      command<&send_text_message, "text">("send_text_message", Runs::Async),
      command<&stream_text_message, "text", "stream_id">("stream_text_message", Runs::Async),
      command<&cancel_text_stream, "stream_id", "kept_text">("cancel_text_stream", Runs::Sync),
      command<&get_recent_history>("get_recent_history", Runs::Sync),
      command<&get_model_service_status>("get_model_service_status", Runs::Async),
      command<&set_model_service_key, "apiKey">("set_model_service_key", Runs::Async),
      command<&check_model_service>("check_model_service", Runs::Async),
      command<&get_memory_profile>("get_memory_profile", Runs::Sync),
      command<&set_memory_profile, "text">("set_memory_profile", Runs::Sync),
      command<&set_memory_enabled, "on">("set_memory_enabled", Runs::Sync),
      command<&forget_memory>("forget_memory", Runs::Sync),
      command<&speak_text, "text">("speak_text", Runs::Sync),
      command<&generate_tts_audio, "text", "emotion">("generate_tts_audio", Runs::Async),
      command<&stop_speaking>("stop_speaking", Runs::Sync),
      command<&transcribe_audio, "req">("transcribe_audio", Runs::Async),
      command<&proxy_auth_request, "email">("proxy_auth_request", Runs::Async),
      command<&proxy_auth_verify_and_store, "email", "code", "password">(
          "proxy_auth_verify_and_store", Runs::Async),
      command<&proxy_login_with_validation, "accountId", "password">("proxy_login_with_validation",
                                                                     Runs::Async),
      command<&proxy_validate_stored>("proxy_validate_stored", Runs::Async),
      command<&proxy_get_account_status>("proxy_get_account_status", Runs::Async),
      command<&proxy_set_credentials, "accountId", "password">("proxy_set_credentials", Runs::Sync),
      command<&proxy_clear_credentials>("proxy_clear_credentials", Runs::Sync),
  };
  return kCommands;
}

}  // namespace pebblet
