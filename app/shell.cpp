#include "shell.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "logbuffer/logbuffer.h"
#include "logging/logging.h"
#include "rpcclient/rpcclient.h"
#include "rpcserver/rpcserver.h"
#include "tray/tray.h"
#include "window/window.h"

namespace kv::ui {
namespace {

using nlohmann::json;

constexpr const char* kIconResource = "/kalvesta/resources/icons/icon/kalvesta-margin-256.png";

// Page calls that only copy what the backend holds run on the main thread;
// the rest wait for the agent (a login waits for the central server) and
// run on a thread of their own so the window never stalls.
bool AnswersAtOnce(const std::string& method) {
  static constexpr std::string_view kQuick[] = {"GetAgentState", "GetPeerLastContact", "Config",
                                                "LogSource",     "LoadLog",            "GetVersionInfo"};
  return std::ranges::find(kQuick, method) != std::end(kQuick);
}

std::vector<uint8_t> ReadIcon() {
  GBytes* bytes = g_resources_lookup_data(kIconResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) {
    logging::Debug("cannot read icon resource");
    return {};
  }
  gsize size = 0;
  const auto* data = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size));
  std::vector<uint8_t> icon(data, data + size);
  g_bytes_unref(bytes);
  return icon;
}

class Shell {
 public:
  Shell(app::App& app, const ShellOptions& options)
      : app_(app),
        options_(options),
        window_({}, [this](const std::string& method, const json& args, window::Reply reply) {
          OnPageCall(method, args, std::move(reply));
        }),
        log_buffer_(options.log_file, [this](const std::vector<std::string>& lines) {
          Deliver("logupdate", json::array({lines}));
        }) {
    window_.OnCloseRequest([this] { ShowWindow(false); });
  }

  void OnStartup() {
    app_.SetEventSink([this](const std::string& event, const json& args) { Deliver(event, args); });
    app_.SetLogBuffer(&log_buffer_);
    app_.SetQuitHandler([this] { window::OnMainThread([this] { QuitShell(); }); });
    StartNotificationServer();
    // A session that ends, or kill, asks the program to quit: the same clean
    // way out as Shutdown, so the socket goes and the lock with the process.
    signals_ = rpcserver::WatchShutdownSignals([this](int signo) {
      logging::Info("Quitting on signal {}", signo);
      window::OnMainThread([this] { QuitShell(); });
    });
    poller_ = std::jthread([this](std::stop_token stop) { app_.PollAgentState(stop); });
    log_buffer_.Start();
    show_ = tray_.AddMenuItem("Show", "Toggle the window visibility", [this] { ShowWindow(true); });
    hide_ = tray_.AddMenuItem("Hide", "Toggle the window visibility", [this] { ShowWindow(false); });
    tray_.AddMenuItem("Quit", "Quit the whole app", [] {
      logging::Info("Quit from the tray");
      ::_exit(0);  // at once: the lock dies with the process, the socket file stays
    });
    if (!tray_.Start()) logging::Debug("no session bus: running without a tray icon");
    SystrayOnReady();
  }

  void OnShutdown() {
    log_buffer_.Stop();
    poller_.request_stop();
    server_.Stop();
    tray_.Stop();
  }

 private:
  void SystrayOnReady() {
    visible_ = !options_.authenticated_at_start;
    tray_.SetIcon(ReadIcon());
    tray_.SetTooltip("Kalvesta Network Status");
    tray_.OnActivate([this] { ShowWindow(!visible_); });
    ShowWindow(visible_);
  }

  void ShowWindow(bool visible) {
    visible_ = visible;
    SetShown(visible);
    if (visible) {
      tray_.HideItem(show_);
      tray_.ShowItem(hide_);
      window_.Show();
    } else {
      tray_.ShowItem(show_);
      tray_.HideItem(hide_);
      window_.Hide();
    }
  }

  // A hidden window's pages need no news: the latest event of each kind is
  // held and handed over when the window shows, so the program stays quiet
  // in the tray all day.
  void Deliver(const std::string& event, const json& args) {
    std::lock_guard lock(held_mu_);
    if (!shown_) {
      held_[event] = args;
      return;
    }
    window_.Emit(event, args);
  }

  void SetShown(bool shown) {
    std::map<std::string, json> held;
    {
      std::lock_guard lock(held_mu_);
      shown_ = shown;
      if (shown) held.swap(held_);
    }
    for (const auto& [event, args] : held) window_.Emit(event, args);
  }

  void QuitShell() {
    if (quitting_.exchange(true)) return;
    gtk_main_quit();
  }

  void StartNotificationServer() {
    if (auto opened = server_.Open(options_.client_socket, [this] { window::OnMainThread([this] { ShowWindow(true); }); });
        !opened) {
      std::fprintf(stderr, "%s\n", opened.error().msg.c_str());
      std::exit(1);
    }
    server_thread_ = std::jthread([this] { server_.Run(); });
  }

  void OnPageCall(const std::string& method, const json& args, window::Reply reply) {
    if (method == "Shell.OpenURL") {
      const std::string url = args.is_array() && !args.empty() && args[0].is_string() ? args[0].get<std::string>() : "";
      auto opened = window::OpenInBrowser(url);
      reply(opened ? util::Result<json>(json(nullptr)) : util::Result<json>(std::unexpected(opened.error())));
      return;
    }
    if (method == "Shell.Quit") {
      reply(json(nullptr));
      app_.Quit();
      return;
    }
    if (AnswersAtOnce(method)) {
      reply(app::CallMethod(app_, method, args));
      return;
    }
    std::thread([&app = app_, method, args, reply = std::move(reply)] { reply(app::CallMethod(app, method, args)); })
        .detach();
  }

  app::App& app_;
  ShellOptions options_;
  window::Window window_;
  tray::Tray tray_;
  logbuffer::LogBuffer log_buffer_;
  app::NotificationServer server_;
  std::jthread server_thread_;
  std::jthread poller_;
  int show_ = -1, hide_ = -1;
  bool visible_ = false;  // what the user asked for; only ShowWindow changes it
  std::mutex held_mu_;    // guards shown_ and held_, which the poll and log tasks reach
  bool shown_ = false;
  std::map<std::string, json> held_;
  std::atomic<bool> quitting_{false};
  rpcserver::SignalWatch signals_;
};

}  // namespace

int AppStartup(app::App& app, const ShellOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Error: cannot open the display\n");
    return 1;
  }
  Shell shell(app, options);
  shell.OnStartup();
  gtk_main();
  shell.OnShutdown();
  return 0;
}

bool AskRunningInstanceToShow(const std::string& socket_path) {
  rpcclient::RPCClient client;
  rpcclient::CallOptions options;
  options.server_uid = ::getuid();  // only our own instance is asked
  options.timeout = std::chrono::milliseconds(500);
  return client.ElevateCall("App.OpenWindow", {{"Command", std::string("show")}}, socket_path, options).has_value();
}

}  // namespace kv::ui
