// The tray's life on the session bus: the connection, the item's bus name
// and its registration with the watcher, which may come and go.
#include "tray/tray.h"

#include <unistd.h>

#include <atomic>

#include "logging/logging.h"
#include "tray/internal.h"

namespace kv::tray {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kRegisterTimeoutMs = 10000;

// Numbered so that two items of one process never ask for the same name.
std::string NextServiceName() {
  static std::atomic<int> count{0};
  return fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++count);
}

// A connection of our own rather than the process-wide shared one: Stop
// closes it, and the next Start follows the environment as it is then.
GDBusConnection* ConnectSessionBus(GError** error) {
  g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
  if (address == nullptr) return nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  return g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, error);
}

}  // namespace

struct Tray::Impl {
  explicit Impl(TrayOptions options) : item(std::move(options)) {}
  ~Impl() { Stop(); }

  bool Start();
  void Stop();
  void Register();
  void CancelRegistration();

  static void OnNameAcquired(GDBusConnection*, const char* name, gpointer self);
  static void OnNameLost(GDBusConnection*, const char* name, gpointer self);
  static void OnWatcherAppeared(GDBusConnection*, const char* name, const char* owner, gpointer self);
  static void OnWatcherVanished(GDBusConnection*, const char* name, gpointer self);
  static void OnRegistered(GObject* source, GAsyncResult* result, gpointer self);
  static void OnClosed(GDBusConnection*, gboolean remote_peer_vanished, GError* error, gpointer self);

  internal::StatusItem item;
  internal::DbusMenu menu;

  GDBusConnection* connection = nullptr;
  gulong closed_handler = 0;
  guint own_id = 0;
  guint watch_id = 0;
  std::string service_name;
  // The name the watcher is told: the service name once owned, the
  // connection's unique name when another owner holds it.
  std::string announced_name;
  std::string watcher_owner;  // the watcher's unique name while it is there
  GCancellable* registering = nullptr;
  bool registered = false;
};

bool Tray::Impl::Start() {
  if (connection != nullptr && !g_dbus_connection_is_closed(connection)) return true;
  Stop();  // what is left of a connection the bus closed
  g_autoptr(GError) error = nullptr;
  connection = ConnectSessionBus(&error);
  if (connection == nullptr) {
    logging::Debug("tray - no session bus, running without a tray icon: {}", error->message);
    return false;
  }
  if (!item.Export(connection, &error) || !menu.Export(connection, &error)) {
    logging::Debug("tray - cannot export the tray icon: {}", error->message);
    Stop();
    return false;
  }
  closed_handler = g_signal_connect(connection, "closed", G_CALLBACK(OnClosed), this);
  service_name = NextServiceName();
  own_id = g_bus_own_name_on_connection(connection, service_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                        OnNameAcquired, OnNameLost, this, nullptr);
  watch_id = g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            OnWatcherAppeared, OnWatcherVanished, this, nullptr);
  return true;
}

void Tray::Impl::Stop() {
  CancelRegistration();
  if (watch_id != 0) g_bus_unwatch_name(watch_id);
  if (own_id != 0) g_bus_unown_name(own_id);
  watch_id = own_id = 0;
  item.Unexport();
  menu.Unexport();
  if (connection != nullptr) {
    g_signal_handler_disconnect(connection, closed_handler);
    // Closing hands the name back to the bus at once; the host drops the item.
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_clear_object(&connection);
  }
  closed_handler = 0;
  announced_name.clear();
  watcher_owner.clear();
}

void Tray::Impl::CancelRegistration() {
  if (registering != nullptr) {
    g_cancellable_cancel(registering);
    g_clear_object(&registering);
  }
  registered = false;
}

// Once both the item's name and a watcher are there; again for every new
// watcher.
void Tray::Impl::Register() {
  if (announced_name.empty() || watcher_owner.empty()) return;
  CancelRegistration();
  registering = g_cancellable_new();
  g_dbus_connection_call(connection, watcher_owner.c_str(), kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", announced_name.c_str()), G_VARIANT_TYPE_UNIT,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kRegisterTimeoutMs, registering, OnRegistered, this);
}

void Tray::Impl::OnRegistered(GObject* source, GAsyncResult* result, gpointer self) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // Cancelled by Stop, a newer call or the end of the tray: `self` may be gone.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto* impl = static_cast<Impl*>(self);
  g_clear_object(&impl->registering);
  impl->registered = reply != nullptr;
  if (reply == nullptr) {
    logging::Debug("tray - the watcher refused the tray icon: {}", error->message);
  } else {
    logging::Debug("tray - registered {} with the watcher", impl->announced_name);
  }
}

void Tray::Impl::OnNameAcquired(GDBusConnection*, const char* name, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  impl->announced_name = name;
  impl->Register();
}

void Tray::Impl::OnNameLost(GDBusConnection* connection, const char* name, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  if (connection == nullptr || g_dbus_connection_is_closed(connection)) return;
  // Hosts also take an item by its connection's unique name.
  logging::Debug("tray - the name {} is taken, registering by the unique name", name);
  impl->announced_name = g_dbus_connection_get_unique_name(connection);
  impl->Register();
}

void Tray::Impl::OnWatcherAppeared(GDBusConnection*, const char*, const char* owner, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  impl->watcher_owner = owner;
  impl->Register();
}

void Tray::Impl::OnWatcherVanished(GDBusConnection*, const char*, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  impl->watcher_owner.clear();
  impl->CancelRegistration();
}

void Tray::Impl::OnClosed(GDBusConnection*, gboolean, GError* error, gpointer self) {
  logging::Debug("tray - the session bus went away: {}", error ? error->message : "closed");
  static_cast<Impl*>(self)->CancelRegistration();
}

Tray::Tray(TrayOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Tray::~Tray() = default;

int Tray::AddMenuItem(const std::string& title, const std::string& tooltip, std::function<void()> on_click) {
  return impl_->menu.Add(title, tooltip, std::move(on_click));
}

void Tray::ShowItem(int id) {
  if (!impl_->menu.SetVisible(id, true)) logging::Debug("tray - no menu item {} to show", id);
}

void Tray::HideItem(int id) {
  if (!impl_->menu.SetVisible(id, false)) logging::Debug("tray - no menu item {} to hide", id);
}

void Tray::SetIcon(const std::vector<uint8_t>& png) { impl_->item.SetPixmaps(internal::DecodePixmaps(png)); }
void Tray::SetTooltip(const std::string& text) { impl_->item.SetTooltip(text); }
void Tray::SetTitle(const std::string& title) { impl_->item.SetTitle(title); }
void Tray::SetStatus(ItemStatus status) { impl_->item.SetStatus(status); }
void Tray::OnActivate(std::function<void()> handler) { impl_->item.OnActivate(std::move(handler)); }

bool Tray::Start() { return impl_->Start(); }
void Tray::Stop() { impl_->Stop(); }
bool Tray::Registered() const { return impl_->registered; }
std::string Tray::ServiceName() const { return impl_->service_name; }

}  // namespace kv::tray
