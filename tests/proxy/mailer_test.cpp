// The console mailer's line, and the SMTP mailer against a real SMTP server (aiosmtpd, started
// by the test on 127.0.0.1 with a handler that can refuse at each step).

#include "proxy/mailer.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "proxy_test_support.hpp"

namespace pebblet::proxy {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";

// The SMTP server: MODE decides how it answers (see the handler), every message it takes or
// turns away is logged as one JSON line, and it runs until its standard input closes.
constexpr const char* kServerScript = R"PY(
import email, email.policy, json, os, socket, sys
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

mode, log_path, port_path = sys.argv[1], sys.argv[2], sys.argv[3]
counts = {"rcpt": 0, "data": 0}

def log(record):
    with open(log_path, "a", encoding="utf-8") as f:
        f.write(json.dumps(record, ensure_ascii=False) + "\n")

class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        counts["rcpt"] += 1
        if mode == "refuse-rcpt":
            return "550 5.1.1 No such user here"
        if mode == "busy-rcpt-once" and counts["rcpt"] == 1:
            log({"event": "deferred"})
            return "450 4.2.1 Mailbox busy, try later"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        counts["data"] += 1
        if mode == "busy-data-once" and counts["data"] == 1:
            log({"event": "deferred"})
            return "451 4.3.0 Try again later"
        if mode == "reject-data":
            log({"event": "rejected"})
            return "554 5.6.0 Message rejected"
        msg = email.message_from_bytes(envelope.content, policy=email.policy.default)
        log({"event": "delivered", "from": envelope.mail_from, "to": envelope.rcpt_tos,
             "subject": str(msg["subject"]), "type": msg.get_content_type(),
             "body": msg.get_content()})
        return "250 OK"

def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login == b"mailer"
          and auth_data.password == b"right-password")
    return AuthResult(success=ok, handled=False)

sock = socket.socket()
sock.bind(("127.0.0.1", 0))
port = sock.getsockname()[1]
sock.close()
options = {}
if mode == "auth":
    options = {"authenticator": authenticator, "auth_require_tls": False, "auth_required": True}
controller = Controller(Handler(), hostname="127.0.0.1", port=port, **options)
controller.start()
with open(port_path + ".tmp", "w") as f:
    f.write(str(port))
os.rename(port_path + ".tmp", port_path)
sys.stdin.read()
controller.stop()
)PY";

// std::system gives 0 only when the shell's command exits 0, which here means the import
// succeeded; its output is thrown away.
bool have_aiosmtpd() {
  return std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") == 0;
}

// Starts the Python script as a child process whose standard input is a pipe, then learns the
// listening port from a file the script renames into place once the controller runs. Because the
// file appears only through the rename, the reader never sees a half-written number. The server
// lives as long as this object: the destructor closes the pipe and reaps the child.
class SmtpServer {
 public:
  // The log and port file are named after the mode, so several servers made one after another in
  // one directory, as in the loop over modes below, keep their records apart; the script file is
  // rewritten each time.
  SmtpServer(const fs::path& dir, const std::string& mode)
      : log_(dir / (mode + ".log")), script_(dir / "smtp_server.py") {
    std::ofstream(script_) << kServerScript;
    const fs::path port_file = dir / (mode + ".port");
    int in[2];
    if (::pipe(in) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    // The child makes the pipe's read end its standard input and closes both original ends, so
    // that only the parent holds the write end; a copy left open in the child would keep
    // sys.stdin.read() from ever seeing end of file.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::close(in[0]);
      ::close(in[1]);
      ::execl(kPython, kPython, script_.c_str(), mode.c_str(), log_.c_str(), port_file.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    // The parent keeps the write end; closing it is the only signal the script waits for to stop.
    stdin_ = in[1];
    // Polls for up to 200 × 50 ms, that is 10 seconds, for the script to publish its port.
    for (int i = 0; i < 200 && !fs::exists(port_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!fs::exists(port_file)) throw std::runtime_error("the SMTP server did not start");
    std::ifstream(port_file) >> port_;
  }
  // Closing the write end lets sys.stdin.read() return, the script stops its controller and exits,
  // and waitpid reaps it before the log is gone with the directory.
  ~SmtpServer() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Not copyable: a copy would close the same descriptor and wait for the same child a second
  // time.
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  int port() const { return port_; }

  // The server's log, one JSON object per message it took or turned away.
  std::vector<Json> events() const {
    // Rereads the whole log on each call, so the result holds every record written up to now; a
    // line that does not parse as JSON is skipped.
    std::vector<Json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto parsed = parse_json_strict(line);
      if (parsed) out.push_back(std::move(*parsed));
    }
    return out;
  }
  // Records lacking an "event" field match no kind, since value() then yields the empty string.
  std::vector<Json> events(const std::string& kind) const {
    std::vector<Json> out;
    for (auto& e : events()) {
      if (e.value("event", "") == kind) out.push_back(e);
    }
    return out;
  }

 private:
  fs::path log_;
  fs::path script_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// Plain connection to the local server with a short retry pause, so that the retry tests stay
// quick; attempts keeps its default, which must allow at least two for the busy-once tests to
// deliver.
SmtpSettings local_settings(int port) {
  SmtpSettings s;
  s.host = "127.0.0.1";
  s.port = port;
  s.security = SmtpSettings::Security::None;
  s.from = "no-reply@pebblet.test";
  s.time_limit = std::chrono::seconds(10);
  s.retry_pause = std::chrono::milliseconds(20);
  return s;
}

// Only the tests that need the Python server use this fixture and its skip; the others run without
// aiosmtpd.
class SmtpMailerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_aiosmtpd()) {
      GTEST_SKIP() << "python3-aiosmtpd is not installed (apt-get install python3-aiosmtpd): "
                      "the SMTP mailer is not tested";
    }
  }
  test::TempDir dir_;
};

