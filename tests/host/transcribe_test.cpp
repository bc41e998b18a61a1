#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/voice_commands.hpp"
#include "core/base64.hpp"
#include "fake_server.hpp"
#include "platform/memory_vault.hpp"
#include "test_support.hpp"
#include "voice/transcribe.hpp"

namespace pebblet {
namespace {

using testing::FakeReply;
using testing::FakeServer;
using testing::RecordedRequest;

// Sets or removes an environment variable for one scope, so that the runner's own
// QUILLO_PROXY_URL never leaks into a case.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Part {
  std::string headers;  // as sent, each line ending in "\r\n"
  std::string data;
};

// Splits a multipart/form-data body by the boundary of its content type.
std::vector<Part> parse_multipart(const RecordedRequest& request) {
  const auto type = request.header("content-type").value_or("");
  const std::string marker = "boundary=";
  const auto at = type.find(marker);
  if (type.rfind("multipart/form-data", 0) != 0 || at == std::string::npos) {
    throw std::runtime_error("not multipart: " + type);
  }
  std::string boundary = type.substr(at + marker.size());
  if (!boundary.empty() && boundary.front() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  const std::string& body = request.body;
  std::vector<Part> parts;
  auto pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF after the delimiter
    const auto header_end = body.find("\r\n\r\n", pos);
    const auto next = body.find("\r\n" + delimiter, header_end);
    if (header_end == std::string::npos || next == std::string::npos) {
      throw std::runtime_error("truncated multipart body");
    }
    // Every header line ends in CRLF, the last one included.
    parts.push_back(Part{body.substr(pos, header_end + 2 - pos),
                         body.substr(header_end + 4, next - header_end - 4)});
    pos = next + 2;
  }
  return parts;
}

const ProxyCredentials kAccount{"acct-42", "p@ss:wörd"};
// A recording with bytes that must survive untouched: NUL, CR LF, a would-be boundary.
const std::string kRecording("\x1a\x45\xdf\xa3\0\r\n--boundary\r\n\xff", 20);

class TranscribeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_.reply("/v1/audio/transcriptions",
                 FakeReply{200, "  こんにちは、元気？\n", "text/plain"});
  }

  Result<std::string> transcribe(const std::string& audio_base64, const std::string& mime,
                                 const std::optional<ProxyCredentials>& account = kAccount) {
    return sync_wait(
        transcribe_openai(http_, proxy_.base_url(), "whisper-1", audio_base64, mime, account));
  }

  FakeServer proxy_;
  HttpClient http_;
};

TEST_F(TranscribeTest, UploadsTheFormWithBasicAuthAndTrimsTheTranscript) {
  auto text = transcribe(base64_encode(kRecording), "audio/webm;codecs=opus");
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, "こんにちは、元気？");

  const auto requests = proxy_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& upload = requests[0];
  EXPECT_EQ(upload.method, "POST");
  EXPECT_EQ(upload.target, "/v1/audio/transcriptions");
  EXPECT_EQ(upload.header("authorization"),
            "Basic " + base64_encode(kAccount.account_id + ":" + kAccount.password));

  const auto parts = parse_multipart(upload);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_NE(parts[0].headers.find(R"(name="model")"), std::string::npos) << parts[0].headers;
  EXPECT_EQ(parts[0].data, "whisper-1");
  EXPECT_NE(parts[1].headers.find(R"(name="file"; filename="audio.webm")"), std::string::npos)
      << parts[1].headers;
  EXPECT_NE(parts[1].headers.find("Content-Type: audio/webm\r\n"), std::string::npos)
      << parts[1].headers;
  EXPECT_EQ(parts[1].headers.find("codecs"), std::string::npos);
  EXPECT_EQ(parts[1].data, kRecording);
  EXPECT_NE(parts[2].headers.find(R"(name="response_format")"), std::string::npos);
  EXPECT_EQ(parts[2].data, "text");
}

struct MimeCase {
  const char* name;
  std::string mime;
  std::string file_name;
  std::string content_type;
};
void PrintTo(const MimeCase& c, std::ostream* os) {
  *os << c.name;
}

class SupportedMime : public TranscribeTest, public ::testing::WithParamInterface<MimeCase> {};

