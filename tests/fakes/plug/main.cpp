// fake_plug: a smart plug's web command interface for the monitor's tests.
//
//   fake_plug --listen ADDR [--port N] [--log FILE] [--power-on-state N] [--silent]
//
// Answers GET /cm?cmnd=COMMAND with a JSON object and appends the request
// target, exactly as received (still escaped), as one line to the log file.
// Commands (names without regard to case):
//   PowerOnState      -> {"PowerOnState": N}        (N from --power-on-state, default 0)
//   PowerOnState N    -> sets N, {"PowerOnState": N}
//   Power on|off      -> {"POWER": "ON"|"OFF"}
//   Backlog A; B; ... -> {"Backlog": "Done"}         (the commands are not carried out)
//   anything else     -> {"Command": "Unknown"}
// --silent accepts requests and never answers them (a plug that hangs).
// Once listening it prints "port=N" on standard output. SIGTERM ends it.
// Exit status 2: bad option; 1: the address cannot be bound.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

struct Options {
  std::string listen;
  int port = 80;
  std::string log_path;
  int power_on_state = 0;
  bool silent = false;
};

bool ParseOptions(int argc, char** argv, Options& opts) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    try {
      if (arg == "--listen" && has_value)
        opts.listen = argv[++i];
      else if (arg == "--port" && has_value)
        opts.port = std::stoi(argv[++i]);
      else if (arg == "--log" && has_value)
        opts.log_path = argv[++i];
      else if (arg == "--power-on-state" && has_value)
        opts.power_on_state = std::stoi(argv[++i]);
      else if (arg == "--silent")
        opts.silent = true;
      else
        return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return !opts.listen.empty();
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class Plug {
 public:
  explicit Plug(const Options& opts) : opts_(opts), power_on_state_(opts.power_on_state) {}

  void Handle(const httplib::Request& req, httplib::Response& res) {
    Record(req.target);
    if (opts_.silent) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    res.set_content(Answer(req.get_param_value("cmnd")).dump(), "application/json");
  }

 private:
  nlohmann::json Answer(const std::string& command) {
    std::istringstream words(command);
    std::string name, value;
    words >> name >> value;
    name = Lower(name);
    std::lock_guard lock(mu_);
    if (name == "poweronstate") {
      if (!value.empty()) power_on_state_ = std::atoi(value.c_str());
      return {{"PowerOnState", power_on_state_}};
    }
    if (name == "power") return {{"POWER", Lower(value).starts_with("on") ? "ON" : "OFF"}};
    if (name == "backlog") return {{"Backlog", "Done"}};
    return {{"Command", "Unknown"}};
  }

  void Record(const std::string& target) {
    std::lock_guard lock(mu_);
    std::cerr << "fake_plug: " << target << std::endl;
    if (opts_.log_path.empty()) return;
    std::ofstream log(opts_.log_path, std::ios::app);
    log << target << '\n';
  }

  const Options opts_;
  std::mutex mu_;
  int power_on_state_;
};

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!ParseOptions(argc, argv, opts)) {
    std::fprintf(stderr, "usage: fake_plug --listen ADDR [--port N] [--log FILE] [--power-on-state N] [--silent]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  Plug plug(opts);
  httplib::Server server;
  server.Get("/cm", [&](const httplib::Request& req, httplib::Response& res) { plug.Handle(req, res); });
  const int port = opts.port == 0 ? server.bind_to_any_port(opts.listen) : opts.port;
  if (port < 0 || (opts.port != 0 && !server.bind_to_port(opts.listen, opts.port))) {
    std::fprintf(stderr, "fake_plug: cannot listen on %s:%d\n", opts.listen.c_str(), opts.port);
    return 1;
  }
  std::printf("port=%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
