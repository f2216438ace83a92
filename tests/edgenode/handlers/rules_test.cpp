// The site's pure rules: path cleaning, content types, the names the site
// answers under and the same-origin check, the template functions, the
// template checks, and what the build embedded.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>

#include "handlers/handlers.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "util/util.h"

namespace kv::handlers {
namespace {

TEST(CleanPath, ResolvesDotsAndDoubledSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},           {"", "/"},                {"/status", "/status"},   {"//status", "/status"},
      {"/a/../status", "/status"}, {"/../../etc/passwd", "/etc/passwd"}, {"/./robots.txt", "/robots.txt"},
      {"/css//x.css", "/css/x.css"}, {"/css/", "/css/"}, {"/a/b/..", "/a"},  {"/a/.", "/a"},
      {"status", "/status"},  {"/..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(ContentType, ByExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"css/bootstrap.min.css", "text/css; charset=utf-8"},
      {"js/jquery.min.js", "text/javascript; charset=utf-8"},
      {"images/kalvesta.svg", "image/svg+xml"},
      {"favicon.ico", "image/x-icon"},
      {"css/fonts/roboto-latin-400-normal.woff2", "font/woff2"},
      {"IMAGES/LOGO.PNG", "image/png"},
      {"robots.txt", "text/plain; charset=utf-8"},
      {"noextension", "application/octet-stream"},
      {"dir.d/noextension", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(ContentType(path), type) << path;
}

TEST(HostAllowed, TheNodesNamesWithOrWithoutAPortAndNothingElse) {
  const std::vector<std::string> names = {"edge-5", "10.0.0.2", "fd00::2", "localhost", "127.0.0.1", "::1"};
  const std::pair<std::string, bool> cases[] = {
      {"edge-5", true},
      {"edge-5:88", true},
      {"EDGE-5", true},
      {"edge-5.", true},
      {"10.0.0.2", true},
      {"10.0.0.2:8088", true},
      {"[fd00::2]:88", true},
      {"[fd00:0:0::2]", true},  // another spelling of the address
      {"[::1]:88", true},
      {"localhost:88", true},
      {" 127.0.0.1:88 ", true},
      {"evil.example", false},
      {"edge-5.evil.example", false},
      {"evil-edge-5", false},
      {"10.0.0.3", false},
      {"10.0.0.2.nip.io", false},
      {"0x0a000002", false},
      {"fd00::2", false},  // an IPv6 address needs its brackets
      {"[edge-5]", false},
      {"edge-5:", false},
      {"edge-5:x", false},
      {"edge-5:88:88", false},
      {"edge-5:99999", false},
      {"user@edge-5", false},
      {"", false},
  };
  for (const auto& [host, allowed] : cases) EXPECT_EQ(HostAllowed(host, names), allowed) << host;
}

TEST(SameOrigin, OriginOrElseRefererMustNameTheSiteItself) {
  const auto request = [](bool secure, std::string host, std::string origin, std::string referer) {
    httpd::Request req;
    req.secure = secure;
    if (!host.empty()) req.headers.emplace("Host", host);
    if (!origin.empty()) req.headers.emplace("Origin", origin);
    if (!referer.empty()) req.headers.emplace("Referer", referer);
    return req;
  };
  const struct {
    bool secure;
    std::string host, origin, referer;
    bool same;
  } cases[] = {
      {false, "10.0.0.2:88", "http://10.0.0.2:88", "", true},
      {false, "10.0.0.2", "http://10.0.0.2", "", true},
      {false, "10.0.0.2:80", "http://10.0.0.2", "", true},
      {false, "10.0.0.2", "http://10.0.0.2:80", "", true},
      {false, "Edge-5:88", "http://edge-5:88", "", true},
      {true, "edge-5:8443", "https://edge-5:8443", "", true},
      {true, "edge-5", "https://edge-5:443", "", true},
      {false, "[fd00::2]:88", "http://[fd00::2]:88", "", true},
      {false, "10.0.0.2:88", "", "http://10.0.0.2:88/status?x=1", true},
      {false, "10.0.0.2:88", "", "http://10.0.0.2:88", true},
      {false, "10.0.0.2:88", "http://evil.example", "", false},
      {false, "10.0.0.2:88", "http://evil.example", "http://10.0.0.2:88/status", false},
      {false, "10.0.0.2:88", "null", "", false},
      {false, "10.0.0.2:88", "http://10.0.0.2:8080", "", false},
      {false, "10.0.0.2:88", "http://10.0.0.2", "", false},
      {false, "10.0.0.2:88", "https://10.0.0.2:88", "", false},
      {true, "10.0.0.2:88", "http://10.0.0.2:88", "", false},
      {false, "10.0.0.2:88", "http://edge-5:88", "", false},
      {false, "10.0.0.2:88", "", "http://evil.example/10.0.0.2:88", false},
      {false, "10.0.0.2:88", "", "http://10.0.0.2:88@evil.example/", false},
      {false, "10.0.0.2:88", "", "http://10.0.0.2:88.evil.example/", false},
      {false, "10.0.0.2:88", "", "file:///status", false},
      {false, "10.0.0.2:88", "", "", false},
      {false, "", "http://10.0.0.2:88", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SameOrigin(request(c.secure, c.host, c.origin, c.referer)), c.same)
        << (c.secure ? "TLS " : "") << "Host " << c.host << " Origin " << c.origin << " Referer " << c.referer;
}

TEST(SiteNames, TheHostsNameAddressesMeshNameLoopbackAndTheSetting) {
  ::setenv("KALVESTA_EDGE_SITE_NAMES", "edge.example.lan, other.lan", 1);
  Site site;
  site.interfaces = [] {
    return util::Result<std::vector<netwk::HostInterface>>(std::vector<netwk::HostInterface>{
        {.name = "eth0", .up = true, .addresses = {{{10, 0, 0, 2}, {255, 255, 255, 0}}}},
        {.name = "kwg0",
         .up = true,
         .addresses = {{{100, 64, 0, 5}, {255, 192, 0, 0}},
                       {{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, std::vector<uint8_t>(16, 0xff)}}}});
  };
  site.node_config = [] {
    models::Config config;
    config.Wireguard.PrivateDNS = "edge-5.mesh.test";
    return config;
  };
  const std::vector<std::string> names = SiteNames(site);
  ::unsetenv("KALVESTA_EDGE_SITE_NAMES");
  for (const std::string name : {"localhost", "127.0.0.1", "::1", "10.0.0.2", "100.64.0.5", "fd00::2",
                                 "edge-5.mesh.test", "edge.example.lan", "other.lan"})
    EXPECT_NE(std::ranges::find(names, name), names.end()) << name;
  const std::string host = util::TrimSpace(util::ReadFile("/proc/sys/kernel/hostname").value_or(""));
  if (!host.empty()) EXPECT_NE(std::ranges::find(names, host), names.end()) << host;
  EXPECT_FALSE(HostAllowed("evil.example", names));
}

TEST(TemplateFunctions, TextFunctions) {
  EXPECT_EQ(Abbrev(25, "A Vendor With A Rather Long Registered Name"), "A Vendor With A Rather...");
  EXPECT_EQ(Abbrev(25, "Short Vendor"), "Short Vendor");
  EXPECT_EQ(Abbrev(5, "abcde"), "abcde");
  EXPECT_EQ(Abbrev(5, "abcdef"), "ab...");
  EXPECT_EQ(Abbrev(5, "äöüßé-more"), "äö...") << "counts characters, never cuts one";
  EXPECT_EQ(Abbrev(2, "abcdef"), "ab");

  EXPECT_EQ(Title("edge node one"), "Edge Node One");
  EXPECT_EQ(Title("mixed-CASE words_x"), "Mixed-CASE Words_x");

  EXPECT_EQ(SafeHTML(R"(<a href="x">Tom & Jerry's</a>)"), "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  EXPECT_EQ(SafeURL("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");

  EXPECT_TRUE(HasRole("Admin,Tech", "Tech"));
  EXPECT_FALSE(HasRole("Admin", "Tech"));

  EXPECT_GE(Year(), 2024);
  EXPECT_FALSE(Cache().empty());
  const std::string rendered = mstch::render("{{year}} {{cache}}", newFuncMap());
  EXPECT_EQ(rendered, std::to_string(Year()) + " " + Cache());
}

TEST(TemplateFunctions, TimeValuesStandBesideTheField) {
  mstch::map view;
  AddTimeFuncs(view, "Updated", util::Time::Now());
  AddTimeFuncs(view, "Created", util::Time{});
  EXPECT_EQ(mstch::render("{{#recent.Updated}}new{{/recent.Updated}}{{^recent.Created}} old{{/recent.Created}}", view),
            "new old");
  EXPECT_EQ(mstch::render("{{date.Updated}}", view), util::FormatDate(util::Time::Now()));
  EXPECT_EQ(mstch::render("{{timeago.Created}}", view), util::Timeago(util::Time{}));
}

TEST(ParsePage, SplitsBlocksAndRefusesBrokenTemplates) {
  const std::string layout = "<title>{{>title}}</title>{{>content}}";
  auto page = ParsePage(layout, "{{!block content}}<p>{{#Items}}{{Name}}{{/Items}}</p>{{!end}}", {{"part", "x"}});
  ASSERT_TRUE(page) << page.error().msg;
  EXPECT_EQ(page->blocks.at("content"), "<p>{{#Items}}{{Name}}{{/Items}}</p>");
  EXPECT_EQ(page->blocks.at("title"), "Kalvesta Edge Node");
  EXPECT_EQ(page->blocks.at("part"), "x");

  const struct {
    const char* what;
    std::string layout, page;
  } broken[] = {
      {"unclosed tag", layout, "{{!block content}}{{Name{{!end}}"},
      {"section closed by another name", layout, "{{!block content}}{{#a}}{{/b}}{{!end}}"},
      {"section left open", layout, "{{!block content}}{{#a}}{{!end}}"},
      {"close without open", layout, "{{!block content}}{{/a}}{{!end}}"},
      {"block not ended", layout, "{{!block content}}text"},
      {"block in a block", layout, "{{!block content}}{{!block title}}{{!end}}{{!end}}"},
      {"no content block", layout, "{{!block title}}T{{!end}}"},
      {"delimiter change", layout, "{{!block content}}{{=<% %>=}}{{!end}}"},
      {"broken layout", "{{#x}}", "{{!block content}}{{!end}}"},
  };
  for (const auto& c : broken) EXPECT_FALSE(ParsePage(c.layout, c.page)) << c.what;
}

TEST(LoadTemplateDevMode, ReadsTheFolderAfreshAndOnlyItsOwnFiles) {
  kv::testing::TempDir dir;
  kv::testing::WriteText(dir.path() / "app-layout.html", "[{{>title}}|{{>content}}|{{>part}}]");
  kv::testing::WriteText(dir.path() / "_part.html", "shared");
  kv::testing::WriteText(dir.path() / "page.html", "{{!block content}}one{{!end}}");
  auto first = loadTemplateDevMode(dir.path().string(), "page.html");
  ASSERT_TRUE(first) << first.error().msg;
  EXPECT_EQ(mstch::render(first->layout, mstch::map{}, first->blocks), "[Kalvesta Edge Node|one|shared]");
  kv::testing::WriteText(dir.path() / "page.html", "{{!block content}}two{{!end}}");
  EXPECT_EQ(loadTemplateDevMode(dir.path().string(), "page.html")->blocks.at("content"), "two");

  for (const char* bad : {"missing.html", "../page.html", ".hidden.html"})
    EXPECT_FALSE(loadTemplateDevMode(dir.path().string(), bad)) << bad;
}

TEST(Embedded, EveryPageParsesAndAssetsAreInPathOrder) {
  const std::vector<std::string> pages = GetAllHTMLTemplates();
  for (const char* page : {"login.html", "network.html", "status.html"})
    EXPECT_NE(std::ranges::find(pages, page), pages.end()) << page;
  EXPECT_EQ(BuildTemplatesHTML(), pages.size());

  const auto assets = embedded::Assets();
  EXPECT_EQ(std::ranges::adjacent_find(assets, std::ranges::greater_equal{}, &embedded::File::path), assets.end())
      << "the asset route looks paths up by binary search";
  // The embedded bytes are the files' own.
  const auto robots = std::ranges::find(assets, std::string_view("robots.txt"), &embedded::File::path);
  if (robots == assets.end()) GTEST_SKIP() << "no assets staged in this build";
  EXPECT_EQ(robots->bytes, util::ReadFile(std::string(KV_BINARY_DIR) + "/cmd/kalvesta/edgenode/webassets/site/robots.txt").value());
}

}  // namespace
}  // namespace kv::handlers
