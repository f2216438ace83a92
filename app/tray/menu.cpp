// The item's menu as the host reads and clicks it: a root with one level of
// entries, each with its label, visibility and tool tip.
#include "logging/logging.h"
#include "tray/internal.h"

namespace kv::tray::internal {
namespace {

constexpr std::string_view kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

constexpr int kRootId = 0;

// A single underscore marks the access key in a menu label: a literal one
// is written twice.
std::string EscapeLabel(const std::string& label) {
  std::string escaped;
  for (char c : label) {
    if (c == '_') escaped += '_';
    escaped += c;
  }
  return escaped;
}

// An empty list of names asks for every property.
bool Wanted(GVariant* names, const char* name) {
  if (names == nullptr || g_variant_n_children(names) == 0) return true;
  g_autofree const gchar** list = g_variant_get_strv(names, nullptr);
  for (const gchar** n = list; *n != nullptr; ++n) {
    if (g_str_equal(*n, name)) return true;
  }
  return false;
}

void AddWanted(GVariantBuilder* builder, GVariant* names, const char* name, GVariant* value) {
  if (Wanted(names, name)) {
    g_variant_builder_add(builder, "{sv}", name, value);
  } else {
    g_variant_unref(g_variant_ref_sink(value));
  }
}

void ReturnUnknownId(GDBusMethodInvocation* invocation, int id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", id);
}

GVariant* IntArray(const std::vector<int>& values) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, values.data(), values.size(), sizeof(int32_t));
}

}  // namespace

DbusMenu::DbusMenu() : BusObject(kMenuXml, kPath) {}

int DbusMenu::Add(std::string label, std::string tooltip, std::function<void()> on_click) {
  int id = static_cast<int>(entries_.size()) + 1;
  entries_.push_back({id, ValidUtf8(label), ValidUtf8(tooltip), true, std::move(on_click)});
  ++revision_;
  EmitSignal("LayoutUpdated", g_variant_new("(ui)", revision_, kRootId));
  return id;
}

bool DbusMenu::SetVisible(int id, bool visible) {
  if (Find(id) == nullptr) return false;
  MenuEntry& entry = entries_[id - 1];
  if (entry.visible == visible) return true;
  entry.visible = visible;
  ++revision_;
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  g_variant_builder_add(&updated, "(i@a{sv})", id, Properties(id, nullptr));
  EmitSignal("ItemsPropertiesUpdated", g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr));
  return true;
}

// Entries are numbered from 1 in the order they were added and never removed.
const MenuEntry* DbusMenu::Find(int id) const {
  if (id < 1 || static_cast<size_t>(id) > entries_.size()) return nullptr;
  return &entries_[id - 1];
}

bool DbusMenu::Known(int id) const { return id == kRootId || Find(id) != nullptr; }

GVariant* DbusMenu::Properties(int id, GVariant* names) const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  if (const MenuEntry* entry = Find(id)) {
    AddWanted(&builder, names, "label", g_variant_new_string(EscapeLabel(entry->label).c_str()));
    AddWanted(&builder, names, "visible", g_variant_new_boolean(entry->visible));
    AddWanted(&builder, names, "enabled", g_variant_new_boolean(true));
    // The menu protocol has no tool tip of its own; screen readers and some
    // hosts show the accessible description.
    if (!entry->tooltip.empty()) {
      AddWanted(&builder, names, "accessible-desc", g_variant_new_string(entry->tooltip.c_str()));
    }
  } else if (id == kRootId) {
    AddWanted(&builder, names, "children-display", g_variant_new_string("submenu"));
  }
  return g_variant_builder_end(&builder);
}

GVariant* DbusMenu::Layout(int id, int depth, GVariant* names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // A negative depth asks for the whole tree; entries have no children.
  if (id == kRootId && depth != 0) {
    for (const MenuEntry& entry : entries_) {
      g_variant_builder_add(&children, "v", Layout(entry.id, depth - 1, names));
    }
  }
  return g_variant_new("(i@a{sv}av)", id, Properties(id, names), &children);
}

bool DbusMenu::HandlerFor(int id, const char* event, std::function<void()>& handler) const {
  if (id == kRootId) return true;  // opened/closed of the menu itself
  const MenuEntry* entry = Find(id);
  if (entry == nullptr) return false;
  // A click that reaches a hidden entry comes from a stale copy of the menu.
  if (g_str_equal(event, "clicked") && entry->visible) handler = entry->on_click;
  return true;
}

