#pragma once

// The services the desktop runs on this machine by default, installed beside the `pebblet`
// program: the built-in speech engine and the local account and chat proxy. Each has its own
// address (the default address of the configuration, a name under pebblet.localhost that no
// server of the network answers for) and a Unix socket in the user's runtime folder, and is
// started when a command needs it and nothing answers on that socket.

#include <memory>
#include <string_view>

#include "app/app_state.hpp"
#include "platform/dirs.hpp"

namespace pebblet {

// pebblet-voice at the default VOICEVOX address, on "voice.sock" in the runtime folder, its log
// in the cache folder.
std::unique_ptr<LocalService> make_voice_engine_service(const AppDirs& dirs);

// pebblet-proxy at the default proxy address, on "proxy.sock" in the runtime folder, with the
// console mailer, its accounts in the data folder, its log (where the mailed codes appear) in the
// cache folder.
std::unique_ptr<LocalService> make_proxy_service(const AppDirs& dirs);

// Sends the requests for each service's address over its socket (see HttpClient's routes).
// Called once the services are in place, before any command runs.
void route_to_local_services(AppState& state);

// Starts the built-in engine when replies are to be spoken at its address.
Status ensure_voice_engine_for(AppState& state, const QuilloConfig& cfg);

// Starts the local proxy when `proxy_base_url` (the one in force, see proxy_base_url) is its
// address.
Status ensure_proxy_for(AppState& state, std::string_view proxy_base_url);

}  // namespace pebblet
