// The tray icon against a private dbus-daemon, with the test playing the
// tray host: it owns the watcher's name, records registrations and signals,
// and calls the item and its menu as a panel would.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/session_bus.h"
#include "support/temp_dir.h"
#include "tray/tray.h"

namespace kv::tray {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

using VariantPtr = std::shared_ptr<GVariant>;
// Takes over one reference (sinking a floating one).
VariantPtr Own(GVariant* value) {
  if (value == nullptr) return nullptr;
  return VariantPtr(g_variant_take_ref(value), g_variant_unref);
}

// Keeps every test away from the session of whoever runs it: no X display
// to start a bus through, and a runtime folder without a bus socket. Set
// before GLib reads (and caches) the runtime folder.
class IsolatedSession : public ::testing::Environment {
 public:
  void SetUp() override {
    ::unsetenv("DISPLAY");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }

 private:
  kv::testing::TempDir runtime_;
};
[[maybe_unused]] auto* const kIsolated = ::testing::AddGlobalTestEnvironment(new IsolatedSession);

// Runs the default main context, where the tray and the test's host both
// live, until `done` or the limit.
bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  bool expired = false;
  guint timer = g_timeout_add(
      static_cast<guint>(limit.count()), [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

// For checks that something does not happen: long enough for a reply
// on a local bus to arrive many times over.
void SpinFor(std::chrono::milliseconds span) { SpinUntil([] { return false; }, span); }

struct Reply {
  VariantPtr value;  // the reply's tuple; null on an error
  std::string error;
};

struct Signal {
  std::string interface;
  std::string member;
  VariantPtr parameters;
};

// The tray host's side: the watcher, the calls a panel makes and the
// signals it hears.
class Host {
 public:
  explicit Host(const std::string& address) {
    g_autoptr(GError) error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    connection_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    if (connection_ == nullptr) ADD_FAILURE() << "host: " << error->message;
    if (connection_ == nullptr) return;
    subscription_ = g_dbus_connection_signal_subscribe(connection_, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, OnSignal, this, nullptr);
  }
  ~Host() {
    if (connection_ == nullptr) return;
    StopWatcher();
    g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  // Serves RegisterStatusNotifierItem under the watcher's name; a refusing
  // watcher answers each call with an error.
  void StartWatcher(bool refuse = false) {
    static const GDBusInterfaceVTable vtable = {OnWatcherCall, nullptr, nullptr, {}};
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kv::testing::kWatcherInterfaceXml, nullptr);
    refuse_ = refuse;
    watcher_object_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                                        &vtable, this, nullptr, nullptr);
    ASSERT_NE(watcher_object_, 0u);
    bool owned = false;
    watcher_name_ = g_bus_own_name_on_connection(
        connection_, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer flag) { *static_cast<bool*>(flag) = true; }, nullptr, &owned,
        nullptr);
    ASSERT_TRUE(SpinUntil([&] { return owned; })) << "the watcher's name was not granted";
  }
  void StopWatcher() {
    if (watcher_name_ != 0) g_bus_unown_name(watcher_name_);  // released before it returns
    if (watcher_object_ != 0) g_dbus_connection_unregister_object(connection_, watcher_object_);
    watcher_name_ = watcher_object_ = 0;
  }

  Reply Call(const std::string& destination, const char* path, const char* interface, const char* method,
             GVariant* parameters) {
    struct Pending {
      bool done = false;
      Reply reply;
    } pending;
    // The call's own time limit ends it before the spin's: `pending` is
    // never written after this frame is gone.
    g_dbus_connection_call(
        connection_, destination.c_str(), path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 3000,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* pending = static_cast<Pending*>(data);
          g_autoptr(GError) error = nullptr;
          pending->reply.value = Own(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
          if (error != nullptr) pending->reply.error = error->message;
          pending->done = true;
        },
        &pending);
    SpinUntil([&] { return pending.done; }, 10s);
    return pending.reply;
  }

  // All properties of one of the tray's objects, as a{sv}.
  VariantPtr Properties(const std::string& service, const char* path, const char* interface) {
    Reply reply = Call(service, path, "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", interface));
    EXPECT_EQ(reply.error, "");
    return reply.value ? Own(g_variant_get_child_value(reply.value.get(), 0)) : nullptr;
  }

