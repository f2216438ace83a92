// The Probe we send and the ProbeMatches we accept. Answers come from any
// host on the LAN, so they are read defensively: size-capped, matched to our
// own MessageID, and elements found by local name whatever prefix is used.
#include <strings.h>

#include <pugixml.hpp>

#include "onvif/onvif.h"

namespace kv::onvif {
namespace {

constexpr std::string_view kNameScope = "onvif://www.onvif.org/name/";

std::string_view LocalName(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node Child(const pugi::xml_node& parent, std::string_view local_name) {
  for (const auto& child : parent.children()) {
    if (child.type() == pugi::node_element && LocalName(child) == local_name) return child;
  }
  return {};
}

std::string TextOf(const pugi::xml_node& node) { return util::TrimSpace(node.text().get()); }

// Scope URIs compare their scheme and host without regard to case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string NameFromScopes(const std::string& scopes) {
  for (const auto scope : util::SplitFields(scopes)) {
    if (StartsWithNoCase(scope, kNameScope)) return DecodePercent(scope.substr(kNameScope.size()));
  }
  return "";
}

std::string FirstField(const std::string& text) {
  const auto fields = util::SplitFields(text);
  return fields.empty() ? "" : std::string(fields.front());
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DecodePercent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string BuildProbe(std::string_view message_id) {
  std::string probe =
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope")"
      R"( xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing")"
      R"( xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery")"
      R"( xmlns:dn="http://www.onvif.org/ver10/network/wsdl">)"
      R"(<s:Header>)"
      R"(<a:Action s:mustUnderstand="1">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>)"
      R"(<a:MessageID>)";
  probe += message_id;
  probe +=
      R"(</a:MessageID>)"
      R"(<a:ReplyTo><a:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address></a:ReplyTo>)"
      R"(<a:To s:mustUnderstand="1">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>)"
      R"(</s:Header>)"
      R"(<s:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></s:Body>)"
      R"(</s:Envelope>)";
  return probe;
}

std::vector<Device> ParseProbeMatches(std::string_view xml, std::string_view message_id) {
  if (message_id.empty() || xml.size() > kMaxAnswerBytes) return {};
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default)) return {};
  const auto envelope = Child(doc, "Envelope");
  if (TextOf(Child(Child(envelope, "Header"), "RelatesTo")) != message_id) return {};

  std::vector<Device> devices;
  for (const auto& match : Child(Child(envelope, "Body"), "ProbeMatches").children()) {
    if (match.type() != pugi::node_element || LocalName(match) != "ProbeMatch") continue;
    Device device{
        .ID = TextOf(Child(Child(match, "EndpointReference"), "Address")),
        .Name = NameFromScopes(TextOf(Child(match, "Scopes"))),
        .XAddr = FirstField(TextOf(Child(match, "XAddrs"))),
    };
    if (!device.ID.empty()) devices.push_back(std::move(device));
  }
  return devices;
}

}  // namespace kv::onvif