void DbusMenu::HandleCall(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
  using Handler = void (DbusMenu::*)(GVariant*, GDBusMethodInvocation*);
  static const std::pair<std::string_view, Handler> kMethods[] = {
      {"GetLayout", &DbusMenu::GetLayout},     {"GetGroupProperties", &DbusMenu::GetGroupProperties},
      {"GetProperty", &DbusMenu::GetProperty}, {"Event", &DbusMenu::Event},
      {"EventGroup", &DbusMenu::EventGroup},   {"AboutToShow", &DbusMenu::AboutToShow},
      {"AboutToShowGroup", &DbusMenu::AboutToShowGroup},
  };
  for (const auto& [name, handler] : kMethods) {
    if (name == method) return (this->*handler)(parameters, invocation);
  }
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
}

void DbusMenu::GetLayout(GVariant* parameters, GDBusMethodInvocation* invocation) {
  int32_t parent = 0;
  int32_t depth = 0;
  g_autoptr(GVariant) names = nullptr;
  g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
  if (!Known(parent)) return ReturnUnknownId(invocation, parent);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", revision_,
                                                                  Layout(parent, depth, names)));
}

void DbusMenu::GetGroupProperties(GVariant* parameters, GDBusMethodInvocation* invocation) {
  g_autoptr(GVariant) ids = nullptr;
  g_autoptr(GVariant) names = nullptr;
  g_variant_get(parameters, "(@ai@as)", &ids, &names);
  std::vector<int> wanted;
  if (g_variant_n_children(ids) == 0) {  // none named: all of them
    wanted.push_back(kRootId);
    for (const MenuEntry& entry : entries_) wanted.push_back(entry.id);
  } else {
    size_t count = 0;
    const int32_t* list = static_cast<const int32_t*>(g_variant_get_fixed_array(ids, &count, sizeof(int32_t)));
    wanted.assign(list, list + count);
  }
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
  for (int id : wanted) {
    if (Known(id)) g_variant_builder_add(&builder, "(i@a{sv})", id, Properties(id, names));
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &builder));
}

void DbusMenu::GetProperty(GVariant* parameters, GDBusMethodInvocation* invocation) {
  int32_t id = 0;
  const gchar* name = nullptr;
  g_variant_get(parameters, "(i&s)", &id, &name);
  if (!Known(id)) return ReturnUnknownId(invocation, id);
  g_autoptr(GVariant) properties = Properties(id, nullptr);
  g_autoptr(GVariant) value = g_variant_lookup_value(properties, name, nullptr);
  if (value == nullptr) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "menu item %d has no property %s", id, name);
    return;
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

void DbusMenu::Event(GVariant* parameters, GDBusMethodInvocation* invocation) {
  int32_t id = 0;
  const gchar* event = nullptr;
  g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
  std::function<void()> handler;
  if (!HandlerFor(id, event, handler)) return ReturnUnknownId(invocation, id);
  // Answered first: the handler may open a window or end the program.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (handler) handler();
}

void DbusMenu::EventGroup(GVariant* parameters, GDBusMethodInvocation* invocation) {
  g_autoptr(GVariantIter) events = nullptr;
  g_variant_get(parameters, "(a(isvu))", &events);
  std::vector<int> unknown;
  std::vector<std::function<void()>> handlers;
  int32_t id = 0;
  const gchar* event = nullptr;
  while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
    std::function<void()> handler;
    if (!HandlerFor(id, event, handler)) unknown.push_back(id);
    if (handler) handlers.push_back(std::move(handler));
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", IntArray(unknown)));
  for (auto& handler : handlers) handler();
}

void DbusMenu::AboutToShow(GVariant* parameters, GDBusMethodInvocation* invocation) {
  int32_t id = 0;
  g_variant_get(parameters, "(i)", &id);
  if (!Known(id)) return ReturnUnknownId(invocation, id);
  // The layout is always current: the host never needs to fetch it again.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", false));
}

void DbusMenu::AboutToShowGroup(GVariant* parameters, GDBusMethodInvocation* invocation) {
  g_autoptr(GVariant) ids = nullptr;
  g_variant_get(parameters, "(@ai)", &ids);
  size_t count = 0;
  const int32_t* list = static_cast<const int32_t*>(g_variant_get_fixed_array(ids, &count, sizeof(int32_t)));
  std::vector<int> unknown;
  for (size_t i = 0; i < count; ++i) {
    if (!Known(list[i])) unknown.push_back(list[i]);
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", IntArray({}), IntArray(unknown)));
}

GVariant* DbusMenu::ReadProperty(const char* name) {
  std::string_view property = name;
  if (property == "Version") return g_variant_new_uint32(3);
  if (property == "TextDirection") return g_variant_new_string("ltr");
  if (property == "Status") return g_variant_new_string("normal");
  if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

}  // namespace kv::tray::internal
