#include "app/cli.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <streambuf>
#include <string_view>
#include <vector>

#include "app/host.hpp"

namespace pebblet {
namespace {

constexpr std::size_t kReadBlock = std::size_t{64} << 10;

constexpr std::string_view kBadLine = "invalid request line: ";
constexpr std::string_view kBadArgs = "invalid ARGS_JSON: ";

std::string too_long_text(std::size_t limit) {
  return "longer than the limit of " + std::to_string(limit) + " bytes";
}

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Reads standard input in blocks of what is already available, so that a caller who writes one
// line and waits for its answer is not kept waiting for a full block. Keeps at most `limit` bytes
// of any one line: the rest of a longer line is skipped without being stored.
class LineReader {
 public:
  enum class Got { Line, TooLong, End };

  LineReader(std::istream& in, std::size_t limit)
      : source_(in.rdbuf()), limit_(limit), block_(kReadBlock) {}

  // Reads the next line, to be taken with take(), or says why there is none.
  Got next() {
    line_.clear();
    bool any = false;
    bool too_long = false;
    for (;;) {
      if (begin_ == end_ && !fill()) {
        if (!any) return Got::End;
        return too_long ? Got::TooLong : Got::Line;
      }
      any = true;
      const char* start = block_.data() + begin_;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      const std::size_t n = newline ? static_cast<std::size_t>(newline - start) : end_ - begin_;
      if (!too_long) {
        if (n > limit_ - line_.size()) {
          too_long = true;
          std::vector<char>().swap(line_);
        } else {
          append(start, n);
        }
      }
      begin_ += n;
      if (newline) {
        ++begin_;
        return too_long ? Got::TooLong : Got::Line;
      }
    }
  }

  // The line that next() read, without its '\n' (a last line may lack one).
  std::vector<char> take() { return std::move(line_); }

 private:
  // Waits for at least one byte; false at the end of the input.
  bool fill() {
    begin_ = end_ = 0;
    if (source_ == nullptr) return false;
    if (std::streambuf::traits_type::eq_int_type(source_->sgetc(),
                                                 std::streambuf::traits_type::eof())) {
      return false;
    }
    const std::streamsize ready = std::max<std::streamsize>(source_->in_avail(), 1);
    const auto wanted =
        static_cast<std::streamsize>(std::min(static_cast<std::size_t>(ready), block_.size()));
    end_ = static_cast<std::size_t>(
        std::max<std::streamsize>(source_->sgetn(block_.data(), wanted), 0));
    return end_ > 0;
  }

  // Grows the line by doubling, but never past the limit.
  void append(const char* bytes, std::size_t n) {
    const std::size_t needed = line_.size() + n;
    if (needed > line_.capacity()) {
      line_.reserve(std::min(limit_, std::max(needed, 2 * line_.capacity())));
    }
    line_.insert(line_.end(), bytes, bytes + n);
  }

  std::streambuf* source_;
  std::size_t limit_;
  std::vector<char> block_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::vector<char> line_;
};

// All of `in` as text, refused when longer than `limit` or holding a NUL byte.
Expected<std::string, std::string> read_all(std::istream& in, std::size_t limit) {
  std::string text;
  std::vector<char> block(kReadBlock);
  std::streambuf* source = in.rdbuf();
  while (source != nullptr) {
    const std::streamsize n =
        source->sgetn(block.data(), static_cast<std::streamsize>(block.size()));
    if (n <= 0) break;
    if (static_cast<std::size_t>(n) > limit - text.size()) return Unexpected{too_long_text(limit)};
    text.append(block.data(), static_cast<std::size_t>(n));
  }
  if (holds_nul(text)) return Unexpected{std::string("the input holds a NUL byte")};
  return text;
}

// Starts one command. Its answer may come on another thread, or before dispatch returns; the
// arguments are no longer needed once dispatch has returned.
std::future<CommandOutcome> start_call(const Host& host, std::string_view name, const Json& args) {
  auto answer = std::make_shared<std::promise<CommandOutcome>>();
  auto done = answer->get_future();
  host.dispatch(name, args,
                [answer](CommandOutcome outcome) { answer->set_value(std::move(outcome)); });
  return done;
}

// One `pebblet call -` session: answers request lines, keeps track of the requests in flight and
// writes every answer as one whole line.
class LineSession {
 public:
  LineSession(const Host& host, std::ostream& out) : host_(host), out_(out) {}
  // Replies still to come point at this session.
  ~LineSession() { wait_for_all(); }
  LineSession(const LineSession&) = delete;
  LineSession& operator=(const LineSession&) = delete;

  void answer_line(std::vector<char> line) {
    const std::string_view text(line.data(), line.size());
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) return;
    if (holds_nul(text)) return refuse(nullptr, "the line holds a NUL byte");
    auto request = parse_json_strict(text);
    // The parsed request holds all that is needed from here on: the text can go before the
    // command runs.
    std::vector<char>().swap(line);
    if (!request) return refuse(nullptr, request.error());
    if (!request->is_object()) return refuse(nullptr, kShape);