TEST_P(SupportedMime, NamesTheFileAndItsType) {
  auto text = transcribe(base64_encode("abc"), GetParam().mime);
  ASSERT_TRUE(text) << text.error().display();
  const auto requests = proxy_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto parts = parse_multipart(requests[0]);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_NE(parts[1].headers.find("filename=\"" + GetParam().file_name + "\""), std::string::npos)
      << parts[1].headers;
  EXPECT_NE(parts[1].headers.find("Content-Type: " + GetParam().content_type + "\r\n"),
            std::string::npos)
      << parts[1].headers;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SupportedMime,
    ::testing::Values(
        MimeCase{"webm_params", "audio/webm;codecs=opus", "audio.webm", "audio/webm"},
        MimeCase{"ogg_spaced", "  audio/ogg  ; codecs=opus", "audio.ogg", "audio/ogg"},
        MimeCase{"wav", "audio/wav", "audio.wav", "audio/wav"},
        MimeCase{"mpeg", "audio/mpeg", "audio.mp3", "audio/mpeg"},
        MimeCase{"mp4", "audio/mp4", "audio.m4a", "audio/mp4"},
        MimeCase{"x_m4a", "audio/x-m4a", "audio.m4a", "audio/x-m4a"},
        MimeCase{"ideographic_space", "\u3000audio/wav\u3000", "audio.wav", "audio/wav"}));

TEST_F(TranscribeTest, UnsupportedTypesAreNamedAndNothingIsSent) {
  struct Case {
    std::string mime;
    std::string message;
  };
  for (const Case& c :
       {Case{"Audio/WebM", "unsupported mime type: Audio/WebM"},
        Case{"audio/WAV;codecs=1", "unsupported mime type: audio/WAV"},
        Case{"", "unsupported mime type: "}, Case{" ; x", "unsupported mime type: "},
        Case{"video/webm", "unsupported mime type: video/webm"},
        Case{" audio/flac ; rate=8000", "unsupported mime type: audio/flac"}}) {
    auto text = transcribe(base64_encode("abc"), c.mime);
    ASSERT_FALSE(text) << c.mime;
    EXPECT_EQ(text.error().display(), c.message);
  }
  EXPECT_EQ(proxy_.request_count(), 0u);
}

TEST_F(TranscribeTest, BadBase64IsReportedFirstAndNothingIsSent) {
  for (const std::string& audio : {std::string("YWJj\n"), std::string("YWI"), std::string("YW J j"),
                                   std::string("YWI=\r\n")}) {
    for (const auto& account :
         {std::optional<ProxyCredentials>{kAccount}, std::optional<ProxyCredentials>{}}) {
      // Bad Base64 wins over an unsupported type and over a missing account.
      auto text = transcribe(audio, "text/plain", account);
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().display(), "unsupported mime type: invalid base64");
    }
  }
  EXPECT_EQ(proxy_.request_count(), 0u);
}

TEST_F(TranscribeTest, WithoutAnAccountNothingIsSent) {
  auto text = transcribe(base64_encode(kRecording), "audio/webm", std::nullopt);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), "http status 401: missing proxy credentials");
  // An unsupported type still wins over the missing account.
  text = transcribe(base64_encode(kRecording), "audio/flac", std::nullopt);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), "unsupported mime type: audio/flac");
  EXPECT_EQ(proxy_.request_count(), 0u);
}

TEST_F(TranscribeTest, AnEmptyRecordingIsUploadedLikeAnyOther) {
  auto text = transcribe("", "audio/wav");
  ASSERT_TRUE(text) << text.error().display();
  const auto requests = proxy_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto parts = parse_multipart(requests[0]);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].data, "");
}

TEST_F(TranscribeTest, ATrailingSlashGivesTheSameEndpoint) {
  auto text = sync_wait(transcribe_openai(http_, proxy_.base_url() + "//", "whisper-1",
                                          base64_encode("a"), "audio/wav", kAccount));
  ASSERT_TRUE(text) << text.error().display();
  const auto requests = proxy_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/audio/transcriptions");
}

TEST_F(TranscribeTest, RefusalsCarryStatusAndTheStartOfTheBody) {
  std::string long_body;
  for (int i = 0; i < 5000; ++i) long_body += "あ";
  std::string first_1200;
  for (int i = 0; i < 1200; ++i) first_1200 += "あ";
  proxy_.reply("/v1/audio/transcriptions", FakeReply{429, long_body, "text/plain"});
  auto text = transcribe(base64_encode("a"), "audio/wav");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), "http status 429: " + first_1200);

  proxy_.reply("/v1/audio/transcriptions", FakeReply{401, "Unauthorized", "text/plain"});
  text = transcribe(base64_encode("a"), "audio/wav");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), "http status 401: Unauthorized");
}

TEST_F(TranscribeTest, ABlankTranscriptIsTheEmptyString) {
  proxy_.reply("/v1/audio/transcriptions", FakeReply{200, " \r\n\t\u3000\n", "text/plain"});
  auto text = transcribe(base64_encode("a"), "audio/wav");
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, "");
}

