// The relay host's two nftables tables, spoken to the kernel over netlink
// with libnftnl: a table listing, and batches that the kernel applies as
// one transaction, so a failure never leaves half the objects behind.
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "logging/logging.h"
#include "netwk/netwk.h"
#include "relay/detail.h"
#include "relay/relay.h"

namespace kv::relay {
namespace {

using IPv4 = std::array<uint8_t, 4>;

constexpr const char* kPostroutingChain = "postrouting";
constexpr const char* kForwardChain = "forward";
constexpr int32_t kNatPriority = 100;
// Ahead of the usual filter chains (priority 0), so relayed traffic is
// accepted before a host firewall's forward chain can drop it.
constexpr int32_t kForwardPriority = -300;
// Rule 2 of the forward chain accepts mesh sources by this fixed network
// address; only its mask follows the configured mesh network.
constexpr IPv4 kMeshSource = {100, 127, 128, 0};
constexpr uint32_t kSourceAddressOffset = 12;  // in the IPv4 header

constexpr size_t kBatchLimit = 16384;
constexpr size_t kReceiveSize = 32768;
// A bound on waiting for the kernel's answer, so a lost reply cannot hang
// the caller.
constexpr time_t kReplyLimitSeconds = 10;

using Socket = std::unique_ptr<mnl_socket, decltype(&mnl_socket_close)>;
using Table = std::unique_ptr<nftnl_table, decltype(&nftnl_table_free)>;
using Chain = std::unique_ptr<nftnl_chain, decltype(&nftnl_chain_free)>;
using Rule = std::unique_ptr<nftnl_rule, decltype(&nftnl_rule_free)>;

std::unexpected<util::Error> SystemFailure(std::string_view what) {
  return util::Fail(fmt::format("nftables {}: {}", what, util::ErrnoText(errno)));
}

util::Result<Socket> OpenSocket() {
  Socket sock(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC), &mnl_socket_close);
  if (!sock) return SystemFailure("socket");
  if (mnl_socket_bind(sock.get(), 0, MNL_SOCKET_AUTOPID) < 0) return SystemFailure("bind");
  const timeval limit{.tv_sec = kReplyLimitSeconds, .tv_usec = 0};
  if (setsockopt(mnl_socket_get_fd(sock.get()), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    return SystemFailure("socket option");
  }
  return sock;
}

// ---------------------------------------------------------------- listing tables

struct TableName {
  std::string name;
  uint32_t family = 0;
};

int CollectTable(const nlmsghdr* nlh, void* data) {
  Table table(nftnl_table_alloc(), &nftnl_table_free);
  if (!table || nftnl_table_nlmsg_parse(nlh, table.get()) < 0) return MNL_CB_ERROR;
  const char* name = nftnl_table_get_str(table.get(), NFTNL_TABLE_NAME);
  static_cast<std::vector<TableName>*>(data)->push_back(
      {name != nullptr ? name : "", nftnl_table_get_u32(table.get(), NFTNL_TABLE_FAMILY)});
  return MNL_CB_OK;
}

// The tables of every family.
util::Result<std::vector<TableName>> ListTables() {
  auto sock = OpenSocket();
  if (!sock) return std::unexpected(sock.error());
  std::vector<char> buf(kReceiveSize);
  const uint32_t seq = static_cast<uint32_t>(time(nullptr));
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETTABLE, NFPROTO_UNSPEC, NLM_F_DUMP, seq);
  if (mnl_socket_sendto(sock->get(), nlh, nlh->nlmsg_len) < 0) return SystemFailure("send");

