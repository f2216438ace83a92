// A D-Bus session bus of a test's (or a benchmark's) own, and the tray
// host's side of it: the watcher with which a desktop program registers its
// tray item, and the calls a panel makes on the item and its menu. The host
// lives on a GLib main context of its own that the caller iterates with a
// deadline, so nothing else in the process has to run a main loop.
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/util.h"

namespace kv::testing {

constexpr const char* kTrayItemPath = "/StatusNotifierItem";
constexpr const char* kTrayItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kTrayMenuPath = "/MenuBar";
constexpr const char* kTrayMenuInterface = "com.canonical.dbusmenu";

using VariantPtr = std::shared_ptr<GVariant>;

// Takes over one reference (sinking a floating one).
inline VariantPtr OwnVariant(GVariant* value) {
  return value == nullptr ? nullptr : VariantPtr(g_variant_take_ref(value), g_variant_unref);
}

// The watcher's interface, as a tray host serves it.
constexpr const char* kWatcherInterfaceXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
</interface></node>)";

// A dbus-daemon listening on socket_path, open to every local user: the
// desktop program runs as an unprivileged user while root plays its host.
// Its configuration is written beside the socket.
class SessionBus {
 public:
  explicit SessionBus(const std::string& socket_path) : socket_path_(socket_path) { Start(); }
  ~SessionBus() { Stop(); }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool ok() const { return process_ != nullptr && error_.empty(); }
  const std::string& error() const { return error_; }
  // The address clients connect to ("unix:path=...").
  std::string address() const { return "unix:path=" + socket_path_; }

  // Starts the daemon (again, after Stop); true once it listens.
  bool Start() {
    Stop();
    error_.clear();
    const std::string config = socket_path_ + ".conf";
    std::ofstream(config) << fmt::format(R"(<busconfig>
  <type>session</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                                         socket_path_);
    const std::string config_option = "--config-file=" + config;
    g_autoptr(GError) error = nullptr;
    // Its complaints (an fd limit it may not raise) are noise: a daemon that
    // fails prints no address, and that is reported.
    const auto flags =
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE);
    process_ = g_subprocess_new(flags, &error, "dbus-daemon", config_option.c_str(), "--nofork", "--nopidfile",
                                "--print-address", nullptr);
    if (process_ == nullptr) {
      error_ = std::string("dbus-daemon: ") + error->message;
      return false;
    }
    // It prints its address once it listens.
    g_autoptr(GDataInputStream) out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
    g_autofree char* line = g_data_input_stream_read_line_utf8(out, nullptr, nullptr, nullptr);
    if (line == nullptr) {
      error_ = "dbus-daemon printed no address";
    } else if (::chmod(socket_path_.c_str(), 0666) != 0) {
      // The socket is made under the daemon's umask; other users connect too.
      error_ = "cannot open the bus socket to every user";
    }
    return error_.empty();
  }

  void Stop() {
    if (process_ == nullptr) return;
    g_subprocess_send_signal(process_, SIGTERM);
    g_subprocess_wait(process_, nullptr, nullptr);
    g_clear_object(&process_);
  }

 private:
  std::string socket_path_;
  std::string error_;
  GSubprocess* process_ = nullptr;
};

