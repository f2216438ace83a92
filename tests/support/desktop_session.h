// A desktop session for the desktop program kalvesta-ui without a screen or
// a user's session: an Xvfb server that keeps its screen in a file the
// caller reads (no X client needed to look at it), and the program's command
// that points it at that display and at a private session bus.
#pragma once

#include <pwd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/build_paths.h"
#include "util/util.h"

namespace kv::testing {

inline const std::string kDesktopProgram = std::string(KV_BINARY_DIR) + "/app/kalvesta-ui";

// The program's home and runtime folders, in the /tmp of whoever runs it.
constexpr const char* kDesktopHome = "/tmp/uihome";
constexpr const char* kDesktopRuntime = "/tmp/uirun";

// Makes both folders, private to the user nobody (run it where the program
// will run).
inline std::vector<std::string> MakeDesktopFoldersCommand() {
  return {"install", "-d", "-o", "nobody", "-g", "nogroup", "-m", "0700", kDesktopHome, kDesktopRuntime};
}

// The login folders' root /run/user as the agent finds it, private to the
// node: a tmpfs over the machine's folder in the node's mount namespace
// (fails where the machine has no /run/user to mount over), with the folder
// of the user nobody in it as the session manager makes it (0700) unless
// told otherwise. Run it in the node, as root.
inline std::vector<std::string> MakeLoginFoldersCommand(bool with_nobodys = true) {
  std::string script = "test -d /run/user && { mountpoint -q /run/user || mount -t tmpfs -o mode=0755 tmpfs /run/user; }";
  if (with_nobodys) script += " && install -d -o nobody -g nogroup -m 0700 /run/user/$(id -u nobody)";
  return {"sh", "-c", script};
}
inline std::string NobodysUid() {
  const passwd* nobody = ::getpwnam("nobody");
  return std::to_string(nobody ? nobody->pw_uid : 65534u);
}
// The desktop program's socket in nobody's login folder.
inline std::string NobodysLoginSocket() { return "/run/user/" + NobodysUid() + "/kalvesta-client.sock"; }

// Xvfb on display :N with a black background, no TCP, and its screen kept
// as an XWD file in fbdir (XvfbScreenFile).
inline std::vector<std::string> XvfbCommand(int display, const std::string& fbdir) {
  return {"Xvfb", fmt::format(":{}", display), "-screen", "0", "800x700x24", "-br", "-nolisten", "tcp",
          "-fbdir", fbdir};
}
inline std::string XvfbScreenFile(const std::string& fbdir) { return fbdir + "/Xvfb_screen0"; }
// The server's socket; it listens once the file is there.
inline std::string XvfbSocket(int display) { return fmt::format("/tmp/.X11-unix/X{}", display); }

// kalvesta-ui as the user nobody, who may not read the configuration file
// and gets it from the agent: on the display, with the bus, in the folders
// above.
inline std::vector<std::string> DesktopProgramCommand(int display, const std::string& bus_address) {
  return {"env",
          fmt::format("DISPLAY=:{}", display),
          "DBUS_SESSION_BUS_ADDRESS=" + bus_address,
          std::string("HOME=") + kDesktopHome,
          std::string("XDG_RUNTIME_DIR=") + kDesktopRuntime,
          "setpriv",
          "--reuid=nobody",
          "--regid=nogroup",
          "--clear-groups",
          kDesktopProgram};
}

// A screen read from an XWD file, as 0xRRGGBB values row by row.
struct Screen {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;

  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Area&) const = default;
};

namespace detail {

inline uint32_t BigEndian32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// One colour channel of a pixel: the bits of mask, scaled to 8 bits.
inline uint32_t Channel(uint32_t pixel, uint32_t mask) {
  if (mask == 0) return 0;
  const int shift = __builtin_ctz(mask);
  const uint32_t max = mask >> shift;
  return ((pixel & mask) >> shift) * 255 / max;
}

}  // namespace detail

// Reads a 24- or 32-bit TrueColor ZPixmap XWD file (what Xvfb's -fbdir
// keeps): a header of 25 big-endian 32-bit fields, the window's name up to
// the header's size, ncolors 12-byte colour entries, then the rows.
inline util::Result<Screen> ReadXwd(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  enum Field {
    kHeaderSize = 0, kVersion = 1, kFormat = 2, kWidth = 4, kHeight = 5, kByteOrder = 7, kBitsPerPixel = 11,
    kBytesPerLine = 12, kRedMask = 14, kGreenMask = 15, kBlueMask = 16, kColours = 19, kFields = 25
  };
  if (bytes.size() < kFields * 4) return util::Fail(fmt::format("{}: {} bytes, no XWD header", path, bytes.size()));
  auto field = [&](Field f) { return detail::BigEndian32(bytes, static_cast<size_t>(f) * 4); };
  constexpr uint32_t kZPixmap = 2;
  if (field(kVersion) != 7 || field(kFormat) != kZPixmap || field(kBitsPerPixel) != 32)
    return util::Fail(fmt::format("{}: not a 32-bit ZPixmap XWD file", path));
  const uint64_t width = field(kWidth), height = field(kHeight), line = field(kBytesPerLine);
  const uint64_t data = uint64_t{field(kHeaderSize)} + uint64_t{field(kColours)} * 12;
  if (width == 0 || width > 16384 || height > 16384 || line < width * 4 || data + line * height > bytes.size())
    return util::Fail(fmt::format("{}: {}x{} pixels do not fit in {} bytes", path, width, height, bytes.size()));
  const bool msb_first = field(kByteOrder) == 1;
  const uint32_t red = field(kRedMask), green = field(kGreenMask), blue = field(kBlueMask);
  Screen screen{static_cast<int>(width), static_cast<int>(height), {}};
  screen.pixels.reserve(width * height);
  for (uint64_t y = 0; y < height; ++y) {
    for (uint64_t x = 0; x < width; ++x) {
      uint32_t pixel = detail::BigEndian32(bytes, data + y * line + x * 4);
      if (!msb_first) pixel = __builtin_bswap32(pixel);
      screen.pixels.push_back(detail::Channel(pixel, red) << 16 | detail::Channel(pixel, green) << 8 |
                              detail::Channel(pixel, blue));
    }
  }
  return screen;
}

// The smallest area holding every pixel that is not black; none on a black
// screen.
inline std::optional<Area> DrawnArea(const Screen& screen) {
  int left = screen.width, top = screen.height, right = -1, bottom = -1;
  for (int y = 0; y < screen.height; ++y) {
    for (int x = 0; x < screen.width; ++x) {
      if (screen.At(x, y) == 0) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return std::nullopt;
  return Area{left, top, right - left + 1, bottom - top + 1};
}

inline size_t DistinctColours(const Screen& screen, const Area& area) {
  std::set<uint32_t> colours;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x) colours.insert(screen.At(x, y));
  return colours.size();
}

}  // namespace kv::testing
