#include "fake_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pebblet::testing {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// httplib 0.11 parses a multipart/form-data body into its parts and drops the raw bytes, even for
// handlers that read the content themselves. Before routing, the content type of such a request is
// hidden behind this prefix, so httplib keeps the body as it came; the recording takes the prefix
// off again.
constexpr std::string_view kHiddenMultipart = "x-fake-server-hidden/";

// Headers httplib adds to every request itself; the client never sent them.
bool added_by_httplib(const std::string& lower_name) {
  return lower_name == "remote_addr" || lower_name == "remote_port" || lower_name == "local_addr" ||
         lower_name == "local_port";
}

RecordedRequest record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target;
  const auto question = r.target.find('?');
  r.path = r.target.substr(0, question);
  if (question != std::string::npos) r.query = r.target.substr(question + 1);
  // httplib keeps headers in a multimap sorted by name (case-insensitively), so the order of
  // arrival is lost across names; headers of the same name keep their arrival order.
  for (const auto& [name, value] : req.headers) {
    std::string key = lower(name);
    if (added_by_httplib(key)) continue;
    std::string v = value;
    if (key == "content-type" && v.starts_with(kHiddenMultipart))
      v.erase(0, kHiddenMultipart.size());
    r.headers.emplace_back(std::move(key), std::move(v));
  }
  r.body = req.body;
  return r;
}

// httplib 0.11 listens with a backlog of 5: when more clients connect at once, the kernel drops
// their SYNs and they retry only a second later. Listening again on the bound socket raises the
// backlog (Linux updates it in place).
class Server : public httplib::Server {
 public:
  bool raise_backlog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }
};

// Shuts down the server side of every connection still open to `port` in this process. httplib's
// stop() waits for its workers, and a worker waiting for a kept-alive connection's next request
// only gives up after the idle time: 5 s per connection left in some client's pool. A shut
// connection wakes its worker at once. Only accepted sockets have `port` as their own port and a
// peer; the listening socket (already closed by stop()) has no peer.
void end_connections_to(int port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;  // then stopping just takes longer
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    sockaddr_in self{};
    sockaddr_in peer{};
    socklen_t self_len = sizeof self;
    socklen_t peer_len = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&self), &self_len) != 0 ||
        self.sin_family != AF_INET || ntohs(self.sin_port) != port ||
        ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  ::closedir(dir);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string key = lower(std::string(name));
  for (const auto& [n, v] : headers) {
    if (n == key) return v;
  }
  return std::nullopt;
}

struct FakeServer::Impl {
  Server server;
  int port = -1;
  std::thread thread;

  mutable std::mutex mutex;
  std::map<std::string, Handler, std::less<>> handlers;
  std::vector<RecordedRequest> requests;

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r = record(req);
    Handler handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(r);
      if (auto it = handlers.find(r.path); it != handlers.end()) handler = it->second;
    }
    if (!handler) {
      res.status = 404;
      return;
    }
    // The handler runs unlocked: it may block, or look at what was recorded.
    FakeReply reply = handler(r);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.content_type.empty()) {
      res.body = std::move(reply.body);
    } else {
      res.set_content(std::move(reply.body), reply.content_type.c_str());
    }
  }
};

FakeServer::FakeServer() : impl_(std::make_unique<Impl>()) {
  auto& server = impl_->server;
  // Enough workers that idle keep-alive connections held by a client's connection pool never
  // starve new ones when many calls run at once.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Kept-alive connections stay open for httplib's default 5 s, so a client's pooled connection
  // is not closed under it between two calls of a test (closing one just as the client reuses it
  // loses that request). The destructor ends them itself.
  server.set_keep_alive_max_count(1000);
  // httplib writes headers and body separately; with Nagle's algorithm the body would then wait
  // for the client's delayed ACK, some 40 ms per call.
  server.set_tcp_nodelay(true);

  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The request is not const underneath: httplib hands its own local object to this hook.
    auto& headers = const_cast<httplib::Request&>(req).headers;
    for (auto [it, end] = headers.equal_range("Content-Type"); it != end; ++it) {
      if (lower(it->second).starts_with("multipart/form-data")) {
        it->second.insert(0, kHiddenMultipart);
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto serve = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->serve(req, res);
  };
  // Every method reaches the same recorder; GET's handlers also answer HEAD.
  const std::string any = ".*";
  server.Get(any, serve);
  server.Post(any, serve);
  server.Put(any, serve);
  server.Patch(any, serve);
  server.Delete(any, serve);
  server.Options(any, serve);

  impl_->port = server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0 || !server.raise_backlog()) {
    throw std::runtime_error("fake server: cannot listen on 127.0.0.1");
  }
  impl_->thread = std::thread([&server] { server.listen_after_bind(); });
  // The socket already accepts connections (they wait in the backlog); waiting for the loop
  // only makes sure stop() in the destructor meets a running server.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  impl_->server.stop();
  end_connections_to(impl_->port);
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeServer::on(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[std::move(path)] = std::move(handler);
}

void FakeServer::reply(std::string path, FakeReply reply) {
  on(std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

void FakeServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

std::string unreachable_base_url() {
  // A socket bound to a port but never listening makes connections to that port fail at once.
  // It stays open for the life of the process, so no other server can take the port meanwhile.
  static const int port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("unreachable_base_url: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      throw std::runtime_error("unreachable_base_url: bind failed");
    }
    return static_cast<int>(ntohs(addr.sin_port));  // fd intentionally kept open
  }();
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace pebblet::testing
