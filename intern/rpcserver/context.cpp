// Callers' credentials and the privilege rule.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "rpcserver/rpcserver.h"

namespace kv::rpcserver {
namespace {

// The group's ID, or nothing when no group has that name.
std::optional<gid_t> GroupID(std::string_view name) {
  const std::string key(name);
  std::vector<char> buf(16 * 1024);
  while (true) {
    group entry{};
    group* found = nullptr;
    const int rc = ::getgrnam_r(key.c_str(), &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
  }
}

// The groups the peer held when it connected (Linux 4.13 and later).
std::optional<std::vector<gid_t>> PeerGroups(int fd) {
  std::vector<gid_t> groups(64);
  while (true) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE || len <= groups.size() * sizeof(gid_t)) return std::nullopt;
    groups.resize(len / sizeof(gid_t));
  }
}

// The address a TCP caller connects from; empty when it cannot be told.
std::string PeerAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  char text[INET6_ADDRSTRLEN] = "";
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  if (addr.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, text, sizeof text);
  if (addr.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, text, sizeof text);
  return text;
}

// Older kernels: the groups the user database gives the peer's user.
std::vector<gid_t> UserGroups(uid_t uid, gid_t gid) {
  std::vector<char> buf(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) return {};
  }
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

}  // namespace

CallContext PeerContext(int fd) {
  CallContext ctx;
  sockaddr_storage addr{};
  socklen_t addr_len = sizeof addr;
  // Only Unix sockets carry credentials; other families answer made-up ones.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) return ctx;
  if (addr.ss_family == AF_INET || addr.ss_family == AF_INET6) {
    ctx.address = PeerAddress(fd);
    return ctx;
  }
  if (addr.ss_family != AF_UNIX) return ctx;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return ctx;
  ctx.known = true;
  ctx.uid = cred.uid;
  ctx.gid = cred.gid;
  ctx.pid = cred.pid;
  auto groups = PeerGroups(fd);
  ctx.groups = groups ? std::move(*groups) : UserGroups(cred.uid, cred.gid);
  return ctx;
}

bool CallContext::Privileged(std::string_view group) const {
  if (!known) return false;
  if (uid == 0) return true;
  const auto wanted = GroupID(group);
  if (!wanted) return false;
  return gid == *wanted || std::ranges::find(groups, *wanted) != groups.end();
}

}  // namespace kv::rpcserver
