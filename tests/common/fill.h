// Records with every field set away from its default, walked through
// Fields<T>::Visit so a field added later is filled too.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "models/models.h"

namespace kv::common::testing {

class Filler {
 public:
  // Bytes a text encoder could trip on: quotes, control, invalid UTF-8, NUL.
  void Into(std::string& s) { s = "v" + std::to_string(++n_) + "-\"\\\x01\xff\xc3\xa9" + std::string(1, '\0'); }
  void Into(bool& b) { b = true; }
  void Into(int64_t& v) { v = -(int64_t{1} << 40) - ++n_; }
  // Zones east and west of UTC, fractional seconds, instants before 1970.
  void Into(util::Time& t) {
    ++n_;
    const int32_t offset = (n_ % 2 == 0 ? 1 : -1) * (5 * 3600 + 1800);
    t = util::Time::FromUnix(n_ % 3 == 0 ? -86400 * 365 - n_ : 1723530000 + n_, 123456789 + n_, offset);
  }
  template <class T>
  void Into(std::vector<T>& list) {
    list.resize(2);
    for (T& item : list) Into(item);
  }
  template <class T>
  void Into(std::map<std::string, T>& map) {
    for (int i = 0; i < 2; ++i) Into(map["key-" + std::to_string(++n_)]);
  }
  template <models::Record T>
  void Into(T& record) {
    models::Fields<T>::Visit(record, [&](const char*, auto& field) { Into(field); });
  }

 private:
  int n_ = 0;
};

template <class T>
T Filled() {
  T value{};
  Filler().Into(value);
  return value;
}

}  // namespace kv::common::testing
