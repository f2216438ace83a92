// The configuration's two JSON readers on one text: the direct one-pass
// reader may give up at anything unusual, but what it takes the document
// decoder must take too, into the same record. Then the load as the holder
// does it (decode over the record, repair an old file, decode again), and
// the promise behind every save: the record written reloads as itself.
// The agent's state record, read the same way from the agent's replies,
// goes through the same readers for their map of peers.
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "fuzz/record_check.h"
#include "models/fixtures.h"
#include "models/json_reader.h"
#include "models/models.h"

namespace {

using namespace kv;

const models::Config& BaseConfig() {
  static const models::Config config = models::fixtures::SampleConfig(2);
  return config;
}

const models::AgentState& BaseAgentState() {
  static const models::AgentState state = [] {
    models::AgentState s;
    s.Authenticated = true;
    s.Config = models::fixtures::SampleConfig(1);
    s.Peers = {models::fixtures::SamplePeer(1), models::fixtures::SamplePeer(2)};
    s.WgPeers["yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="] = {
        .PublicKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",
        .Endpoint = "192.0.2.10:51820",
        .LastHandshakeTime = util::Time::FromUnix(1723530000, 5, 0),
        .AllowedIPs = {"100.64.0.2/32"}};
    return s;
  }();
  return state;
}

// The direct reader against the reference, and DecodeOver's choice between them.
template <models::Record T>
void CheckReadersAgree(const T& base, std::string_view text) {
  T direct = base;
  const bool direct_took = models::detail::DirectReader(text).Document(direct);
  T reference = base;
  const util::Status reference_status = models::detail::DecodeThroughDocument(reference, text);
  if (direct_took) {
    fuzz::Check(reference_status.has_value(), "the direct reader takes no text the document decoder refuses",
                reference_status ? "" : reference_status.error().msg);
    fuzz::Check(direct == reference, "both readers read a text into the same record");
  }
  T chosen = base;
  const util::Status status = models::DecodeOver(chosen, text);
  fuzz::Check(status.has_value() == reference_status.has_value(), "DecodeOver succeeds where the reference does");
  fuzz::Check(chosen == reference, "DecodeOver leaves the record as the reference does");
}

// ConfigManager's load, in memory: a file that decodes is kept as read; one
// that does not is repaired when it can be, and a repaired one is saved.
void CheckLoad(std::string_view text) {
  models::Config config = BaseConfig();
  if (models::DecodeOver(config, text)) {
    fuzz::CheckReloads(config);
    return;
  }
  const auto [repaired, changed] = models::CheckConfigFile(text);
  (void)models::DecodeOver(config, repaired);
  if (changed) {
    CheckReadersAgree(BaseConfig(), repaired);
    fuzz::CheckReloads(config);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fuzz::QuietLogs();
    (void)BaseConfig();
    (void)BaseAgentState();
    return true;
  }();
  (void)ready;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckReadersAgree(BaseConfig(), text);
  CheckReadersAgree(BaseAgentState(), text);
  CheckLoad(text);
  return 0;
}