  bool HasOwner(const std::string& name) {
    Reply reply = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       g_variant_new("(s)", name.c_str()));
    gboolean owned = false;
    if (reply.value) g_variant_get(reply.value.get(), "(b)", &owned);
    return owned;
  }

  // The tray's signals heard so far of one interface.
  std::vector<Signal> SignalsOf(const char* interface) const {
    std::vector<Signal> found;
    for (const Signal& signal : signals_) {
      if (signal.interface == interface) found.push_back(signal);
    }
    return found;
  }

  std::vector<std::string> registrations;

 private:
  static void OnWatcherCall(GDBusConnection*, const char*, const char*, const char*, const char*,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* host = static_cast<Host*>(self);
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    host->registrations.emplace_back(service);
    if (host->refuse_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }
  static void OnSignal(GDBusConnection*, const char*, const char*, const char* interface, const char* member,
                       GVariant* parameters, gpointer self) {
    static_cast<Host*>(self)->signals_.push_back({interface, member, Own(g_variant_ref(parameters))});
  }

  GDBusConnection* connection_ = nullptr;
  guint subscription_ = 0;
  guint watcher_object_ = 0;
  guint watcher_name_ = 0;
  bool refuse_ = false;
  std::vector<Signal> signals_;
};

std::string String(GVariant* dict, const char* key) {
  g_autoptr(GVariant) value = g_variant_lookup_value(dict, key, G_VARIANT_TYPE_STRING);
  return value ? g_variant_get_string(value, nullptr) : "<missing>";
}

std::optional<bool> Boolean(GVariant* dict, const char* key) {
  g_autoptr(GVariant) value = g_variant_lookup_value(dict, key, G_VARIANT_TYPE_BOOLEAN);
  if (value == nullptr) return std::nullopt;
  return g_variant_get_boolean(value);
}

std::vector<std::string> Keys(GVariant* dict) {
  std::vector<std::string> keys;
  GVariantIter iter;
  g_variant_iter_init(&iter, dict);
  const char* key = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &key, nullptr)) keys.emplace_back(key);
  return keys;
}

// A 256-pixel square PNG, transparent but for two pixels whose four bytes
// all differ, in different rows and columns: a swapped channel, a wrong row
// length or a lost alpha shows.
std::vector<uint8_t> TestPng() {
  g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 256, 256);
  gdk_pixbuf_fill(pixbuf, 0x00000000);
  auto set = [&](int x, int y, std::initializer_list<guint8> rgba) {
    guint8* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) + x * 4;
    std::copy(rgba.begin(), rgba.end(), p);
  };
  set(5, 3, {0x11, 0x22, 0x33, 0xc4});
  set(250, 200, {0xa1, 0xb2, 0xc3, 0xd4});
  g_autofree gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  return std::vector<uint8_t>(buffer, buffer + size);
}

struct PixmapView {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> argb;
  std::vector<uint8_t> Pixel(int x, int y) const {
    auto at = argb.begin() + (static_cast<size_t>(y) * width + x) * 4;
    return {at, at + 4};
  }
};

std::vector<PixmapView> Pixmaps(GVariant* array) {
  std::vector<PixmapView> pixmaps;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  int width = 0;
  int height = 0;
  GVariant* bytes = nullptr;
  while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
    gsize size = 0;
    auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
    pixmaps.push_back({width, height, std::vector<uint8_t>(data, data + size)});
    g_variant_unref(bytes);
  }
  return pixmaps;
}

struct MenuNode {
  int id = 0;
  VariantPtr properties;
  std::vector<MenuNode> children;
};

