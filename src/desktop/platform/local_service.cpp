/*
 * Keeps one per-user helper process reachable on a Unix socket, with every state change under one
 * mutex. ensure_running reuses the child this object started, then any server already answering on
 * the socket, and only then calls start_locked. start_locked launches a process, sends it the
 * handshake line on descriptor 3 and waits for its ready line. A restart requested by
 * restart_before_next_use takes effect at the next ensure_running.
 */
#include "platform/local_service.hpp"

#include <fstream>
#include <utility>

#include "core/unix_socket.hpp"
#include "core/utf8.hpp"

namespace pebblet {

namespace {

// The last line the service wrote to its log, which says why it stopped.
std::string last_log_line(const std::filesystem::path& log_file) {
  // A missing or unreadable log yields an empty string, so the caller falls back to the ready
  // error.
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

LocalService::LocalService(LocalServiceSettings settings) : settings_(std::move(settings)) {
  while (settings_.url.ends_with('/')) settings_.url.pop_back();
}

LocalService::~LocalService() {
  stop();
}

std::string LocalService::url() const {
  return settings_.url;
}

bool LocalService::serves(std::string_view base_url) const {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return base_url == url();
}

Status LocalService::ensure_running() {
  std::lock_guard lock(mutex_);
  // Stopping first makes the running check below fail, so a new process gets the handshake in
  // force now. The flag is cleared even when there was no child.
  if (restart_ && child_) child_->stop();
  restart_ = false;
  if (child_ && child_->running()) return {};
  child_.reset();
  // A server started elsewhere is used but not owned: running_pid() and stop() report nothing for
  // it.
  if (unix_socket_answers(settings_.socket)) return {};
  return start_locked();
}

Status LocalService::start_locked() {
  const auto failed = [this](const std::string& why) {
    return fail(QuilloError::plain(settings_.name + " did not start: " + why +
                                   " (log: " + settings_.log_file.string() + ")"));
  };
  if (auto fits = check_unix_socket_path(settings_.socket); !fits) return failed(fits.error());
  if (auto private_dir = ensure_private_dir(settings_.socket.parent_path()); !private_dir) {
    return failed(private_dir.error());
  }
  std::string handed_over;
  if (settings_.handshake) {
    auto line = settings_.handshake();
    if (!line) return fail(std::move(line).error());
    handed_over = std::move(*line);
  }
  ServiceLaunch launch;
  launch.argv = settings_.argv;
  // Descriptor 3 here must match launch.control_fd below.
  launch.argv.insert(launch.argv.end(),
                     {"--socket", settings_.socket.string(), "--control-fd", "3"});
  if (settings_.handshake) launch.argv.emplace_back("--control-settings");
  launch.log_file = settings_.log_file;
  launch.control_fd = 3;
  auto started = ServiceProcess::start(launch);
  if (!started) {
    // With argv {"pebblet-voice", ...} the error reads "pebblet-voice: WHY".
    const std::string program = settings_.argv.empty() ? "" : settings_.argv.front() + ": ";
    return failed(program + started.error().text());
  }

  // Starts as a failure, so a failed write keeps this message and skips waiting for the ready
  // line.
  Result<std::string> ready = fail(QuilloError::plain("the settings could not be handed over"));
  if (auto sent = started->write(handed_over); sent) {
    ready = started->read_line(settings_.ready_limit);
  }
  if (ready) {
    child_.emplace(std::move(*started));
    return {};
  }
  // The process that never got ready is stopped without waiting.
  started->stop(std::chrono::milliseconds(0));
  // Another start may have won the race for the socket a moment ago (two windows of the same
  // user): its service serves us as well.
  if (unix_socket_answers(settings_.socket)) return {};
  const std::string said = last_log_line(settings_.log_file);
  // The service's own last words usually say more than a timeout.
  return failed(said.empty() ? ready.error().text() : said);
}

void LocalService::restart_before_next_use() {
  std::lock_guard lock(mutex_);
  restart_ = true;
}

std::optional<pid_t> LocalService::running_pid() {
  std::lock_guard lock(mutex_);
  if (child_ && child_->running()) return child_->pid();
  return std::nullopt;
}

std::optional<int> LocalService::stop() {
  std::lock_guard lock(mutex_);
  // Nothing to stop when this object started no process, including when another's server was used.
  if (!child_) return std::nullopt;
  auto status = child_->stop();
  child_.reset();
  return status;
}

}  // namespace pebblet
