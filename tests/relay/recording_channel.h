// A stand-in for the local channel to the agent that keeps every call and
// answers each with an empty reply, or with the error the test sets.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/common.h"
#include "sharedinterface/sharedinterface.h"

namespace kv::testing {

class RecordingChannel : public sharedinterface::ClientInterface {
 public:
  util::Result<common::ValueMap> ElevateCall(const std::string& method, const common::ValueMap& args,
                                             const std::string&) override {
    calls.emplace_back(method, args);
    if (error) return util::Fail(*error);
    return common::ValueMap{};
  }
  util::Result<common::ValueMap> ElevateCallAgent(const std::string& method, const common::ValueMap& args) override {
    return ElevateCall(method, args, "agent");
  }
  util::Result<common::ValueMap> ElevateCallApp(const std::string& method, const common::ValueMap& args) override {
    return ElevateCall(method, args, "app");
  }

  // The relay lists of the "Daemon.SetRelays" calls, in order.
  std::vector<std::vector<models::Relay>> SentRelayLists() const {
    std::vector<std::vector<models::Relay>> lists;
    for (const auto& [method, args] : calls)
      if (method == "Daemon.SetRelays") lists.push_back(std::get<std::vector<models::Relay>>(args.at("Relays")));
    return lists;
  }

  std::vector<std::pair<std::string, common::ValueMap>> calls;
  std::optional<std::string> error;
};

}  // namespace kv::testing
