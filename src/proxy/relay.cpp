#include "proxy/relay.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/secret_scan.hpp"

namespace pebblet::proxy {

namespace {

struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlEasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// An upstream that echoes its request in a refusal ("you sent: Authorization: Bearer sk-...")
// would hand the proxy's key to every account holder. A refusal is therefore held whole (it is
// small: a message, not a reply) and passed on with the key taken out; when the key still shows
// in some other spelling, only this note goes back, under the upstream's status.
constexpr std::size_t kMaxRefusalBytes = std::size_t{1} << 20;
constexpr std::string_view kWithheldRefusal =
    R"({"error":{"message":"The upstream service's answer repeated the proxy's credentials and )"
    R"(is not shown.","type":"upstream_error","code":"answer_withheld"}})";

// One call in flight: owns its libcurl handle, headers and request body for as long as libcurl
// uses them.
struct Transfer {
  UpstreamRequest request;
  std::shared_ptr<UpstreamSink> sink;
  const SecretScan* credentials = nullptr;  // what the proxy sent upstream: its key
  std::unique_ptr<CURL, CurlEasyDeleter> easy;
  std::unique_ptr<curl_slist, CurlSlistDeleter> headers;
  bool head_read = false;
  bool head_sent = false;
  bool abandoned = false;
  int status = 0;
  std::string content_type;
  std::string refusal;  // the body of a non-2xx answer, held until it ended

  bool refused() const { return status < 200 || status > 299; }

  void read_head() {
    if (head_read) return;
    head_read = true;
    long code = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    char* type = nullptr;
    curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_TYPE, &type);
    if (type != nullptr) content_type = type;
  }

  void send_head() {
    read_head();
    if (head_sent) return;
    head_sent = true;
    sink->on_head(status, content_type);
  }

  // Hands on the held refusal, without the proxy's credentials.
  void send_refusal() {
    read_head();
    std::string body = credentials->redact(refusal);
    if (credentials->found_in(body)) {
      body = kWithheldRefusal;
      content_type = "application/json";
    }
    send_head();
    if (!body.empty()) sink->on_body(body);
  }
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->read_head();
  if (t->refused()) {
    if (t->refusal.size() + size * count > kMaxRefusalBytes) {
      t->abandoned = true;
      return 0;
    }
    t->refusal.append(data, size * count);
    return size * count;
  }
  t->send_head();
  if (!t->sink->on_body(std::string_view(data, size * count))) {
    t->abandoned = true;
    return 0;  // makes libcurl fail the call with CURLE_WRITE_ERROR
  }
  return size * count;
}

}  // namespace

struct Relay::Impl {
  UpstreamSettings settings;
  SecretScan credentials;
  std::unique_ptr<CURLM, CurlMultiDeleter> multi{curl_multi_init()};
  std::mutex mutex;
  std::vector<std::unique_ptr<Transfer>> incoming;  // guarded by mutex
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<Transfer>> running;  // the relay thread's own
  std::thread thread;

  void add(std::unique_ptr<Transfer> t) {
    CURL* e = t->easy.get();
    const std::string url = settings.base_url + t->request.path;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(t->request.body.size()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_timeout.count() * 1000));
    // No byte for the idle limit ends the call; a streamed answer may run long as a whole.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.idle_timeout.count()));
    curl_slist* h = nullptr;
    h = curl_slist_append(h, ("Authorization: Bearer " + settings.api_key).c_str());
    h = curl_slist_append(h, ("Content-Type: " + t->request.content_type).c_str());
    // Large uploads would otherwise wait for "100 Continue" first.
    h = curl_slist_append(h, "Expect:");
    t->headers.reset(h);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
      t->sink->on_end(std::string("cannot start the upstream call"));
      return;
    }
    running.push_back(std::move(t));
  }

  void finish(CURL* e, CURLcode code) {
    auto it = std::find_if(running.begin(), running.end(),
                           [&](const auto& t) { return t->easy.get() == e; });
    if (it == running.end()) return;
    std::unique_ptr<Transfer> t = std::move(*it);
    running.erase(it);
    curl_multi_remove_handle(multi.get(), e);
    if (code == CURLE_OK) {
      t->read_head();
      if (t->refused()) {
        t->send_refusal();
      } else {
        t->send_head();
      }
      t->sink->on_end(std::nullopt);
    } else {
      t->sink->on_end(t->abandoned ? std::string("abandoned by the client")
                                   : std::string(curl_easy_strerror(code)));
    }
  }

  void loop() {
    while (!stopping) {
      {
        std::lock_guard lock(mutex);
        for (auto& t : incoming) add(std::move(t));
        incoming.clear();
      }
      int active = 0;
      curl_multi_perform(multi.get(), &active);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    for (auto& t : running) {
      curl_multi_remove_handle(multi.get(), t->easy.get());
      t->sink->on_end(std::string("the proxy is stopping"));
    }
    running.clear();
    std::lock_guard lock(mutex);
    for (auto& t : incoming) t->sink->on_end(std::string("the proxy is stopping"));
    incoming.clear();
  }
};

Relay::Relay(UpstreamSettings settings) : settings_(settings), impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->credentials = SecretScan({impl_->settings.api_key});
  impl_->thread = std::thread([this] { impl_->loop(); });
}

Relay::~Relay() {
  impl_->stopping = true;
  curl_multi_wakeup(impl_->multi.get());
  impl_->thread.join();
}

void Relay::start(UpstreamRequest request, std::shared_ptr<UpstreamSink> sink) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->sink = std::move(sink);
  t->credentials = &impl_->credentials;
  t->easy.reset(curl_easy_init());
  if (!t->easy) {
    t->sink->on_end(std::string("cannot start the upstream call"));
    return;
  }
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) {
      t->sink->on_end(std::string("the proxy is stopping"));
      return;
    }
    impl_->incoming.push_back(std::move(t));
  }
  curl_multi_wakeup(impl_->multi.get());
}

}  // namespace pebblet::proxy
