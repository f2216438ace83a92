// The item object the tray host reads: its looks, tool tip and clicks.
#include "logging/logging.h"
#include "tray/internal.h"

namespace kv::tray::internal {
namespace {

// Beside what this item uses, the host asks for the attention and overlay
// icons, the window id and the theme path; they are declared empty so its
// GetAll and Get calls succeed.
constexpr std::string_view kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

const char* StatusText(ItemStatus status) {
  switch (status) {
    case ItemStatus::Passive: return "Passive";
    case ItemStatus::NeedsAttention: return "NeedsAttention";
    case ItemStatus::Active: break;
  }
  return "Active";
}

}  // namespace

StatusItem::StatusItem(TrayOptions options) : BusObject(kItemXml, kPath), options_(std::move(options)) {
  options_.id = ValidUtf8(options_.id);
  options_.title = ValidUtf8(options_.title);
  options_.icon_name = ValidUtf8(options_.icon_name);
}

void StatusItem::SetPixmaps(std::vector<Pixmap> pixmaps) {
  pixmaps_ = std::move(pixmaps);
  EmitSignal("NewIcon", nullptr);
}

void StatusItem::SetTooltip(std::string text) {
  text = ValidUtf8(text);
  if (text == tooltip_) return;
  tooltip_ = std::move(text);
  EmitSignal("NewToolTip", nullptr);
}

void StatusItem::SetTitle(std::string title) {
  title = ValidUtf8(title);
  if (title == options_.title) return;
  options_.title = std::move(title);
  EmitSignal("NewTitle", nullptr);
}

void StatusItem::SetStatus(ItemStatus status) {
  if (status == status_) return;
  status_ = status;
  EmitSignal("NewStatus", g_variant_new("(s)", StatusText(status)));
}

void StatusItem::HandleCall(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
  std::string_view name = method;
  // Answered before the handler runs: a handler may open a window or end
  // the program, and the host should not wait for that.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "Activate") {
    if (auto handler = on_activate_) handler();
    return;
  }
  // The menu is exported, so hosts show it themselves on a right click;
  // the item has no action for a middle click or the wheel.
  g_autofree gchar* arguments = g_variant_print(parameters, false);
  logging::Debug("tray - {} {} ignored", method, arguments);
}

GVariant* StatusItem::ReadProperty(const char* name) {
  std::string_view property = name;
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id") return g_variant_new_string(options_.id.c_str());
  if (property == "Title") return g_variant_new_string(options_.title.c_str());
  if (property == "Status") return g_variant_new_string(StatusText(status_));
  if (property == "WindowId") return g_variant_new_int32(0);
  if (property == "IconName") return g_variant_new_string(options_.icon_name.c_str());
  if (property == "IconPixmap") return PixmapsVariant(pixmaps_);
  if (property == "ToolTip") return ToolTipVariant();
  if (property == "ItemIsMenu") return g_variant_new_boolean(false);
  if (property == "Menu") return g_variant_new_object_path(DbusMenu::kPath);
  if (property.ends_with("Pixmap")) return PixmapsVariant({});
  return g_variant_new_string("");  // the other names and paths are empty
}

GVariant* StatusItem::ToolTipVariant() const {
  return g_variant_new("(s@a(iiay)ss)", options_.icon_name.c_str(), PixmapsVariant({}), tooltip_.c_str(), "");
}

}  // namespace kv::tray::internal
