#include "app/cli.hpp"

#include <future>
#include <istream>
#include <ostream>

#include "app/host.hpp"

namespace pebblet {
namespace {

// Asynchronous answers are taken on the worker thread; the caller waits for each one.
CommandOutcome call(const Host& host, std::string_view name, const Json& args) {
  std::promise<CommandOutcome> answer;
  auto done = answer.get_future();
  host.dispatch(name, args,
                [&answer](CommandOutcome outcome) { answer.set_value(std::move(outcome)); });
  return done.get();
}

Json answer_line(const Host& host, const std::string& line) {
  auto request = parse_json_strict(line);
  if (!request) return Json{{"error", "invalid request line: " + request.error()}};
  if (!request->is_object() || !request->contains("cmd") || !(*request)["cmd"].is_string()) {
    return Json{{"error", "invalid request line: expected {\"cmd\": NAME, \"args\": {...}}"}};
  }
  const Json args = request->value("args", Json::object());
  auto outcome = call(host, (*request)["cmd"].get<std::string>(), args);
  if (!outcome) return Json{{"error", outcome.error()}};
  return Json{{"ok", *outcome}};
}

}  // namespace

int run_call(const AppDirs& dirs, std::unique_ptr<Vault> vault, std::span<const std::string> args,
             std::istream& in, std::ostream& out, std::ostream& err) {
  if (args.empty() || args.size() > 2 || (args[0] == "-" && args.size() != 1)) {
    err << "usage: pebblet call COMMAND [ARGS_JSON] | pebblet call -\n";
    return 2;
  }
  Json call_args = Json::object();
  if (args.size() == 2) {
    auto parsed = parse_json_strict(args[1]);
    if (!parsed) {
      err << "invalid ARGS_JSON: " << parsed.error() << '\n';
      return 2;
    }
    call_args = std::move(*parsed);
  }

  auto host = Host::start(
      dirs, nullptr, [](std::function<void()> task) { task(); }, std::move(vault));
  if (!host) {
    err << "pebblet: setup failed: " << host.error().display() << '\n';
    return 1;
  }

  if (args[0] == "-") {
    std::string line;
    while (std::getline(in, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      out << dump_compact(answer_line(**host, line)) << '\n' << std::flush;
    }
    return 0;
  }

  auto outcome = call(**host, args[0], call_args);
  if (!outcome) {
    err << outcome.error() << '\n';
    return 1;
  }
  out << dump_compact(*outcome) << '\n';
  return 0;
}

}  // namespace pebblet
