// Page templates: checked and split into blocks once at start (or read
// afresh in development mode), and rendered inside the layout.
#include <sodium.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "handlers/handlers.h"
#include "handlers/site_detail.h"
#include "logging/logging.h"
#include "util/util.h"

namespace kv::handlers {
namespace {

constexpr std::string_view kLayoutFile = "app-layout.html";
constexpr std::string_view kDefaultTitle = "Kalvesta Edge Node";

// One Mustache tag: its kind ('#', '^', '/', '>', '!', '&', '{' or 0 for a
// plain value), its trimmed name and where it starts and ends.
struct Tag {
  char kind = 0;
  std::string name;
  size_t begin = 0, end = 0;
};

int LineOf(std::string_view text, size_t pos) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
}

util::Result<std::vector<Tag>> ScanTags(std::string_view text) {
  std::vector<Tag> tags;
  for (size_t pos = text.find("{{"); pos != std::string_view::npos; pos = text.find("{{", pos)) {
    const bool triple = text.substr(pos, 3) == "{{{";
    const std::string_view open = triple ? "{{{" : "{{";
    const std::string_view close = triple ? "}}}" : "}}";
    const size_t close_at = text.find(close, pos + open.size());
    if (close_at == std::string_view::npos) return util::Fail(fmt::format("line {}: tag not closed", LineOf(text, pos)));
    std::string inner = util::TrimSpace(text.substr(pos + open.size(), close_at - pos - open.size()));
    Tag tag{triple ? '{' : char(0), "", pos, close_at + close.size()};
    if (!triple && !inner.empty() && std::string_view("#^/>!&=").find(inner[0]) != std::string_view::npos) {
      tag.kind = inner[0];
      inner = util::TrimSpace(std::string_view(inner).substr(1));
    }
    if (tag.kind == '=') return util::Fail(fmt::format("line {}: delimiter changes are not used", LineOf(text, pos)));
    if (tag.kind != '!' && inner.empty()) return util::Fail(fmt::format("line {}: tag without a name", LineOf(text, pos)));
    tag.name = inner;
    tags.push_back(std::move(tag));
    pos = tags.back().end;
  }
  return tags;
}

// Sections open and close in order, all closed at the end.
util::Status CheckSections(std::string_view text) {
  auto tags = ScanTags(text);
  if (!tags) return std::unexpected(tags.error());
  std::vector<const Tag*> open;
  for (const Tag& tag : *tags) {
    if (tag.kind == '#' || tag.kind == '^') open.push_back(&tag);
    if (tag.kind != '/') continue;
    if (open.empty() || open.back()->name != tag.name)
      return util::Fail(fmt::format("line {}: {{{{/{}}}}} closes no open section", LineOf(text, tag.begin), tag.name));
    open.pop_back();
  }
  if (!open.empty())
    return util::Fail(fmt::format("line {}: section {} not closed", LineOf(text, open.back()->begin), open.back()->name));
  return {};
}

// The page's {{!block NAME}} ... {{!end}} parts.
util::Result<std::map<std::string, std::string>> SplitBlocks(std::string_view page) {
  auto tags = ScanTags(page);
  if (!tags) return std::unexpected(tags.error());
  std::map<std::string, std::string> blocks;
  const Tag* open = nullptr;
  for (const Tag& tag : *tags) {
    if (tag.kind != '!') continue;
    const std::vector<std::string_view> words = util::SplitFields(tag.name);
    if (words.size() == 2 && words[0] == "block") {
      if (open != nullptr) return util::Fail(fmt::format("line {}: block inside a block", LineOf(page, tag.begin)));
      open = &tag;
    } else if (words.size() == 1 && words[0] == "end") {
      if (open == nullptr) return util::Fail(fmt::format("line {}: end without a block", LineOf(page, tag.begin)));
      const std::string name(util::SplitFields(open->name)[1]);
      const std::string_view body = page.substr(open->end, tag.begin - open->end);
      if (auto ok = CheckSections(body); !ok)
        return util::Fail(fmt::format("block {}: {}", name, ok.error().msg));
      blocks[name] = std::string(body);
      open = nullptr;
    }
  }
  if (open != nullptr) return util::Fail(fmt::format("line {}: block not ended", LineOf(page, open->begin)));
  if (!blocks.contains("content")) return util::Fail("the page has no content block");
  return blocks;
}

// The page table of BuildTemplatesHTML.
struct PageTable {
  std::shared_mutex mu;
  std::map<std::string, PageTemplate, std::less<>> pages;
};
PageTable& Pages() {
  static PageTable table;
  return table;
}

std::optional<std::string_view> EmbeddedTemplate(std::string_view name) {
  for (const embedded::File& file : embedded::Templates())
    if (file.path == name) return file.bytes;
  return std::nullopt;
}

// "_NAME.html" is the shared part NAME.
std::optional<std::string> SharedPartName(std::string_view file) {
  if (!file.starts_with('_') || !file.ends_with(".html") || file.find('/') != std::string_view::npos)
    return std::nullopt;
  return std::string(file.substr(1, file.size() - 1 - 5));
}

std::map<std::string, std::string> EmbeddedSharedParts() {
  std::map<std::string, std::string> parts;
  for (const embedded::File& file : embedded::Templates())
    if (auto name = SharedPartName(file.path)) parts[*name] = std::string(file.bytes);
  return parts;
}

util::Result<std::map<std::string, std::string>> SharedPartsIn(const std::string& dir) {
  std::map<std::string, std::string> parts;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    auto name = SharedPartName(entry.path().filename().string());
    if (!name) continue;
    auto text = util::ReadFile(entry.path().string());
    if (!text) return std::unexpected(text.error());
    parts[*name] = std::move(*text);
  }
  if (ec) return util::Fail(fmt::format("read {}: {}", dir, ec.message()));
  return parts;
}

