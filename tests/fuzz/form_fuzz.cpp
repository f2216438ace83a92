// The site's form reader: a device page's form (rows of repeated fields) as
// any LAN host may post it, URL-encoded in the body or in the query.
//
// Input: [shape] [form]. The shape's low bit puts the form in the query
// instead of the body.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "handlers/site_detail.h"
#include "httpd/httpd.h"

namespace {

using namespace kv;

// The fields as a plain reading would have them: pieces between "&", each
// name and value decoded on its own, equal names in the order sent.
std::map<std::string, std::vector<std::string>> Expected(std::string_view form) {
  std::map<std::string, std::vector<std::string>> fields;
  size_t start = 0;
  while (start <= form.size()) {
    size_t end = form.find('&', start);
    if (end == std::string_view::npos) end = form.size();
    const std::string_view pair = form.substr(start, end - start);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      fields[httpd::DecodeURL(pair.substr(0, eq), true)].push_back(httpd::DecodeURL(value, true));
    }
    start = end + 1;
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fuzz::QuietLogs();
    return true;
  }();
  (void)ready;
  fuzz::Input input(data, size);
  const bool in_query = (input.Byte() & 1) != 0;
  const std::string form(input.Rest());
  httpd::Request request;
  request.method = "POST";
  if (in_query) {
    request.target = "/forward/192.168.1.50?" + form;
  } else {
    request.target = "/forward/192.168.1.50";
    request.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
    request.body = form;
  }
  const auto fields = handlers::detail::FormFields(request);
  fuzz::Check(fields == Expected(form), "every field and value is read, equal names in the order sent");
  size_t decoded = 0;
  for (const auto& [name, values] : fields) {
    decoded += name.size();
    for (const std::string& value : values) decoded += value.size();
  }
  fuzz::Check(decoded <= form.size(), "decoding never makes a form larger");
  return 0;
}
