// pebblet-voice over HTTP, with Open JTalk running for real: the program is started on a free
// loopback port with its own temporary HOME, XDG folders and TMPDIR.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "core/json.hpp"
#include "voice-engine/wav.hpp"

extern char** environ;

namespace pebblet::voice_engine {
namespace {

std::string url_encode(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Median F0 over voiced 40 ms frames, by normalised autocorrelation (60-600 Hz); the shortest
// lag within 90 % of the best one is taken, so a period's multiples do not halve the estimate.
double median_f0(const Pcm& pcm) {
  const int rate = pcm.sample_rate;
  const auto frame = static_cast<std::size_t>(rate * 0.04);
  const auto min_lag = static_cast<std::size_t>(rate / 600);
  const auto max_lag = static_cast<std::size_t>(rate / 60);
  std::vector<double> f0s;
  for (std::size_t at = 0; at + frame + max_lag < pcm.samples.size(); at += frame / 2) {
    const std::int16_t* x = pcm.samples.data() + at;
    double energy = 0;
    for (std::size_t i = 0; i < frame; ++i) energy += static_cast<double>(x[i]) * x[i];
    if (energy / frame < 500.0 * 500.0) continue;
    std::vector<double> r(max_lag + 1, 0.0);
    double best = 0;
    for (std::size_t lag = min_lag; lag <= max_lag; ++lag) {
      double acc = 0, e2 = 0;
      for (std::size_t i = 0; i < frame; ++i) {
        acc += static_cast<double>(x[i]) * x[i + lag];
        e2 += static_cast<double>(x[i + lag]) * x[i + lag];
      }
      r[lag] = acc / std::sqrt(energy * e2 + 1);
      best = std::max(best, r[lag]);
    }
    if (best < 0.6) continue;
    for (std::size_t lag = min_lag + 1; lag < max_lag; ++lag) {
      if (r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) {
        f0s.push_back(static_cast<double>(rate) / lag);
        break;
      }
    }
  }
  if (f0s.empty()) return 0;
  std::nth_element(f0s.begin(), f0s.begin() + f0s.size() / 2, f0s.end());
  return f0s[f0s.size() / 2];
}

// Starts the engine with `args` after the program's name and reads its ready line: its pid and
// port, or port -1 with what it said instead.
struct StartedEngine {
  pid_t pid = -1;
  int port = -1;
  std::string said;
};

StartedEngine start_engine(std::vector<std::string> args) {
  StartedEngine started;
  args.insert(args.begin(), PEBBLET_VOICE_PROGRAM);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return started;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int rc = ::posix_spawn(&started.pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    started.pid = -1;
    return started;
  }
  // The ready line, within a generous bound.
  pollfd p{out[0], POLLIN, 0};
  while (started.said.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1) {
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    started.said.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  const std::string prefix = "pebblet-voice ready on http://127.0.0.1:";
  if (started.said.starts_with(prefix))
    started.port = std::stoi(started.said.substr(prefix.size()));
  return started;
}

class VoiceEngineHttp : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::filesystem::temp_directory_path() /
            ("pebblet-voice-http-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_ / "tmp");
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(var, home_.c_str(), 1);
    }
    ::setenv("TMPDIR", (home_ / "tmp").c_str(), 1);

    const StartedEngine started = start_engine({"--port", "0", "--read-timeout-ms", "1500"});
    pid_ = started.pid;
    ASSERT_GT(started.port, 0) << started.said;
    port_ = started.port;
  }

  static void TearDownTestSuite() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    pid_ = -1;
    std::filesystem::remove_all(home_);
  }

  static httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60);
    return c;
  }

  static Json audio_query(const std::string& text, const std::string& speaker = "3") {
    auto c = client();
    auto r = c.Post(("/audio_query?speaker=" + speaker + "&text=" + url_encode(text)).c_str(),
                    std::string(), "text/plain");
    EXPECT_TRUE(r);
    if (!r) return Json();
    EXPECT_EQ(r->status, 200) << r->body;
    return Json::parse(r->body);
  }

  static Pcm synthesis(const Json& query, const std::string& speaker = "3") {
    auto c = client();
    auto r =
        c.Post(("/synthesis?speaker=" + speaker).c_str(), dump_compact(query), "application/json");
    EXPECT_TRUE(r);
    if (!r) return Pcm{};
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "audio/wav");
    auto pcm = parse_wav(r->body);
    EXPECT_TRUE(pcm) << (pcm ? "" : pcm.error());
    return pcm ? *pcm : Pcm{};
  }

  static Pcm speak(const std::string& text, Json changes = Json::object(),
                   const std::string& speaker = "3") {
    Json q = audio_query(text, speaker);
    if (changes.is_object()) q.update(changes);
    return synthesis(q, speaker);
  }

  static inline std::filesystem::path home_;
  static inline pid_t pid_ = -1;
  static inline int port_ = 0;
};

