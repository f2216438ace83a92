// A stand-in for sudo: records each call's arguments as one line in the file
// named by KALVESTA_FAKE_SUDO_LOG and succeeds, running nothing.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* log = std::getenv("KALVESTA_FAKE_SUDO_LOG");
  std::FILE* out = std::fopen(log != nullptr ? log : "/tmp/fake-sudo.log", "a");
  if (out == nullptr) return 1;
  for (int i = 1; i < argc; ++i) std::fprintf(out, "%s%s", i > 1 ? " " : "", argv[i]);
  std::fputc('\n', out);
  return std::fclose(out) == 0 ? 0 : 1;
}
