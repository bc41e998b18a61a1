#pragma once

// The proxy for real in one process: SQLite in a temporary folder, Accounts with Argon2id at its
// minimum cost and a clock the test moves, the console mailer writing to a file the test reads
// codes from, the request log in another file, and the HTTP server on a free loopback port.

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "http_test_client.hpp"
#include "proxy/account_hooks.hpp"
#include "proxy/accounts.hpp"
#include "proxy/mailer.hpp"
#include "proxy/server.hpp"
#include "proxy/sqlite_store.hpp"
#include "proxy_test_support.hpp"

namespace pebblet::proxy::test {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ProxyFixture : public ::testing::Test {
 protected:
  ProxyFixture() : clock_(utc(2026, 3, 1, 12, 0, 0)) {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    // Nothing here may reach the user's own folders.
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
    rules_.pwhash_ops = crypto_pwhash_OPSLIMIT_MIN;
    rules_.pwhash_mem = crypto_pwhash_MEMLIMIT_MIN;
    options_.log = nullptr;
    options_.upstream.api_key = "upstream-secret-key";
    options_.upstream.chat_model = "proxy-chat-model";
    options_.upstream.transcription_model = "proxy-whisper";
    options_.upstream.connect_timeout = std::chrono::seconds(2);
    options_.upstream.idle_timeout = std::chrono::seconds(5);
  }

  ~ProxyFixture() override {
    server_.reset();
    accounts_.reset();
    mailer_.reset();
    if (mail_out_ != nullptr) std::fclose(mail_out_);
    if (log_out_ != nullptr) std::fclose(log_out_);
  }

  // Starts the proxy with the options and rules as the test has set them.
  void start() {
    auto store = SqliteProxyStore::open(dir_.path() / "proxy.sqlite");
    ASSERT_TRUE(store) << store.error().message;
    store_ = std::move(*store);
    mail_out_ = std::fopen((dir_.path() / "mail.txt").c_str(), "w");
    log_out_ = std::fopen((dir_.path() / "log.txt").c_str(), "w");
    mailer_ = std::make_unique<ConsoleMailer>(mail_out_);
    accounts_ = std::make_unique<Accounts>(
        *store_, *mailer_, [this] { return clock_.now(); }, rules_);
    options_.log = log_out_;
    server_ = std::make_unique<ProxyServer>(hooks_for(*accounts_), options_);
    const auto port = server_->start();
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  HttpAnswer post(const std::string& path, const std::string& body, const std::string& user = {},
                  const std::string& password = {}) {
    HttpCall call;
    call.url = url(path);
    call.body = body;
    call.headers = {"Content-Type: application/json"};
    call.user = user;
    call.password = password;
    return http(call);
  }

  // The code the console mailer printed last for `email`.
  std::string last_code(const std::string& email) {
    const std::string text = read_file(dir_.path() / "mail.txt");
    // The mailer writes the address as stored: lower case.
    std::string address = email;
    for (auto& c : address) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string prefix = "code for " + address + ": ";
    const auto at = text.rfind(prefix);
    if (at == std::string::npos) return {};
    return text.substr(at + prefix.size(), 6);
  }

  // Registers `email` through the HTTP routes; returns the account id.
  std::string register_account(const std::string& email, const std::string& password) {
    const auto requested = post("/auth/request", R"({"email":")" + email + R"("})");
    EXPECT_EQ(requested.status, 200) << requested.body;
    const std::string code = last_code(email);
    const auto verified = post("/auth/verify", R"({"email":")" + email + R"(","code":")" + code +
                                                   R"(","password":")" + password + R"("})");
    EXPECT_EQ(verified.status, 200) << verified.body;
    const auto answer = nlohmann::json::parse(verified.body, nullptr, false);
    if (!answer.is_object() || !answer.value("ok", false)) return {};
    return answer.value("accountId", std::string());
  }

  std::string log_text() {
    if (log_out_ != nullptr) std::fflush(log_out_);
    return read_file(dir_.path() / "log.txt");
  }

  // The log once it holds `line` (a request is logged after its answer has gone out, so a client
  // can read the answer first), or as it is after a generous wait.
  std::string log_once_it_holds(const std::string& line) {
    std::string log = log_text();
    for (int i = 0; i < 500 && log.find(line) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      log = log_text();
    }
    return log;
  }

  TempDir dir_;
  ManualClock clock_;
  AccountRules rules_;
  ServerOptions options_;
  std::unique_ptr<SqliteProxyStore> store_;
  std::FILE* mail_out_ = nullptr;
  std::FILE* log_out_ = nullptr;
  std::unique_ptr<ConsoleMailer> mailer_;
  std::unique_ptr<Accounts> accounts_;
  std::unique_ptr<ProxyServer> server_;
  int port_ = 0;
};

}  // namespace pebblet::proxy::test