const std::string kSentence = "今日はとても良い天気ですね。散歩に行きましょう。";

TEST_F(VoiceEngineHttp, VersionAndSpeakersCoverTheVoiceTable) {
  auto c = client();
  auto v = c.Get("/version");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, 200);
  EXPECT_TRUE(Json::parse(v->body).is_string()) << v->body;

  auto s = c.Get("/speakers");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->status, 200);
  const Json speakers = Json::parse(s->body);
  std::set<int> ids;
  std::set<std::string> uuids;
  for (const Json& speaker : speakers) {
    EXPECT_TRUE(speaker["name"].is_string());
    EXPECT_TRUE(speaker["version"].is_string());
    uuids.insert(speaker["speaker_uuid"].get<std::string>());
    for (const Json& style : speaker["styles"]) ids.insert(style["id"].get<int>());
  }
  // The style ids of the settings' voice table.
  const std::set<int> table = {2,  3,  8,  9,  10, 11, 12, 13, 14, 16, 20, 21, 23,
                               27, 29, 42, 43, 46, 47, 51, 52, 53, 54, 55, 58};
  EXPECT_EQ(ids, table);
  EXPECT_EQ(uuids.size(), speakers.size());
}

TEST_F(VoiceEngineHttp, AudioQueryHasTheStandardFields) {
  const Json q = audio_query(kSentence);
  EXPECT_TRUE(q["accent_phrases"].is_array());
  EXPECT_EQ(q["speedScale"], 1.0);
  EXPECT_EQ(q["pitchScale"], 0.0);
  EXPECT_EQ(q["intonationScale"], 1.0);
  EXPECT_EQ(q["volumeScale"], 1.0);
  EXPECT_EQ(q["prePhonemeLength"], 0.1);
  EXPECT_EQ(q["postPhonemeLength"], 0.1);
  EXPECT_EQ(q["outputSamplingRate"], 24000);
  EXPECT_EQ(q["outputStereo"], false);
  EXPECT_EQ(q["kana"], kSentence);
}

TEST_F(VoiceEngineHttp, DurationGrowsWithTextAndShrinksWithSpeed) {
  const Pcm short_one = speak("こんにちは。");
  const Pcm normal = speak(kSentence);
  const Pcm fast = speak(kSentence, {{"speedScale", 1.5}});
  const Pcm slow = speak(kSentence, {{"speedScale", 0.75}});
  EXPECT_EQ(normal.sample_rate, 24000);
  // Speech only: the 0.1 s before and after are the query's, not the speed's.
  const double n = normal.seconds() - 0.2, f = fast.seconds() - 0.2, s = slow.seconds() - 0.2;
  std::printf("[ measure  ] speech %.3f s at speed 1.0, %.3f s at 1.5 (x%.2f), %.3f s at 0.75\n", n,
              f, n / f, s);
  EXPECT_GT(normal.seconds(), 2 * short_one.seconds());
  EXPECT_LT(f, n / 1.35);  // the words themselves, not only the pauses
  EXPECT_GT(s, n * 1.2);
}

TEST_F(VoiceEngineHttp, PitchFollowsPitchScaleAndStylesDiffer) {
  const double base = median_f0(speak(kSentence, {}, "11"));
  const double up = median_f0(speak(kSentence, {{"pitchScale", 0.15}}, "11"));
  const double down = median_f0(speak(kSentence, {{"pitchScale", -0.15}}, "11"));
  const double young = median_f0(speak(kSentence, {}, "3"));
  const double old = median_f0(speak(kSentence, {}, "53"));
  std::printf(
      "[ measure  ] F0 style 11: %.1f Hz at pitch 0, %.1f at +0.15 (x%.3f), %.1f at -0.15;"
      " style 3 %.1f Hz, style 53 %.1f Hz\n",
      base, up, up / base, down, young, old);
  ASSERT_GT(base, 0);
  EXPECT_NEAR(up / base, std::exp(0.15), 0.06);
  EXPECT_NEAR(down / base, std::exp(-0.15), 0.06);
  EXPECT_GT(young, 1.6 * base);  // the young character well above the adult man
  EXPECT_LT(old, base);
}

