// The page binding's wire: calls the pages post and the scripts that answer.
#include <gtest/gtest.h>

#include "window/internal.h"

namespace kv::window::detail {
namespace {

TEST(PageBridge, CallsAreParsedAndMisshapenOnesRefused) {
  auto call = ParseCall(R"({"id": 7, "method": "GoAction", "args": ["tunnelstart"]})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 7);
  EXPECT_EQ(call->method, "GoAction");
  EXPECT_EQ(call->args, nlohmann::json::array({"tunnelstart"}));
  EXPECT_EQ(ParseCall(R"({"id": 1, "method": "Config"})")->args, nlohmann::json::array());

  for (const char* bad : {"", "not json", "[1,2]", R"({"method": "Config"})", R"({"id": "1", "method": "Config"})",
                          R"({"id": 1})", R"({"id": 1, "method": "Config", "args": {"a": 1}})"})
    EXPECT_FALSE(ParseCall(bad)) << bad;
}

TEST(PageBridge, AnswersAndEventsAreScriptCallsWithJsonValues) {
  EXPECT_EQ(ResolveScript(3, nlohmann::json{{"Authenticated", true}}),
            R"(window.__kalvestaBridge && window.__kalvestaBridge.resolve(3, true, {"Authenticated":true});)");
  EXPECT_EQ(ResolveScript(4, util::Fail("unknown method X")),
            R"(window.__kalvestaBridge && window.__kalvestaBridge.resolve(4, false, "unknown method X");)");
  // A log line that is not UTF-8, or that tries to close the string, stays data.
  const std::string script = EmitScript("logupdate", nlohmann::json::array({{std::string("bad \xff byte\");alert(1)//")}}));
  EXPECT_EQ(script, "window.__kalvestaBridge && window.__kalvestaBridge.emit(\"logupdate\", "
                    "[[\"bad \xef\xbf\xbd byte\\\");alert(1)//\"]]);");
}

TEST(PageBridge, ContentTypesByExtension) {
  EXPECT_EQ(ContentType("/kalvesta/frontend/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentType("/assets/index-3f2a.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentType("/assets/roboto-latin-400-normal.woff2"), "font/woff2");
  EXPECT_EQ(ContentType("/assets/blob"), "application/octet-stream");
}

}  // namespace
}  // namespace kv::window::detail
