// What of a host's nftables ruleset is not ours: `nft -j list ruleset` with
// the tables, chains and rules of the named ip tables left out, and without
// the listing's version line. Two listings compare equal when nothing of
// anyone else's changed.
#pragma once

#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace kv::testing {

inline std::string ForeignRuleset(const std::string& nft_json, const std::set<std::string>& our_ip_tables) {
  const nlohmann::json doc = nlohmann::json::parse(nft_json, nullptr, false);
  if (doc.is_discarded() || !doc.contains("nftables")) return "unreadable: " + nft_json;
  nlohmann::json kept = nlohmann::json::array();
  for (const nlohmann::json& item : doc.at("nftables")) {
    if (item.contains("metainfo")) continue;
    bool ours = false;
    for (const char* kind : {"table", "chain", "rule", "set", "map"}) {
      if (!item.contains(kind)) continue;
      const nlohmann::json& object = item.at(kind);
      const std::string table = object.value(std::string(kind) == "table" ? "name" : "table", "");
      ours = object.value("family", "") == "ip" && our_ip_tables.contains(table);
    }
    if (!ours) kept.push_back(item);
  }
  return kept.dump(1);
}

}  // namespace kv::testing
