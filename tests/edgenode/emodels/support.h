// Helpers shared by the edge store tests: fixture files and node records.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "emodels/emodels.h"
#include "support/build_paths.h"
#include "util/util.h"

namespace kv::emodels::testing {

inline std::string FixturePath(const std::string& name) { return std::string(KV_TEST_DATA) + "/edgenode/" + name; }
inline std::string Fixture(const std::string& name) { return util::ReadFile(FixturePath(name)).value(); }

inline uint32_t IPToInt(const std::string& ip) {
  in_addr a{};
  ::inet_pton(AF_INET, ip.c_str(), &a);
  return ntohl(a.s_addr);
}

inline Node MakeNode(const std::string& ip, const std::string& network = "192.168.1.0/24") {
  Node n;
  n.Name = "dev-" + ip;
  n.IP = ip;
  n.IPint = IPToInt(ip);
  n.Network = network;
  return n;
}

// Names of the entries of a folder, sorted.
inline std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kv::emodels::testing