// The two lines come to 68 bytes, well under the 256-byte buffer, so one fread reads them all.
TEST(ConsoleMailer, PrintsExactlyOneLineWithTheAddressAndCode) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  ConsoleMailer mailer(out);
  ASSERT_TRUE(mailer.send_code("alice@example.com", "123456"));
  ASSERT_TRUE(mailer.send_code("bob@example.com", "000042"));
  // Writing left the position at the end of the file; without rewinding, fread would read nothing.
  std::rewind(out);
  std::string text(256, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), out));
  std::fclose(out);
  EXPECT_EQ(text, "code for alice@example.com: 123456\ncode for bob@example.com: 000042\n");
}

// The server logs the subject and body after the email package has decoded them, so the checks
// hold whatever transfer encoding the mailer picked for the Japanese text.
TEST_F(SmtpMailerTest, DeliversTheCodeInJapaneseAndEnglish) {
  SmtpServer server(dir_.path(), "accept");
  SmtpMailer mailer(local_settings(server.port()));
  auto sent = mailer.send_code("alice@example.com", "123456");
  ASSERT_TRUE(sent) << sent.error().message;
  const auto delivered = server.events("delivered");
  ASSERT_EQ(delivered.size(), 1u);
  const Json& mail = delivered[0];
  EXPECT_EQ(mail["from"], "no-reply@pebblet.test");
  EXPECT_EQ(mail["to"], Json::array({"alice@example.com"}));
  EXPECT_EQ(mail["type"], "text/plain");
  const std::string subject = mail["subject"];
  EXPECT_NE(subject.find("確認コード"), std::string::npos) << subject;
  EXPECT_NE(subject.find("Your Pebblet code"), std::string::npos) << subject;
  const std::string body = mail["body"];
  EXPECT_NE(body.find("確認コード: 123456"), std::string::npos) << body;
  EXPECT_NE(body.find("Your Pebblet code: 123456"), std::string::npos) << body;
}

// Each mode refuses once with a 4xx reply, at RCPT or at DATA; one deferred event and one
// delivered event show exactly one retry and no second copy.
TEST_F(SmtpMailerTest, TemporaryRefusalIsTriedAgainAndDeliveredOnce) {
  for (const char* mode : {"busy-rcpt-once", "busy-data-once"}) {
    SCOPED_TRACE(mode);
    SmtpServer server(dir_.path(), mode);
    SmtpMailer mailer(local_settings(server.port()));
    auto sent = mailer.send_code("alice@example.com", "123456");
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(server.events("deferred").size(), 1u);
    EXPECT_EQ(server.events("delivered").size(), 1u);
  }
}

