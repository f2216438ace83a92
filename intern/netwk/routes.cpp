// Routes of one interface, read from the kernel through rtnetlink (libmnl):
// a RTM_GETROUTE dump of the IPv4 routes, kept when they leave through the
// interface, belong to the main table and have a destination.
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "netwk/netwk.h"

namespace kv::netwk {
namespace {

using Socket = std::unique_ptr<mnl_socket, decltype(&mnl_socket_close)>;

struct RouteAttrs {
  const nlattr* dst = nullptr;
  uint32_t oif = 0;
  bool has_oif = false;
  uint32_t table = 0;
  bool has_table = false;
};

int CollectAttr(const nlattr* attr, void* data) {
  auto* attrs = static_cast<RouteAttrs*>(data);
  switch (mnl_attr_get_type(attr)) {
    case RTA_DST:
      if (mnl_attr_validate(attr, MNL_TYPE_BINARY) >= 0 && mnl_attr_get_payload_len(attr) == 4) attrs->dst = attr;
      break;
    case RTA_OIF:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) {
        attrs->oif = mnl_attr_get_u32(attr);
        attrs->has_oif = true;
      }
      break;
    case RTA_TABLE:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) {
        attrs->table = mnl_attr_get_u32(attr);
        attrs->has_table = true;
      }
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

struct DumpState {
  uint32_t ifindex;
  std::vector<std::string> routes;
};

int CollectRoute(const nlmsghdr* nlh, void* data) {
  auto* state = static_cast<DumpState*>(data);
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != AF_INET || (rtm->rtm_flags & RTM_F_CLONED) != 0) return MNL_CB_OK;
  RouteAttrs attrs;
  mnl_attr_parse(nlh, sizeof(*rtm), CollectAttr, &attrs);
  const uint32_t table = attrs.has_table ? attrs.table : rtm->rtm_table;
  if (table != RT_TABLE_MAIN || !attrs.has_oif || attrs.oif != state->ifindex || attrs.dst == nullptr) {
    return MNL_CB_OK;
  }
  const auto* ip = static_cast<const uint8_t*>(mnl_attr_get_payload(attrs.dst));
  state->routes.push_back(fmt::format("{}/{}", FormatIP(std::span(ip, 4)), rtm->rtm_dst_len));
  return MNL_CB_OK;
}

util::Status DumpRoutes(DumpState& state) {
  const auto fail = [](std::string_view what) {
    return util::Fail(fmt::format("route list: {}: {}", what, util::ErrnoText(errno)));
  };
  Socket sock(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC), &mnl_socket_close);
  if (!sock) return fail("socket");
  if (mnl_socket_bind(sock.get(), 0, MNL_SOCKET_AUTOPID) < 0) return fail("bind");

  // Dump replies come in messages of up to 32 KiB.
  std::vector<char> buf(32768);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  const uint32_t seq = static_cast<uint32_t>(time(nullptr));
  nlh->nlmsg_seq = seq;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  if (mnl_socket_sendto(sock.get(), nlh, nlh->nlmsg_len) < 0) return fail("send");

  const uint32_t portid = mnl_socket_get_portid(sock.get());
  for (;;) {
    const ssize_t got = mnl_socket_recvfrom(sock.get(), buf.data(), buf.size());
    if (got < 0) return fail("receive");
    const int rc = mnl_cb_run(buf.data(), static_cast<size_t>(got), seq, portid, CollectRoute, &state);
    if (rc == MNL_CB_STOP) return {};
    if (rc == MNL_CB_ERROR) return fail("dump");
  }
}

}  // namespace

util::Result<std::vector<std::string>> IPRoutesByIface(const std::string& iface) {
  const unsigned index = if_nametoindex(iface.c_str());
  if (index == 0) return util::Fail(fmt::format("link {}: {}", iface, util::ErrnoText(errno)));
  DumpState state{index, {}};
  if (auto dumped = DumpRoutes(state); !dumped) return std::unexpected(dumped.error());
  return std::move(state.routes);
}

}  // namespace kv::netwk
