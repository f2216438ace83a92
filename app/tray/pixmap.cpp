// The icon's image turned into the ARGB pixmaps the item carries.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <array>

#include "logging/logging.h"
#include "tray/internal.h"

namespace kv::tray::internal {
namespace {

// Larger images are scaled down while decoding: a huge image would cost its
// full size in memory and would not fit a bus message, and no panel draws
// an icon that large.
constexpr int kMaxSide = 512;
// The sizes panels commonly draw, so a host need not scale the big copy.
constexpr std::array<int, 3> kPanelSides = {48, 24, 22};

void CapSize(GdkPixbufLoader* loader, int width, int height, gpointer) {
  int side = std::max(width, height);
  if (side <= kMaxSide) return;
  gdk_pixbuf_loader_set_size(loader, std::max(1, width * kMaxSide / side), std::max(1, height * kMaxSide / side));
}

GdkPixbuf* Load(const std::vector<uint8_t>& image) {
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
  g_signal_connect(loader, "size-prepared", G_CALLBACK(CapSize), nullptr);
  g_autoptr(GError) error = nullptr;
  bool done = gdk_pixbuf_loader_write(loader, image.data(), image.size(), &error) &&
              gdk_pixbuf_loader_close(loader, &error);
  if (!done) {  // a failed write closes the loader itself
    logging::Debug("tray - the icon cannot be read: {}", error ? error->message : "unknown format");
    return nullptr;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  return pixbuf ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr;
}

Pixmap ToArgb(GdkPixbuf* pixbuf) {
  Pixmap pixmap{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), {}};
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool has_alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const int rowstride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  pixmap.argb.reserve(static_cast<size_t>(pixmap.width) * pixmap.height * 4);
  for (int y = 0; y < pixmap.height; ++y) {
    const guint8* p = pixels + static_cast<size_t>(y) * rowstride;
    for (int x = 0; x < pixmap.width; ++x, p += channels) {
      pixmap.argb.insert(pixmap.argb.end(), {has_alpha ? p[3] : guint8{0xff}, p[0], p[1], p[2]});
    }
  }
  return pixmap;
}

}  // namespace

std::vector<Pixmap> DecodePixmaps(const std::vector<uint8_t>& image) {
  if (image.empty()) return {};
  g_autoptr(GdkPixbuf) pixbuf = Load(image);
  // Pixmaps are 8-bit RGB(A); anything else gdk-pixbuf may hand out is refused.
  if (pixbuf == nullptr || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_n_channels(pixbuf) < 3) {
    return {};
  }
  std::vector<Pixmap> pixmaps{ToArgb(pixbuf)};
  const int width = pixmaps.front().width;
  const int height = pixmaps.front().height;
  const int side = std::max(width, height);
  for (int panel_side : kPanelSides) {
    if (panel_side >= side) continue;
    g_autoptr(GdkPixbuf) scaled = gdk_pixbuf_scale_simple(pixbuf, std::max(1, width * panel_side / side),
                                                          std::max(1, height * panel_side / side),
                                                          GDK_INTERP_HYPER);
    if (scaled != nullptr) pixmaps.push_back(ToArgb(scaled));
  }
  return pixmaps;
}

GVariant* PixmapsVariant(const std::vector<Pixmap>& pixmaps) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const Pixmap& pixmap : pixmaps) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height, bytes);
  }
  return g_variant_builder_end(&builder);
}

}  // namespace kv::tray::internal