MenuNode ParseLayout(GVariant* layout) {
  MenuNode node;
  GVariant* properties = nullptr;
  GVariantIter* children = nullptr;
  g_variant_get(layout, "(i@a{sv}av)", &node.id, &properties, &children);
  node.properties = Own(properties);
  GVariant* child = nullptr;
  while (g_variant_iter_next(children, "v", &child)) {
    node.children.push_back(ParseLayout(child));
    g_variant_unref(child);
  }
  g_variant_iter_free(children);
  return node;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }

  // Starts the tray beside a watcher and waits for the registration.
  void StartRegistered(Tray& tray) {
    host_.StartWatcher();
    ASSERT_TRUE(tray.Start());
    ASSERT_TRUE(SpinUntil([&] { return tray.Registered(); })) << "the tray did not register";
  }

  Reply CallMenu(Tray& tray, const char* method, GVariant* parameters) {
    return host_.Call(tray.ServiceName(), kMenuPath, kMenuInterface, method, parameters);
  }
  Reply CallItem(Tray& tray, const char* method, GVariant* parameters) {
    return host_.Call(tray.ServiceName(), kItemPath, kItemInterface, method, parameters);
  }

  // GetLayout's revision and tree.
  std::pair<uint32_t, MenuNode> Layout(Tray& tray, int parent = 0, int depth = -1,
                                       const std::vector<const char*>& names = {}) {
    Reply reply = CallMenu(tray, "GetLayout",
                           g_variant_new("(ii^as)", parent, depth, NullEnded(names).data()));
    EXPECT_EQ(reply.error, "");
    if (!reply.value) return {};
    uint32_t revision = 0;
    g_autoptr(GVariant) layout = nullptr;
    g_variant_get(reply.value.get(), "(u@(ia{sv}av))", &revision, &layout);
    return {revision, ParseLayout(layout)};
  }

  static std::vector<const char*> NullEnded(std::vector<const char*> names) {
    names.push_back(nullptr);
    return names;
  }

  // A dbus-daemon of the test's own on a socket in a temporary folder.
  kv::testing::TempDir bus_dir_;
  kv::testing::SessionBus bus_{bus_dir_.File("bus")};
  Host host_{bus_.address()};
};