TEST_F(VoiceEngineHttp, StylesOfTheTableSoundDifferent) {
  // Neighbours in pitch: the brightness and speed must still tell them apart.
  const Pcm a = speak(kSentence, {}, "2");
  const Pcm b = speak(kSentence, {}, "47");
  EXPECT_NE(a.samples, b.samples);
}

TEST_F(VoiceEngineHttp, SilencePaddingVolumeRateAndStereo) {
  const Pcm plain = speak(kSentence);
  const Pcm padded = speak(kSentence, {{"prePhonemeLength", 1.0}, {"postPhonemeLength", 0.5}});
  EXPECT_NEAR(padded.seconds() - plain.seconds(), 1.3, 0.002);
  const auto lead = static_cast<std::size_t>(0.95 * padded.sample_rate);
  EXPECT_TRUE(std::all_of(padded.samples.begin(), padded.samples.begin() + lead,
                          [](std::int16_t s) { return s == 0; }));

  const Pcm quiet = speak(kSentence, {{"volumeScale", 0.5}});
  auto peak = [](const Pcm& p) {
    int m = 0;
    for (auto s : p.samples) m = std::max(m, std::abs(int{s}));
    return m;
  };
  EXPECT_NEAR(peak(quiet), peak(plain) / 2, peak(plain) * 0.02);
  EXPECT_EQ(peak(speak(kSentence, {{"volumeScale", 0.0}})), 0);

  const Pcm narrow = speak(kSentence, {{"outputSamplingRate", 16000}});
  EXPECT_EQ(narrow.sample_rate, 16000);
  EXPECT_NEAR(narrow.seconds(), plain.seconds(), 0.01);

  Json q = audio_query(kSentence);
  q["outputStereo"] = true;
  auto c = client();
  auto r = c.Post("/synthesis?speaker=3", dump_compact(q), "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->body[22], 2);  // channel count in the WAV header
}

TEST_F(VoiceEngineHttp, MonotoneIntonationNarrowsTheMelody) {
  // Spread of F0 across the sentence, 90th over 10th percentile of voiced frames' estimates.
  auto spread = [](const Pcm& pcm) {
    std::vector<double> f0s;
    Pcm frame{pcm.sample_rate, {}};
    const auto step = static_cast<std::size_t>(pcm.sample_rate * 0.1);
    for (std::size_t at = 0; at + step < pcm.samples.size(); at += step) {
      frame.samples.assign(pcm.samples.begin() + at, pcm.samples.begin() + at + step);
      if (const double f = median_f0(frame); f > 0) f0s.push_back(f);
    }
    std::sort(f0s.begin(), f0s.end());
    return f0s.size() < 5 ? 0.0 : f0s[f0s.size() * 9 / 10] / f0s[f0s.size() / 10];
  };
  const double lively = spread(speak(kSentence, {{"intonationScale", 2.0}}, "11"));
  const double flat = spread(speak(kSentence, {{"intonationScale", 0.0}}, "11"));
  std::printf("[ measure  ] F0 spread (p90/p10) %.3f at intonation 2, %.3f at 0\n", lively, flat);
  EXPECT_LT(flat, lively);
}

TEST_F(VoiceEngineHttp, LongAndMultiLineTextsAreReadWhole) {
  // Open JTalk itself reads only the first line and about a kilobyte of it.
  const Pcm first = speak("一行目です。");
  const Pcm both = speak("一行目です。\n二行目もあります。");
  EXPECT_GT(both.seconds(), first.seconds() + 0.5);

  std::string text;
  for (int i = 0; i < 16; ++i) text += "あいうえお、かきくけこ。";  // 192 characters, 576 bytes
  const Pcm one_piece = speak(text);
  const Pcm two_pieces = speak(text + text);  // 1152 bytes: two runs of Open JTalk
  EXPECT_GT(two_pieces.seconds(), 1.8 * one_piece.seconds());
}

TEST_F(VoiceEngineHttp, BadInputGetsAClearJsonError) {
  const std::string good = dump_compact(audio_query("こんにちは"));
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int status;
    const char* detail;  // a part of the "detail" text
  };
  const std::string long_text = url_encode(std::string(10000, 'a'));
  const Case cases[] = {
      {"empty text", "/audio_query?speaker=3&text=", "", 422, "empty"},
      {"blank text", "/audio_query?speaker=3&text=%E3%80%80%20", "", 422, "empty"},
      {"missing text", "/audio_query?speaker=3", "", 422, "missing text"},
      {"10 000 characters", "/audio_query?speaker=3&text=" + long_text, "", 422, "longer than"},
      {"control character", "/audio_query?speaker=3&text=a%07b", "", 422, "control"},
      {"NUL", "/audio_query?speaker=3&text=a%00b", "", 422, "control"},
      {"invalid UTF-8", "/audio_query?speaker=3&text=%C3%28", "", 422, "UTF-8"},
      {"unknown style", "/audio_query?speaker=999&text=a", "", 422, "999"},
      {"style not a number", "/audio_query?speaker=abc&text=a", "", 422, "style id"},
      {"no speaker", "/synthesis", good, 422, "missing speaker"},
      {"unknown style synthesis", "/synthesis?speaker=1", good, 422, "no style"},
      {"malformed JSON", "/synthesis?speaker=3", "{\"speedScale\":", 422, "not valid JSON"},
      {"not an object", "/synthesis?speaker=3", "[1,2]", 422, "object"},
      {"duplicate key", "/synthesis?speaker=3", R"({"pebblet_text":"a","pebblet_text":"b"})", 422,
       "not valid JSON"},
      {"no text in query", "/synthesis?speaker=3", R"({"speedScale":1.0})", 422, "pebblet_text"},
      {"invalid UTF-8 in JSON", "/synthesis?speaker=3", "{\"pebblet_text\":\"\xff\"}", 422,
       "not valid JSON"},
      {"oversized body", "/synthesis?speaker=3", std::string(2 * 1024 * 1024, ' '), 413,
       "larger than"},
      {"unknown path", "/nothing", "", 404, "Not Found"},
  };
  auto c = client();
  for (const Case& k : cases) {
    auto r = c.Post(k.target.c_str(), k.body, "application/json");
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, k.status) << k.name << ": " << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << k.name;
    const Json body = Json::parse(r->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << k.name << ": " << r->body;
    EXPECT_NE(body.value("detail", "").find(k.detail), std::string::npos)
        << k.name << ": " << r->body;
  }
  auto get_synthesis = c.Get("/synthesis?speaker=3");
  ASSERT_TRUE(get_synthesis);
  EXPECT_EQ(get_synthesis->status, 405);

  // The engine still answers after all that.
  EXPECT_GT(speak("まだ元気です。").seconds(), 0.5);
}

