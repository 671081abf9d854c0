/*
 * Answers the page's requests to start and kill programs, in each case with an error. The handlers
 * still read their main argument, so a malformed call is told apart from a refused one, and
 * neither touches a process.
 */
#include <memory>
#include <string>

#include "main/shell/facilities/layers.hpp"
#include "main/shell/facilities/table_facility.hpp"

namespace quorin::shell {

namespace {

// Shell children: the shell scope has no entries, so the page may start no program.

class ShellFacility final : public TableFacility {
 public:
  ShellFacility() : TableFacility("shell") {
    on("spawn", [](FacilityCall&, std::string_view command, const auto& args, Reply& reply) {
      auto program = required_text(command, args, "program");
      if (!program) return reply(std::move(program).take_error());
      // Only program is read; the args and options that the page script sends along have no
      // effect.
      reply(err("program not allowed on the configured shell scope: " + *program));
    });
    on("kill", [](FacilityCall&, std::string_view command, const auto& args, Reply& reply) {
      auto pid = required_id(command, args, "pid");
      if (!pid) return reply(std::move(pid).take_error());
      // No child is ever started by spawn, so no pid can match and there is no table to search.
      reply(err("no child process with id " + std::to_string(*pid) + " was started by the page"));
    });
  }

  [[nodiscard]] std::string page_script() const override {
    return member_script("shell", R"JS({
    spawn: (program, args = [], options = {}) => api.invoke("plugin:shell|spawn", { program, args, options }),
    kill: (pid) => api.invoke("plugin:shell|kill", { cmd: "killChild", pid }),
  })JS");
  }
};

}  // namespace

std::unique_ptr<FacilityLayer> make_shell_facility() { return std::make_unique<ShellFacility>(); }

}  // namespace quorin::shell
