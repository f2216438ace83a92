// The server: listeners and connections on one Asio thread, each connection
// a small state machine (TLS handshake, head, body, answer, next head) with
// a deadline on every step, and the handlers on the fair workers.
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>  // before Asio, whose coroutine header needs it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "httpd/httpd.h"
#include "httpd/workers.h"
#include "logging/logging.h"

namespace kv::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr int kMaxAcceptsPerWake = 64;

// Counts of open connections, per client address and in all.
class ConnectionBook {
 public:
  ConnectionBook(std::size_t per_client, std::size_t total) : per_client_(per_client), total_(total) {}

  bool Admit(const std::string& client) {
    std::lock_guard lock(mu_);
    if (open_ >= total_ || by_client_[client] >= per_client_) {
      if (by_client_[client] == 0) by_client_.erase(client);
      ++refused_;
      return false;
    }
    ++by_client_[client];
    ++open_;
    return true;
  }
  void Release(const std::string& client) {
    std::lock_guard lock(mu_);
    if (--by_client_[client] == 0) by_client_.erase(client);
    --open_;
  }
  void CountRequest() {
    std::lock_guard lock(mu_);
    ++requests_;
  }
  Counters Count() const {
    std::lock_guard lock(mu_);
    return {open_, refused_, requests_};
  }

 private:
  const std::size_t per_client_;
  const std::size_t total_;
  mutable std::mutex mu_;
  std::map<std::string, std::size_t> by_client_;
  std::size_t open_ = 0;
  std::size_t refused_ = 0;
  std::size_t requests_ = 0;
};

// A Content-Encoding other than "identity" would have us inflate what the
// client sent: refused before the body is read.
bool EncodedBody(const http::request_parser<http::string_body>& parser) {
  const auto it = parser.get().find(http::field::content_encoding);
  if (it == parser.get().end()) return false;
  const std::string value(it->value());
  return !value.empty() && value != "identity";
}

Request ToRequest(const http::request<http::string_body>& message, const tcp::socket& socket, bool secure) {
  Request req;
  req.method = std::string(message.method_string());
  req.target = std::string(message.target());
  const size_t query = req.target.find('?');
  req.path = DecodeURL(std::string_view(req.target).substr(0, query), false);
  if (query != std::string::npos) ParseFields(std::string_view(req.target).substr(query + 1), req.params);
  for (const auto& field : message) req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  req.body = message.body();
  if (req.Header("Content-Type").starts_with("application/x-www-form-urlencoded")) ParseFields(req.body, req.params);
  boost::system::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (!ec) {
    req.remote_addr = remote.address().is_v6() && remote.address().to_v6().is_v4_mapped()
                          ? asio::ip::make_address_v4(asio::ip::v4_mapped, remote.address().to_v6()).to_string()
                          : remote.address().to_string();
    req.remote_port = remote.port();
  }
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (!ec) {
    req.local_addr = local.address().to_string();
    req.local_port = local.port();
  }
  req.secure = secure;
  return req;
}

http::response<http::string_body> ToMessage(const Response& res, bool keep_alive, bool head_only) {
  http::response<http::string_body> message(static_cast<http::status>(res.status), 11);
  for (const auto& [name, value] : res.headers) message.insert(name, value);
  message.keep_alive(keep_alive);
  message.body() = res.body;
  message.prepare_payload();
  if (head_only) {
    const auto length = res.body.size();
    message.body().clear();
    message.content_length(length);
  }
  return message;
}

// A short plain answer to a request the server refuses itself.
Response Refusal(int status, std::string_view text) {
  Response res;
  res.status = status;
  res.SetContent(std::string(text) + "\n", "text/plain; charset=utf-8");
  return res;
}

// What every connection of one server shares.
struct Shared {
  Handler handler;
  Limits limits;
  ConnectionBook book;
  Workers workers;
  std::atomic<bool> stopping = false;
  asio::io_context io;

  Shared(Handler h, Limits l)
      : handler(std::move(h)),
        limits(l),
        book(l.connections_per_client, l.connections),
        workers(l.workers, l.workers_per_client) {}
};

// Closes itself from the event thread; the server's Stop reaches every
// open connection through this.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void Close() = 0;
};