std::optional<PageTemplate> StoredPage(const std::string& page) {
  std::shared_lock lock(Pages().mu);
  auto it = Pages().pages.find(page);
  if (it == Pages().pages.end()) it = Pages().pages.find(std::string_view("error.html"));
  if (it == Pages().pages.end()) return std::nullopt;
  return it->second;
}

util::Result<PageTemplate> PageFor(const Site& site, const std::string& page) {
  if (config::DevMode()) {
    auto parsed = loadTemplateDevMode(site.dev_template_dir, page);
    if (!parsed) {
      logging::Debug("Error parsing template {}: {}", page, parsed.error().msg);
      logging::Debug("Files: [{}/{} {}/{}]", site.dev_template_dir, kLayoutFile, site.dev_template_dir, page);
    }
    return parsed;
  }
  if (auto stored = StoredPage(page)) return *stored;
  return util::Fail(fmt::format("no template {}", page));
}

void InternalError(httpd::Response& res) {
  res.status = 500;
  res.SetContent("Internal Server Error", "text/plain; charset=utf-8");
}

}  // namespace

util::Result<PageTemplate> ParsePage(std::string_view layout, std::string_view page,
                                     const std::map<std::string, std::string>& shared) {
  if (auto ok = CheckSections(layout); !ok) return util::Wrap("app-layout.html: ", ok.error());
  auto blocks = SplitBlocks(page);
  if (!blocks) return std::unexpected(blocks.error());
  for (const auto& [name, text] : shared) {
    if (auto ok = CheckSections(text); !ok) return util::Fail(fmt::format("_{}.html: {}", name, ok.error().msg));
    if (!blocks->emplace(name, text).second) return util::Fail(fmt::format("block {} hides the shared part", name));
  }
  if (!blocks->contains("title")) (*blocks)["title"] = std::string(kDefaultTitle);
  return PageTemplate{std::string(layout), std::move(*blocks)};
}

std::vector<std::string> GetAllHTMLTemplates() {
  std::vector<std::string> names;
  for (const embedded::File& file : embedded::Templates()) {
    const std::string_view name = file.path;
    if (name.ends_with(".html") && name != kLayoutFile && !name.starts_with('_') &&
        name.find('/') == std::string_view::npos)
      names.emplace_back(name);
  }
  std::ranges::sort(names);
  return names;
}

