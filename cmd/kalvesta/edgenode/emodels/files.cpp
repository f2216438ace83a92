// Replacing a file without losing one that no longer decodes.
#include "emodels/detail.h"
#include "logging/logging.h"

namespace kv::emodels::detail {

util::Status KeepIfBroken(const std::string& path, const std::function<bool(std::string_view)>& decodes) {
  auto bytes = util::ReadFile(path);
  if (!bytes || bytes->empty() || decodes(*bytes)) return {};  // nothing there worth keeping
  auto copy = util::KeepBrokenCopy(path, *bytes);
  if (!copy) {
    logging::Error("{} does not decode and no copy of it could be kept ({}); it is not replaced", path,
                   copy.error().msg);
    return util::Fail(fmt::format("{} does not decode and no copy of it could be kept: {}", path, copy.error().msg));
  }
  logging::Warn("{} did not decode; kept it as {} before replacing it", path, *copy);
  return {};
}

}  // namespace kv::emodels::detail
