// One HTTP exchange as the module's two transports see it: our own plain
// HTTP/1.1 client, and the HTTPS client in the separately loaded TLS module
// (kv_netwk_tls). Only standard types here: the TLS module includes this
// header and links none of the module's libraries. Not part of the face.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kv::netwk::exchange {

// Answers larger than this are cut off as an error: no answer of the central
// server or of a peer comes near it.
inline constexpr std::size_t kMaxBody = 64u << 20;

struct Request {
  std::string method;     // "GET", "POST" or "HEAD"
  std::string url;        // as the caller gave it, for error texts
  std::string authority;  // "host", "host:port", "[v6]:port"
  std::string host;       // without brackets
  int port = 0;
  std::string path;  // "/path?query", at least "/"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds limit{0};  // the whole exchange
  std::string ca_file;                 // HTTPS only: extra trusted roots
};

// An answer with any status, or a transport failure in `error`.
struct Outcome {
  bool ok = false;
  int status = 0;
  std::string body;
  std::string location;
  std::string error;  // the whole text, as "Post \"URL\": connection refused"
};

// "Post", "Get", "Head": how error texts name the request.
inline std::string MethodWord(const std::string& method) {
  return method == "POST" ? "Post" : method == "GET" ? "Get" : "Head";
}

// The TLS module's only entry point, looked up by this name. Both sides are
// built from this tree with the same compiler and standard library.
inline constexpr const char* kTLSEntryPoint = "kv_netwk_tls_exchange";
using TLSEntryPoint = void (*)(const Request& request, Outcome& outcome);

}  // namespace kv::netwk::exchange
