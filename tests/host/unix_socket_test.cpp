// The local services' Unix sockets: the shared listener (a private socket file, a stale one
// replaced, a live one never taken over), the private runtime folder, both service programs
// served on a socket, and the HTTP client's routes to them.

#include "core/unix_socket.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "net/http.hpp"
#include "platform/service_process.hpp"
#include "test_support.hpp"

#if !defined(PEBBLET_VOICE_BIN) || !defined(PEBBLET_PROXY_BIN)
#error "PEBBLET_VOICE_BIN and PEBBLET_PROXY_BIN must name the built programs"
#endif

namespace pebblet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A socket file that nothing listens on any more, as a server killed with SIGKILL leaves it.
void leave_stale_socket(const fs::path& path) {
  auto listener = listen_unix(path, 1);
  ASSERT_TRUE(listener) << listener.error();
  // Closing the socket without removing its file.
  listener->file = UnixSocketFile();
}

TEST(UnixSocket, AListenerIsPrivateAnsweredAndRemovedWithItsFile) {
  test::TempDir dir;
  const fs::path path = dir.path() / "s.sock";
  {
    auto listener = listen_unix(path, 4);
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_TRUE(S_ISSOCK(mode_of(path)));
    EXPECT_EQ(mode_of(path) & 07777, 0600u);
    EXPECT_TRUE(unix_socket_answers(path));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_FALSE(unix_socket_answers(path));
}

TEST(UnixSocket, WhatIsAlreadyAtThePathDecides) {
  struct Case {
    const char* name;
    void (*arrange)(const fs::path&);
    bool listens;
    const char* error;  // the expected failure, or nullptr
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, true, nullptr},
      {"a stale socket", leave_stale_socket, true, nullptr},
      {"a regular file", [](const fs::path& p) { test::write_file(p, "keep me"); }, false,
       "exists and is not a socket; it is left as it is"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path path = dir.path() / "s.sock";
    c.arrange(path);
    auto listener = listen_unix(path, 4);
    EXPECT_EQ(static_cast<bool>(listener), c.listens) << c.name;
    if (c.error != nullptr && !listener) {
      EXPECT_NE(listener.error().find(c.error), std::string::npos) << listener.error();
      EXPECT_EQ(test::read_file(path), "keep me");
    }
  }
}

TEST(UnixSocket, ALiveServersSocketIsNeverTakenOver) {
  test::TempDir dir;
  const fs::path path = dir.path() / "s.sock";
  auto first = listen_unix(path, 4);
  ASSERT_TRUE(first) << first.error();
  auto second = listen_unix(path, 4);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "another server already answers on " + path.string() +
                                "; stop it first or choose another socket path");
  EXPECT_TRUE(unix_socket_answers(path)) << "the first server still has its socket";
}

TEST(UnixSocket, APathLongerThanTheAddressHoldsIsRefusedWithItsLength) {
  const fs::path fits = "/" + std::string(max_unix_socket_path() - 1, 'a');
  EXPECT_TRUE(check_unix_socket_path(fits));
  const fs::path too_long = fits.string() + "b";
  auto checked = check_unix_socket_path(too_long);
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().find("is 108 bytes long, more than the 107 a Unix socket allows"),
            std::string::npos)
      << checked.error();
  EXPECT_FALSE(listen_unix(too_long, 1));
}