size_t BuildTemplatesHTML() {
  const std::string_view layout = EmbeddedTemplate(kLayoutFile).value_or("");
  const std::map<std::string, std::string> shared = EmbeddedSharedParts();
  std::map<std::string, PageTemplate, std::less<>> pages;
  for (const std::string& name : GetAllHTMLTemplates()) {
    auto parsed = ParsePage(layout, *EmbeddedTemplate(name), shared);
    if (!parsed) {
      fmt::print("Error Compiling Templates: {}: {}\n", name, parsed.error().msg);
      continue;
    }
    pages.emplace(name, std::move(*parsed));
  }
  const size_t count = pages.size();
  {
    std::unique_lock lock(Pages().mu);
    Pages().pages = std::move(pages);
  }
  logging::Debug("parsed {} html templates", count);
  return count;
}

util::Result<PageTemplate> loadTemplateDevMode(const std::string& dir, const std::string& page) {
  // A page name is one file of the folder, never a path out of it.
  if (page.find('/') != std::string::npos || page.starts_with(".")) return util::Fail("bad page name " + page);
  auto layout = util::ReadFile(dir + "/" + std::string(kLayoutFile));
  if (!layout) return std::unexpected(layout.error());
  auto text = util::ReadFile(dir + "/" + page);
  if (!text) return std::unexpected(text.error());
  auto shared = SharedPartsIn(dir);
  if (!shared) return std::unexpected(shared.error());
  return ParsePage(*layout, *text, *shared);
}

namespace {

// On the plain site, the same page on the HTTPS port under the name the
// browser used (the router admits only the node's own names); else empty.
std::string SecureSiteLink(const httpd::Request& req, const Site& site) {
  if (req.secure || !site.edge_config) return {};
  const std::string tls_port = site.edge_config().Server.TLSPort;
  const std::string name = detail::UrlHost(req.Header("Host"));
  if (tls_port.empty() || name.empty()) return {};
  return fmt::format("https://{}:{}{}", name, tls_port, req.target.empty() ? "/" : req.target);
}

// A fresh nonce for the page's own inline scripts: 18 random bytes in base64url.
std::string ScriptNonce() {
  unsigned char bytes[18];
  randombytes_buf(bytes, sizeof bytes);
  char text[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_URLSAFE)];
  sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE);
  return text;
}

}  // namespace

void renderTemplate(const httpd::Request& req, httpd::Response& res, const Site& site, const std::string& page,
                    mstch::map data) {
  auto tmpl = PageFor(site, page);
  if (!tmpl) {
    fmt::print("Error loading template: {}\n", tmpl.error().msg);
    InternalError(res);
    return;
  }
  data["Version"] = config::Version();
  data["Build"] = config::Build();
  data["NodeType"] = config::NodeType();
  data["AdminSite"] = site.node_config ? site.node_config().ConfigServer : std::string();
  data["HelpSite"] = config::SettingOr("KALVESTA_HELP_URL", "https://docs.kalvesta.net");
  data["Hostname"] = detail::HostName();  // as the host has it, never title-cased
  data["SecureSite"] = SecureSiteLink(req, site);
  for (auto& [name, fn] : newFuncMap()) data.emplace(name, fn);
  // Every form sends the session's token back; the layout's scripts and
  // the page's own carry the nonce its content policy admits.
  data["csrf"] = site.sessions != nullptr ? site.sessions->FormToken(req, res) : std::string();
  const std::string nonce = ScriptNonce();
  data["cspnonce"] = nonce;
  try {
    res.SetContent(mstch::render(tmpl->layout, data, tmpl->blocks), "text/html; charset=utf-8");
    res.SetHeader("Content-Security-Policy", PageSecurityPolicy(nonce));
  } catch (const std::exception& e) {
    fmt::print("Error executing template: {}\n", e.what());
    InternalError(res);
  }
}

}  // namespace kv::handlers
