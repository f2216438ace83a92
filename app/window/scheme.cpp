// kalvesta://app/...: the pages, straight from the resources linked into
// the program; nothing is read from disk.
#include <gio/gio.h>

#include <string>

#include "logging/logging.h"
#include "window/internal.h"

namespace kv::window::detail {
namespace {

struct SchemeRoot {
  std::string root;
};

// The resource path of a request, or empty for one that climbs out.
std::string ResourcePath(const std::string& root, std::string path) {
  if (path.empty() || path == "/") path = "/index.html";
  if (path.find("..") != std::string::npos) return {};
  return root + path;
}

void Fail(WebKitURISchemeRequest* request, const std::string& what) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, what.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void OnRequest(WebKitURISchemeRequest* request, gpointer data) {
  const auto* scheme = static_cast<const SchemeRoot*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string resource = ResourcePath(scheme->root, path ? path : "");
  GBytes* bytes =
      resource.empty() ? nullptr : g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) {
    logging::Debug("page file not found: {}", path ? path : "");
    Fail(request, std::string("not found: ") + (path ? path : ""));
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_content_type(response, std::string(ContentType(resource)).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

std::string_view ContentType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".woff2", "font/woff2"},
      {".woff", "font/woff"},                {".json", "application/json"},
      {".ico", "image/x-icon"},
  };
  for (const auto& [ext, type] : kTypes)
    if (path.ends_with(ext)) return type;
  return "application/octet-stream";
}

void RegisterScheme(WebKitWebContext* context, const std::string& root) {
  // Lives as long as the context, which lives as long as the program.
  auto* scheme = new SchemeRoot{root};
  webkit_web_context_register_uri_scheme(context, kScheme, OnRequest, scheme, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace kv::window::detail
