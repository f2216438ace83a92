// A throw-away certificate authority and one server certificate signed by
// it, made with the openssl command line into a test's directory. A server
// under test uses server.pem/server.key; a client trusts ca.pem (the agent
// through its KALVESTA_CA_FILE setting).
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/util.h"

namespace kv::testing {

struct TestCaFiles {
  std::string ca_cert;      // <dir>/ca.pem
  std::string server_cert;  // <dir>/server.pem, valid for 30 days from now
  std::string server_key;   // <dir>/server.key, unencrypted
};

namespace test_ca_detail {

// Every extension is spelled out here so the machine's openssl.cnf plays no part.
inline std::string OpensslConfig(const std::vector<std::string>& ip_addresses, const std::vector<std::string>& dns_names) {
  std::vector<std::string> names;
  for (const auto& ip : ip_addresses) names.push_back("IP:" + ip);
  for (const auto& dns : dns_names) names.push_back("DNS:" + dns);
  return fmt::format(
      "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n"
      "[ca_ext]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
      "subjectKeyIdentifier = hash\n"
      "[server_ext]\nbasicConstraints = critical, CA:FALSE\nkeyUsage = critical, digitalSignature, keyEncipherment\n"
      "extendedKeyUsage = serverAuth\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n"
      "subjectAltName = {}\n",
      fmt::join(names, ", "));
}

// A name that could break out of its place in the config file is refused.
inline bool SafeName(const std::string& name) {
  return !name.empty() && name.find_first_of(",\n\r=[]\"' ") == std::string::npos;
}

inline std::string RandomSerial() {
  std::random_device random;
  return fmt::format("0x{:08x}{:08x}", random() & 0x7fffffffu, random());
}

}  // namespace test_ca_detail

// Makes ca.pem (with its key ca.key), server.pem and server.key in dir for a
// server reached at the given IP addresses and/or DNS names (together at
// least one; they become the certificate's subject alternative names).
inline util::Result<TestCaFiles> MakeTestCa(const std::filesystem::path& dir, const std::vector<std::string>& ip_addresses,
                                            const std::vector<std::string>& dns_names = {}) {
  using test_ca_detail::SafeName;
  if (ip_addresses.empty() && dns_names.empty()) return util::Fail("test CA: no address or name for the server");
  for (const auto& name : ip_addresses) {
    if (!SafeName(name)) return util::Fail("test CA: bad address " + name);
  }
  for (const auto& name : dns_names) {
    if (!SafeName(name)) return util::Fail("test CA: bad name " + name);
  }
  const auto file = [&](const char* name) { return (dir / name).string(); };
  std::ofstream(file("openssl.cnf")) << test_ca_detail::OpensslConfig(ip_addresses, dns_names);
  const std::string config = file("openssl.cnf");
  const std::string server_name = !dns_names.empty() ? dns_names.front() : ip_addresses.front();

  const std::vector<std::vector<std::string>> steps{
      {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", file("ca.key")},
      {"openssl", "req", "-x509", "-new", "-key", file("ca.key"), "-out", file("ca.pem"), "-days", "30", "-subj",
       "/CN=Kalvesta test CA", "-config", config, "-extensions", "ca_ext"},
      {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", file("server.key")},
      {"openssl", "req", "-new", "-key", file("server.key"), "-out", file("server.csr"), "-subj", "/CN=" + server_name,
       "-config", config},
      {"openssl", "x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
       "-set_serial", test_ca_detail::RandomSerial(), "-days", "30", "-out", file("server.pem"), "-extfile", config,
       "-extensions", "server_ext"},
  };
  for (const auto& argv : steps) {
    if (auto ran = util::Run(argv); !ran) return util::Wrap("test CA: ", ran.error());
  }
  return TestCaFiles{file("ca.pem"), file("server.pem"), file("server.key")};
}

}  // namespace kv::testing
