// Build-time list of the events the core sends the page, one a line: the event's name, then the
// keys of its payload object, each after a space ("kiosk-host-stop-error error nickname"), or
// " :text" for a payload that is one text ("teleop-log :text"). The page's test of its event
// listeners reads it.
//
//   event_names OUTPUT.txt

#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "core/handle/events.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: event_names OUTPUT.txt\n";
    return 2;
  }
  const std::string path = argv[1];
  std::ofstream out(path, std::ios::trunc);
  for (const auto& event : quorin::events::kEvents) {
    out << event.name;
    if (event.is_text) out << " :text";
    for (std::string_view key : event.keys) out << ' ' << key;
    out << '\n';
  }
  out.close();
  if (!out) {
    std::cerr << "event_names: could not write " << path << '\n';
    return 1;
  }
  return 0;
}
