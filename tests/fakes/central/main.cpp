// fake_central: a stand-in for the mesh's central server in tests.
//
//   fake_central --cert FILE --key FILE [--listen ADDR] [--port N]
//                [--http-port N] [--script FILE]
//
// HTTPS on ADDR:N (default 127.0.0.1:443) serves the agent's two calls:
//   POST /api/client/login            {"Username","Password"[,"AuthOnly","Account","Role"]}
//   POST /api/client/get/config/GUID  the node's report; registers it and answers its mesh
// Plain HTTP on ADDR:--http-port (off unless given) answers "/" with 200 (an
// internet-test target) and carries the control API under /fake/ (see
// tests/fakes/README.md).
// Port 0 picks a free port. Once both listeners are bound the program
// prints one line "https=PORT http=PORT" on standard output (http=0 when
// off); everything else goes to standard error. SIGTERM or SIGINT stop it
// with status 0. Exit status 2: bad arguments or script; 1: cannot listen.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "central.h"
#include "script.h"

namespace kv::fakes {
namespace {

using nlohmann::json;

constexpr size_t kMaxBody = 1 << 20;
constexpr size_t kWorkerThreads = 32;  // stalled requests must not starve the rest

struct Options {
  std::string cert;
  std::string key;
  std::string listen = "127.0.0.1";
  int port = 443;
  std::optional<int> http_port;
  std::string script_file;
};

[[noreturn]] void Usage(const std::string& why) {
  std::cerr << "fake_central: " << why << "\n"
            << "usage: fake_central --cert FILE --key FILE [--listen ADDR] [--port N] [--http-port N] [--script FILE]\n";
  std::exit(2);
}

int PortArgument(const std::string& flag, const std::string& text) {
  try {
    size_t used = 0;
    const int port = std::stoi(text, &used);
    if (used == text.size() && port >= 0 && port <= 65535) return port;
  } catch (const std::exception&) {
  }
  Usage(flag + " needs a port number 0..65535");
}

Options ParseArguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) Usage(flag + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--cert") {
      options.cert = value;
    } else if (flag == "--key") {
      options.key = value;
    } else if (flag == "--listen") {
      options.listen = value;
    } else if (flag == "--port") {
      options.port = PortArgument(flag, value);
    } else if (flag == "--http-port") {
      options.http_port = PortArgument(flag, value);
    } else if (flag == "--script") {
      options.script_file = value;
    } else {
      Usage("unknown option " + flag);
    }
  }
  if (options.cert.empty() || options.key.empty()) Usage("--cert and --key are required");
  return options;
}

Script LoadScript(const std::string& path) {
  json source = json::object();
  if (!path.empty()) {
    std::ifstream in(path);
    if (!in) Usage("cannot read the script " + path);
    std::stringstream text;
    text << in.rdbuf();
    source = json::parse(text.str(), nullptr, false);
    if (source.is_discarded()) Usage("the script " + path + " is not JSON");
  }
  auto script = ParseScript(source);
  if (!script) Usage(script.error());
  return std::move(*script);
}

RequestInfo InfoOf(const httplib::Request& req) {
  return {req.method, req.path, req.remote_addr, req.get_header_value("Content-Type"),
          req.get_header_value("User-Agent"), req.body};
}

void Send(httplib::Response& res, const HttpAnswer& answer) {
  res.status = answer.status;
  res.set_content(answer.body, answer.content_type.c_str());
}

void SendControlResult(httplib::Response& res, const std::expected<void, std::string>& result) {
  if (result) {
    Send(res, {200, "application/json", R"({"ok":true})"});
  } else {
    Send(res, {400, "application/json", Dump({{"error", result.error()}})});
  }
}

// Parses a control body; on failure answers 400 and gives nothing.
std::optional<json> ControlBody(const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) {
    Send(res, {400, "application/json", R"({"error":"body is not JSON"})"});
    return std::nullopt;
  }
  return body;
}

// Garbage requests must not put control bytes on the test's terminal.
std::string Printable(const std::string& text) {
  std::string shown;
  for (unsigned char c : text) shown += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  return shown;
}