    const Json* id = nullptr;
    if (auto it = request->find("id"); it != request->end()) {
      if (!it->is_string() && !it->is_number()) {
        return refuse(nullptr, "\"id\" must be a JSON string or number");
      }
      id = &*it;
    }
    auto cmd = request->find("cmd");
    if (cmd == request->end() || !cmd->is_string()) return refuse(id, kShape);
    // Absent args are no args; any other non-object is refused by the dispatcher.
    static const Json kNoArgs = nullptr;
    auto found = request->find("args");
    const Json& args = found == request->end() ? kNoArgs : *found;
    const std::string& name = cmd->get_ref<const std::string&>();

    if (id == nullptr) {
      auto pending = start_call(host_, name, args);
      *request = nullptr;  // the command has its own copy of what it needs
      write(answer(nullptr, pending.get()));
    } else {
      start(*id, name, args);
    }
  }

  void refuse_too_long(std::size_t limit) { refuse(nullptr, too_long_text(limit)); }

  void wait_for_all() {
    std::unique_lock lock(flight_);
    landed_.wait(lock, [this] { return in_flight_ == 0; });
  }

 private:
  static constexpr std::string_view kShape =
      "expected {\"cmd\": NAME, \"args\": {...}} with an optional \"id\"";

  static Json answer(const Json* id, CommandOutcome outcome) {
    Json line = Json::object();
    if (id != nullptr) line["id"] = *id;
    if (outcome) {
      line["ok"] = std::move(*outcome);
    } else {
      CommandFailure failure = std::move(outcome).error();
      line["error"] = std::move(failure.text);
      if (!failure.code.empty()) line["kind"] = std::move(failure.code);
    }
    return line;
  }

  void refuse(const Json* id, std::string_view reason) {
    write(answer(id, Unexpected{std::string(kBadLine) + std::string(reason)}));
  }

  void write(const Json& line) {
    const std::string text = dump_compact(line);
    std::lock_guard lock(writer_);
    out_ << text << '\n' << std::flush;
  }

  // Starts a request with an id and returns without waiting for its answer.
  void start(const Json& id, const std::string& name, const Json& args) {
    std::string key = dump_compact(id);
    {
      std::unique_lock lock(flight_);
      landed_.wait(lock, [this] { return in_flight_ < kMaxRequestsInFlight; });
      if (!ids_in_flight_.insert(key).second) {
        lock.unlock();
        return refuse(&id, "id " + key + " is already in flight");
      }
      ++in_flight_;
    }
    host_.dispatch(name, args, [this, id, key = std::move(key)](CommandOutcome outcome) {
      // The id is free again once its answer is on its way: a caller may reuse it at once.
      {
        std::lock_guard lock(flight_);
        ids_in_flight_.erase(key);
      }
      write(answer(&id, std::move(outcome)));
      std::lock_guard lock(flight_);
      --in_flight_;
      landed_.notify_all();
    });
  }

  const Host& host_;
  std::ostream& out_;
  std::mutex writer_;
  std::mutex flight_;
  std::condition_variable landed_;
  std::size_t in_flight_ = 0;
  std::set<std::string> ids_in_flight_;
};

}  // namespace

int run_call(const AppDirs& dirs, std::unique_ptr<Vault> vault, std::span<const std::string> args,
             std::istream& in, std::ostream& out, std::ostream& err,
             std::size_t max_request_bytes) {
  if (args.empty() || args.size() > 2 || (args[0] == "-" && args.size() != 1)) {
    err << "usage: pebblet call COMMAND [ARGS_JSON | -] | pebblet call -\n";
    return 2;
  }
  const bool lines = args[0] == "-";
  Json call_args = Json::object();
  if (args.size() == 2) {
    auto text = args[1] == "-" ? read_all(in, max_request_bytes)
                               : Expected<std::string, std::string>(args[1]);
    if (!text) {
      err << kBadArgs << text.error() << '\n';
      return 2;
    }
    auto parsed = parse_json_strict(*text);
    if (!parsed) {
      err << kBadArgs << parsed.error() << '\n';
      return 2;
    }
    call_args = std::move(*parsed);
  }

  // Answers run inline on whichever thread completes them.
  auto host = Host::start(
      dirs, nullptr, [](std::function<void()> task) { task(); }, std::move(vault));
  if (!host) {
    err << "pebblet: setup failed: " << host.error().display() << '\n';
    return 1;
  }

  if (lines) {
    LineSession session(**host, out);
    LineReader reader(in, max_request_bytes);
    for (auto got = reader.next(); got != LineReader::Got::End; got = reader.next()) {
      if (got == LineReader::Got::TooLong) {
        session.refuse_too_long(max_request_bytes);
      } else {
        session.answer_line(reader.take());
      }
    }
    session.wait_for_all();
    return 0;
  }

  auto pending = start_call(**host, args[0], call_args);
  call_args = nullptr;
  auto outcome = pending.get();
  if (!outcome) {
    // The store's start-up notices may still be on their way to std::cerr from a worker.
    (*host)->wait_for_store();
    err << outcome.error().text << '\n';
    return 1;
  }
  out << dump_compact(*outcome) << '\n';
  return 0;
}

}  // namespace pebblet