// The same one-time refusal with a single attempt allowed: nothing is retried, and a temporary
// refusal does not blame the address.
TEST_F(SmtpMailerTest, TemporaryRefusalEveryTimeGivesUpAfterTheAttempts) {
  SmtpServer server(dir_.path(), "busy-data-once");
  SmtpSettings settings = local_settings(server.port());
  settings.attempts = 1;
  SmtpMailer mailer(settings);
  auto sent = mailer.send_code("alice@example.com", "123456");
  ASSERT_FALSE(sent);
  EXPECT_FALSE(sent.error().address_refused);
  EXPECT_TRUE(server.events("delivered").empty());
}

// A refused recipient logs nothing, so its case has no event to count; a rejected message logs
// "rejected" once per attempt, so a count of 1 proves no retry.
TEST_F(SmtpMailerTest, PermanentRefusalsAreNotRetriedAndOnlyTheRecipientOneBlamesTheAddress) {
  struct Case {
    const char* mode;
    bool address_refused;
    const char* event;  // what the server logs once per attempt
  };
  for (const Case c :
       {Case{"refuse-rcpt", true, nullptr}, Case{"reject-data", false, "rejected"}}) {
    SCOPED_TRACE(c.mode);
    SmtpServer server(dir_.path(), c.mode);
    SmtpMailer mailer(local_settings(server.port()));
    auto sent = mailer.send_code("alice@example.com", "123456");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().address_refused, c.address_refused) << sent.error().message;
    EXPECT_EQ(sent.error().message.find("123456"), std::string::npos);
    EXPECT_TRUE(server.events("delivered").empty());
    if (c.event) {
      EXPECT_EQ(server.events(c.event).size(), 1u);
    }
  }
}

// The authenticator accepts only this user and password; with the wrong password the sign-in
// fails, the delivered count stays at the first message's 1, and the error names neither the
// password nor the code.
TEST_F(SmtpMailerTest, LogsInAndKeepsThePasswordOutOfErrors) {
  SmtpServer server(dir_.path(), "auth");
  SmtpSettings settings = local_settings(server.port());
  settings.user = "mailer";
  settings.password = "right-password";
  ASSERT_TRUE(SmtpMailer(settings).send_code("alice@example.com", "123456"));
  EXPECT_EQ(server.events("delivered").size(), 1u);

  settings.password = "wrong-Passw0rd-xyz";
  auto sent = SmtpMailer(settings).send_code("alice@example.com", "654321");
  ASSERT_FALSE(sent);
  EXPECT_FALSE(sent.error().address_refused);
  for (const char* secret : {"wrong-Passw0rd-xyz", "654321"}) {
    EXPECT_EQ(sent.error().message.find(secret), std::string::npos) << sent.error().message;
  }
  EXPECT_EQ(server.events("delivered").size(), 1u);
}

// Binding port 0 makes the kernel pick a free port; closing the socket leaves nobody listening
// there, so the connection is refused.
TEST(SmtpMailer, NobodyListeningIsAFailureNamingTheServer) {
  // A port that was free a moment ago.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads len as the buffer's size and writes back the real length, so it must be set
  // first.
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  ::close(sock);

  SmtpMailer mailer(local_settings(port));
  auto sent = mailer.send_code("alice@example.com", "123456");
  ASSERT_FALSE(sent);
  EXPECT_FALSE(sent.error().address_refused);
  EXPECT_NE(sent.error().message.find("127.0.0.1:" + std::to_string(port)), std::string::npos)
      << sent.error().message;
}

TEST(SmtpMailer, UnwritableAddressesAreRefusedBeforeAnyConnection) {
  // Port 9 (discard) is never contacted: the address is refused first.
  SmtpMailer mailer(local_settings(9));
  // A CR LF pair that would add a header, angle brackets and an address with no @ are each refused
  // as the recipient's fault.
  for (const char* address : {"a@x.com\r\nBcc: b@y.com", "<a@x.com>", "nobody"}) {
    auto sent = mailer.send_code(address, "123456");
    ASSERT_FALSE(sent) << address;
    EXPECT_TRUE(sent.error().address_refused);
  }
  // A bad sender address fails too, but it is the settings' fault, so address_refused stays false.
  SmtpSettings bad_from = local_settings(9);
  bad_from.from = "a@x.com\r\nBcc: b@y.com";
  auto sent = SmtpMailer(bad_from).send_code("alice@example.com", "123456");
  ASSERT_FALSE(sent);
  EXPECT_FALSE(sent.error().address_refused);
}

}  // namespace
}  // namespace pebblet::proxy
