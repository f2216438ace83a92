// The desktop program's icon in the system tray: a status notifier item on
// the session bus with its menu, for tray hosts that speak the item and menu
// interfaces (the watcher "org.kde.StatusNotifierWatcher").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kv::tray {

struct TrayOptions {
  std::string id = "kalvesta";                // the item's Id property
  std::string title = "Kalvesta";             // the item's Title property
  std::string icon_name = "kalvesta";         // the theme icon name, used beside the pixmap
};

// What the item tells the host about itself: Passive may be hidden by the
// host, NeedsAttention asks it to draw the user's eye.
enum class ItemStatus { Passive, Active, NeedsAttention };

// Lives on the GLib main context of the thread that calls Start (the
// desktop's main loop); every handler runs there, and the tray starts no
// threads of its own. Without a watcher the item waits: it registers
// whenever a watcher appears, again after the watcher restarts. Without a
// session bus Start fails and the program goes on without a tray.
class Tray {
 public:
  explicit Tray(TrayOptions options = {});
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Adds one menu entry; returns its id for ShowItem/HideItem. Entries keep
  // the order they were added in.
  int AddMenuItem(const std::string& title, const std::string& tooltip, std::function<void()> on_click);
  void ShowItem(int id);
  void HideItem(int id);

  // PNG bytes; an image that cannot be read leaves the item without one.
  void SetIcon(const std::vector<uint8_t>& png);
  // The tool tip's text (its title line).
  void SetTooltip(const std::string& text);
  void SetTitle(const std::string& title);
  void SetStatus(ItemStatus status);
  // A (left) click on the icon: the host's Activate call.
  void OnActivate(std::function<void()> handler);

  // Connects to the session bus, owns a name of its own, exports the item
  // and its menu, and registers with the watcher now or when it appears.
  // False (with a debug log line) when there is no session bus. After the
  // bus went away, Start may be called again.
  bool Start();
  // Unexports and releases the name.
  void Stop();
  // A watcher has accepted the item.
  bool Registered() const;
  // The bus name the item is known by ("org.kde.StatusNotifierItem-PID-N");
  // empty before Start.
  std::string ServiceName() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::tray
