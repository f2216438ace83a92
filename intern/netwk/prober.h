// The engine behind the identity probes: many short TCP exchanges driven by
// one event loop on the calling thread, and the two wire forms they speak.
// Not part of the module's face.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/util.h"

namespace kv::netwk::prober {

using Answer = util::Result<std::string>;

enum class Kind {
  kHostID,  // GET / over HTTP/1.1: the body of a 200 answer
  kNodeID,  // the call "IdServer.Identify": the reply's "MACs" text
};

struct Probe {
  Kind kind = Kind::kHostID;
  std::string address;  // dotted IPv4
  int port = 0;
  std::string arg;  // the call's argument (node identity only)
};

// One answer per probe, in the probes' order. A host identity exchange ends
// within `limit`; a node identity probe gets `limit` to connect and `limit`
// again for the reply. At most max_in_flight sockets are open at once (0: as
// many as the descriptor limit leaves free); the rest wait their turn.
std::vector<Answer> Run(std::span<const Probe> probes, std::chrono::milliseconds limit,
                        std::size_t max_in_flight = 0);

// ---------------------------------------------------------------- wire forms

// Answers larger than this are refused: an identity answer is one short line.
inline constexpr std::size_t kMaxAnswer = 64 * 1024;
inline constexpr std::string_view kIdentifyMethod = "IdServer.Identify";

std::string HostIDUrl(const Probe& probe);
std::string HostIDRequest(const Probe& probe);
// What the bytes received so far make of the answer: the body of a complete
// 200 answer, an error, or nothing while more may come. `closed`: the server
// ended the stream, so nothing more will come.
std::optional<Answer> ReadHostIDAnswer(std::string_view received, bool closed, const std::string& url);
// True once a whole head with status 200 has arrived (a timeout then falls
// on the body).
bool HostIDHeadArrived(std::string_view received);

util::Result<std::string> NodeIDRequest(const Probe& probe);
std::optional<Answer> ReadNodeIDAnswer(std::string_view received, bool closed);

}  // namespace kv::netwk::prober
