#include "voice-engine/http_server.hpp"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include "core/thread_pool.hpp"
#include "core/unix_socket.hpp"
#include "voice-engine/engine.hpp"

namespace pebblet::voice_engine {

namespace {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct LoopUnref {
  void operator()(GMainLoop* p) const { g_main_loop_unref(p); }
};
struct BytesUnref {
  void operator()(GBytes* p) const { g_bytes_unref(p); }
};

// A reference to a message held while its synthesis runs; copyable so that it fits in a task.
class MessageRef {
 public:
  explicit MessageRef(SoupServerMessage* msg) : msg_(SOUP_SERVER_MESSAGE(g_object_ref(msg))) {}
  MessageRef(const MessageRef& other) : msg_(SOUP_SERVER_MESSAGE(g_object_ref(other.msg_))) {}
  MessageRef& operator=(const MessageRef&) = delete;
  ~MessageRef() { g_object_unref(msg_); }
  SoupServerMessage* get() const { return msg_; }

 private:
  SoupServerMessage* msg_;
};

void send_reply(SoupServerMessage* msg, const Reply& reply) {
  soup_server_message_set_status(msg, static_cast<guint>(reply.status), nullptr);
  soup_server_message_set_response(msg, reply.content_type.c_str(), SOUP_MEMORY_COPY,
                                   reply.body.data(), reply.body.size());
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One form-encoded query value, decoded to bytes ('+' is a space); nullopt for a bad escape.
// Decoded here rather than taken from libsoup's table, which holds C strings and so would cut a
// value at an encoded NUL instead of letting the text check refuse it.
std::optional<std::string> decode_component(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') {
      out.push_back(' ');
    } else if (raw[i] == '%') {
      if (i + 2 >= raw.size()) return std::nullopt;
      const int hi = hex_value(raw[i + 1]);
      const int lo = hex_value(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

struct Query {
  std::optional<std::string> text;
  std::optional<std::string> speaker;
};

Expected<Query, ApiError> parse_query(SoupServerMessage* msg) {
  Query q;
  GUri* uri = soup_server_message_get_uri(msg);
  const char* raw = uri != nullptr ? g_uri_get_query(uri) : nullptr;
  std::string_view rest = raw != nullptr ? raw : "";
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    const auto name = decode_component(pair.substr(0, eq));
    const auto value =
        decode_component(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!name || !value)
      return Unexpected{ApiError{422, "malformed percent-encoding in the query"}};
    if (*name == "text") q.text = *value;
    if (*name == "speaker") q.speaker = *value;
  }
  return q;
}

// The read-time limit of one request: a GLib timer that closes the connection's socket, removed
// when the request has been read or the message is gone (it is the message's data, destroyed
// with it).
struct ReadTimer {
  guint source = 0;
  static void remove(gpointer data) {
    auto* timer = static_cast<ReadTimer*>(data);
    if (timer->source != 0) g_source_remove(timer->source);
    delete timer;
  }
};
constexpr const char* kReadTimerKey = "pebblet-read-timer";

}  // namespace

struct VoiceServer::State {
  const Synthesizer& synthesizer;
  ServerOptions options;
  std::unique_ptr<SoupServer, GObjectUnref> server;
  std::unique_ptr<ThreadPool> pool;
  std::atomic<std::size_t> in_flight{0};
  // The Unix socket's file when serving on one; removed with the server.
  UnixSocketFile socket_file;

  // A finished synthesis on its way back to the main loop.
  struct Done {
    MessageRef msg;
    Reply reply;
  };

  static gboolean finish(gpointer data) {
    auto* done = static_cast<Done*>(data);
    send_reply(done->msg.get(), done->reply);
    soup_server_message_unpause(done->msg.get());
    return G_SOURCE_REMOVE;
  }

  // Admits a synthesis, or refuses it at once when the workers and the queue are full. Its body
  // is read and checked on the worker too: a large document must not hold the loop that serves
  // every other client.
  void start_synthesis(SoupServerMessage* msg, std::optional<std::string> speaker,
                       std::string body) {
    if (in_flight.load() >= options.workers + options.max_waiting) {
      send_reply(msg, error_reply({503, "too many syntheses waiting; try again shortly"}));
      return;
    }
    ++in_flight;
    soup_server_message_pause(msg);
    const Deadline deadline = std::chrono::steady_clock::now() + options.request_limit;
    pool->submit([this, ref = MessageRef(msg), speaker = std::move(speaker), body = std::move(body),
                  deadline] {
      auto* done = new Done{ref, synthesis_reply(speaker, body, deadline)};
      --in_flight;
      g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &State::finish, done,
                                 [](gpointer data) { delete static_cast<Done*>(data); });
    });
  }

  // On a worker. A request that waited for a worker until its limit passed is not started.
  Reply synthesis_reply(const std::optional<std::string>& speaker, std::string_view body,
                        Deadline deadline) const {
    if (std::chrono::steady_clock::now() >= deadline) {
      return error_reply({503, "too many syntheses waiting; try again shortly"});
    }
    auto job = prepare_synthesis(speaker, body);
    if (!job) return error_reply(job.error());
    return synthesize_reply(synthesizer, *job, deadline);
  }

  void handle(SoupServerMessage* msg, std::string_view path) {
    const std::string_view method = soup_server_message_get_method(msg);
    const bool get = method == "GET";
    const bool post = method == "POST";
    auto wrong_method = [msg] { send_reply(msg, error_reply({405, "Method Not Allowed"})); };
    if (path == "/version" || path == "/speakers") {
      if (!get) return wrong_method();
      return send_reply(msg, path == "/version" ? version_reply() : speakers_reply());
    }
    if (path != "/audio_query" && path != "/synthesis") {
      return send_reply(msg, error_reply({404, "Not Found"}));
    }
    if (!post) return wrong_method();
    auto query = parse_query(msg);
    if (!query) return send_reply(msg, error_reply(query.error()));
    if (path == "/audio_query")
      return send_reply(msg, audio_query_reply(query->text, query->speaker));

    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    std::unique_ptr<GBytes, BytesUnref> bytes(soup_message_body_flatten(body));
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    start_synthesis(msg, std::move(query->speaker), std::string(data == nullptr ? "" : data, size));
  }

  // Runs once the request headers are in, before any body is read: an oversized body is refused
  // without reading it, and a chunked one (whose size is not known ahead) is refused outright.
  static void check_headers(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*,
                            gpointer) {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    const SoupEncoding encoding = soup_message_headers_get_encoding(headers);
    std::optional<ApiError> refusal;
    if (encoding == SOUP_ENCODING_CHUNKED) {
      refusal = ApiError{411, "send the body with a Content-Length"};
    } else if (encoding == SOUP_ENCODING_CONTENT_LENGTH &&
               static_cast<std::size_t>(soup_message_headers_get_content_length(headers)) >
                   kMaxBodyBytes) {
      refusal =
          ApiError{413, "request body is larger than " + std::to_string(kMaxBodyBytes) + " bytes"};
    }
    if (!refusal) return;
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection",
                                 "close");
    send_reply(msg, error_reply(*refusal));
  }

