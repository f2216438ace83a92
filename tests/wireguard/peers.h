// Peer records for the tunnel's tests, one line each.
#pragma once

#include <string>
#include <utility>

#include "models/models.h"

namespace kv::wireguard {

inline models::Peer MakePeer(std::string name, std::string key, std::string endpoint, std::string allowed,
                             std::string keepalive = "25") {
  models::Peer p;
  p.Name = std::move(name);
  p.PublicKey = std::move(key);
  p.Endpoint = std::move(endpoint);
  p.AllowedIPs = std::move(allowed);
  p.PersistentKeepalive = std::move(keepalive);
  return p;
}

}  // namespace kv::wireguard
