#pragma once

// The services the desktop runs on this machine by default, installed beside the `pebblet`
// program: the built-in speech engine and the local account and chat proxy. Each has its own
// address (the default address of the configuration, a name under pebblet.localhost that no
// server of the network answers for) and a Unix socket in the user's runtime folder, and is
// started when a command needs it and nothing answers on that socket.

#include <memory>
#include <string_view>

#include "app/app_state.hpp"
#include "chat/model_service.hpp"
#include "platform/dirs.hpp"

namespace pebblet {

// pebblet-voice at the default VOICEVOX address, on "voice.sock" in the runtime folder, its log
// in the cache folder.
std::unique_ptr<LocalService> make_voice_engine_service(const AppDirs& dirs);

// pebblet-proxy at the default proxy address, on "proxy.sock" in the runtime folder, with the
// console mailer, its accounts in the data folder, its log (where the mailed codes appear) in the
// cache folder. At each start it is handed the model service in force and the local account (see
// local_proxy_handshake).
std::unique_ptr<LocalService> make_proxy_service(const AppDirs& dirs, AppState& state);

// The line the local proxy reads on its control socket at start: {"upstream": {base_url, api_key,
// chat_model, transcription_model}} when the settings name the model service and the environment
// does not, and {"owner": {account_id, password}}, the local account it creates or checks.
Result<std::string> local_proxy_handshake(AppState& state, const EnvLookup& env);

// Sends the requests for each service's address over its socket (see HttpClient's routes).
// Called once the services are in place, before any command runs.
void route_to_local_services(AppState& state);

// Starts the built-in engine when replies are to be spoken at its address.
Status ensure_voice_engine_for(AppState& state, const QuilloConfig& cfg);

// Starts the local proxy when `proxy_base_url` (the one in force, see proxy_base_url) is its
// address.
Status ensure_proxy_for(AppState& state, std::string_view proxy_base_url);

// Fails with the code "no_model_service" when the chat proxy in force is the local one and neither
// the settings nor the environment name a model service: nothing would answer there.
Status require_model_service(AppState& state, const QuilloConfig& cfg, const EnvLookup& env);

}  // namespace pebblet
