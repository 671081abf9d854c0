// Build-time list of the names the page may call: every command of the core's table, then every
// facility command ("plugin:FACILITY|operation") the access rules admit, one a line. A command's
// line goes on with the keys of the arguments object it reads, each after a space, in the order
// they are taken; a key the call may leave out ends in "?" ("get_log_tail_all maxLines?
// maxLinesPerFile?"). The page's test of its command client reads it.
//
//   command_names OUTPUT.txt

#include <fstream>
#include <iostream>
#include <string>

#include "main/app/access_rules.hpp"
#include "main/app/dispatcher.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: command_names OUTPUT.txt\n";
    return 2;
  }
  const std::string path = argv[1];
  std::ofstream out(path, std::ios::trunc);
  for (const auto& command : quorin::command::command_table()) {
    out << command.name;
    for (const auto& argument : command.run.arguments)
      out << ' ' << argument.key << (argument.required ? "" : "?");
    out << '\n';
  }
  for (const auto& entry : quorin::resolved_access(/*development_build=*/false).allowed)
    out << entry.first << '\n';
  out.close();
  if (!out) {
    std::cerr << "command_names: could not write " << path << '\n';
    return 1;
  }
  return 0;
}
