// The GTK window and its web view.
#include "window/window.h"

#include <gtk/gtk.h>

#include <utility>

#include "logging/logging.h"
#include "window/internal.h"

namespace kv::window {

struct Window::Impl {
  WindowOptions options;
  CallHandler on_call;
  std::function<void()> on_close;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Replies and events posted from other threads check it first: they may
  // arrive after the window is gone.
  std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);

  void Evaluate(const std::string& script) const {
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // A reply for one call: runs the answer script on the main thread.
  Reply ReplyFor(int64_t id) const {
    std::weak_ptr<Impl*> weak = self;
    return [weak, id](util::Result<nlohmann::json> outcome) {
      OnMainThread([weak, id, outcome = std::move(outcome)] {
        if (auto alive = weak.lock()) (*alive)->Evaluate(detail::ResolveScript(id, outcome));
      });
    };
  }

  static void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
      logging::Debug("page call ignored: not a text");
      return;
    }
    char* text = jsc_value_to_string(value);
    auto call = detail::ParseCall(text ? text : "");
    g_free(text);
    if (!call) {
      logging::Debug("page call ignored: {}", call.error().msg);
      return;
    }
    impl->on_call(call->method, call->args, impl->ReplyFor(call->id));
  }

  // Only our own pages load in the view; a link elsewhere opens in the
  // user's browser instead.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    if (target.starts_with(std::string(detail::kScheme) + ":") && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
      return FALSE;
    webkit_policy_decision_ignore(decision);
    if (IsBrowserAddress(target)) (void)OpenInBrowser(target);
    return TRUE;
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->on_close) impl->on_close();
    else gtk_widget_hide(impl->window);
    return TRUE;  // never destroyed: the program lives on in the tray
  }

  void Build() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_icon_name(GTK_WINDOW(window), "kalvesta");
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    GdkGeometry hints{};
    hints.min_width = hints.max_width = options.width;
    hints.min_height = options.min_height;
    hints.max_height = options.max_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), this);

    WebKitWebContext* context = webkit_web_context_new();
    detail::RegisterScheme(context, options.resource_root);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, (std::string("script-message-received::") + detail::kMessageHandler).c_str(),
                     G_CALLBACK(OnMessage), this);
    webkit_user_content_manager_register_script_message_handler(content, detail::kMessageHandler);
    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Plain software drawing: a status window gains nothing from the GPU,
    // and it keeps the program light and working on any X server.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, logging::Enabled(logging::Level::Trace));
    g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, options.start_page.c_str());
  }
};

Window::Window(WindowOptions options, CallHandler on_call) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->on_call = std::move(on_call);
  impl_->Build();
}

Window::~Window() {
  impl_->self.reset();
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

void Window::Show() { gtk_window_present(GTK_WINDOW(impl_->window)); }
void Window::Hide() { gtk_widget_hide(impl_->window); }
bool Window::Visible() const { return gtk_widget_get_visible(impl_->window); }
void Window::OnCloseRequest(std::function<void()> handler) { impl_->on_close = std::move(handler); }
void Window::Evaluate(const std::string& script) { impl_->Evaluate(script); }

void Window::Emit(const std::string& event, const nlohmann::json& args) {
  std::weak_ptr<Impl*> weak = impl_->self;
  OnMainThread([weak, script = detail::EmitScript(event, args)] {
    if (auto alive = weak.lock()) (*alive)->Evaluate(script);
  });
}

void OnMainThread(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool IsBrowserAddress(const std::string& url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

util::Status OpenInBrowser(const std::string& url) {
  if (!IsBrowserAddress(url)) return util::Fail("only web addresses are opened: " + url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    const std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    logging::Debug("cannot open {}: {}", url, why);
    return util::Fail(why);
  }
  return {};
}

}  // namespace kv::window
