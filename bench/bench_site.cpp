// The edge node's web site under load on loopback: requests per second and
// latency of a static asset (/css/bootstrap.min.css, 227 KB) and of the
// status page with a logged-in cookie (the guard, the session's signature
// and renewal, the store read and the page's rendering), each measured by
// wrk against the real site (support/edge_site.h) in this process.
// Needs wrk (scripts/setup.sh installs it). Run by hand:
//   ./build/bench/bench_site [--seconds N] [--connections N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "support/edge_site.h"
#include "util/util.h"

namespace {

using kv::util::Fail;
using kv::util::Result;

struct Target {
  std::string label;
  std::string path;
  std::string cookie;  // empty: none
};

struct Figures {
  double requests_per_second = 0;
  double median_ms = 0;
  double p99_ms = 0;
};

// One answer first, so that a run never measures redirects or errors: wrk
// counts any 3xx as a success, and a refused cookie answers 303.
kv::util::Status CheckAnswers200(const std::string& origin, const Target& target) {
  httplib::Client client(origin);
  httplib::Headers headers;
  if (!target.cookie.empty()) headers.emplace("Cookie", target.cookie);
  const auto answer = client.Get(target.path, headers);
  if (!answer) return Fail(fmt::format("GET {}: {}", target.path, httplib::to_string(answer.error())));
  if (answer->status != 200) return Fail(fmt::format("GET {} answered {}, not 200", target.path, answer->status));
  return {};
}

// "1.23ms", "456.00us", "1.01s" in milliseconds.
Result<double> ParseDuration(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  const std::string unit = end;
  if (unit == "us") return value / 1000;
  if (unit == "ms") return value;
  if (unit == "s") return value * 1000;
  return Fail("wrk: unreadable duration " + text);
}

// Reads what wrk --latency prints: "Requests/sec:", the "50%" and "99%"
// rows of its latency distribution, and any socket errors or answers other
// than 2xx and 3xx, which make the run worthless.
Result<Figures> ParseWrk(const std::string& output) {
  Figures figures;
  bool have_rate = false, have_median = false;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "Socket" || first == "Non-2xx") return Fail("wrk: " + kv::util::TrimSpace(line));
    if (first == "Requests/sec:") {
      figures.requests_per_second = std::strtod(second.c_str(), nullptr);
      have_rate = true;
    } else if (first == "50%" || first == "99%") {
      auto ms = ParseDuration(second);
      if (!ms) return std::unexpected(ms.error());
      (first == "50%" ? figures.median_ms : figures.p99_ms) = *ms;
      have_median = have_median || first == "50%";
    }
  }
  if (!have_rate || !have_median) return Fail("wrk: no figures in its output:\n" + output);
  return figures;
}

Result<Figures> RunWrk(const std::string& origin, const Target& target, int seconds, int connections) {
  std::vector<std::string> argv = {"wrk", "--latency", "-t1", fmt::format("-c{}", connections),
                                   fmt::format("-d{}s", seconds)};
  if (!target.cookie.empty()) argv.insert(argv.end(), {"-H", "Cookie: " + target.cookie});
  argv.push_back(origin + target.path);
  auto run = kv::util::Run(argv, {.timeout = std::chrono::seconds(seconds + 30)});
  if (!run) return std::unexpected(run.error());
  return ParseWrk(run->out);
}

void PrintTable(const std::vector<Target>& targets, const std::vector<Figures>& figures, int seconds,
                int connections) {
  std::printf("\nEdge site on loopback: wrk, 1 thread, %d connections, %d s per request kind\n", connections,
              seconds);
  std::printf("  %-34s %12s %12s %12s\n", "request", "requests/s", "median ms", "99% ms");
  for (size_t i = 0; i < targets.size(); ++i)
    std::printf("  %-34s %12.0f %12.3f %12.3f\n", targets[i].label.c_str(), figures[i].requests_per_second,
                figures[i].median_ms, figures[i].p99_ms);
}

int Fails(const std::string& message) {
  std::fprintf(stderr, "bench_site: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  int connections = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--connections") == 0) connections = std::atoi(argv[i + 1]);
  }
  if (seconds <= 0 || connections <= 0 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: bench_site [--seconds N] [--connections N]\n");
    return 2;
  }
  try {
    kv::testing::EdgeSite site;
    const std::vector<Target> targets = {
        {"GET /css/bootstrap.min.css", "/css/bootstrap.min.css", ""},
        {"GET /status (logged in)", "/status", fmt::format("{}={}", kv::elib::kSessionCookie, site.LoggedInCookie())},
    };
    std::vector<Figures> figures;
    for (const Target& target : targets) {
      if (auto checked = CheckAnswers200(site.Origin(), target); !checked) return Fails(checked.error().msg);
      std::printf("%s ...\n", target.label.c_str());
      std::fflush(stdout);
      // A short run first warms the connections, caches and thread pool.
      if (auto warm = RunWrk(site.Origin(), target, 1, connections); !warm) return Fails(warm.error().msg);
      auto measured = RunWrk(site.Origin(), target, seconds, connections);
      if (!measured) return Fails(measured.error().msg);
      figures.push_back(*measured);
    }
    PrintTable(targets, figures, seconds, connections);
  } catch (const std::exception& error) {
    return Fails(error.what());
  }
  return 0;
}
