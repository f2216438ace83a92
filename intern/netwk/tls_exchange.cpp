// The HTTPS exchange, built as a module of its own and loaded by kv_netwk on
// the first https:// request: the web library and OpenSSL it links cost every
// process start time and memory, and most starts never speak HTTPS. Peers
// are checked against the system's trusted roots, or also against the
// request's extra bundle. One time limit covers the whole exchange.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include <httplib.h>

#include "netwk/exchange.h"

namespace {

using kv::netwk::exchange::kMaxBody;
using kv::netwk::exchange::MethodWord;
using kv::netwk::exchange::Outcome;
using kv::netwk::exchange::Request;
using Clock = std::chrono::steady_clock;

std::unique_ptr<httplib::Client> NewClient(const Request& request) {
  auto client = std::make_unique<httplib::Client>("https://" + request.authority);
  if (!client->is_valid()) return nullptr;
  client->set_connection_timeout(request.limit);
  client->set_read_timeout(request.limit);
  client->set_write_timeout(request.limit);
  client->set_keep_alive(false);
  if (!request.ca_file.empty()) client->set_ca_cert_path(request.ca_file);
  return client;
}

std::string Failure(const Request& request, const std::string& cause) {
  return MethodWord(request.method) + " \"" + request.url + "\": " + cause;
}

// The errno text as the rest of the program writes it: "connection refused".
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Why a TCP connection to the server cannot be made, as the kernel says it:
// the library reports every failed connection with one word and keeps the
// reason to itself. One attempt of our own within what is left of the limit.
std::string ConnectFailure(const Request& request, Clock::time_point deadline) {
  const std::string where = "connect to " + request.authority + ": ";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(request.port);
  if (const int rc = ::getaddrinfo(request.host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return "lookup " + request.host + ": " + (rc == EAI_SYSTEM ? ErrnoText(errno) : std::string(::gai_strerror(rc)));
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  int err = ETIMEDOUT;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, POLLOUT, 0};
      socklen_t len = sizeof err;
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) != 1) err = ETIMEDOUT;
      else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    ::close(fd);
    if (err == 0) return where + "no connection at the first attempt (a second one went through)";
  }
  return where + ErrnoText(err);
}

// The library's word for each failure, as a whole sentence.
std::string FailureText(httplib::Error error, const Request& request, Clock::time_point deadline) {
  switch (error) {
    case httplib::Error::Connection: return ConnectFailure(request, deadline);
    case httplib::Error::ConnectionTimeout: return "connect to " + request.authority + ": i/o timeout";
    case httplib::Error::BindIPAddress: return "cannot bind the local address";
    case httplib::Error::Read: return "reading the answer failed";
    case httplib::Error::Write: return "sending the request failed";
    case httplib::Error::ExceedRedirectCount: return "too many redirects";
    case httplib::Error::Canceled: return "the exchange was cancelled";
    case httplib::Error::SSLConnection: return "the TLS handshake failed";
    case httplib::Error::SSLLoadingCerts: return "cannot load the trusted certificates";
    case httplib::Error::SSLServerVerification: return "the server's certificate is not trusted";
    case httplib::Error::Compression: return "cannot decompress the answer";
    default: return "the exchange failed (" + httplib::to_string(error) + ")";
  }
}

// Sends the request; the body is collected up to kMaxBody and only while
// the exchange is inside its limit.
Outcome Exchange(const Request& request) {
  auto client = NewClient(request);
  if (!client) return {.error = request.method + " \"" + request.url + "\": invalid address"};
  httplib::Request out;
  out.method = request.method;
  out.path = request.path;
  for (const auto& [name, value] : request.headers) out.headers.emplace(name, value);
  out.body = request.body;
  const auto deadline = Clock::now() + request.limit;
  std::string body;
  bool too_long = false, too_late = false;
  out.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    too_late = Clock::now() > deadline;
    too_long = body.size() + n > kMaxBody;
    if (too_late || too_long) return false;
    body.append(data, n);
    return true;
  };
  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  const bool sent = client->send(out, response, error);
  if (too_long) return {.error = Failure(request, "answer longer than " + std::to_string(kMaxBody) + " bytes")};
  if (too_late || (sent && Clock::now() > deadline))
    return {.error = Failure(request, "the exchange took longer than " + std::to_string(request.limit.count()) + " ms")};
  if (!sent) return {.error = Failure(request, FailureText(error, request, deadline))};
  return {.ok = true, .status = response.status, .body = std::move(body),
          .location = response.get_header_value("Location")};
}

}  // namespace

// Exceptions never cross into the loading program.
extern "C" __attribute__((visibility("default"))) void kv_netwk_tls_exchange(const Request& request,
                                                                              Outcome& outcome) {
  try {
    outcome = Exchange(request);
  } catch (const std::exception& e) {
    outcome = {.error = Failure(request, e.what())};
  } catch (...) {
    outcome = {.error = Failure(request, "unknown failure")};
  }
}

static_assert(std::is_same_v<decltype(&kv_netwk_tls_exchange), kv::netwk::exchange::TLSEntryPoint>);
