#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "app/cli.hpp"
#include "core/json.hpp"
#include "platform/memory_vault.hpp"
#include "test_support.hpp"

namespace pebblet {
namespace {

struct CallResult {
  int status;
  std::string out;
  std::string err;
};

class CliTest : public ::testing::Test {
 protected:
  CallResult run(std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    int status = run_call(dirs, std::make_unique<MemoryVault>(), args, in, out, err);
    return {status, out.str(), err.str()};
  }

  test::TempDir tmp;
  AppDirs dirs{tmp.path() / "config", tmp.path() / "data", tmp.path() / "cache"};
};

TEST_F(CliTest, OneCommandPrintsCompactJson) {
  auto r = run({"get_config"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto cfg = parse_json_strict(r.out);
  ASSERT_TRUE(cfg) << r.out;
  EXPECT_EQ((*cfg)["provider"], "open_ai");
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);  // one line
}

TEST_F(CliTest, FailuresGoToStandardErrorWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err_contains;
  };
  const Case cases[] = {
      {{"no_such_command"}, 1, "command no_such_command not found"},
      {{"save_config", "{}"}, 1, "missing required key cfg"},
      {{"set_always_on_top", R"({"on":true})"}, 1, "needs the app window"},
      {{"get_config", "{not json"}, 2, "invalid ARGS_JSON"},
      {{}, 2, "usage"},
      {{"get_config", "{}", "extra"}, 2, "usage"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
  }
}

TEST_F(CliTest, JsonLinesRunInOrderInOneSession) {
  auto cfg = parse_json_strict(run({"get_config"}).out);
  ASSERT_TRUE(cfg);
  (*cfg)["status"] = "gaming";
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
  EXPECT_EQ(answers[1]["ok"]["status"], "gaming");
  EXPECT_NE(answers[2]["error"].get<std::string>().find("invalid request line"), std::string::npos);
  EXPECT_EQ(answers[3], (Json{{"error", "command nope not found"}}));
}

TEST_F(CliTest, AccountCommandsAreReachableWithTheirArgumentKeys) {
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
  EXPECT_EQ(r.out,
            "{\"ok\":null}\n"
            "{\"ok\":{\"has_credentials\":true,\"account_id\":\"acc\"}}\n"
            "{\"error\":\"account_id/password required\"}\n"
            "{\"error\":\"invalid args `password` for command `proxy_auth_verify_and_store`: "
            "command proxy_auth_verify_and_store missing required key password\"}\n"
            "{\"ok\":null}\n"
            "{\"ok\":false}\n");
}

TEST_F(CliTest, BrokenConfigStopsSetupAndIsLeftForTheUser) {
  std::filesystem::create_directories(dirs.config);
  test::write_file(dirs.config / "config.json", "{ broken");
  auto r = run({"get_config"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("setup failed: json error: "), std::string::npos) << r.err;
  EXPECT_EQ(test::read_file(dirs.config / "config.json"), "{ broken");
  // Once the user deletes the file, the next start works.
  std::filesystem::remove(dirs.config / "config.json");
  EXPECT_EQ(run({"get_config"}).status, 0);
}

}  // namespace
}  // namespace pebblet