// A raw connection to the engine that sends `bytes` and then waits; the seconds until the engine
// closes it (-1 when it stays open past `limit_s`).
double seconds_until_closed(int port, std::string_view bytes, double limit_s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -2;
  }
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  const auto started = std::chrono::steady_clock::now();
  double took = -1;
  pollfd p{fd, POLLIN, 0};
  char buf[4096];
  while (::poll(&p, 1, static_cast<int>(limit_s * 1000)) == 1) {
    if (::recv(fd, buf, sizeof buf, 0) <= 0) {
      took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      break;
    }
  }
  ::close(fd);
  return took;
}

TEST_F(VoiceEngineHttp, StalledAndVanishingClientsHoldNothing) {
  // Started with a 1.5 s read limit: requests that never finish are cut off.
  const double headers =
      seconds_until_closed(port_, "POST /synthesis?speaker=3 HTTP/1.1\r\nHost: localhost\r\n", 10);
  const double body = seconds_until_closed(
      port_,
      "POST /synthesis?speaker=3 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{\"a\"",
      10);
  EXPECT_GT(headers, 1.0);
  EXPECT_LT(headers, 8.0);
  EXPECT_GT(body, 1.0);
  EXPECT_LT(body, 8.0);

  // Clients that hang up while their synthesis runs.
  const std::string query = dump_compact(audio_query(kSentence));
  for (int i = 0; i < 6; ++i) {
    const std::string request =
        "POST /synthesis?speaker=3 HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
        std::to_string(query.size()) + "\r\n\r\n" + query;
    seconds_until_closed(port_, request, 0.05);
  }
  EXPECT_GT(speak("まだ元気です。").seconds(), 0.5);
}