TEST(PrivateDir, IsMadeOrFixedToMode0700AndRefusedWhenNotTheUsersOwnFolder) {
  test::TempDir dir;
  const fs::path run = dir.path() / "runtime" / "dev.pebblet.Pebblet";
  ASSERT_TRUE(ensure_private_dir(run));
  EXPECT_EQ(mode_of(run) & 07777, 0700u);
  ::chmod(run.c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(run));
  EXPECT_EQ(mode_of(run) & 07777, 0700u) << "a folder of ours with too wide a mode is fixed";

  // A link to a folder is refused, and the folder it points to is left as it was.
  fs::remove(run);
  const fs::path target = dir.path() / "elsewhere";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0755);
  fs::create_directory_symlink(target, run);
  auto linked = ensure_private_dir(run);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("is not a folder"), std::string::npos) << linked.error();
  EXPECT_EQ(mode_of(target) & 07777, 0755u);

  if (::geteuid() == 0) {
    // Only root can give a folder away; someone else's folder is refused and left as it is.
    fs::remove(run);
    fs::create_directory(run);
    ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
    ::chmod(run.c_str(), 0755);
    auto theirs = ensure_private_dir(run);
    ASSERT_FALSE(theirs);
    EXPECT_NE(theirs.error().find("belongs to another user"), std::string::npos) << theirs.error();
    EXPECT_EQ(mode_of(run) & 07777, 0755u);
  }
}

// Both service programs as the desktop runs them: `--socket PATH`, the ready line naming it, a
// request over the socket through the HTTP client's route, the socket file removed at a clean
// exit; a stale socket replaced, a live one left alone with a clear failure.
struct Program {
  const char* name;
  std::vector<std::string> argv;  // without --socket and --control-fd
  std::string url;                // the address routed to the socket
  std::string path;               // a POST answered with `status`
  long status;
};

std::vector<Program> programs(const fs::path& dir) {
  return {
      {"pebblet-voice",
       {PEBBLET_VOICE_BIN},
       "http://voice.pebblet.localhost",
       "/audio_query?text=%E3%81%82&speaker=3",
       200},
      {"pebblet-proxy",
       {PEBBLET_PROXY_BIN, "--database", (dir / "proxy.sqlite").string(), "--mailer", "console"},
       "http://proxy.pebblet.localhost",
       "/healthz",
       405},
  };
}

Result<ServiceProcess> start_on(const Program& p, const fs::path& socket, const fs::path& log) {
  std::vector<std::string> argv = p.argv;
  argv.insert(argv.end(), {"--socket", socket.string(), "--control-fd", "3"});
  return ServiceProcess::start(ServiceLaunch{.argv = argv, .log_file = log});
}

TEST(ServicesOnASocket, ServeOverTheSocketAndRemoveItAtACleanExit) {
  test::TempDir dir;
  for (const auto& p : programs(dir.path())) {
    const fs::path socket = dir.path() / "s.sock";
    leave_stale_socket(socket);  // left by one that died: replaced
    auto child = start_on(p, socket, dir.path() / "log");
    ASSERT_TRUE(child) << p.name;
    auto ready = child->read_line(15s);
    ASSERT_TRUE(ready) << p.name << ": " << test::read_file(dir.path() / "log");
    EXPECT_EQ(*ready, std::string(p.name) + " ready on unix:" + socket.string());
    EXPECT_TRUE(S_ISSOCK(mode_of(socket))) << p.name;
    EXPECT_EQ(mode_of(socket) & 07777, 0600u) << p.name;

    HttpClient http;
    http.route_to_unix_socket(p.url, socket.string());
    auto answer = http.post(HttpRequest{.url = p.url + p.path});
    ASSERT_TRUE(answer) << p.name << ": " << answer.error().display();
    EXPECT_EQ(answer->status, p.status) << p.name << ": " << answer->body;

    const auto status = child->stop();
    ASSERT_TRUE(status) << p.name;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << p.name << ": " << *status;
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << p.name;
  }
}

