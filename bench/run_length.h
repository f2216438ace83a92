// The command line of the benchmarks that measure for a time in rounds:
// [--seconds N] [--rounds N], both positive, 3 and 3 by default.
#pragma once

#include <cstdlib>
#include <cstring>
#include <optional>

struct RunLength {
  int seconds = 3;
  int rounds = 3;
};

// Nothing when an option lacks its value or a value is not positive.
inline std::optional<RunLength> ParseRunLength(int argc, char** argv) {
  RunLength run;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) run.seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) run.rounds = std::atoi(argv[i + 1]);
  }
  if (run.seconds <= 0 || run.rounds <= 0 || argc % 2 == 0) return std::nullopt;
  return run;
}