// The tray host: a connection to the bus that serves the watcher and calls
// items and menus as a panel would.
class TrayHost {
 public:
  explicit TrayHost(const std::string& address) : context_(g_main_context_new()) {
    g_autoptr(GError) error = nullptr;
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    ContextScope scope(context_);
    connection_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    if (connection_ == nullptr) error_ = std::string("tray host: ") + error->message;
  }
  ~TrayHost() {
    if (connection_ != nullptr) {
      if (watcher_ != 0) g_dbus_connection_unregister_object(connection_, watcher_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    // Callbacks still queued for the context hold the connection: let them go.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  bool ok() const { return connection_ != nullptr; }
  const std::string& error() const { return error_; }

  // Serves RegisterStatusNotifierItem under the watcher's name and records
  // each item that registers.
  util::Result<void> ServeWatcher() {
    static const GDBusInterfaceVTable vtable = {OnWatcherCall, nullptr, nullptr, {}};
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kWatcherInterfaceXml, nullptr);
    {
      ContextScope scope(context_);  // the calls are dispatched to the host's context
      watcher_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                   this, nullptr, nullptr);
    }
    if (watcher_ == 0) return util::Fail("cannot export the watcher");
    constexpr guint32 kDoNotQueue = 4, kPrimaryOwner = 1;
    auto reply = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", kDoNotQueue));
    if (!reply) return std::unexpected(reply.error());
    guint32 outcome = 0;
    g_variant_get(reply->get(), "(u)", &outcome);
    if (outcome != kPrimaryOwner) return util::Fail(fmt::format("the watcher's name was not granted ({})", outcome));
    return {};
  }

  // The bus names of the items that registered, in order.
  const std::vector<std::string>& registrations() const { return registrations_; }

  // Iterates the host's context until done() or the limit; done()'s last word.
  bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(context_, FALSE)) g_usleep(20'000);
    }
    return done();
  }

  // A method call; its reply tuple, or the error's text.
  util::Result<VariantPtr> Call(const std::string& service, const char* path, const char* interface,
                                const char* method, GVariant* args,
                                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    g_autoptr(GError) error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, service.c_str(), path, interface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(limit.count()),
                                                  nullptr, &error);
    if (reply == nullptr) return util::Fail(fmt::format("{} {}: {}", service, method, error->message));
    return OwnVariant(reply);
  }

  bool HasOwner(const std::string& name) {
    auto reply = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                      g_variant_new("(s)", name.c_str()));
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply->get(), "(b)", &owned);
    return owned;
  }

  // A left click on the item's icon.
  util::Result<void> Activate(const std::string& item) {
    auto reply = Call(item, kTrayItemPath, kTrayItemInterface, "Activate", g_variant_new("(ii)", 0, 0));
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

  // The id of the item's top-level menu entry with the given label.
  util::Result<int> MenuEntry(const std::string& item, const std::string& label) {
    auto reply = Call(item, kTrayMenuPath, kTrayMenuInterface, "GetLayout",
                      g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return std::unexpected(reply.error());
    g_autoptr(GVariant) children = nullptr;
    g_variant_get(reply->get(), "(u(i@a{sv}@av))", nullptr, nullptr, nullptr, &children);
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    for (GVariant* child = nullptr; g_variant_iter_next(&iter, "v", &child);) {
      int id = 0;
      const char* entry_label = nullptr;
      g_autoptr(GVariant) properties = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &id, &properties, nullptr);
      const bool found = g_variant_lookup(properties, "label", "&s", &entry_label) && label == entry_label;
      g_variant_unref(child);
      if (found) return id;
    }
    return util::Fail("the menu has no entry \"" + label + "\"");
  }

  // A click on a menu entry. The reply is not awaited: an entry may end the
  // program before it answers.
  void ClickMenuEntry(const std::string& item, int id) {
    g_dbus_connection_call(connection_, item.c_str(), kTrayMenuPath, kTrayMenuInterface, "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  // Makes the host's context the thread's default while it lives: GDBus
  // dispatches to the context that was the default when a handler was set.
  struct ContextScope {
    explicit ContextScope(GMainContext* context) : context(context) { g_main_context_push_thread_default(context); }
    ~ContextScope() { g_main_context_pop_thread_default(context); }
    GMainContext* context;
  };

  static void OnWatcherCall(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* args,
                            GDBusMethodInvocation* invocation, gpointer self) {
    const char* service = nullptr;
    g_variant_get(args, "(&s)", &service);
    static_cast<TrayHost*>(self)->registrations_.emplace_back(service);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GMainContext* context_;
  GDBusConnection* connection_ = nullptr;
  guint watcher_ = 0;
  std::vector<std::string> registrations_;
  std::string error_;
};

}  // namespace kv::testing