  // libsoup's server has no time limit of its own: a client that never finishes its request
  // would keep its connection (never a worker) open for ever.
  static void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer data) {
    auto* state = static_cast<State*>(data);
    auto* timer = new ReadTimer;
    timer->source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(state->options.read_timeout.count()),
        [](gpointer m) -> gboolean {
          auto* message = static_cast<SoupServerMessage*>(m);
          auto* t = static_cast<ReadTimer*>(g_object_get_data(G_OBJECT(message), kReadTimerKey));
          if (t != nullptr) t->source = 0;
          if (GSocket* socket = soup_server_message_get_socket(message)) {
            g_socket_shutdown(socket, TRUE, TRUE, nullptr);
          }
          return G_SOURCE_REMOVE;
        },
        msg, nullptr);
    g_object_set_data_full(G_OBJECT(msg), kReadTimerKey, timer, &ReadTimer::remove);
  }

  static void on_request_read(SoupServer*, SoupServerMessage* msg, gpointer) {
    g_object_set_data(G_OBJECT(msg), kReadTimerKey, nullptr);
  }

  static void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                         gpointer data) {
    static_cast<State*>(data)->handle(msg, path != nullptr ? path : "");
  }
};

VoiceServer::VoiceServer(const Synthesizer& synthesizer, ServerOptions options)
    : state_(new State{synthesizer, options, nullptr, nullptr, {}, {}}) {
  state_->pool = std::make_unique<ThreadPool>(options.workers);
  state_->server.reset(
      SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "server-header", "pebblet-voice", nullptr)));
  g_signal_connect(state_->server.get(), "request-started", G_CALLBACK(&State::on_request_started),
                   state_.get());
  g_signal_connect(state_->server.get(), "request-read", G_CALLBACK(&State::on_request_read),
                   state_.get());
  soup_server_add_early_handler(state_->server.get(), nullptr, &State::check_headers, state_.get(),
                                nullptr);
  soup_server_add_handler(state_->server.get(), nullptr, &State::on_request, state_.get(), nullptr);
}

