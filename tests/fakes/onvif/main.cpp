// fake_onvif --address IP [--group G] [--port P] [--id ID] [--name NAME]
//            [--repeat N] [--stray]
// Joins the discovery group on the interface holding IP and answers every
// Probe, unicast to its sender, with a ProbeMatches for http://IP/onvif/
// device_service. --repeat sends the same answer N times (as cameras do on
// lossy links); --stray first sends an answer to some other probe.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pugixml.hpp>

namespace {

struct Options {
  std::string address;
  std::string group = "239.255.255.250";
  int port = 3702;
  std::string id = "urn:uuid:6b9e2c40-7f3a-4d0e-9a51-000000000001";
  std::string name = "Fake Camera";
  int repeat = 1;
  bool stray = false;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "fake_onvif: %s\nusage: fake_onvif --address IP [--group G] [--port P] [--id ID] "
                       "[--name NAME] [--repeat N] [--stray]\n", why);
  std::exit(2);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--stray") { o.stray = true; continue; }
    if (i + 1 >= argc) Usage(("missing value for " + flag).c_str());
    const std::string value = argv[++i];
    if (flag == "--address") o.address = value;
    else if (flag == "--group") o.group = value;
    else if (flag == "--port") o.port = std::atoi(value.c_str());
    else if (flag == "--id") o.id = value;
    else if (flag == "--name") o.name = value;
    else if (flag == "--repeat") o.repeat = std::atoi(value.c_str());
    else Usage(("unknown option " + flag).c_str());
  }
  if (o.address.empty()) Usage("--address is required");
  if (o.port <= 0 || o.port > 65535 || o.repeat < 1) Usage("bad --port or --repeat");
  return o;
}

// Scope values are URIs, so the name travels percent-encoded.
std::string EncodeScopeName(const std::string& name) {
  std::string out;
  for (const unsigned char c : name) {
    if (std::isalnum(c) || std::strchr("-._~", c)) {
      out.push_back(static_cast<char>(c));
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

std::string ProbeMatches(const Options& o, const std::string& relates_to, const std::string& id) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\""
         " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
         " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
         " xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><SOAP-ENV:Header>"
         "<wsa:MessageID>urn:uuid:0f1e2d3c-4b5a-4968-8776-" + std::to_string(::getpid()) + "</wsa:MessageID>"
         "<wsa:RelatesTo>" + relates_to + "</wsa:RelatesTo>"
         "<wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>"
         "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>"
         "</SOAP-ENV:Header><SOAP-ENV:Body><d:ProbeMatches><d:ProbeMatch>"
         "<wsa:EndpointReference><wsa:Address>" + id + "</wsa:Address></wsa:EndpointReference>"
         "<d:Types>dn:NetworkVideoTransmitter</d:Types>"
         "<d:Scopes>onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/" + EncodeScopeName(o.name) +
         " onvif://www.onvif.org/location/site</d:Scopes>"
         "<d:XAddrs>http://" + o.address + "/onvif/device_service</d:XAddrs>"
         "<d:MetadataVersion>1</d:MetadataVersion>"
         "</d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The MessageID of a Probe, or empty for anything else.
std::string ProbeMessageId(const char* data, size_t size) {
  pugi::xml_document doc;
  if (!doc.load_buffer(data, size)) return "";
  const auto probe = doc.select_node("/*[local-name()='Envelope']/*[local-name()='Body']/*[local-name()='Probe']");
  if (!probe) return "";
  const auto id = doc.select_node("/*[local-name()='Envelope']/*[local-name()='Header']/*[local-name()='MessageID']");
  return id ? id.node().text().get() : "";
}

int OpenGroupSocket(const Options& o) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(o.port));
  ip_mreqn join{};
  if (::inet_pton(AF_INET, o.group.c_str(), &local.sin_addr) != 1 ||
      ::inet_pton(AF_INET, o.address.c_str(), &join.imr_address) != 1) {
    Usage("bad --group or --address");
  }
  join.imr_multiaddr = local.sin_addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
    std::perror("fake_onvif: bind/join");
    std::exit(1);
  }
  return fd;
}

void Answer(int fd, const sockaddr_in& to, const std::string& text) {
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  const int fd = OpenGroupSocket(o);
  std::printf("ready\n");
  std::fflush(stdout);
  char buffer[65536];
  for (;;) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    const std::string message_id = ProbeMessageId(buffer, static_cast<size_t>(n));
    if (message_id.empty()) continue;
    std::fprintf(stderr, "fake_onvif: probe %s\n", message_id.c_str());
    if (o.stray) Answer(fd, from, ProbeMatches(o, "urn:uuid:00000000-0000-4000-8000-000000000000", o.id + "-stray"));
    for (int i = 0; i < o.repeat; ++i) Answer(fd, from, ProbeMatches(o, message_id, o.id));
  }
}