  const uint32_t portid = mnl_socket_get_portid(sock->get());
  std::vector<TableName> tables;
  for (;;) {
    const ssize_t got = mnl_socket_recvfrom(sock->get(), buf.data(), buf.size());
    if (got < 0) return SystemFailure("receive");
    const int rc = mnl_cb_run(buf.data(), static_cast<size_t>(got), seq, portid, CollectTable, &tables);
    if (rc == MNL_CB_STOP) return tables;
    if (rc == MNL_CB_ERROR) return SystemFailure("table list");
  }
}

bool IsOurIPv4Table(const TableName& t) {
  return t.family == NFPROTO_IPV4 && (t.name == kNatTable || t.name == kForwardTable);
}

// ---------------------------------------------------------------- batches

// Messages between a batch begin and end, each asking for an
// acknowledgement, sent in one datagram.
class Batch {
 public:
  Batch() : buf_(kBatchLimit * 2), batch_(mnl_nlmsg_batch_start(buf_.data(), kBatchLimit), &mnl_nlmsg_batch_stop) {
    nftnl_batch_begin(Current(), seq_++);
    Next();
  }

  // Adds one object message; build fills its payload.
  template <class Build>
  void Add(uint16_t type, uint16_t flags, Build&& build) {
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(Current(), type, NFPROTO_IPV4, flags | NLM_F_ACK, seq_++);
    build(nlh);
    ++messages_;
    Next();
  }

  size_t messages() const { return messages_; }

  // Sends the batch and waits for every acknowledgement; the first error
  // the kernel reports ends the wait (the transaction is then void).
  util::Status Send() {
    nftnl_batch_end(Current(), seq_++);
    Next();
    if (overflow_) return util::Fail("nftables batch: too many messages");
    auto sock = OpenSocket();
    if (!sock) return std::unexpected(sock.error());
    if (mnl_socket_sendto(sock->get(), mnl_nlmsg_batch_head(batch_.get()), mnl_nlmsg_batch_size(batch_.get())) < 0) {
      return SystemFailure("send");
    }
    return AwaitAcks(sock->get());
  }

 private:
  char* Current() { return static_cast<char*>(mnl_nlmsg_batch_current(batch_.get())); }
  void Next() {
    if (!mnl_nlmsg_batch_next(batch_.get())) overflow_ = true;
  }

  util::Status AwaitAcks(mnl_socket* sock) const {
    std::vector<char> buf(kReceiveSize);
    size_t acked = 0;
    while (acked < messages_) {
      const ssize_t got = mnl_socket_recvfrom(sock, buf.data(), buf.size());
      if (got < 0) return SystemFailure("receive");
      int len = static_cast<int>(got);
      for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(nlh, len);
           nlh = mnl_nlmsg_next(nlh, &len)) {
        if (nlh->nlmsg_type != NLMSG_ERROR) continue;
        if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr)) return util::Fail("nftables: short error message");
        const int err = -static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh))->error;
        if (err != 0) return util::Fail(fmt::format("nftables: {}", util::ErrnoText(err)));
        ++acked;
      }
    }
    return {};
  }

  std::vector<char> buf_;
  std::unique_ptr<mnl_nlmsg_batch, decltype(&mnl_nlmsg_batch_stop)> batch_;
  uint32_t seq_ = static_cast<uint32_t>(time(nullptr));
  size_t messages_ = 0;
  bool overflow_ = false;
};

// ---------------------------------------------------------------- objects

void AddTable(Batch& batch, const char* name) {
  Table table(nftnl_table_alloc(), &nftnl_table_free);
  nftnl_table_set_str(table.get(), NFTNL_TABLE_NAME, name);
  nftnl_table_set_u32(table.get(), NFTNL_TABLE_FAMILY, NFPROTO_IPV4);
  batch.Add(NFT_MSG_NEWTABLE, NLM_F_CREATE, [&](nlmsghdr* nlh) { nftnl_table_nlmsg_build_payload(nlh, table.get()); });
}

void DeleteTable(Batch& batch, const std::string& name) {
  Table table(nftnl_table_alloc(), &nftnl_table_free);
  nftnl_table_set_str(table.get(), NFTNL_TABLE_NAME, name.c_str());
  nftnl_table_set_u32(table.get(), NFTNL_TABLE_FAMILY, NFPROTO_IPV4);
  batch.Add(NFT_MSG_DELTABLE, 0, [&](nlmsghdr* nlh) { nftnl_table_nlmsg_build_payload(nlh, table.get()); });
}

struct BaseChain {
  const char* table;
  const char* name;
  const char* type;
  uint32_t hook;
  int32_t priority;
  bool policy_accept;  // without it the kernel's default applies
};

