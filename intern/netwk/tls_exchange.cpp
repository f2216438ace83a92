// The HTTPS exchange, built as a module of its own and loaded by kv_netwk on
// the first https:// request: the web library and OpenSSL it links cost every
// process start time and memory, and most starts never speak HTTPS. Peers
// are checked against the system's trusted roots, or also against the
// request's extra bundle. One time limit covers the whole exchange.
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
  if (!sent) return {.error = Failure(request, httplib::to_string(error))};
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
