// Records with every kind of field filled, shared by the models tests.
#pragma once

#include <string>

#include "models/models.h"

namespace kv::models::fixtures {

inline Peer SamplePeer(int i) {
  Peer p;
  p.Name = "node-" + std::to_string(i);
  p.Description = "Office \"north\" \\ rack " + std::to_string(i);
  p.NodeID = "n" + std::to_string(i);
  p.GUID = "0c7e0f9e-3f5e-4a38-9d21-" + std::to_string(100000000000 + i);
  p.PrivateDNS = "node" + std::to_string(i) + ".mesh";
  p.MACs = "02:00:00:00:00:01,02:00:00:00:00:02";
  p.PublicKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  p.SecureIP = "100.64.0." + std::to_string(i % 250 + 2);
  p.LocalIP = "192.0.2.10";
  p.LocalEndpoint = "192.0.2.10:51820";
  p.PublicEndpoint = "198.51.100.7:51820";
  p.Endpoint = p.LocalEndpoint;
  p.AllowedIPs = "100.64.0.2/32,10.20.0.0/24";
  p.RelayHost = i % 2 == 0;
  p.PersistentKeepalive = "25";
  p.LastHandshake = util::Time::FromUnix(1723530000, 500000000, 2 * 3600);
  p.LastHandshakeHub = util::Time::FromUnix(1723530001, 0, -5 * 3600 - 1800);
  p.IsAlive = true;
  p.IsLocal = i % 3 == 0;
  p.LastContact = util::Time::FromUnix(1723530002, 123456789, 0);
  return p;
}

inline Config SampleConfig(int peers) {
  Config c;
  c.Username = "ann@example.org";
  c.AuthToken = "token-123";
  c.Authenticated = true;
  c.AccountID = "acc-1";
  c.GUID = "1234-abcd";
  c.NodeName = "laptop";
  c.ConfigServer = "https://127.0.0.1:8443";
  c.AutoStart = true;
  c.SyncInterval = 60;
  c.LogLevel = "debug";
  c.Version = "1.2.2";
  c.Build = "240813.0819";
  c.Updated = "2024-08-13 08:19:05";
  c.Wireguard.Interface = "kwg0";
  c.Wireguard.SecureIP = "100.64.0.1";
  c.Wireguard.ListenPort = "51820";
  c.Wireguard.PrivateKey = "4G1QyLqzwKv1gjr7y0jkZ8s8l8C3K7n7Oc3Ud8eYzWM=";
  c.Wireguard.PublicKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
  c.Wireguard.Relays = {{"node2.mesh", "10.20.0.0/24", "10.20.0.0/24", true}};
  for (int i = 0; i < peers; ++i) c.Wireguard.Peers.push_back(SamplePeer(i));
  return c;
}

}  // namespace kv::models::fixtures
