// The desktop program's window: a fixed-width GTK window holding a web view
// that shows the pages embedded in the program, and the binding through
// which the pages call the backend by name and receive its events.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "util/util.h"

namespace kv::window {

struct WindowOptions {
  std::string title = "The Kalvesta Network";
  int width = 600;  // fixed: the minimum and the maximum
  int height = 600;
  int min_height = 400;
  int max_height = 1200;
  // The resource folder served as kalvesta://app/ (see scheme.cpp).
  std::string resource_root = "/kalvesta/frontend";
  std::string start_page = "kalvesta://app/index.html";
};

// Hands the call's outcome back to the page; callable from any thread.
using Reply = std::function<void(util::Result<nlohmann::json>)>;
// A page's call of a backend method (or of "Shell.OpenURL"/"Shell.Quit");
// runs on the main thread and must answer through reply exactly once.
using CallHandler = std::function<void(const std::string& method, const nlohmann::json& args, Reply reply)>;

// Lives on the GTK main thread; Emit and the replies may come from any.
class Window {
 public:
  Window(WindowOptions options, CallHandler on_call);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void Show();
  void Hide();
  bool Visible() const;
  // The close button: the handler decides (the window stays up until it
  // hides it).
  void OnCloseRequest(std::function<void()> handler);
  // Sends an event with its arguments to the page; from any thread.
  void Emit(const std::string& event, const nlohmann::json& args);
  // Runs script in the page (main thread only).
  void Evaluate(const std::string& script);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs fn on the main thread's loop (GTK's default main context).
void OnMainThread(std::function<void()> fn);

// An address the user's web browser may be asked to open: http or https.
bool IsBrowserAddress(const std::string& url);
// Opens url in the user's web browser.
util::Status OpenInBrowser(const std::string& url);

}  // namespace kv::window
