// Helpers of the util tests: temp folders and files, a thread-safe text sink.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

#include "support/temp_dir.h"

namespace kv::util::testing {

using kv::testing::AppendText;
using kv::testing::TempDir;
using kv::testing::WriteText;

// An ostream one thread writes while another reads what it has so far.
class SyncSink : public std::ostream {
 public:
  SyncSink() : std::ostream(&buf_) {}
  std::string Text() const {
    std::lock_guard lock(buf_.mu);
    return buf_.text;
  }

 private:
  struct Buf : std::streambuf {
    mutable std::mutex mu;
    std::string text;
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) {
        std::lock_guard lock(mu);
        text += traits_type::to_char_type(c);
      }
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mu);
      text.append(s, static_cast<size_t>(n));
      return n;
    }
  };
  Buf buf_;
};

}  // namespace kv::util::testing
