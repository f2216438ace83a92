// The command line's screens: the status, about and usage screens, the
// status as JSON, and the WireGuard tables of the live interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/models.h"
#include "sharedinterface/sharedinterface.h"
#include "util/util.h"
#include "wireguard/wireguard.h"

namespace kv::screens {

// ---------------------------------------------------------------- status, about and usage

// The build's identity as the screens print it.
struct BuildIdentity {
  std::string node_type, version, build;
};
BuildIdentity ThisBuild();

// The agent's last sync: when it ended and how. A zero time: none yet.
struct LastSync {
  util::Time time;
  bool ok = false;
  std::string error;  // empty when ok
};

// Everything the status and about screens show, gathered before rendering.
struct ScreenInput {
  models::Config config;
  // Why there is no configuration (models::kNotConfigured on a new node);
  // empty when there is one.
  std::string unconfigured;
  // The configuration is the agent's copy, which never carries the token.
  bool token_withheld = false;
  BuildIdentity build;
  // "Daemon.GetAppState" answered.
  bool agent_reachable = false;
  // The agent's status words; none (every word empty) when the agent did not
  // answer or its reply held no record.
  std::optional<models::AppState> app_state;
  // The agent's last sync; none when the agent did not answer or did not say.
  std::optional<LastSync> last_sync;
  // The agent's current peers, asked for only while the tunnel runs.
  std::vector<models::Peer> peers;
  // The device's statistics by public key (the JSON form only).
  models::WgPeerMap wg_peers;
  // The agent's internet word, else this process's own test.
  bool internet_up = false;
  // The program as invoked, for the login hint.
  std::string invocation_name = "kalvesta";
  // The first server's last handshake (the about screen only).
  util::Time last_contact;
  util::Time now;
};

std::string RenderStatus(const ScreenInput& in, std::string_view search);
std::string RenderAbout(const ScreenInput& in);
// One JSON object with the status screen's facts, indented by two blanks,
// ending in a line feed. Carries no key and no token. The search selects
// peers as on the screen.
std::string RenderStatusJSON(const ScreenInput& in, std::string_view search = "");
// The usage screen without its final line feed; only the first message shows.
std::string UsageText(const std::vector<std::string>& messages);

// Where the screens take their facts from.
struct ScreenSources {
  sharedinterface::ClientInterface& rpc;  // the agent's local channel
  models::ConfigManager& config;          // the client-side configuration holder
  std::function<bool()> internet_up;      // the internet test, when no agent has a word
  bool token_withheld = false;            // config holds the agent's copy
};

// The status screen's facts: the internet word is the agent's (it tests
// with the service's settings); only when no agent has one yet does this
// process run the test. The peers (and with with_statistics their device
// statistics) are asked for only when the tunnel runs.
ScreenInput GatherStatus(const ScreenSources& sources, bool with_statistics = false);
// The about screen's facts, the internet word as above; the hub's last
// contact is asked for while the agent answers. Failed calls print nothing:
// the screen shows what is unknown.
ScreenInput GatherAbout(const ScreenSources& sources);

// The command line's entry points; each prints its screen on standard
// output and returns the exit status 0. token_withheld: the client-side
// configuration is the agent's copy.
int Status(std::string_view search, const std::string& invocation_name);
int Config(bool token_withheld = false);  // the about screen
int StatusJSON(std::string_view search = "");
// Prints the usage screen on standard error and ends the process with 2.
[[noreturn]] void Usage(const std::vector<std::string>& messages);

// ---------------------------------------------------------------- WireGuard tables

// Byte count with a binary unit letter: "1023B", "1.5K", "1.0M".
std::string CountIEC(int64_t n);
// Whole seconds as hours, minutes and seconds with leading zero units left
// out: "45s", "1m5s", "2h0m3s", "0s".
std::string FormatSeconds(int64_t seconds);
// Time since the last handshake rounded to seconds, or "-" when never.
std::string HandshakeAge(const util::Time& last, const util::Time& now);
// First IPv4 address of the named interface without its prefix; empty when
// the interface is missing or has none.
util::Result<std::string> GetIfIP(const std::string& name);

enum class WgLayout { Table, WideTable, Blocks };

// Everything a WireGuard screen shows, gathered before rendering.
struct WgScreenInput {
  std::vector<wireguard::Device> devices;
  models::Config config;
  util::Time now;
  std::function<std::string(const std::string&)> interface_address;  // GetIfIP, empty on failure
  // Terminal colours and bold in the blocks layout.
  bool colour = true;
};

std::string RenderWG(const WgScreenInput& in, std::string_view search, WgLayout layout);

// The commands "wg"/"wgw", "wgf" and "wg1": read the devices and print the
// screen; return the exit status (1 when the devices cannot be read). The
// blocks are coloured only for a terminal.
int StatusWG(std::string_view search);
int StatusWGF(std::string_view search);
int StatusWG1(std::string_view search);

}  // namespace kv::screens
