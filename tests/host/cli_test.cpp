/*
 * Drives run_call with in-memory streams to check its two modes. In the first, one command takes
 * its arguments from the command line, or from standard input when they are given as "-". In the
 * other, a "-" session reads one JSON request per line and writes one compact JSON answer per
 * line. Each test gets fresh temporary app directories and a new MemoryVault per call, and
 * QUILLO_PROXY_URL is held unset unless a test points it at a FakeServer or an unreachable
 * address. MeetingProxy succeeds only when two requests overlap, which tells lines run
 * concurrently (those with an id) from lines run one at a time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "fake_server.hpp"
#include "platform/memory_vault.hpp"
#include "test_support.hpp"

namespace pebblet {
namespace {

// Exit status and both captured output streams of one run_call.
struct CallResult {
  int status;
  std::string out;
  std::string err;
};

class CliTest : public ::testing::Test {
 protected:
  // Each call gets a new MemoryVault, so anything held in the vault lasts only for that call.
  // Files under dirs persist between calls, which is what lets a later get_config see a saved
  // config. limit caps the bytes of one request line or of ARGS_JSON read from input.
  CallResult run(std::vector<std::string> args, const std::string& input = "",
                 std::size_t limit = kMaxRequestBytes) {
    std::istringstream in(input);
    std::ostringstream out, err;
    int status = run_call(dirs, std::make_unique<MemoryVault>(), args, in, out, err, limit);
    return {status, out.str(), err.str()};
  }

  // Each line of a `pebblet call -` answer, parsed.
  static std::vector<Json> answers_of(const std::string& out) {
    // A line that does not parse is flagged but skipped, so the vector can be shorter than the
    // output; callers check its size to catch that.
    std::vector<Json> answers;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      auto parsed = parse_json_strict(line);
      EXPECT_TRUE(parsed) << "not one JSON value per line: " << line;
      if (parsed) answers.push_back(std::move(*parsed));
    }
    return answers;
  }

  // Holds QUILLO_PROXY_URL at nullptr for each test, so a proxy set in the surrounding environment
  // cannot change results.
  test::ScopedEnv no_proxy_override{"QUILLO_PROXY_URL", nullptr};
  test::TempDir tmp;
  // Four separate directories under one TempDir; dirs.config is where config.json is read and
  // written.
  AppDirs dirs{tmp.path() / "config", tmp.path() / "data", tmp.path() / "cache",
               tmp.path() / "run"};
};

// A stand-in proxy whose /auth/request answers only once another request has arrived: a request
// that waits longer than `patience` for company is refused with 409 {"error":"alone"}. Two
// successes prove that two calls were in flight together.
struct MeetingProxy {
  explicit MeetingProxy(std::chrono::milliseconds patience) {
    // Runs on the server's threads, so the shared counter is touched only under the mutex.
    server.on("/auth/request", [this, patience](const testing::RecordedRequest&) {
      std::unique_lock lock(mutex);
      // Every arrival is counted and wakes any waiting request before this one starts its own
      // wait.
      ++arrived;
      met.notify_all();
      // The predicate form returns true as soon as a second arrival has been counted, even one
      // that came before this wait began, and false once patience runs out.
      if (met.wait_for(lock, patience, [this] { return arrived >= 2; })) {
        return testing::FakeReply{204, "", "text/plain"};
      }
      return testing::FakeReply{409, R"({"error":"alone"})"};
    });
  }

  std::mutex mutex;
  std::condition_variable met;
  // Never reset, so once two requests have arrived, every later one succeeds at once.
  int arrived = 0;
  // After the state above, so that the server's threads stop before it goes away.
  testing::FakeServer server;
  // Declared after server, so base_url() is ready; points the host at this server for the proxy's
  // lifetime.
  test::ScopedEnv proxy_url{"QUILLO_PROXY_URL", server.base_url().c_str()};
};

// The 409 body as it appears inside a JSON answer string, with its quotes escaped.
constexpr const char* kAloneError = R"(http status 409: {\"error\":\"alone\"})";

TEST_F(CliTest, OneCommandPrintsCompactJson) {
  auto r = run({"get_config"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto cfg = parse_json_strict(r.out);
  ASSERT_TRUE(cfg) << r.out;
  // With no config file, the defaults are used and the provider is open_ai.
  EXPECT_EQ((*cfg)["provider"], "open_ai");
  // The only newline is the last character, so the value was printed on one compact line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);  // one line
}

TEST_F(CliTest, FailuresGoToStandardErrorWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err_contains;
  };
  // Status 1 means a command ran and failed; status 2 means the command line itself could not be
  // used: unparsable JSON, a wrong argument count, or "-" used as the command name with a further
  // argument.
  const Case cases[] = {
      {{"no_such_command"}, 1, "command no_such_command not found"},
      {{"save_config", "{}"}, 1, "missing required key cfg"},
      {{"set_always_on_top", R"({"on":true})"}, 1, "needs the app window"},
      {{"get_config", "{not json"}, 2, "invalid ARGS_JSON"},
      {{}, 2, "usage"},
      {{"get_config", "{}", "extra"}, 2, "usage"},
      {{"-", "{}"}, 2, "usage"},
      {{"-", "-"}, 2, "usage"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // On failure nothing at all may reach standard output.
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
  }
}

TEST_F(CliTest, JsonLinesRunInOrderInOneSession) {
  auto cfg = parse_json_strict(run({"get_config"}).out);
  ASSERT_TRUE(cfg);
  (*cfg)["status"] = "gaming";
  // Five lines follow the save: an empty one that gets no answer, a get, a non-JSON line and an
  // unknown command, which leaves four answers.
  const std::string input =
      dump_compact(Json{{"cmd", "save_config"}, {"args", {{"cfg", *cfg}}}}) +
      "\n\n{\"cmd\":\"get_config\"}\nnot json\n{\"cmd\":\"nope\",\"args\":{}}\n";
  auto r = run({"-"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::vector<Json> answers;
  for (std::string line; std::getline(lines, line);) answers.push_back(Json::parse(line));
  ASSERT_EQ(answers.size(), 4u) << r.out;
  EXPECT_EQ(answers[0], (Json{{"ok", nullptr}}));
  // The get sees the status saved by the line before it, so lines run in order against one shared
  // state.
  EXPECT_EQ(answers[1]["ok"]["status"], "gaming");
  EXPECT_NE(answers[2]["error"].get<std::string>().find("invalid request line"), std::string::npos);
  EXPECT_EQ(answers[3], (Json{{"error", "command nope not found"}}));
}

// A failure the host can name carries its kind code beside its unchanged text; one it cannot name
// has no "kind" member, and a single command still prints the text alone on standard error.
TEST_F(CliTest, FailuresCarryTheirKindBesideTheirText) {
  testing::FakeServer proxy;
  // Each auth endpoint is given a reply the host can name: 409 as account_exists, a 400 about
  // password length as password_too_short, and ok:false from validate as wrong_password.
  proxy.reply("/auth/request", {409, R"({"error":"Account already exists"})"});
  proxy.reply(
      "/auth/verify",
      {400,
       R"({"error":"validation_error","message":"the password must be at least 8 characters long"})"});
  proxy.reply("/auth/validate", {200, R"({"ok":false,"accountId":""})"});
  test::ScopedEnv url{"QUILLO_PROXY_URL", proxy.base_url().c_str()};
  const std::string input =
      R"({"id":1,"cmd":"proxy_auth_request","args":{"email":"a@b.co"}})"
      "\n"
      R"({"id":2,"cmd":"proxy_auth_verify_and_store","args":{"email":"a@b.co","code":"1","password":"short"}})"
      "\n"
      R"({"id":3,"cmd":"proxy_login_with_validation","args":{"accountId":"a","password":"wrong-pw"}})"
      "\n"
      R"({"id":4,"cmd":"send_text_message","args":{"text":" "}})"
      "\n";
  auto r = run({"-"}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<int, Json> by_id;
  // Answers are keyed by id, since lines with an id may be answered in any order.
  for (auto& answer : answers_of(r.out)) by_id[answer["id"].get<int>()] = answer;
  ASSERT_EQ(by_id.size(), 4u) << r.out;
  EXPECT_EQ(by_id[1]["kind"], "account_exists");
  EXPECT_EQ(by_id[1]["error"], R"(http status 409: {"error":"Account already exists"})");
  EXPECT_EQ(by_id[2]["kind"], "password_too_short");
  EXPECT_EQ(by_id[3]["kind"], "wrong_password");
  EXPECT_EQ(by_id[3]["error"], "xdg path error: invalid credentials");
  // A failure with no recognised kind has only the id and the error text.
  EXPECT_EQ(by_id[4], (Json{{"id", 4}, {"error", "empty message"}}));

  // Against an address nothing listens on, a single command prints only the text on standard
  // error, while the same failure in a session gains the kind proxy_unreachable.
  test::ScopedEnv closed{"QUILLO_PROXY_URL", testing::unreachable_base_url().c_str()};
  auto one = run({"proxy_auth_request", R"({"email":"a@b.co"})"});
  EXPECT_EQ(one.status, 1);
  EXPECT_TRUE(one.err.starts_with("http error: ")) << one.err;
  EXPECT_EQ(one.err.find("proxy_unreachable"), std::string::npos) << one.err;
  auto line = answers_of(run({"-"}, R"({"cmd":"proxy_auth_request","args":{"email":"a@b.co"}})"
                                    "\n")
                             .out);
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]["kind"], "proxy_unreachable");
}

TEST_F(CliTest, AccountCommandsAreReachableWithTheirArgumentKeys) {
  // A proxy of someone else's, where an account of the user's own is stored and asked for.
  test::ScopedEnv remote{"QUILLO_PROXY_URL", testing::unreachable_base_url().c_str()};
  const std::string input =
      R"({"cmd":"proxy_set_credentials","args":{"accountId":"acc","password":"pw"}})"
      "\n"
      R"({"cmd":"proxy_get_account_status"})"
      "\n"
      R"({"cmd":"proxy_login_with_validation","args":{"accountId":" ","password":"pw"}})"
      "\n"
      R"({"cmd":"proxy_auth_verify_and_store","args":{"email":"a@b.c","code":"1"}})"
      "\n"
      R"({"cmd":"proxy_clear_credentials"})"
      "\n"
      R"({"cmd":"proxy_validate_stored"})"
      "\n";
  auto r = run({"-"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  // Credentials are stored and read back within one session. A blank accountId is refused with a
  // plain message rather than a network error, and the missing password key is named in the error.
  // After clearing, validation of stored credentials answers false.
  EXPECT_EQ(r.out,
            "{\"ok\":null}\n"
            "{\"ok\":{\"has_credentials\":true,\"account_id\":\"acc\",\"local_proxy\":false}}\n"
            "{\"error\":\"account_id/password required\"}\n"
            "{\"error\":\"invalid args `password` for command `proxy_auth_verify_and_store`: "
            "command proxy_auth_verify_and_store missing required key password\"}\n"
            "{\"ok\":null}\n"
            "{\"ok\":false}\n");
}

TEST_F(CliTest, MemoryCommandsAreReachable) {
  const std::string input = R"({"cmd":"set_memory_profile","args":{"text":" - 紅茶派 "}})"
                            "\n"
                            R"({"cmd":"set_memory_enabled","args":{"on":false}})"
                            "\n"
                            R"({"cmd":"forget_memory"})"
                            "\n"
                            R"({"cmd":"get_memory_profile"})"
                            "\n";
  auto r = run({"-"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  auto answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), 4u) << r.out;
  // The profile text is trimmed on save: its leading and trailing spaces are gone.
  EXPECT_EQ(answers[0]["ok"]["profile"], "- 紅茶派");
  EXPECT_EQ(answers[1]["ok"]["enabled"], false);
  EXPECT_EQ(answers[2]["ok"]["profile"], "");
  // The profile emptied by forget_memory reports no update time, the disabled switch and a limit
  // of 600.
  EXPECT_EQ(answers[3]["ok"],
            (Json{{"profile", ""}, {"enabled", false}, {"updated_at", nullptr}, {"limit", 600}}));
  // The switch is kept for the next start.
  EXPECT_EQ(run({"get_config"}).out.find(R"("memory":{"enabled":false)") != std::string::npos,
            true);
}

TEST_F(CliTest, BrokenConfigStopsSetupAndIsLeftForTheUser) {
  std::filesystem::create_directories(dirs.config);
  // A config file that cannot be parsed fails setup with status 1.
  test::write_file(dirs.config / "config.json", "{ broken");
  auto r = run({"get_config"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("setup failed: json error: "), std::string::npos) << r.err;
  // The broken file is left byte for byte as written, not replaced with defaults.
  EXPECT_EQ(test::read_file(dirs.config / "config.json"), "{ broken");
  // Once the user deletes the file, the next start works.
  std::filesystem::remove(dirs.config / "config.json");
  EXPECT_EQ(run({"get_config"}).status, 0);
}

TEST_F(CliTest, LinesWithAnIdOverlapAndAreMatchedByTheirId) {
  // With 30 seconds of patience, the two requests with an id succeed only if both are in flight
  // together.
  MeetingProxy proxy(std::chrono::seconds(30));
  const std::string input =
      R"({"id":"first","cmd":"proxy_auth_request","args":{"email":"a@example.com"}})"
      "\n"
      R"({"id":"first","cmd":"get_config"})"
      "\n"
      R"({"id":7,"cmd":"proxy_auth_request","args":{"email":"b@example.com"}})"
      "\n";
  auto r = run({"-"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  // run_call has returned: every answer in flight at the end of the input has been written.
  auto answers = answers_of(r.out);
  // The second line reuses the id "first" while that request still waits, so it is refused without
  // running and its answer is printed first.
  ASSERT_EQ(answers.size(), 3u) << r.out;
  // An id still in flight is refused at once, while its first request waits for the second.
  EXPECT_EQ(answers[0],
            (Json{{"id", "first"},
                  {"error", "invalid request line: id \"first\" is already in flight"}}));
  std::map<std::string, Json> by_id;
  for (std::size_t i = 1; i < answers.size(); ++i)
    by_id[dump_compact(answers[i]["id"])] = answers[i];
  EXPECT_EQ(by_id["\"first\""], (Json{{"id", "first"}, {"ok", nullptr}})) << r.out;
  EXPECT_EQ(by_id["7"], (Json{{"id", 7}, {"ok", nullptr}})) << r.out;
  // Exactly the two auth requests reached the proxy.
  EXPECT_EQ(proxy.server.request_count(), 2u);
}

TEST_F(CliTest, LinesWithoutAnIdAreAnsweredBeforeTheNextLineIsRead) {
  // Neither request ever has company: the second is sent only after the first was answered.
  MeetingProxy proxy(std::chrono::milliseconds(300));
  const std::string request = R"({"cmd":"proxy_auth_request","args":{"email":"a@example.com"}})";
  auto r = run({"-"}, request + "\n" + request + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(R"({"error":")") + kAloneError +
                       "\",\"kind\":\"account_exists\"}\n{\"ok\":null}\n");
}

TEST_F(CliTest, LinesWithoutAnIdAreAnsweredWhileOthersAreInFlight) {
  // The request with an id waits while the session goes on reading: the account status line is
  // answered first, then the request without an id meets the waiting one and both succeed.
  MeetingProxy proxy(std::chrono::seconds(30));
  const std::string input =
      R"({"id":1,"cmd":"proxy_auth_request","args":{"email":"a@example.com"}})"
      "\n"
      R"({"cmd":"proxy_get_account_status"})"
      "\n"
      R"({"cmd":"proxy_auth_request","args":{"email":"b@example.com"}})"
      "\n";
  auto r = run({"-"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  auto answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), 3u) << r.out;
  EXPECT_EQ(
      answers[0],
      (Json{
          {"ok", {{"has_credentials", false}, {"account_id", nullptr}, {"local_proxy", false}}}}));
  // The two requests met: which answer comes first is up to the threads.
  const Json with_id{{"id", 1}, {"ok", nullptr}};
  const Json without_id{{"ok", nullptr}};
  EXPECT_TRUE((answers[1] == with_id && answers[2] == without_id) ||
              (answers[1] == without_id && answers[2] == with_id))
      << r.out;
}

TEST_F(CliTest, AnswersEchoTheIdWheneverTheLineHasAReadableOne) {
  test::ScopedEnv remote{"QUILLO_PROXY_URL", testing::unreachable_base_url().c_str()};
  const std::string shape =
      R"(invalid request line: expected {\"cmd\": NAME, \"args\": {...}} with an optional \"id\")";
  const std::string bad_id = R"(invalid request line: \"id\" must be a JSON string or number)";
  struct Case {
    std::string line;
    std::string answer;
  };
  // Numeric ids such as 0 and -2.5 and string ids are echoed, even on errors. A null, array or
  // boolean id is dropped with bad_id, and a top-level array or a duplicate id field is answered
  // without one. For case 9, the line's object, the args object and 250 arrays make 252 levels,
  // within the cap of 256.
  const Case cases[] = {
      {R"({"id":0,"cmd":"proxy_get_account_status"})",
       R"({"id":0,"ok":{"has_credentials":false,"account_id":null,"local_proxy":false}})"},
      {R"({"id":"x","cmd":"nope"})", R"({"id":"x","error":"command nope not found"})"},
      {R"({"id":-2.5,"cmd":"save_config","args":{}})",
       R"({"id":-2.5,"error":"invalid args `cfg` for command `save_config`: command save_config )"
       R"(missing required key cfg"})"},
      {R"({"id":"y","cmd":"get_config","args":[1]})",
       R"({"id":"y","error":"invalid args for command `get_config`: the arguments must be a )"
       R"(JSON object"})"},
      {R"({"id":3,"args":{}})", R"({"id":3,"error":")" + shape + "\"}"},
      {R"({"id":4,"cmd":42})", R"({"id":4,"error":")" + shape + "\"}"},
      {R"({"id":null,"cmd":"get_config"})", R"({"error":")" + bad_id + "\"}"},
      {R"({"id":[1],"cmd":"get_config"})", R"({"error":")" + bad_id + "\"}"},
      {R"({"id":true,"cmd":"get_config"})", R"({"error":")" + bad_id + "\"}"},
      {R"([{"id":5,"cmd":"get_config"}])", R"({"error":")" + shape + "\"}"},
      {R"({"id":6,"id":7,"cmd":"get_config"})",
       R"({"error":"invalid request line: duplicate field `id`"})"},
      // Nested too deeply to be read safely: refused whole, so no id can be trusted from it.
      {R"({"id":8,"cmd":"get_config","args":{"x":)" + std::string(60000, '[') +
           std::string(60000, ']') + "}}",
       R"({"error":"invalid request line: nesting deeper than 256 levels"})"},
      {R"({"id":9,"cmd":"get_config","args":{"x":)" + std::string(250, '[') +
           std::string(250, ']') + "}}",
       R"({"id":9,"ok":)" + dump_compact(config_to_json(default_config())) + "}"},
  };
  std::string input;
  for (const auto& c : cases) input += c.line + "\n";
  auto r = run({"-"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  // Lines with an id are answered whenever their command ends (the account status is read on a
  // worker), so the answers are compared without their order.
  std::multiset<std::string> expected;
  for (const auto& c : cases) expected.insert(c.answer);
  std::multiset<std::string> answers;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) answers.insert(line);
  EXPECT_EQ(answers, expected);
}

TEST_F(CliTest, RefusedLinesAreAnsweredAndTheSessionGoesOn) {
  constexpr std::size_t kLimit = 64;
  const std::string unknown = R"({"cmd":"nope"})";
  // Padded with spaces to exactly 64 bytes, so it is accepted, while the same line plus one more
  // space is 65 bytes and refused.
  const std::string at_limit = unknown + std::string(kLimit - unknown.size(), ' ');
  // Longer than several read blocks, with a readable id that is never stored.
  const std::string huge =
      R"({"id":1,"cmd":"get_config","args":{"pad":")" + std::string(300'000, 'x') + "\"}}";
  std::string input;
  input += R"({"cmd":"proxy_clear_credentials"})"
           "\n";
  // Refused for length before any parsing, so its id 1 is never echoed.
  input += huge + "\n";
  input += unknown + std::string(1, '\0') + "garbage\n";  // the parser alone would stop at NUL
  input += at_limit + "\n";
  input += at_limit + " \n";
  // A carriage return before the newline is tolerated: this line is answered like the plain
  // unknown command.
  input += unknown + "\r\n";
  input += std::string(100, 'x');  // over the limit and without a final newline
  auto r = run({"-"}, input, kLimit);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string too_long =
      R"({"error":"invalid request line: longer than the limit of 64 bytes"})"
      "\n";
  const std::string not_found = R"({"error":"command nope not found"})"
                                "\n";
  // Traced in input order: ok for the clear, too long for the huge line, the NUL refusal, not
  // found for the 64-byte line, too long for the 65-byte one, not found for the CRLF line, and too
  // long for the unterminated tail.
  EXPECT_EQ(r.out, "{\"ok\":null}\n" + too_long +
                       R"({"error":"invalid request line: the line holds a NUL byte"})"
                       "\n" +
                       not_found + too_long + not_found + too_long);
}

TEST_F(CliTest, ArgsFromStandardInputKeepSecretsOffTheCommandLine) {
  testing::FakeServer proxy;
  proxy.reply("/auth/validate", {200, R"({"ok":true,"accountId":"acc"})"});
  test::ScopedEnv proxy_url{"QUILLO_PROXY_URL", proxy.base_url().c_str()};
  // The arguments come from standard input and may span several lines.
  auto r = run({"proxy_login_with_validation", "-"},
               "{\"accountId\": \"acc\",\n \"password\": \"pw\"}\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // A single command prints its bare result, here the JSON null, and not an {"ok":...} wrapper.
  EXPECT_EQ(r.out, "null\n");
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].header("authorization"), "Basic YWNjOnB3");  // acc:pw
}

TEST_F(CliTest, ArgsFromStandardInputAreCheckedBeforeAnythingRuns) {
  constexpr std::size_t kLimit = 16;
  struct Case {
    std::string input;
    int status;
    std::string err_starts;
  };
  // Empty input and two JSON values both fail to parse; the NUL byte is refused by name. The
  // object with its spaces is 16 bytes, so one extra space makes 17 and is over the limit, while
  // exactly 16 is read and reaches the command, which then fails with status 1.
  const Case cases[] = {
      {"", 2, "invalid ARGS_JSON: "},
      {"{} {}", 2, "invalid ARGS_JSON: "},
      {std::string("{}\0{\"on\":1}", 11), 2, "invalid ARGS_JSON: the input holds a NUL byte\n"},
      {R"({"on":true     })"
       " ",
       2, "invalid ARGS_JSON: longer than the limit of 16 bytes\n"},
      // Exactly at the limit: read, parsed and handed to the command.
      {R"({"on":true     })", 1, "command set_always_on_top needs the app window"},
  };
  for (const auto& c : cases) {
    auto r = run({"set_always_on_top", "-"}, c.input, kLimit);
    EXPECT_EQ(r.status, c.status) << c.input;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_TRUE(r.err.starts_with(c.err_starts)) << r.err;
  }
}

}  // namespace
}  // namespace pebblet
