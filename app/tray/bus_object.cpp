// Registration, dispatch and signals shared by the item and its menu.
#include <cstdlib>

#include "logging/logging.h"
#include "tray/internal.h"

namespace kv::tray::internal {

std::string ValidUtf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  g_autofree gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  return valid;
}

BusObject::BusObject(std::string_view introspection_xml, std::string path) : path_(std::move(path)) {
  g_autoptr(GError) error = nullptr;
  node_ = g_dbus_node_info_new_for_xml(std::string(introspection_xml).c_str(), &error);
  // The XML is a constant of this module: a parse failure is a build defect.
  if (node_ == nullptr || node_->interfaces == nullptr || node_->interfaces[0] == nullptr) {
    logging::Error("tray - invalid introspection for {}: {}", path_, error ? error->message : "no interface");
    std::abort();
  }
}

BusObject::~BusObject() {
  Unexport();
  g_dbus_node_info_unref(node_);
}

bool BusObject::Export(GDBusConnection* connection, GError** error) {
  static const GDBusInterfaceVTable vtable = {&BusObject::OnMethodCall, &BusObject::OnGetProperty, nullptr, {}};
  Unexport();
  registration_id_ = g_dbus_connection_register_object(connection, path_.c_str(), node_->interfaces[0], &vtable,
                                                       this, nullptr, error);
  if (registration_id_ == 0) return false;
  connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
  return true;
}

void BusObject::Unexport() {
  if (registration_id_ == 0) return;
  g_dbus_connection_unregister_object(connection_, registration_id_);
  registration_id_ = 0;
  g_clear_object(&connection_);
}

void BusObject::EmitSignal(const char* name, GVariant* parameters) {
  g_autoptr(GVariant) owned = parameters ? g_variant_ref_sink(parameters) : nullptr;
  if (!Exported()) return;
  g_autoptr(GError) error = nullptr;
  if (!g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), node_->interfaces[0]->name, name, owned,
                                     &error)) {
    logging::Debug("tray - signal {} on {} not sent: {}", name, path_, error->message);
  }
}

void BusObject::OnMethodCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  static_cast<BusObject*>(self)->HandleCall(method, parameters, invocation);
}

GVariant* BusObject::OnGetProperty(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                   GError** error, gpointer self) {
  GVariant* value = static_cast<BusObject*>(self)->ReadProperty(property);
  if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return value;
}

}  // namespace kv::tray::internal
