#!/usr/bin/env python3
"""Writes the fuzz targets' seed inputs (corpus/) and known reproducers
(regressions/) beside this file. The binary ones (frames, netlink, the
leading bytes that shape an input) are easier to read here than as bytes.
Run it again after changing an input; files it does not name are left as
they are, so inputs the engine found and were saved by hand stay."""

import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(kind, target, name, data):
    folder = os.path.join(HERE, kind, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ------------------------------------------------------------- MessagePack

class Raw(bytes):
    """Bytes written into a document as they are."""


def mp(value):
    if isinstance(value, Raw):
        return bytes(value)
    if value is None:
        return b"\xc0"
    if value is True:
        return b"\xc3"
    if value is False:
        return b"\xc2"
    if isinstance(value, int):
        if 0 <= value < 0x80:
            return bytes([value])
        if -32 <= value < 0:
            return struct.pack("b", value)
        if value >= 0:
            return b"\xcf" + struct.pack(">Q", value)
        return b"\xd3" + struct.pack(">q", value)
    if isinstance(value, float):
        return b"\xcb" + struct.pack(">d", value)
    if isinstance(value, str):
        raw = value.encode("utf-8", "surrogateescape")
        if len(raw) < 32:
            return bytes([0xA0 | len(raw)]) + raw
        return b"\xd9" + bytes([len(raw)]) + raw if len(raw) < 256 else b"\xda" + struct.pack(">H", len(raw)) + raw
    if isinstance(value, (list, tuple)):
        head = bytes([0x90 | len(value)]) if len(value) < 16 else b"\xdc" + struct.pack(">H", len(value))
        return head + b"".join(mp(v) for v in value)
    if isinstance(value, dict):
        head = bytes([0x80 | len(value)]) if len(value) < 16 else b"\xde" + struct.pack(">H", len(value))
        return head + b"".join(mp(k) + mp(v) for k, v in value.items())
    raise TypeError(value)


def payload(method, seq, error, body):
    return mp([[method, seq, error], body])


def framed(data):
    return struct.pack(">I", len(data)) + data


KEY_A = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="
KEY_B = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw="

PEER = {"Name": "node-1", "Description": "office", "NodeID": "n1", "GUID": "0c7e-1", "PrivateDNS": "node1.mesh",
        "PublicKey": KEY_A, "SecureIP": "100.64.0.2", "LocalIP": "192.0.2.10", "Endpoint": "192.0.2.10:51820",
        "AllowedIPs": "100.64.0.2/32", "RelayHost": True, "PersistentKeepalive": "25",
        "LastHandshake": [1723537145, 500000000, 7200], "IsAlive": True, "LastContact": [1723537100, 0, 0]}
WG_PEER = {"PublicKey": KEY_B, "Endpoint": "[fd00::1]:51820", "PersistentKeepaliveInterval": 25000000000,
           "LastHandshakeTime": [1723537145, 1, -18000], "ReceiveBytes": 1024, "TransmitBytes": 2048,
           "AllowedIPs": ["10.0.0.0/24", "fd00::/64"], "ProtocolVersion": 1}
RELAY = {"Node": "node2.mesh", "Dest": "10.20.0.0/24", "Subnet": "10.20.0.0/24", "Active": True}
CONFIG = {"Username": "ann@example.org", "Authenticated": True, "GUID": "1234-abcd", "AutoStart": True,
          "SyncInterval": 60, "LogLevel": "debug",
          "Wireguard": {"Name": "n0", "Interface": "kwg0", "SecureIP": "100.64.0.1", "ListenPort": "51820",
                        "Relays": [RELAY], "Servers": [PEER], "Peers": [PEER, {}]}}


def channel():
    seeds = {
        "ping": payload("Daemon.Ping", 1, "", {}),
        "builtins": payload("Daemon.GetStatus", 2, "", {
            "a": ["text", "x\u00e9"], "b": ["flag", True], "c": ["int", -5], "d": ["float", 1.5], "n": ["nil", None]}),
        "peer": payload("Daemon.GetPeer", 3, "", {"peer": ["Peer", PEER]}),
        "lists": payload("Daemon.GetRelays", 4, "", {
            "peers": ["PeerList", [PEER, {}]], "relays": ["RelayList", [RELAY]], "when": ["Time", [0, 0, 0]]}),
        "wgpeers": payload("Daemon.GetWgPeers", 5, "", {"wg": ["WgPeerMap", {KEY_B: WG_PEER}]}),
        "refused": payload("Daemon.Login", 6, "permission denied", {}),
        "config": payload("Daemon.GetConfig", 7, "", {"config": ["Config", CONFIG]}),
    }
    for name, data in seeds.items():
        write("corpus", "frames", name, data)
    write("corpus", "frames", "whole-frame", framed(seeds["builtins"]))

    values = {
        "text": ["text", "hello"], "int": ["int", 42], "float": ["float", -2.5], "flag": ["flag", False],
        "nil": ["nil", None], "time": ["Time", [1723537145, 123000000, 7200]], "peer": ["Peer", PEER],
        "config": ["Config", CONFIG], "wgpeermap": ["WgPeerMap", {KEY_B: WG_PEER}],
        "relaylist": ["RelayList", [RELAY, {}]], "credentials": ["Credentials", {"Username": "a", "Password": "b"}],
        "auth": ["Auth", {"Username": "admin", "IsAuth": True, "IsAdmin": True}],
        "appstate": ["AppState", {"internet": "Up", "service": "Running", "agent": "Running", "tunnel": "Up",
                                  "sync": "Done"}],
        "agentstate": ["AgentState", {"Authenticated": True, "AppState": {"tunnel": "Up"}, "Peers": [PEER],
                                      "WgPeers": {KEY_B: WG_PEER}, "Config": CONFIG}],
    }
    for name, value in values.items():
        write("corpus", "values", name, mp(value))

    # A list of many empty records: one byte each on the wire, hundreds of
    # bytes each once built.
    n = 100000
    write("regressions", "frames", "peerlist-100000-empty-maps",
          b"\x92\x93\xab" + b"Daemon.Ping" + b"\x01\xa0\x81\xa1X\x92\xa8PeerList" + b"\xdd" + struct.pack(">I", n)
          + b"\x80" * n)
    # A time at the end of the seconds' range, an hour east: its local time overflows.
    write("regressions", "values", "time-int64-max",
          mp(["Time", Raw(b"\x93\xd3" + struct.pack(">q", 2**63 - 1) + b"\x00" + mp(3600))]))


# ------------------------------------------------------------- configuration

def configuration():
    with open(os.path.join(HERE, "..", "data", "config_one_peer.json"), "rb") as f:
        write("corpus", "config", "saved-one-peer", f.read())
    write("corpus", "config", "empty", "{}")
    write("corpus", "config", "old-loglevel", '{"Username":"a","LogLevel":5,"SyncInterval":30}')
    write("corpus", "config", "escapes-and-nulls",
          '{"NodeName":"caf\\u00e9 \\"north\\"\\n\\ud83d\\ude00","Wireguard":{"Peers":null,"Relays":[],'
          '"Servers":[{"Name":null,"LastHandshake":"2024-08-13T08:19:05.5+02:00","IsAlive":null}]},'
          '"AutoStart":false,"Unknown":[1,{"x":2.5e3}]}')
    write("corpus", "config", "agent-state",
          json.dumps({"Authenticated": True, "AppState": {"internet": "Up", "tunnel": "Down"},
                      "WgPeers": {KEY_B: {"PublicKey": KEY_B, "AllowedIPs": ["10.0.0.0/24"],
                                          "LastHandshakeTime": "2024-08-13T08:19:05Z"}},
                      "Peers": [{"Name": "p", "LastContact": "0001-01-01T00:00:00Z"}]}, indent=2))
    # Records from bytes: the first byte picks how many pieces a text has,
    # the next ones which (see tests/support/random_config.h).
    write("corpus", "config_save", "zeros", b"\0" * 64)
    write("corpus", "config_save", "user-not-utf8",
          b"\x01\x04\x03\xff\xfe\x80\x07\xff\x80\x03\x02\x01\x00\xfe\xed\xa0\x80 relay")
    write("corpus", "config_save", "mixed", bytes(range(256)))
    write("corpus", "config_save", "high", bytes(range(255, -1, -1)) * 2)
    # Twelve empty texts, two flags, a number of eight bytes, seventeen empty
    # texts, a flag, then one relay whose node is the single byte 0xff.
    write("regressions", "config_save", "relay-node-byte-ff",
          bytes(12 + 2 + 1 + 8 + 17 + 1) + bytes([1, 1, 0, 1, 0xFF]) + bytes(6))
    # A relay's node text holding a byte that is not UTF-8.
    write("regressions", "config", "relay-node-byte-ff",
          b'{"Wireguard":{"Relays":[{"Node":"relay\xff","Dest":"10.0.0.0/24","Subnet":"10.0.0.0/24",'
          b'"Active":true}]}}')


# ------------------------------------------------------------- HTTP

def http():
    def shaped(method, pieces, answer):
        return bytes([method, len(pieces)] + pieces) + answer.encode()

    GET, POST, HEAD = 0, 1, 2
    SOCKET = 0x80  # read from a socket pair as well
    seeds = {
        "length": shaped(GET, [], "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
        "chunked-in-pieces": shaped(GET | SOCKET, [5, 10, 3, 40],
                                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
                                    "6;ext=1\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n"),
        "head": shaped(HEAD, [], "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"),
        "to-close": shaped(GET | SOCKET, [1, 1, 1], "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nuntil the end"),
        "interim-then-redirect": shaped(POST | SOCKET, [25], "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\n"
                                                    "Location: http://127.0.0.1/next\r\nContent-Length: 0\r\n\r\n"),
        "no-content": shaped(GET, [], "HTTP/1.1 204 No Content\n\n"),
    }
    for name, data in seeds.items():
        write("corpus", "plain_http", name, data)
    # The head ends exactly where a read ends: the next line starts a fresh read.
    write("regressions", "plain_http", "head-split-17-8",
          shaped(GET | SOCKET, [17, 8], "HTTP/1.1 200 OK\r\nX: y\r\n\r\nhello"))


def probes():
    host, node = b"\x00", b"\x01"
    greeting = "7f1e2d3c-guid Hello Kalvesta!\n"
    write("corpus", "probe", "host-length",
          host + f"HTTP/1.1 200 OK\r\nContent-Length: {len(greeting)}\r\n\r\n{greeting}".encode())
    write("corpus", "probe", "host-chunked",
          host + b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n7f1e\r\n0\r\n\r\n")
    write("corpus", "probe", "host-404", host + b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    write("corpus", "probe", "host-to-close", host + b"HTTP/1.0 200 OK\r\n\r\nguid Hello Kalvesta!\n")
    write("corpus", "probe", "node-reply",
          node + framed(payload("IdServer.Identify", 1, "", {"MACs": ["text", "02:00:00:00:00:01"]})))
    write("corpus", "probe", "node-refused",
          node + framed(payload("IdServer.Identify", 1, "error getting MAC addresses: x", {})))
    # A chunk size near 2^64: adding the line end to it wraps.
    write("regressions", "probe", "chunk-size-near-2-64",
          host + b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffe\r\nx")

    call = framed(payload("IdServer.Identify", 1, "", {"Arg": ["text", "x"]}))
    write("corpus", "identity", "host-get",
          host + b"GET / HTTP/1.1\r\nHost: 127.0.0.1:51820\r\nAccept: */*\r\nConnection: close\r\n\r\n")
    write("corpus", "identity", "host-head", host + b"HEAD / HTTP/1.0\n\n")
    write("corpus", "identity", "host-post", host + b"POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc")
    write("corpus", "identity", "node-call", node + call)
    write("corpus", "identity", "node-two-calls",
          node + call + framed(payload("IdServer.Identify", 2, "", {})))
    write("corpus", "identity", "node-other-method", node + framed(payload("IdServer.Other", 3, "", {})))


# ------------------------------------------------------------- WireGuard

def wireguard():
    key = lambda b: (bytes([b]) * 32).hex()
    peer = (f"public_key={key(0x11)}\npreshared_key={'00' * 32}\nprotocol_version=1\n"
            "endpoint=192.0.2.1:51820\nlast_handshake_time_sec=1723537145\nlast_handshake_time_nsec=5\n"
            "tx_bytes=100\nrx_bytes=200\npersistent_keepalive_interval=25\n"
            "allowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\n")
    write("corpus", "uapi", "device",
          f"private_key={key(0x42)}\nlisten_port=51820\nfwmark=0\n" + peer
          + f"public_key={key(0x22)}\nendpoint=[fd00::2]:51821\nallowed_ip=10.0.1.1/32\nerrno=0\n\n")
    write("corpus", "uapi", "empty-ok", "errno=0\n\n")
    write("corpus", "uapi", "refused", "errno=-2\n\n")
    write("corpus", "uapi", "port-only", "listen_port=1\nunknown_key=7\nerrno=0\n\n")
    write("regressions", "uapi", "keepalive-9999999999",
          f"public_key={key(0x11)}\npersistent_keepalive_interval=9999999999\nerrno=0\n\n")

    def attr(kind, data):
        raw = struct.pack("<HH", 4 + len(data), kind) + data
        return raw + b"\0" * (-len(raw) % 4)

    def nest(kind, *children):
        return attr(kind | 0x8000, b"".join(children))

    def message(kind, flags, seq, body, length=None):
        return struct.pack("<IHHII", 16 + len(body) if length is None else length, kind, flags, seq, 0) + body

    def genl(cmd, attrs):
        return bytes([cmd, 1, 0, 0]) + attrs

    def datagrams(*parts):
        return b"".join(struct.pack("<H", len(p)) + p for p in parts)

    family, multi, done, error = 0x1B, 0x2, 3, 2
    write("corpus", "netlink", "family",
          datagrams(message(0x10, 0, 1, genl(1, attr(1, struct.pack("<H", family)) + attr(2, b"wireguard\0")))
                    + message(error, 0, 1, struct.pack("<i", 0) + message(0x10, 0, 1, b""))))
    write("corpus", "netlink", "family-missing",
          datagrams(message(error, 0, 1, struct.pack("<i", -2) + message(0x10, 0, 1, b""))))
    sockaddr_in = struct.pack("<H", 2) + struct.pack(">H", 51820) + bytes([192, 0, 2, 1]) + b"\0" * 8
    sockaddr_in6 = struct.pack("<H", 10) + struct.pack(">HI", 51821, 0) + bytes.fromhex("fd00" + "00" * 13 + "02") \
        + struct.pack("<I", 0)
    allowed = lambda fam, ip, bits: nest(0, attr(1, struct.pack("<H", fam)), attr(2, ip), attr(3, bytes([bits])))
    peer_a = nest(0, attr(1, b"\x11" * 32), attr(2, b"\0" * 32), attr(4, sockaddr_in), attr(5, struct.pack("<H", 25)),
                  attr(6, struct.pack("<qq", 1723537145, 5)), attr(7, struct.pack("<Q", 200)),
                  attr(8, struct.pack("<Q", 100)),
                  nest(9, allowed(2, bytes([10, 0, 0, 0]), 24)), attr(10, struct.pack("<I", 1)))
    peer_a_more = nest(0, attr(1, b"\x11" * 32), nest(9, allowed(10, bytes.fromhex("fd00" + "00" * 14), 64)))
    peer_b = nest(0, attr(1, b"\x22" * 32), attr(4, sockaddr_in6))
    device = genl(0, attr(1, struct.pack("<I", 7)) + attr(2, b"kwg0\0") + attr(3, b"\x42" * 32)
                  + attr(6, struct.pack("<H", 51820)) + attr(7, struct.pack("<I", 0)) + nest(8, peer_a))
    more = genl(0, attr(2, b"kwg0\0") + nest(8, peer_a_more, peer_b))
    write("corpus", "netlink", "device-dump",
          datagrams(message(family, multi, 1, device), message(family, multi, 1, more) + message(done, multi, 1,
                                                                                                   b"\0" * 4)))
    write("corpus", "netlink", "ack", datagrams(message(error, 0, 1, struct.pack("<i", 0) + message(family, 0, 1, b""))))
    write("corpus", "netlink", "no-device",
          datagrams(message(error, 0, 1, struct.pack("<i", -19) + message(family, 0, 1, b""))))
    # Message lengths that a signed comparison takes as negative, and one
    # that aligns up to zero.
    for name, length in (("nlmsg-len-0x80000000", 0x80000000), ("nlmsg-len-0xfffffffe", 0xFFFFFFFE)):
        write("regressions", "netlink", name, datagrams(message(family, multi, 1, device, length=length)))
    # A kernel error of INT_MIN: negated to make an errno, it overflows.
    write("regressions", "netlink", "nlmsgerr-int-min",
          datagrams(message(error, 0, 1, struct.pack("<i", -2**31) + message(family, 0, 1, b""))))


# ------------------------------------------------------------- central server

def central():
    server = {"Name": "hub", "Description": "hub", "NodeID": "h1", "PrivateDNS": "hub.mesh", "MACs": "",
              "Endpoint": "198.51.100.1:51820", "SecureIP": "100.64.0.1", "PublicKey": KEY_B,
              "AllowedIPs": "100.64.0.0/10", "Keepalive": "25"}
    peer = {"Name": "node-1", "Description": "office", "NodeID": "n1", "PrivateDNS": "node1.mesh",
            "MACs": "02:00:00:00:00:01", "GUID": "g1", "Relay": "true", "ACL": "", "SecureIP": "100.64.0.2",
            "LocalIP": "192.0.2.10", "LocalEndpoint": "192.0.2.10:51820", "PublicEndpoint": "198.51.100.7:4500",
            "Endpoint": "198.51.100.7:4500", "PublicKey": KEY_A, "Keepalive": "25", "AllowedIPs": "100.64.0.2/32",
            "LastHandshake": "2024-08-13 08:19:05.5 +0000 UTC"}
    node = {"Wireguard.SecureIP": "100.64.0.5", "Wireguard.DNS": "100.64.0.1", "Wireguard.PrivateDNS": "me.mesh",
            "Wireguard.PublicDNS": "", "Wireguard.PublicIP": "203.0.113.9", "Wireguard.AllowedIPs": "100.64.0.5/32",
            "Wireguard.Network": "100.64.0.0/10", "Wireguard.Relay": False, "Wireguard.RemoteGateway": ""}
    answer = {"Error": "", "AccountID": "acc-1", "AuthToken": "tok-2", "Plan": "team", "NodeID": "n0", **node,
              "Wireguard.Servers": [server], "Wireguard.Peers": [peer]}
    write("corpus", "download", "full", json.dumps(answer, indent=1))
    write("corpus", "download", "refused", '{"Error":"node not registered"}')
    write("corpus", "download", "no-node-id",
          json.dumps({"Error": "", "AccountID": "a", "AuthToken": "t", "NodeID": "", "Wireguard.Servers": [],
                      "Wireguard.Peers": [dict(peer, LastHandshake="2024-08-13 10:19:05 +0200 CEST",
                                               Relay=True)]}))
    write("corpus", "download", "wrong-type", '{"Error":"","AccountID":5}')
    # A handshake time whose fraction is negative.
    write("regressions", "download", "handshake-negative-fraction",
          json.dumps(dict(answer, **{"Wireguard.Peers": [dict(peer, LastHandshake="2024-08-13 08:19:05.-5 +0000 UTC")]})))

    write("corpus", "login", "accepted",
          '{"Error":"","Username":"ann@example.org","AuthToken":"tok-1","Authenticated":true}')
    write("corpus", "login", "refused", '{"Error":"invalid credentials"}')
    write("corpus", "login", "extras",
          '{"Error":"","Username":"a","AuthToken":"t","Extra":{"nested":[1,2.5,null,"x"]},"n":-3,"f":1e300}')
    write("corpus", "login", "not-an-object", '[1,2]')
    # Nesting deep enough to run a recursive walk off the stack.
    write("regressions", "login", "nesting-100000", '{"Error":"","x":' + "[" * 100000 + "]" * 100000 + "}")


if __name__ == "__main__":
    channel()
    configuration()
    http()
    probes()
    wireguard()
    central()
