/*
 * Converts kiosk requests and answers to and from single JSON lines, and recognises the discovery
 * datagram, keeping no state of its own.
 */
#include "modules/control/services/kiosk_control/kiosk_protocol.hpp"

#include <utility>

#include "core/json/json.hpp"
#include "core/types/utf8.hpp"

namespace quorin::kiosk {

bool is_discovery_request(std::string_view payload) {
  const std::string text = utf8::lossy(payload);
  return utf8::trim_white_space(text) == kDiscoveryRequest;
}

KioskServiceResponse simple_answer(bool ok, std::string message) {
  KioskServiceResponse response;
  response.ok = ok;
  response.message = std::move(message);
  response.service_port = kServicePort;
  return response;
}

// Compact JSON escapes line breaks inside strings, so the added newline is the only one and marks
// the record's end.
std::string request_line(const KioskServiceRequest& request) { return json::to_string(request) + "\n"; }

std::string response_line(const KioskServiceResponse& response) { return json::to_string(response) + "\n"; }

Expected<KioskServiceRequest> parse_request_line(std::string_view line) {
  return json::from_str<KioskServiceRequest>(utf8::trim_white_space(line));
}

}  // namespace quorin::kiosk