// One connection, plain or TLS.
template <class Stream>
class Connection : public Closable, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(Stream stream, std::string client, std::shared_ptr<Shared> shared, bool secure)
      : stream_(std::move(stream)),
        client_(std::move(client)),
        shared_(std::move(shared)),
        secure_(secure),
        buffer_(shared_->limits.head_bytes + shared_->limits.body_bytes + 1024) {}
  ~Connection() override { shared_->book.Release(client_); }

  void Begin() {
    if constexpr (std::is_same_v<Stream, tcp_stream_t>) {
      ReadHead();
    } else {
      Lowest().expires_after(shared_->limits.head_deadline);
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->Close();
        self->ReadHead();
      });
    }
  }

  void Close() override {
    beast::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().close();
  }

  // For streamed answers, from a worker: each piece is written on the event
  // thread while the worker waits for it.
  bool WriteFromWorker(std::function<void(std::function<void(bool)>)> write) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    asio::post(stream_.get_executor(), [write = std::move(write), done] {
      write([done](bool ok) { done->set_value(ok); });
    });
    // The deadline of the write ends it; the extra second covers the hop.
    if (result.wait_for(shared_->limits.write_deadline + std::chrono::seconds(1)) != std::future_status::ready)
      return false;
    return result.get();
  }

  int NativeSocket() { return Lowest().socket().native_handle(); }

 private:
  using tcp_stream_t = beast::tcp_stream;

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  void ReadHead() {
    if (shared_->stopping) return Close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(shared_->limits.head_bytes));
    parser_->body_limit(shared_->limits.body_bytes);
    Lowest().expires_after(shared_->limits.head_deadline);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnHead(ec); });
  }

  void OnHead(beast::error_code ec) {
    if (ec == http::error::header_limit) return Refuse(431, "Request header fields too large");
    // A Content-Length past the limit fails the read once the whole head is in.
    const bool too_long = ec == http::error::body_limit;
    if (ec && !too_long) return Close();  // closed, timed out or not HTTP
    if (EncodedBody(*parser_)) return Refuse(415, "Encoded request bodies are not accepted");
    if (too_long) return Refuse(413, "Request body too large");
    if (parser_->is_done()) return Dispatch();
    if (parser_->get()[http::field::expect] == "100-continue") return Continue();
    ReadBody();
  }

  // The client waits for leave to send its body.
  void Continue() {
    auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    http::async_write(stream_, *interim, [self = this->shared_from_this(), interim](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->ReadBody();
    });
  }

  void ReadBody() {
    Lowest().expires_after(shared_->limits.body_deadline);
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) return self->Refuse(413, "Request body too large");
      if (ec) return self->Close();
      self->Dispatch();
    });
  }

  // The request goes to a worker; the event thread waits for nothing.
  void Dispatch() {
    Lowest().expires_never();
    shared_->book.CountRequest();
    auto request = std::make_shared<Request>(ToRequest(parser_->get(), Lowest().socket(), secure_));
    keep_alive_ = parser_->keep_alive();
    head_only_ = parser_->get().method() == http::verb::head;
    shared_->workers.Submit(client_, [self = this->shared_from_this(), request]() mutable {
      self->Handle(*request);
      // Asio objects are the event thread's: this reference, perhaps the
      // last, is let go there, never on the worker.
      auto executor = self->stream_.get_executor();
      asio::post(executor, [self = std::move(self)] {});
    });
  }

  // On a worker.
  void Handle(const Request& request) {
    Response response;
    try {
      shared_->handler(request, response);
    } catch (const std::exception& e) {
      logging::Error("web: {} {}: {}", request.method, request.path, e.what());
      response = Refusal(500, "Internal Server Error");
    }
    if (!response.stream) {
      asio::post(stream_.get_executor(), [self = this->shared_from_this(), response = std::move(response)] {
        self->Answer(response);
      });
      return;
    }
    SendStream(response);
  }

  void Answer(const Response& response) {
    auto message = std::make_shared<http::response<http::string_body>>(ToMessage(response, keep_alive_, head_only_));
    Lowest().expires_after(shared_->limits.write_deadline);
    http::async_write(stream_, *message, [self = this->shared_from_this(), message](beast::error_code ec, std::size_t) {
      if (ec || !message->keep_alive()) return self->Close();
      self->ReadHead();
    });
  }

  void Refuse(int status, std::string_view why) {
    keep_alive_ = false;
    head_only_ = false;
    Answer(Refusal(status, why));
  }

  class Sink final : public StreamSink {
   public:
    explicit Sink(Connection& connection) : connection_(connection) {}
    bool Write(std::string_view chunk) override {
      if (failed_ || chunk.empty()) return !failed_;
      failed_ = !connection_.WriteChunk(std::string(chunk));
      return !failed_;
    }
    bool ClientGone() override {
      char byte;
      const ssize_t got = ::recv(connection_.NativeSocket(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    bool failed() const { return failed_; }

   private:
    Connection& connection_;
    bool failed_ = false;
  };

  // The head with chunked transfer, the producer's chunks, the last chunk;
  // the connection is closed after a stream.
  void SendStream(const Response& response) {
    auto head = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(response.status), 11);
    for (const auto& [name, value] : response.headers) head->insert(name, value);
    head->chunked(true);
    head->keep_alive(false);
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*head);
    const bool started = WriteFromWorker([self = this->shared_from_this(), head, serializer](auto done) {
      self->Lowest().expires_after(self->shared_->limits.write_deadline);
      http::async_write_header(self->stream_, *serializer,
                               [done, head, serializer](beast::error_code ec, std::size_t) { done(!ec); });
    });
    Sink sink(*this);
    if (started) response.stream(sink);
    if (started && !sink.failed()) {
      (void)WriteFromWorker([self = this->shared_from_this()](auto done) {
        self->Lowest().expires_after(self->shared_->limits.write_deadline);
        asio::async_write(self->stream_, http::make_chunk_last(),
                          [done](beast::error_code ec, std::size_t) { done(!ec); });
      });
    }
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->Close(); });
  }

  bool WriteChunk(std::string chunk) {
    auto data = std::make_shared<std::string>(std::move(chunk));
    return WriteFromWorker([self = this->shared_from_this(), data](auto done) {
      self->Lowest().expires_after(self->shared_->limits.write_deadline);
      asio::async_write(self->stream_, http::make_chunk(asio::buffer(*data)),
                        [done, data](beast::error_code ec, std::size_t) { done(!ec); });
    });
  }

  Stream stream_;
  const std::string client_;
  const std::shared_ptr<Shared> shared_;
  const bool secure_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = false;
  bool head_only_ = false;
};