void AddChain(Batch& batch, const BaseChain& base) {
  Chain chain(nftnl_chain_alloc(), &nftnl_chain_free);
  nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_TABLE, base.table);
  nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_NAME, base.name);
  nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_FAMILY, NFPROTO_IPV4);
  nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_TYPE, base.type);
  nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_HOOKNUM, base.hook);
  nftnl_chain_set_s32(chain.get(), NFTNL_CHAIN_PRIO, base.priority);
  if (base.policy_accept) nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
  batch.Add(NFT_MSG_NEWCHAIN, NLM_F_CREATE, [&](nlmsghdr* nlh) { nftnl_chain_nlmsg_build_payload(nlh, chain.get()); });
}

// A rule under construction; each step appends expressions of the
// nftables virtual machine, all working in register 1.
class RuleBuilder {
 public:
  RuleBuilder(const char* table, const char* chain) : rule_(nftnl_rule_alloc(), &nftnl_rule_free) {
    nftnl_rule_set_str(rule_.get(), NFTNL_RULE_TABLE, table);
    nftnl_rule_set_str(rule_.get(), NFTNL_RULE_CHAIN, chain);
    nftnl_rule_set_u32(rule_.get(), NFTNL_RULE_FAMILY, NFPROTO_IPV4);
  }

  // The IPv4 source address, masked, equal to the address.
  RuleBuilder& SourceIn(const IPv4& mask, const IPv4& address) {
    nftnl_expr* load = Expr("payload");
    nftnl_expr_set_u32(load, NFTNL_EXPR_PAYLOAD_BASE, NFT_PAYLOAD_NETWORK_HEADER);
    nftnl_expr_set_u32(load, NFTNL_EXPR_PAYLOAD_OFFSET, kSourceAddressOffset);
    nftnl_expr_set_u32(load, NFTNL_EXPR_PAYLOAD_LEN, 4);
    nftnl_expr_set_u32(load, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
    const IPv4 zero{};
    nftnl_expr* masked = Expr("bitwise");
    nftnl_expr_set_u32(masked, NFTNL_EXPR_BITWISE_SREG, NFT_REG_1);
    nftnl_expr_set_u32(masked, NFTNL_EXPR_BITWISE_DREG, NFT_REG_1);
    nftnl_expr_set_u32(masked, NFTNL_EXPR_BITWISE_LEN, 4);
    nftnl_expr_set(masked, NFTNL_EXPR_BITWISE_MASK, mask.data(), mask.size());
    nftnl_expr_set(masked, NFTNL_EXPR_BITWISE_XOR, zero.data(), zero.size());
    Equal(address.data(), address.size());
    return *this;
  }

  // The input or output interface name equal to the name. The name is
  // compared with its terminating zero byte, so "kwg0" does not also match
  // "kwg01".
  RuleBuilder& Interface(uint32_t meta_key, const std::string& name) {
    nftnl_expr* load = Expr("meta");
    nftnl_expr_set_u32(load, NFTNL_EXPR_META_KEY, meta_key);
    nftnl_expr_set_u32(load, NFTNL_EXPR_META_DREG, NFT_REG_1);
    Equal(name.c_str(), name.size() + 1);
    return *this;
  }

  RuleBuilder& Masquerade() {
    Expr("masq");
    return *this;
  }

  RuleBuilder& Accept() {
    nftnl_expr* verdict = Expr("immediate");
    nftnl_expr_set_u32(verdict, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
    nftnl_expr_set_u32(verdict, NFTNL_EXPR_IMM_VERDICT, NF_ACCEPT);
    return *this;
  }

  void AppendTo(Batch& batch) {
    batch.Add(NFT_MSG_NEWRULE, NLM_F_APPEND | NLM_F_CREATE,
              [&](nlmsghdr* nlh) { nftnl_rule_nlmsg_build_payload(nlh, rule_.get()); });
  }

 private:
  // A new expression, owned by the rule from here on.
  nftnl_expr* Expr(const char* name) {
    nftnl_expr* e = nftnl_expr_alloc(name);
    nftnl_rule_add_expr(rule_.get(), e);
    return e;
  }

  void Equal(const void* data, size_t len) {
    nftnl_expr* cmp = Expr("cmp");
    nftnl_expr_set_u32(cmp, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
    nftnl_expr_set_u32(cmp, NFTNL_EXPR_CMP_OP, NFT_CMP_EQ);
    nftnl_expr_set(cmp, NFTNL_EXPR_CMP_DATA, data, static_cast<uint32_t>(len));
  }

  Rule rule_;
};

// ---------------------------------------------------------------- inputs

struct MeshNetwork {
  IPv4 address{};
  IPv4 mask{};
};

util::Result<MeshNetwork> ParseMeshNetwork(const std::string& text) {
  auto net = netwk::ParseCIDRtoIPNet(text);
  if (!net) return std::unexpected(net.error());
  if (net->ip.size() != 4) return util::Fail(fmt::format("{} is not an IPv4 network", text));
  MeshNetwork mesh;
  std::copy(net->ip.begin(), net->ip.end(), mesh.address.begin());
  for (int bit = 0; bit < net->prefix_len; ++bit) mesh.mask[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
  return mesh;
}

// The interface of the default route; empty when there is none, so the
// rules that name it match no interface.
std::string LanName() {
  auto name = netwk::GetDefaultInterfaceName();
  if (!name) logging::Debug("No default interface: {}", name.error().msg);
  return name.value_or(std::string());
}

}  // namespace

// ---------------------------------------------------------------- operations

bool IsNatMasqConfigured() {
  auto tables = ListTables();
  if (!tables) {
    detail::Out() << "Error: " << tables.error().msg << "\n";
    return false;
  }
  for (const TableName& t : *tables)
    if (t.name == kNatTable && t.family == NFPROTO_IPV4) return true;
  return false;
}

bool IPv4TableExists(const std::string& name) {
  auto tables = ListTables();
  return tables && std::ranges::any_of(*tables, [&](const TableName& t) { return t.name == name && t.family == NFPROTO_IPV4; });
}

bool IsNftablesRunning() { return ListTables().has_value(); }

util::Status SetupNatMasqForward() {
  const std::string allowed = detail::Config().GetConfigCopyClient().Wireguard.AllowedIPs;
  auto mesh = ParseMeshNetwork(allowed);
  if (!mesh) {
    detail::Out() << "Error: " << mesh.error().msg << "\n";
    return std::unexpected(mesh.error());
  }
  const std::string lan = LanName();
  const std::string tunnel = config::WgInterface();

  Batch batch;
  AddTable(batch, kNatTable);
  AddChain(batch, {kNatTable, kPostroutingChain, "nat", NF_INET_POST_ROUTING, kNatPriority, false});
  RuleBuilder(kNatTable, kPostroutingChain).SourceIn(mesh->mask, mesh->address).Masquerade().AppendTo(batch);

  AddTable(batch, kForwardTable);
  AddChain(batch, {kForwardTable, kForwardChain, "filter", NF_INET_FORWARD, kForwardPriority, true});
  RuleBuilder(kForwardTable, kForwardChain)
      .SourceIn(mesh->mask, kMeshSource)
      .Interface(NFT_META_OIFNAME, lan)
      .Accept()
      .AppendTo(batch);
  RuleBuilder(kForwardTable, kForwardChain)
      .Interface(NFT_META_IIFNAME, tunnel)
      .Interface(NFT_META_OIFNAME, lan)
      .Accept()
      .AppendTo(batch);
  RuleBuilder(kForwardTable, kForwardChain)
      .Interface(NFT_META_IIFNAME, lan)
      .Interface(NFT_META_OIFNAME, tunnel)
      .Accept()
      .AppendTo(batch);
  return batch.Send();
}

util::Status TeardownNatForward() {
  auto tables = ListTables();
  if (!tables) return std::unexpected(tables.error());
  Batch batch;
  for (const TableName& t : *tables)
    if (IsOurIPv4Table(t)) DeleteTable(batch, t.name);
  if (batch.messages() == 0) return {};  // nothing of ours to delete
  return batch.Send();
}

}  // namespace kv::relay