void CommonSettings(httplib::Server& server) {
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  server.set_payload_max_length(kMaxBody);
  server.set_read_timeout(5, 0);
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::cerr << fmt::format("fake_central: {} {} {} -> {}\n", req.remote_addr, Printable(req.method),
                             Printable(req.path), res.status);
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    Send(res, {500, "application/json", R"({"Error":"fake central: internal error"})"});
  });
}

void AddCentralRoutes(httplib::Server& server, Central& central) {
  server.Post("/api/client/login", [&central](const httplib::Request& req, httplib::Response& res) {
    Send(res, central.Login(InfoOf(req)));
  });
  server.Post(R"(/api/client/get/config/(.*))", [&central](const httplib::Request& req, httplib::Response& res) {
    Send(res, central.Config(req.matches[1].str(), InfoOf(req)));
  });
}

void AddControlRoutes(httplib::Server& server, Central& central) {
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok\n", "text/plain"); });
  server.Get("/fake/state", [&central](const httplib::Request&, httplib::Response& res) {
    Send(res, {200, "application/json", Dump(central.State())});
  });
  server.Get("/fake/requests", [&central](const httplib::Request&, httplib::Response& res) {
    Send(res, {200, "application/json", Dump(central.Requests())});
  });
  server.Post("/fake/script", [&central](const httplib::Request& req, httplib::Response& res) {
    if (auto body = ControlBody(req, res)) SendControlResult(res, central.ReplaceScript(*body));
  });
  server.Post("/fake/mode", [&central](const httplib::Request& req, httplib::Response& res) {
    if (auto body = ControlBody(req, res)) SendControlResult(res, central.SetModes(*body));
  });
  server.Post(R"(/fake/node/(.+))", [&central](const httplib::Request& req, httplib::Response& res) {
    if (auto body = ControlBody(req, res)) SendControlResult(res, central.SetNodeOverride(req.matches[1].str(), *body));
  });
  server.Post("/fake/reset", [&central](const httplib::Request&, httplib::Response& res) {
    central.Reset();
    SendControlResult(res, {});
  });
}

int Bind(httplib::Server& server, const std::string& address, int port) {
  if (port == 0) return server.bind_to_any_port(address);
  return server.bind_to_port(address, port) ? port : -1;
}

// SIGINT and SIGTERM are taken by one thread with sigwait, so the handler
// may stop the servers (not allowed from a signal handler).
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

int Run(const Options& options) {
  Central central(LoadScript(options.script_file));
  httplib::SSLServer https(options.cert.c_str(), options.key.c_str());
  if (!https.is_valid()) {
    std::cerr << "fake_central: cannot use the certificate " << options.cert << " and key " << options.key << "\n";
    return 1;
  }
  CommonSettings(https);
  AddCentralRoutes(https, central);
  std::unique_ptr<httplib::Server> http;
  if (options.http_port) {
    http = std::make_unique<httplib::Server>();
    CommonSettings(*http);
    AddControlRoutes(*http, central);
  }

  const int https_port = Bind(https, options.listen, options.port);
  const int http_port = http ? Bind(*http, options.listen, *options.http_port) : 0;
  if (https_port < 0 || http_port < 0) {
    std::cerr << "fake_central: cannot listen on " << options.listen << "\n";
    return 1;
  }
  std::cout << "https=" << https_port << " http=" << http_port << std::endl;

  std::thread stopper([&] {
    const sigset_t set = StopSignals();
    int signal_number = 0;
    sigwait(&set, &signal_number);
    central.Shutdown();
    https.stop();
    if (http) http->stop();
  });
  std::thread http_loop;
  if (http) http_loop = std::thread([&] { http->listen_after_bind(); });
  https.listen_after_bind();
  // Wakes the stopper when the loop ended without a signal; a second
  // signal stays blocked and pending, which is harmless at exit.
  ::kill(::getpid(), SIGTERM);
  if (http_loop.joinable()) http_loop.join();
  stopper.join();
  return 0;
}

}  // namespace
}  // namespace kv::fakes

int main(int argc, char** argv) {
  // Clients that hang up must not end the process; the stop signals are
  // taken by the stopper thread, so every thread blocks them.
  ::signal(SIGPIPE, SIG_IGN);
  const sigset_t stop_signals = kv::fakes::StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return kv::fakes::Run(kv::fakes::ParseArguments(argc, argv));
}