TEST(ServicesOnASocket, ALiveSocketIsNotTakenOverAndTheFailureSaysSo) {
  test::TempDir dir;
  for (const auto& p : programs(dir.path())) {
    const fs::path socket = dir.path() / "s.sock";
    auto squatter = listen_unix(socket, 4);
    ASSERT_TRUE(squatter) << squatter.error();
    auto child = start_on(p, socket, dir.path() / "log");
    ASSERT_TRUE(child) << p.name;
    EXPECT_FALSE(child->read_line(15s)) << p.name;
    const auto status = child->stop();
    ASSERT_TRUE(status) << p.name;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << p.name << ": " << *status;
    EXPECT_NE(
        test::read_file(dir.path() / "log")
            .find(std::string(p.name) + ": another server already answers on " + socket.string()),
        std::string::npos)
        << test::read_file(dir.path() / "log");
    EXPECT_TRUE(unix_socket_answers(socket)) << p.name << ": the live socket is still there";
  }
}

TEST(ServicesOnASocket, TheSocketDoesNotGoWithAPort) {
  test::TempDir dir;
  for (const auto& p : programs(dir.path())) {
    std::vector<std::string> argv = p.argv;
    argv.insert(argv.end(), {"--port", "0", "--socket", (dir.path() / "s.sock").string()});
    auto child = ServiceProcess::start(ServiceLaunch{.argv = argv, .log_file = dir.path() / "log"});
    ASSERT_TRUE(child);
    const auto status = child->stop(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << p.name;
    EXPECT_NE(test::read_file(dir.path() / "log").find("--socket does not go with"),
              std::string::npos)
        << test::read_file(dir.path() / "log");
  }
}

// A request for the local services' domain goes over a route or nowhere: never to DNS or a TCP
// port, where another user's program might answer.
TEST(HttpClientRoutes, ALocalServiceAddressWithoutARouteFailsBeforeSending) {
  HttpClient http;
  http.route_to_unix_socket("http://voice.pebblet.localhost", "/nonexistent/voice.sock");
  const std::pair<std::string, std::string> cases[] = {
      {"http://proxy.pebblet.localhost/v1/chat/completions",
       "http error: no local service answers for http://proxy.pebblet.localhost:80"},
      {"http://PROXY.Pebblet.LocalHost./auth/request",
       "http error: no local service answers for http://proxy.pebblet.localhost:80"},
      {"http://pebblet.localhost/",
       "http error: no local service answers for "
       "http://pebblet.localhost:80"},
      {"http://voice.pebblet.localhost:8080/audio_query",
       "http error: no local service answers for http://voice.pebblet.localhost:8080"},
      {"https://voice.pebblet.localhost/audio_query",
       "http error: no local service answers for https://voice.pebblet.localhost:443"},
  };
  for (const auto& [url, expected] : cases) {
    auto answer = http.post(HttpRequest{.url = url});
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error().display(), expected) << url;
  }
  // The routed origin, in any spelling, goes to its socket (here: none there).
  for (const std::string url :
       {"http://voice.pebblet.localhost/x", "HTTP://Voice.pebblet.localhost:80/x"}) {
    auto answer = http.post(HttpRequest{.url = url});
    ASSERT_FALSE(answer) << url;
    EXPECT_NE(answer.error().display().find("Couldn't connect"), std::string::npos)
        << url << ": " << answer.error().display();
  }
}

// A server elsewhere redirecting to a local service's name gets nothing sent there over TCP:
// libcurl would take the name for the loopback address. The redirect names the stand-in's own
// port, so that the connection itself succeeds and only the request is held back.
TEST(HttpClientRoutes, ARedirectToALocalServiceAddressIsNotFollowedOverTcp) {
  testing::FakeServer elsewhere;
  const std::string port = elsewhere.base_url().substr(elsewhere.base_url().rfind(':') + 1);
  elsewhere.reply("/start", testing::FakeReply{302,
                                               "",
                                               "",
                                               {{"Location", "http://proxy.pebblet.localhost:" +
                                                                 port + "/v1/chat/completions"}}});
  HttpClient http;
  auto answer = http.post(HttpRequest{.url = elsewhere.base_url() + "/start"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(),
            "http error: a redirect to a local service address was refused");
  EXPECT_EQ(elsewhere.request_count(), 1u);
}

}  // namespace
}  // namespace pebblet
