// The parts of the tray module behind its public header: the exported D-Bus
// objects (the item and its menu) and the icon's decoding into pixmaps.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tray/tray.h"

namespace kv::tray::internal {

// One object exported on a connection under one interface, described by its
// introspection XML: GDBus checks the argument types of every call against
// it, so the handlers below receive only well-typed parameters.
class BusObject {
 public:
  BusObject(std::string_view introspection_xml, std::string path);
  virtual ~BusObject();
  BusObject(const BusObject&) = delete;
  BusObject& operator=(const BusObject&) = delete;

  bool Export(GDBusConnection* connection, GError** error);
  void Unexport();
  bool Exported() const { return registration_id_ != 0; }

 protected:
  // Emits one of the interface's signals; a floating `parameters` is
  // consumed. Nothing is sent while the object is not exported.
  void EmitSignal(const char* name, GVariant* parameters);

  // Must answer the invocation (GDBus takes it over with the answer).
  virtual void HandleCall(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) = 0;
  // Only names the introspection declares readable reach this.
  virtual GVariant* ReadProperty(const char* name) = 0;

 private:
  static void OnMethodCall(GDBusConnection*, const char* sender, const char* path, const char* interface,
                           const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                           gpointer self);
  static GVariant* OnGetProperty(GDBusConnection*, const char* sender, const char* path, const char* interface,
                                 const char* property, GError** error, gpointer self);

  GDBusNodeInfo* node_ = nullptr;
  std::string path_;
  GDBusConnection* connection_ = nullptr;
  guint registration_id_ = 0;
};

// D-Bus strings must be UTF-8: invalid sequences become U+FFFD.
std::string ValidUtf8(const std::string& text);

// One size of the icon: ARGB32 in network byte order (A, R, G, B bytes).
struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> argb;
};

// The image at its own size (larger ones are scaled down while decoding)
// plus smaller copies at the sizes panels draw; empty when the bytes are not
// an image gdk-pixbuf can read.
std::vector<Pixmap> DecodePixmaps(const std::vector<uint8_t>& image);
// The pixmaps as the item and tool tip carry them: a(iiay), floating.
GVariant* PixmapsVariant(const std::vector<Pixmap>& pixmaps);

// The object /StatusNotifierItem (org.kde.StatusNotifierItem).
class StatusItem : public BusObject {
 public:
  static constexpr const char* kPath = "/StatusNotifierItem";

  explicit StatusItem(TrayOptions options);

  void SetPixmaps(std::vector<Pixmap> pixmaps);
  void SetTooltip(std::string text);
  void SetTitle(std::string title);
  void SetStatus(ItemStatus status);
  void OnActivate(std::function<void()> handler) { on_activate_ = std::move(handler); }

 private:
  void HandleCall(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) override;
  GVariant* ReadProperty(const char* name) override;
  GVariant* ToolTipVariant() const;

  TrayOptions options_;
  std::vector<Pixmap> pixmaps_;
  std::string tooltip_;
  ItemStatus status_ = ItemStatus::Active;
  std::function<void()> on_activate_;
};

struct MenuEntry {
  int id = 0;
  std::string label;
  std::string tooltip;
  bool visible = true;
  std::function<void()> on_click;
};

// The object /MenuBar (com.canonical.dbusmenu): a flat list of entries
// under the root item 0.
class DbusMenu : public BusObject {
 public:
  static constexpr const char* kPath = "/MenuBar";

  DbusMenu();

  int Add(std::string label, std::string tooltip, std::function<void()> on_click);
  // False for an id that names no entry.
  bool SetVisible(int id, bool visible);

 private:
  void HandleCall(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) override;
  GVariant* ReadProperty(const char* name) override;

  const MenuEntry* Find(int id) const;
  // The root or an entry.
  bool Known(int id) const;
  GVariant* Properties(int id, GVariant* names) const;
  GVariant* Layout(int id, int depth, GVariant* names) const;
  // The click handler to run for an event, or an empty one; false for an
  // unknown id.
  bool HandlerFor(int id, const char* event, std::function<void()>& handler) const;

  void GetLayout(GVariant* parameters, GDBusMethodInvocation* invocation);
  void GetGroupProperties(GVariant* parameters, GDBusMethodInvocation* invocation);
  void GetProperty(GVariant* parameters, GDBusMethodInvocation* invocation);
  void Event(GVariant* parameters, GDBusMethodInvocation* invocation);
  void EventGroup(GVariant* parameters, GDBusMethodInvocation* invocation);
  void AboutToShow(GVariant* parameters, GDBusMethodInvocation* invocation);
  void AboutToShowGroup(GVariant* parameters, GDBusMethodInvocation* invocation);

  std::vector<MenuEntry> entries_;
  uint32_t revision_ = 1;
};

}  // namespace kv::tray::internal