TEST_F(TrayTest, RegistersAndServesItsLooks) {
  Tray tray({.id = "kv-test", .title = "Kalvesta test", .icon_name = "kv-mark"});
  tray.SetIcon(TestPng());
  tray.SetTooltip("Connected to the mesh");
  StartRegistered(tray);

  EXPECT_THAT(tray.ServiceName(), StartsWith(fmt::format("org.kde.StatusNotifierItem-{}-", ::getpid())));
  EXPECT_THAT(host_.registrations, ElementsAre(tray.ServiceName()));

  VariantPtr item = host_.Properties(tray.ServiceName(), kItemPath, kItemInterface);
  ASSERT_TRUE(item);
  EXPECT_EQ(String(item.get(), "Category"), "ApplicationStatus");
  EXPECT_EQ(String(item.get(), "Id"), "kv-test");
  EXPECT_EQ(String(item.get(), "Title"), "Kalvesta test");
  EXPECT_EQ(String(item.get(), "Status"), "Active");
  EXPECT_EQ(String(item.get(), "IconName"), "kv-mark");
  EXPECT_EQ(Boolean(item.get(), "ItemIsMenu"), false);
  g_autoptr(GVariant) menu = g_variant_lookup_value(item.get(), "Menu", G_VARIANT_TYPE_OBJECT_PATH);
  ASSERT_NE(menu, nullptr);
  EXPECT_STREQ(g_variant_get_string(menu, nullptr), kMenuPath);

  g_autoptr(GVariant) tooltip = g_variant_lookup_value(item.get(), "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"));
  ASSERT_NE(tooltip, nullptr);
  const char* tooltip_title = nullptr;
  g_variant_get(tooltip, "(&s@a(iiay)&ss)", nullptr, nullptr, &tooltip_title, nullptr);
  EXPECT_STREQ(tooltip_title, "Connected to the mesh");

  g_autoptr(GVariant) pixmap_array = g_variant_lookup_value(item.get(), "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  ASSERT_NE(pixmap_array, nullptr);
  std::vector<PixmapView> pixmaps = Pixmaps(pixmap_array);
  ASSERT_FALSE(pixmaps.empty());
  for (const PixmapView& pixmap : pixmaps) {
    EXPECT_EQ(pixmap.argb.size(), static_cast<size_t>(pixmap.width) * pixmap.height * 4) << pixmap.width;
  }
  const PixmapView& full = pixmaps.front();
  ASSERT_EQ(full.width, 256);
  ASSERT_EQ(full.height, 256);
  EXPECT_EQ(full.Pixel(5, 3), (std::vector<uint8_t>{0xc4, 0x11, 0x22, 0x33}));
  EXPECT_EQ(full.Pixel(250, 200), (std::vector<uint8_t>{0xd4, 0xa1, 0xb2, 0xc3}));
  EXPECT_EQ(full.Pixel(0, 0), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_GT(pixmaps.size(), 1u) << "no smaller copy for the panel";
}

TEST_F(TrayTest, RegistersWhenTheWatcherAppearsAndAgainAfterItRestarts) {
  Tray tray;
  ASSERT_TRUE(tray.Start());
  const std::string name = tray.ServiceName();
  ASSERT_TRUE(SpinUntil([&] { return host_.HasOwner(name); })) << "the tray did not take its name";
  EXPECT_FALSE(tray.Registered());

  host_.StartWatcher();
  ASSERT_TRUE(SpinUntil([&] { return tray.Registered(); }));
  host_.StopWatcher();
  ASSERT_TRUE(SpinUntil([&] { return !tray.Registered(); }));
  host_.StartWatcher();
  ASSERT_TRUE(SpinUntil([&] { return tray.Registered(); }));
  EXPECT_THAT(host_.registrations, ElementsAre(name, name));

  // A watcher that refuses the item leaves it unregistered.
  host_.StopWatcher();
  host_.StartWatcher(/*refuse=*/true);
  ASSERT_TRUE(SpinUntil([&] { return host_.registrations.size() == 3; }));
  SpinFor(200ms);
  EXPECT_FALSE(tray.Registered());

  tray.Stop();
  EXPECT_FALSE(host_.HasOwner(name)) << "Stop kept the name";
}

TEST_F(TrayTest, ActivateCallsTheHandlerOnTheMainThread) {
  Tray tray;
  std::vector<std::thread::id> activations;
  tray.OnActivate([&] { activations.push_back(std::this_thread::get_id()); });
  StartRegistered(tray);

  // The other clicks and the wheel are answered but do not activate.
  EXPECT_EQ(CallItem(tray, "SecondaryActivate", g_variant_new("(ii)", 1, 2)).error, "");
  EXPECT_EQ(CallItem(tray, "ContextMenu", g_variant_new("(ii)", 1, 2)).error, "");
  EXPECT_EQ(CallItem(tray, "Scroll", g_variant_new("(is)", 120, "vertical")).error, "");
  EXPECT_NE(CallItem(tray, "Activate", g_variant_new("(s)", "not two numbers")).error, "");
  EXPECT_TRUE(activations.empty());

  EXPECT_EQ(CallItem(tray, "Activate", g_variant_new("(ii)", 10, 20)).error, "");
  EXPECT_THAT(activations, ElementsAre(std::this_thread::get_id()));
}

TEST_F(TrayTest, MenuLayoutListsTheEntriesInOrder) {
  Tray tray;
  int open = tray.AddMenuItem("Open Kalvesta", "Shows the window", [] {});
  int connect = tray.AddMenuItem("Connect_now", "", [] {});
  int quit = tray.AddMenuItem("Quit", "Ends the program", [] {});
  tray.HideItem(connect);
  StartRegistered(tray);

  auto [revision, root] = Layout(tray);
  EXPECT_EQ(root.id, 0);
  EXPECT_EQ(String(root.properties.get(), "children-display"), "submenu");
  ASSERT_EQ(root.children.size(), 3u);
  struct Expected {
    int id;
    const char* label;
    bool visible;
    const char* description;
  };
  // An underscore is doubled: alone it would mark an access key.
  const Expected expected[] = {{open, "Open Kalvesta", true, "Shows the window"},
                               {connect, "Connect__now", false, "<missing>"},
                               {quit, "Quit", true, "Ends the program"}};
  for (size_t i = 0; i < 3; ++i) {
    const MenuNode& entry = root.children[i];
    SCOPED_TRACE(expected[i].label);
    EXPECT_EQ(entry.id, expected[i].id);
    EXPECT_EQ(String(entry.properties.get(), "label"), expected[i].label);
    EXPECT_EQ(Boolean(entry.properties.get(), "visible"), expected[i].visible);
    EXPECT_EQ(Boolean(entry.properties.get(), "enabled"), true);
    EXPECT_EQ(String(entry.properties.get(), "accessible-desc"), expected[i].description);
    EXPECT_TRUE(entry.children.empty());
  }

  // Asked-for properties only, a depth of 0, one entry as the parent.
  EXPECT_THAT(Keys(Layout(tray, 0, -1, {"label"}).second.children[0].properties.get()), ElementsAre("label"));
  EXPECT_TRUE(Layout(tray, 0, 0).second.children.empty());
  EXPECT_EQ(String(Layout(tray, quit).second.properties.get(), "label"), "Quit");
  EXPECT_THAT(CallMenu(tray, "GetLayout", g_variant_new("(ii@as)", 42, -1, g_variant_new_strv(nullptr, 0))).error,
              ::testing::HasSubstr("42"));

  VariantPtr properties = host_.Properties(tray.ServiceName(), kMenuPath, kMenuInterface);
  ASSERT_TRUE(properties);
  g_autoptr(GVariant) version = g_variant_lookup_value(properties.get(), "Version", G_VARIANT_TYPE_UINT32);
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(g_variant_get_uint32(version), 3u);
  EXPECT_EQ(String(properties.get(), "TextDirection"), "ltr");
  EXPECT_EQ(String(properties.get(), "Status"), "normal");
}

TEST_F(TrayTest, ShowAndHideFlipVisibilityAndTellTheHost) {
  Tray tray;
  int open = tray.AddMenuItem("Open", "", [] {});
  int connect = tray.AddMenuItem("Connect", "", [] {});
  StartRegistered(tray);
  uint32_t first_revision = Layout(tray).first;

  tray.HideItem(connect);
  tray.ShowItem(connect);
  tray.ShowItem(connect);  // already shown: nothing to tell
  tray.HideItem(open);
  tray.HideItem(99);  // no such entry: ignored
  ASSERT_TRUE(SpinUntil([&] { return host_.SignalsOf(kMenuInterface).size() >= 3; }));
  auto [revision, root] = Layout(tray);  // its reply comes after any further signal

  std::vector<std::pair<int, bool>> changes;
  for (const Signal& signal : host_.SignalsOf(kMenuInterface)) {
    ASSERT_EQ(signal.member, "ItemsPropertiesUpdated");
    g_autoptr(GVariant) updated = g_variant_get_child_value(signal.parameters.get(), 0);
    ASSERT_EQ(g_variant_n_children(updated), 1u);
    int id = 0;
    g_autoptr(GVariant) properties = nullptr;
    g_variant_get_child(updated, 0, "(i@a{sv})", &id, &properties);
    changes.emplace_back(id, Boolean(properties, "visible").value_or(true));
  }
  EXPECT_THAT(changes, ElementsAre(std::pair{connect, false}, std::pair{connect, true}, std::pair{open, false}));
  EXPECT_GT(revision, first_revision);
  EXPECT_EQ(Boolean(root.children[0].properties.get(), "visible"), false);
  EXPECT_EQ(Boolean(root.children[1].properties.get(), "visible"), true);

  // An entry added while the menu is shown changes the layout itself.
  tray.AddMenuItem("Quit", "", [] {});
  ASSERT_TRUE(SpinUntil([&] { return host_.SignalsOf(kMenuInterface).size() == 4; }));
  const Signal added = host_.SignalsOf(kMenuInterface).back();
  EXPECT_EQ(added.member, "LayoutUpdated");
  uint32_t layout_revision = 0;
  int parent = -1;
  g_variant_get(added.parameters.get(), "(ui)", &layout_revision, &parent);
  EXPECT_GT(layout_revision, revision);
  EXPECT_EQ(parent, 0);
  EXPECT_EQ(Layout(tray).second.children.size(), 3u);
}

TEST_F(TrayTest, MenuEventsRunTheClickedEntrysHandler) {
  Tray tray;
  std::vector<std::string> clicks;
  std::thread::id handler_thread;
  auto record = [&](const char* what) {
    return [&, what] {
      clicks.emplace_back(what);
      handler_thread = std::this_thread::get_id();
    };
  };
  int open = tray.AddMenuItem("Open", "", record("open"));
  int hidden = tray.AddMenuItem("Disconnect", "", record("disconnect"));
  int quit = tray.AddMenuItem("Quit", "", record("quit"));
  tray.HideItem(hidden);
  StartRegistered(tray);

  struct Case {
    const char* name;
    int id;
    const char* event;
    std::vector<std::string> clicks;
    bool refused;
  };
  const Case cases[] = {
      {"a click runs the entry's handler", open, "clicked", {"open"}, false},
      {"a hover does nothing", quit, "hovered", {}, false},
      {"a hidden entry ignores a stale click", hidden, "clicked", {}, false},
      {"the menu opening does nothing", 0, "opened", {}, false},
      {"an unknown entry is refused", 42, "clicked", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clicks.clear();
    Reply reply = CallMenu(tray, "Event", g_variant_new("(isvu)", c.id, c.event, g_variant_new_int32(0), 0u));
    EXPECT_EQ(!reply.error.empty(), c.refused) << reply.error;
    EXPECT_EQ(clicks, c.clicks);
  }
  EXPECT_EQ(handler_thread, std::this_thread::get_id());

  // A group runs the known entries and names the unknown ones.
  clicks.clear();
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&events, "(isvu)", quit, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&events, "(isvu)", 77, "clicked", g_variant_new_int32(0), 0u);
  Reply group = CallMenu(tray, "EventGroup", g_variant_new("(a(isvu))", &events));
  ASSERT_TRUE(group.value) << group.error;
  g_autoptr(GVariant) unknown = g_variant_get_child_value(group.value.get(), 0);
  gsize count = 0;
  auto* ids = static_cast<const int32_t*>(g_variant_get_fixed_array(unknown, &count, sizeof(int32_t)));
  EXPECT_EQ(std::vector<int32_t>(ids, ids + count), std::vector<int32_t>{77});
  EXPECT_THAT(clicks, ElementsAre("quit"));
}

TEST_F(TrayTest, ChangesAfterStartAreSignalledAndServed) {
  Tray tray;
  tray.SetIcon(TestPng());
  StartRegistered(tray);

  tray.SetTooltip("Disconnected");
  tray.SetTitle("Kalvesta (offline)");
  tray.SetStatus(ItemStatus::NeedsAttention);
  tray.SetIcon({'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  ASSERT_TRUE(SpinUntil([&] { return host_.SignalsOf(kItemInterface).size() >= 4; }));

  const std::vector<Signal> signals = host_.SignalsOf(kItemInterface);
  std::vector<std::string> members;
  for (const Signal& signal : signals) members.push_back(signal.member);
  EXPECT_THAT(members, ElementsAre("NewToolTip", "NewTitle", "NewStatus", "NewIcon"));
  const char* status = nullptr;
  g_variant_get(signals[2].parameters.get(), "(&s)", &status);
  EXPECT_STREQ(status, "NeedsAttention");

  VariantPtr item = host_.Properties(tray.ServiceName(), kItemPath, kItemInterface);
  ASSERT_TRUE(item);
  EXPECT_EQ(String(item.get(), "Title"), "Kalvesta (offline)");
  EXPECT_EQ(String(item.get(), "Status"), "NeedsAttention");
  g_autoptr(GVariant) tooltip = g_variant_lookup_value(item.get(), "ToolTip", nullptr);
  const char* tooltip_title = nullptr;
  g_variant_get(tooltip, "(&s@a(iiay)&ss)", nullptr, nullptr, &tooltip_title, nullptr);
  EXPECT_STREQ(tooltip_title, "Disconnected");
  // Bytes that are no image leave the item without a pixmap.
  g_autoptr(GVariant) pixmaps = g_variant_lookup_value(item.get(), "IconPixmap", nullptr);
  EXPECT_EQ(g_variant_n_children(pixmaps), 0u);
}

TEST_F(TrayTest, OutlivesTheBusAndStartsAgainOnANewOne) {
  Tray tray;
  tray.AddMenuItem("Open", "", [] {});
  StartRegistered(tray);

  bus_.Stop();
  ASSERT_TRUE(SpinUntil([&] { return !tray.Registered(); }));
  tray.HideItem(1);  // with no one to tell
  tray.SetTooltip("offline");
  // The daemon tells of the watcher's end before the tray's socket closes;
  // until then Start has nothing to do. Then it fails: the bus is gone.
  ASSERT_TRUE(SpinUntil([&] { return !tray.Start(); })) << "started on a bus that is gone";

  ASSERT_TRUE(bus_.Start()) << bus_.error();
  Host host(bus_.address());
  host.StartWatcher();
  ASSERT_TRUE(tray.Start());
  ASSERT_TRUE(SpinUntil([&] { return tray.Registered(); }));
  EXPECT_THAT(host.registrations, ElementsAre(tray.ServiceName()));
}

TEST(TrayWithoutBus, StartFailsAndTheTrayStaysUsable) {
  kv::testing::TempDir dir;
  const std::optional<std::string> addresses[] = {
      std::nullopt,                                   // no session at all
      "unix:path=" + dir.File("no-bus-here"),         // a bus that is gone
      "this is no address",                           // a broken setting
  };
  for (const auto& address : addresses) {
    SCOPED_TRACE(address.value_or("unset"));
    if (address) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    Tray tray;
    int id = tray.AddMenuItem("Open", "", [] {});
    EXPECT_FALSE(tray.Start());
    EXPECT_FALSE(tray.Registered());
    tray.HideItem(id);
    tray.SetTooltip("no tray");
    tray.Stop();
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace kv::tray