// A query padded to nearly the 1 MiB body limit with 80 000 small keys: read in linear time, on
// a worker, while the loop keeps answering others.
TEST_F(VoiceEngineHttp, AManyKeysBodyIsReadQuicklyAndOffTheLoop) {
  std::string body = dump_compact(audio_query("はい。"));
  body.pop_back();  // the closing brace
  for (int i = 0; i < 80000; ++i) body += ",\"k" + std::to_string(i) + "\":0";
  body += "}";
  ASSERT_LT(body.size(), std::size_t{1} << 20);
  const auto started = std::chrono::steady_clock::now();
  auto call = std::async(std::launch::async, [&body] {
    auto c = client();
    auto r = c.Post("/synthesis?speaker=3", body, "application/json");
    return r ? r->status : -1;
  });
  auto c = client();
  auto version = c.Get("/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(call.get(), 200);
  // Quadratic reading took many seconds for this body; generous for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST_F(VoiceEngineHttp, EightConcurrentSynthesesAllAnswer) {
  const Json q = audio_query(kSentence);
  std::vector<std::future<Pcm>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&q] { return synthesis(q); }));
  }
  const Pcm first = calls[0].get();
  EXPECT_GT(first.seconds(), 1.0);
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].get().samples, first.samples) << "call " << i;
  }
}

// A stand-in for Open JTalk in `home` that waits while the file `gate` exists, then writes a
// short real-looking recording where -ow says.
struct GatedStub {
  std::filesystem::path gate;
  std::filesystem::path program;
};

GatedStub make_gated_stub(const std::filesystem::path& home) {
  const GatedStub stub{home / "gate", home / "open_jtalk"};
  const auto canned = home / "canned.wav";
  Pcm pcm{48000, std::vector<std::int16_t>(4800, 0)};
  for (std::size_t i = 0; i < pcm.samples.size(); ++i) {
    pcm.samples[i] = static_cast<std::int16_t>(8000 * std::sin(0.05 * static_cast<double>(i)));
  }
  std::ofstream(canned, std::ios::binary) << encode_wav(pcm, false);
  std::ofstream(stub.gate) << "closed";
  std::ofstream(stub.program) << "#!/bin/sh\nwhile [ -e '" << stub.gate.string()
                              << "' ]; do sleep 0.02; done\n"
                                 "while [ $# -gt 0 ]; do [ \"$1\" = -ow ] && cp '"
                              << canned.string() << "' \"$2\"; shift; done\n";
  std::filesystem::permissions(stub.program, std::filesystem::perms::owner_all);
  return stub;
}

// With every worker busy and the queue full, more syntheses are refused at once with 503; the
// ones admitted all finish once the speech program moves again, and the engine serves on.
// `count` syntheses of `query` sent at once, each on its own connection; each future gives the
// answer's status, or -100 minus the client's error for a call that got no answer.
std::vector<std::future<int>> synthesize_at_once(int port, const std::string& query, int count) {
  std::vector<std::future<int>> calls;
  for (int i = 0; i < count; ++i) {
    calls.push_back(std::async(std::launch::async, [port, query] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(60);
      auto r = c.Post("/synthesis?speaker=3", query, "application/json");
      return r ? r->status : -100 - static_cast<int>(r.error());
    }));
  }
  return calls;
}

