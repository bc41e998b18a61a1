#include "voice/local_engine.hpp"

#include <fstream>
#include <utility>

#include "core/utf8.hpp"

namespace pebblet {

namespace {

// The last line the engine wrote to its log, which says why it stopped.
std::string last_log_line(const std::filesystem::path& log_file) {
  std::ifstream in(log_file);
  std::string line;
  std::string last;
  while (std::getline(in, line)) {
    if (!is_blank(line)) last = line;
  }
  // A log is ours, but keep what reaches the page short.
  if (last.size() > 300) last.resize(300);
  return last;
}

}  // namespace

LocalVoiceEngine::LocalVoiceEngine(LocalEngineSettings settings) : settings_(std::move(settings)) {}

LocalVoiceEngine::~LocalVoiceEngine() {
  stop();
}

std::string LocalVoiceEngine::url() const {
  return "http://127.0.0.1:" + std::to_string(settings_.port);
}

bool LocalVoiceEngine::serves(std::string_view base_url) const {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return base_url == url();
}

Status LocalVoiceEngine::ensure_running() {
  std::lock_guard lock(mutex_);
  if (child_ && child_->running()) return {};
  child_.reset();
  if (loopback_port_answers(settings_.port)) return {};
  return start_locked();
}

Status LocalVoiceEngine::start_locked() {
  const auto failed = [this](const std::string& why) {
    return fail(QuilloError::plain("the built-in voice engine did not start: " + why +
                                   " (log: " + settings_.log_file.string() + ")"));
  };
  ServiceLaunch launch;
  launch.argv = {settings_.program.string(), "--port", std::to_string(settings_.port),
                 "--control-fd", "3"};
  launch.log_file = settings_.log_file;
  launch.control_fd = 3;
  auto started = ServiceProcess::start(launch);
  if (!started) return failed(settings_.program.string() + ": " + started.error().text());

  auto ready = started->read_line(settings_.ready_limit);
  if (ready) {
    child_.emplace(std::move(*started));
    return {};
  }
  started->stop(std::chrono::milliseconds(0));
  // Another start may have won the race for the port a moment ago (two windows, two hosts):
  // its engine serves us as well.
  if (loopback_port_answers(settings_.port)) return {};
  const std::string said = last_log_line(settings_.log_file);
  return failed(said.empty() ? ready.error().text() : said);
}

std::optional<pid_t> LocalVoiceEngine::running_pid() {
  std::lock_guard lock(mutex_);
  if (child_ && child_->running()) return child_->pid();
  return std::nullopt;
}

std::optional<int> LocalVoiceEngine::stop() {
  std::lock_guard lock(mutex_);
  if (!child_) return std::nullopt;
  auto status = child_->stop();
  child_.reset();
  return status;
}

}  // namespace pebblet