TEST_F(TranscribeTest, AnUnreachableProxyIsAnHttpError) {
  auto text = sync_wait(transcribe_openai(http_, testing::unreachable_base_url(), "whisper-1",
                                          base64_encode("a"), "audio/wav", kAccount));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), QuilloError::Kind::Http);
  EXPECT_EQ(text.error().display().rfind("http error: ", 0), 0u) << text.error().display();
}

TEST(ExtensionFromMime, AcceptsAFullTypeAndKeepsTheTrimmedEssenceInErrors) {
  EXPECT_EQ(extension_from_mime("audio/mpeg; charset=x").value(), "mp3");
  auto refused = extension_from_mime("  audio/aac ;x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), QuilloError::unsupported_mime("audio/aac"));
}

// ---- the transcribe_audio command -----------------------------------------------------------

using test::poison;

class TranscribeAudioCommand : public TranscribeTest {
 protected:
  void SetUp() override {
    TranscribeTest::SetUp();
    auto cfg = default_config();
    cfg.openai.base_url = proxy_.base_url() + "/";
    cfg.openai.transcription_model = "gpt-4o-mini-transcribe";
    auto db = Db::open(home_.path() / "data");
    ASSERT_TRUE(db);
    auto vault = std::make_unique<MemoryVault>();
    vault_ = vault.get();
    ASSERT_TRUE(set_credentials(*vault_, kAccount));
    state_ = std::make_unique<AppState>(cfg, std::move(*db), std::move(vault));
  }

  TranscribeRequest request() const { return {base64_encode(kRecording), "audio/mp4"}; }

  ScopedEnv no_override_{"QUILLO_PROXY_URL", nullptr};
  test::TempDir home_;
  MemoryVault* vault_ = nullptr;
  std::unique_ptr<AppState> state_;
};

TEST_F(TranscribeAudioCommand, UsesTheConfiguredProxyModelAndStoredAccount) {
  auto text = sync_wait(transcribe_audio(*state_, request()));
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, "こんにちは、元気？");
  const auto requests = proxy_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/audio/transcriptions");
  EXPECT_EQ(requests[0].header("authorization"),
            "Basic " + base64_encode(kAccount.account_id + ":" + kAccount.password));
  const auto parts = parse_multipart(requests[0]);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].data, "gpt-4o-mini-transcribe");
  EXPECT_NE(parts[1].headers.find("filename=\"audio.m4a\""), std::string::npos);
}

TEST_F(TranscribeAudioCommand, TheEnvironmentOverridesTheConfiguredProxy) {
  {
    auto cfg = state_->cfg.lock();
    ASSERT_TRUE(cfg);
    (*cfg)->openai.base_url = testing::unreachable_base_url();
  }
  ScopedEnv override_url("QUILLO_PROXY_URL", proxy_.base_url().c_str());
  auto text = sync_wait(transcribe_audio(*state_, request()));
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(proxy_.request_count(), 1u);
}

TEST_F(TranscribeAudioCommand, FailuresComeInTheirOrder) {
  // Without an account: the missing account is reported, nothing sent.
  ASSERT_TRUE(clear_credentials(*vault_));
  auto text = sync_wait(transcribe_audio(*state_, request()));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), "http status 401: missing proxy credentials");

  // An unreadable store wins over bad Base64.
  vault_->fail_with("no Secret Service is running");
  text = sync_wait(transcribe_audio(*state_, TranscribeRequest{"!!", "audio/wav"}));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), QuilloError::message("no Secret Service is running").display());

  // A broken configuration lock wins over everything.
  poison(state_->cfg);
  text = sync_wait(transcribe_audio(*state_, TranscribeRequest{"!!", "audio/wav"}));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), "cfg lock poisoned");
  EXPECT_EQ(proxy_.request_count(), 0u);
}

TEST(TranscribeRequestArg, ReadsTheTwoStringFields) {
  auto req = ArgType<TranscribeRequest>::read(
      Json::parse(R"({"audio_base64":"YWJj","mime_type":"audio/webm","extra":1})"));
  ASSERT_TRUE(req) << req.error();
  EXPECT_EQ(*req, (TranscribeRequest{"YWJj", "audio/webm"}));

  for (const char* bad : {R"({"audio_base64":"YWJj"})", R"({"mime_type":"audio/webm"})",
                          R"({"audio_base64":null,"mime_type":"audio/webm"})",
                          R"({"audio_base64":"YWJj","mime_type":3})", R"("YWJj")", "null"}) {
    EXPECT_FALSE(ArgType<TranscribeRequest>::read(Json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace pebblet
