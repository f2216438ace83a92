// The site's pure rules: path cleaning, content types, the template
// functions, the template checks, and what the build embedded.
#include <gtest/gtest.h>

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