using PlainConnection = Connection<beast::tcp_stream>;
using TlsConnection = Connection<beast::ssl_stream<beast::tcp_stream>>;

std::string ClientAddress(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return {};
  const auto address = remote.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<Shared> shared;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::shared_ptr<asio::ssl::context>> tls_contexts;
  // Every connection, so Stop can close them; expired ones are swept.
  std::vector<std::weak_ptr<Closable>> connections;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  bool stopped = false;

  explicit Impl(std::shared_ptr<Shared> s) : shared(std::move(s)), guard(asio::make_work_guard(shared->io)) {
    thread = std::thread([io = &shared->io] { io->run(); });
  }

  void Accept(tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> tls) {
    acceptor.async_accept([this, &acceptor, tls](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) Admit(std::move(socket), tls);
      Accept(acceptor, tls);
    });
  }

  void Admit(tcp::socket socket, const std::shared_ptr<asio::ssl::context>& tls) {
    const std::string client = ClientAddress(socket);
    if (client.empty() || !shared->book.Admit(client)) {
      boost::system::error_code ignored;
      socket.close(ignored);  // unread: a flood costs nothing but the accept
      return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::erase_if(connections, [](const std::weak_ptr<Closable>& c) { return c.expired(); });
    if (tls) {
      auto connection = std::make_shared<TlsConnection>(beast::ssl_stream<beast::tcp_stream>(std::move(socket), *tls),
                                                        client, shared, true);
      connections.push_back(connection);
      connection->Begin();
    } else {
      auto connection = std::make_shared<PlainConnection>(beast::tcp_stream(std::move(socket)), client, shared, false);
      connections.push_back(connection);
      connection->Begin();
    }
  }
};

Server::Server(Handler handler, Limits limits)
    : impl_(std::make_unique<Impl>(std::make_shared<Shared>(std::move(handler), limits))) {}

Server::~Server() { Stop(); }

util::Result<int> Server::Listen(const std::string& address, int port, const TlsIdentity* tls) {
  if (impl_->stopped) return util::Fail("the server has stopped");
  std::shared_ptr<asio::ssl::context> context;
  if (tls != nullptr) {
    context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    context->use_certificate_chain(asio::buffer(tls->certificate_pem), ec);
    if (!ec) context->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem, ec);
    if (ec) return util::Fail("TLS certificate or key: " + ec.message());
  }
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) return util::Fail(fmt::format("{}: not an IP address", address));
  auto acceptor = std::make_unique<tcp::acceptor>(impl_->shared->io);
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::Fail(fmt::format("listen on {}:{}: {}", address, port, ec.message()));
  const int bound = acceptor->local_endpoint().port();
  tcp::acceptor& listening = *acceptor;
  asio::post(impl_->shared->io, [impl = impl_.get(), &listening, context] { impl->Accept(listening, context); });
  impl_->acceptors.push_back(std::move(acceptor));
  if (context) impl_->tls_contexts.push_back(context);
  return bound;
}

void Server::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  Shared& shared = *impl_->shared;
  shared.stopping = true;
  std::promise<void> closed;
  asio::post(shared.io, [impl = impl_.get(), &closed] {
    for (auto& acceptor : impl->acceptors) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    }
    for (auto& weak : impl->connections)
      if (auto connection = weak.lock()) connection->Close();
    closed.set_value();
  });
  closed.get_future().wait();
  // Running handlers finish; their answers find closed connections.
  shared.workers.Stop();
  // What is still pending on the closed sockets ends with an error, and the
  // loop runs out of work; one that does not within a few seconds is cut.
  impl_->guard.reset();
  for (int i = 0; i < 500 && !shared.io.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  shared.io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Counters Server::Count() const { return impl_->shared->book.Count(); }

}  // namespace kv::httpd