TEST(VoiceEngineQueue, AFullQueueRefusesWith503AndLosesNothingAdmitted) {
  const auto home = std::filesystem::temp_directory_path() /
                    ("pebblet-voice-queue-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  const GatedStub gated = make_gated_stub(home);
  const auto& gate = gated.gate;
  const auto& stub = gated.program;

  const StartedEngine started = start_engine(
      {"--port", "0", "--workers", "1", "--open-jtalk", stub.string(), "--time-limit-ms", "60000"});
  const pid_t pid = started.pid;
  ASSERT_GT(started.port, 0) << started.said;
  const int port = started.port;

  httplib::Client query_client("127.0.0.1", port);
  auto asked = query_client.Post("/audio_query?speaker=3&text=" + url_encode("こんにちは"),
                                 std::string(), "text/plain");
  ASSERT_TRUE(asked);
  const std::string query = asked->body;

  // One worker and 64 places: 80 at once leave at least 15 refused.
  constexpr int kCalls = 80;
  std::vector<std::future<int>> calls = synthesize_at_once(port, query, kCalls);
  // The refusals come while the gate is still closed: they wait for nothing.
  int refused = 0;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (auto& call : calls) {
    if (call.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) ++refused;
  }
  EXPECT_GE(refused, kCalls - 65);
  std::filesystem::remove(gate);
  int ok = 0;
  int unavailable = 0;
  std::map<int, int> statuses;
  for (auto& call : calls) {
    const int status = call.get();
    ok += status == 200;
    unavailable += status == 503;
    ++statuses[status];
  }
  std::string seen;
  for (const auto& [status, count] : statuses) {
    seen += std::to_string(status) + ": " + std::to_string(count) + "  ";
  }
  EXPECT_EQ(ok + unavailable, kCalls) << seen;
  // Exactly the worker's one and the queue's 64 were admitted, and every one of them answered.
  EXPECT_EQ(ok, 65);

  auto again = query_client.Post("/synthesis?speaker=3", query, "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(home);
}

// A speech program that never finishes: a running synthesis is stopped at the request limit (504)
// and those waiting behind it whose limit has passed are answered 503 without being started; none
// is left unanswered, and the engine serves on.
TEST(VoiceEngineQueue, EveryAdmittedSynthesisEndsWithinItsLimit) {
  const auto home = std::filesystem::temp_directory_path() /
                    ("pebblet-voice-limit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  const GatedStub gated = make_gated_stub(home);
  const StartedEngine started =
      start_engine({"--port", "0", "--workers", "1", "--open-jtalk", gated.program.string(),
                    "--time-limit-ms", "600000", "--request-limit-ms", "2000"});
  ASSERT_GT(started.port, 0) << started.said;
  const int port = started.port;
  httplib::Client query_client("127.0.0.1", port);
  auto asked = query_client.Post("/audio_query?speaker=3&text=" + url_encode("こんにちは"),
                                 std::string(), "text/plain");
  ASSERT_TRUE(asked);
  const std::string query = asked->body;

  constexpr int kCalls = 6;
  std::vector<std::future<int>> calls = synthesize_at_once(port, query, kCalls);
  std::map<int, int> statuses;
  for (auto& call : calls) {
    // Generous: the limit is 2 s; without it these wait for a gate that never opens.
    ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ++statuses[call.get()];
  }
  // The first is stopped; the others mostly find their limit passed when a worker is free, but
  // one admitted a moment later may still be started and stopped.
  EXPECT_GE(statuses[504], 1);
  EXPECT_EQ(statuses[503] + statuses[504], kCalls);

  std::filesystem::remove(gated.gate);
  auto again = query_client.Post("/synthesis?speaker=3", query, "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  ::kill(started.pid, SIGTERM);
  int status = 0;
  ::waitpid(started.pid, &status, 0);
  std::filesystem::remove_all(home);
}

// The program's exit status and standard error for `args`, with its output discarded.
std::pair<int, std::string> run_engine(std::vector<std::string> args) {
  const auto err =
      std::filesystem::temp_directory_path() / ("pebblet-voice-err-" + std::to_string(::getpid()));
  args.insert(args.begin(), PEBBLET_VOICE_PROGRAM);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {-1, "spawn failed"};
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(err);
  std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(err);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

TEST(VoiceEngineStartUp, RefusesToStartWithoutWhatItNeeds) {
  // A port already taken.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string taken = std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* said;
  };
  const Case cases[] = {
      {{"--port", "70000"}, 2, "--port wants a number"},
      {{"--port"}, 2, "missing value"},
      {{"--voices", "2"}, 2, "unknown option --voices"},
      {{"--open-jtalk", "/nonexistent/open_jtalk"}, 1, "Open JTalk program not found"},
      {{"--voice", "/nonexistent.htsvoice"}, 1, "HTS voice not found"},
      {{"--port", taken}, 1, "cannot listen on 127.0.0.1"},
  };
  for (const Case& c : cases) {
    const auto [status, said] = run_engine(c.args);
    EXPECT_EQ(status, c.status) << c.args[0] << ": " << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
  }
  ::close(fd);
}

}  // namespace
}  // namespace pebblet::voice_engine
