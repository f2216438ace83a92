// The edge web site for the browser tests (support/edge_site.h): serves on
// 127.0.0.1 at a free port, prints "socks PORT" (where its SOCKS switch makes
// the service listen), "secure https://127.0.0.1:PORT" (the same site over
// HTTPS), then "listening http://127.0.0.1:PORT" once it serves, and runs
// until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "support/edge_site.h"

int main() {
  try {
    kv::testing::EdgeSite site;
    std::printf("socks %d\n", site.SocksPort());
    std::printf("secure %s\n", site.SecureOrigin().c_str());
    std::printf("listening %s\n", site.Origin().c_str());
    std::fflush(stdout);
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "edge_site_for_browser: %s\n", error.what());
    return 1;
  }
  return 0;
}