VoiceServer::~VoiceServer() {
  // Workers first: a finished synthesis posts to the loop, which must still be there.
  state_->pool.reset();
  soup_server_disconnect(state_->server.get());
}

Expected<int, std::string> VoiceServer::listen() {
  GError* error = nullptr;
  const auto failed = [&error] {
    std::string text = error != nullptr ? error->message : "unknown failure";
    if (error != nullptr) g_error_free(error);
    return Unexpected{std::move(text)};
  };
  if (!state_->options.socket.empty()) {
    // Made, checked and bound by the shared helper (mode 0600, a stale file replaced, a live
    // server never taken over), then handed to GLib, which owns the descriptor from here on.
    auto listener = listen_unix(state_->options.socket, 256);
    if (!listener) return Unexpected{listener.error()};
    std::unique_ptr<GSocket, GObjectUnref> unix_socket(
        g_socket_new_from_fd(listener->socket.get(), &error));
    if (!unix_socket) return failed();
    (void)listener->socket.release();
    state_->socket_file = std::move(listener->file);
    if (!soup_server_listen_socket(state_->server.get(), unix_socket.get(),
                                   static_cast<SoupServerListenOptions>(0), &error)) {
      return failed();
    }
    return 0;
  }
  // Our own listening socket rather than soup_server_listen_local's: its backlog is GLib's
  // default of 10, and a burst of more connections than that saw some of them reset.
  std::unique_ptr<GSocket, GObjectUnref> socket(
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error));
  if (!socket) return failed();
  g_socket_set_listen_backlog(socket.get(), 256);
  std::unique_ptr<GInetAddress, GObjectUnref> loopback(
      g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  std::unique_ptr<GSocketAddress, GObjectUnref> address(
      g_inet_socket_address_new(loopback.get(), static_cast<guint16>(state_->options.port)));
  if (!g_socket_bind(socket.get(), address.get(), TRUE, &error) ||
      !g_socket_listen(socket.get(), &error) ||
      !soup_server_listen_socket(state_->server.get(), socket.get(),
                                 static_cast<SoupServerListenOptions>(0), &error)) {
    return failed();
  }
  std::unique_ptr<GSocketAddress, GObjectUnref> bound(
      g_socket_get_local_address(socket.get(), &error));
  if (!bound) return failed();
  return static_cast<int>(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound.get())));
}

void VoiceServer::run() {
  std::unique_ptr<GMainLoop, LoopUnref> loop(g_main_loop_new(nullptr, FALSE));
  auto quit = [](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_CONTINUE;
  };
  const guint term = g_unix_signal_add(SIGTERM, quit, loop.get());
  const guint intr = g_unix_signal_add(SIGINT, quit, loop.get());
  guint control = 0;
  if (state_->options.control_fd >= 0) {
    // Stops at end-of-file, a hang-up or an error: the process that started us closed its end or
    // died. Anything it sends is dropped.
    auto on_control = [](gint fd, GIOCondition condition, gpointer data) -> gboolean {
      if ((condition & (G_IO_HUP | G_IO_ERR | G_IO_NVAL)) == 0) {
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
          return G_SOURCE_CONTINUE;
        }
      }
      g_main_loop_quit(static_cast<GMainLoop*>(data));
      return G_SOURCE_CONTINUE;
    };
    control = g_unix_fd_add(state_->options.control_fd,
                            static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_control,
                            loop.get());
  }
  g_main_loop_run(loop.get());
  g_source_remove(term);
  g_source_remove(intr);
  if (control != 0) g_source_remove(control);
}

}  // namespace pebblet::voice_engine
