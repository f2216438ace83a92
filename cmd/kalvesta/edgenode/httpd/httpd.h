// The edge site's HTTP server. The site runs as root on a LAN it cannot
// trust, so the server bounds what any client can make it hold: the request
// head and body in bytes, the time a client may take to send them,
// connections per client address and in all, and the workers one client's
// requests may occupy at once. Request bodies are never decompressed.
//
// Connections are read and written on one event thread (Boost.Beast over
// Asio), so idle or slow clients cost no thread; a complete request is
// handed to a small pool of workers, which run the page handlers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/util.h"

namespace kv::httpd {

// Header names compare without regard to letter case.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
// Query and form fields in the order they came, repeated names kept.
using ParamMap = std::multimap<std::string, std::string, std::less<>>;

struct Request {
  std::string method;
  std::string target;  // path and query as received
  std::string path;    // the decoded path
  ParamMap params;     // the query's fields, then a URL-encoded form body's
  Headers headers;
  std::string body;
  std::string remote_addr;
  int remote_port = 0;
  std::string local_addr;
  int local_port = 0;
  bool secure = false;  // it came over TLS

  bool HasParam(std::string_view name) const;
  // The first value of the field, or "".
  std::string Param(std::string_view name) const;
  std::vector<std::string> ParamValues(std::string_view name) const;
  // The first value of the header, or "".
  std::string Header(std::string_view name) const;
};

// Where a streamed answer's chunks go. Write waits until the chunk is sent
// and answers false once the client cannot take more (gone, too slow, the
// server stopping); the producer should then end.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual bool Write(std::string_view chunk) = 0;
  // True when the client has closed its side, checked without waiting.
  virtual bool ClientGone() = 0;
};
using StreamProducer = std::function<void(StreamSink&)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is sent in chunks as the producer writes them, on
  // the worker that ran the handler.
  StreamProducer stream;

  void SetContent(std::string content, std::string_view content_type);
  // Replaces every header of the name.
  void SetHeader(std::string_view name, std::string value);
  // Adds one more (a second Set-Cookie).
  void AddHeader(std::string_view name, std::string value);
  void Redirect(std::string_view location, int redirect_status);
  std::string Header(std::string_view name) const;
  void Stream(std::string_view content_type, StreamProducer produce);
};

using Handler = std::function<void(const Request&, Response&)>;

struct Limits {
  std::size_t head_bytes = 16 * 1024;  // request line and header lines together
  std::size_t body_bytes = 64 * 1024;  // forms are small
  // The whole head must arrive within this time from the connection's start
  // or the end of its last answer (an idle kept-alive connection ends then).
  std::chrono::milliseconds head_deadline{10000};
  std::chrono::milliseconds body_deadline{10000};
  // One answer, or one chunk of a stream, must be taken within this time.
  std::chrono::milliseconds write_deadline{30000};
  std::size_t connections_per_client = 16;  // a browser opens six
  std::size_t connections = 256;
  std::size_t workers = 8;
  std::size_t workers_per_client = 3;
};

// A TLS listener's certificate chain and private key, both PEM.
struct TlsIdentity {
  std::string certificate_pem;
  std::string key_pem;
};

// What the server has seen; for tests and the benchmark.
struct Counters {
  std::size_t open_connections = 0;
  std::size_t refused_connections = 0;  // over a connection bound
  std::size_t requests = 0;
};

class Server {
 public:
  explicit Server(Handler handler, Limits limits = {});
  ~Server();  // Stop
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the address ("0.0.0.0", "127.0.0.1") and port (0 lets the
  // system choose), plain or with TLS; answers the port bound. Several
  // listeners may serve one handler.
  util::Result<int> Listen(const std::string& address, int port, const TlsIdentity* tls = nullptr);
  // Closes the listeners and every connection, waits for running handlers.
  void Stop();

  Counters Count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The percent-decoded text; "+" stands for a blank in queries and forms.
std::string DecodeURL(std::string_view text, bool plus_is_space);
// Adds the "name=value&..." fields of a query or form to params, decoded.
void ParseFields(std::string_view text, ParamMap& params);

}  // namespace kv::httpd
