#include "logbuffer/logbuffer.h"

#include "util/util.h"

namespace kv::logbuffer {
namespace {

// The date and the blank after it ("2024/08/13 "): the page shows the time.
constexpr std::size_t kDatePrefix = 11;

std::string WithoutDate(std::string line) {
  if (line.size() > kDatePrefix) line.erase(0, kDatePrefix);
  return line;
}

}  // namespace

void CircularBuffer::Push(std::string line) {
  lines_[end_] = std::move(line);
  end_ = (end_ + 1) % kCapacity;
  if (is_full_) start_ = (start_ + 1) % kCapacity;
  else if (end_ == start_) is_full_ = true;
}

std::vector<std::string> CircularBuffer::GetData() const {
  std::vector<std::string> out;
  if (!is_full_) {
    out.reserve(end_);
    for (std::size_t i = 0; i < end_; ++i) out.push_back(WithoutDate(lines_[i]));
    return out;
  }
  out.reserve(kCapacity);
  for (std::size_t i = 0; i < kCapacity; ++i)
    out.push_back(WithoutDate(std::string(util::TrimSpace(lines_[(start_ + i) % kCapacity]))));
  return out;
}

}  // namespace kv::logbuffer
