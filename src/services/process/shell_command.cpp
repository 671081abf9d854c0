#include "services/process/shell_command.hpp"

#include <array>

#include "core/types/utf8.hpp"
#include "services/process/child.hpp"
#include "services/process/child_output.hpp"

namespace quorin::process {

namespace {

// One output pipe's bytes not yet decoded: they are decoded in chunks that end at a line end,
// so a character split across two reads is not mistaken for an invalid one.
struct Pending {
  std::string bytes;

  void flush_complete(std::string& out) {
    const auto end = bytes.find_last_of("\r\n");
    if (end == std::string::npos) return;
    out += utf8::lossy(std::string_view(bytes).substr(0, end + 1));
    bytes.erase(0, end + 1);
  }
  void flush_all(std::string& out) {
    out += utf8::lossy(bytes);
    bytes.clear();
  }
};

}  // namespace

Expected<std::string> run_shell_command(std::string_view program, std::span<const std::string> args) {
  ChildCommand command;
  command.program = std::string(program);
  command.args.assign(args.begin(), args.end());
  auto spawned = Child::spawn(command);
  if (!spawned) return std::move(spawned).take_error();
  auto& child = *spawned;

  std::array<Pending, 2> pending;
  std::string output;
  auto of = [&](OutputStream stream) -> Pending& { return pending[stream == OutputStream::Stdout ? 0 : 1]; };
  OutputHandler handler;
  handler.bytes = [&](OutputStream stream, std::string_view bytes) {
    of(stream).bytes.append(bytes);
    of(stream).flush_complete(output);
    return true;
  };
  handler.ended = [&](OutputStream stream) {
    of(stream).flush_all(output);
    return true;
  };
  read_child_output(child->take_stdout(), child->take_stderr(), handler, child.get());
  for (auto& p : pending) p.flush_all(output);
  (void)child->wait();
  return output;
}

}  // namespace quorin::process
