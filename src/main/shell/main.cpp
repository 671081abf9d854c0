// quorin-studio: the program with its real window.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "main/app/startup.hpp"
#include "main/shell/gtk_shell.hpp"

int main(int argc, char** argv) {
  // Held past the end of main on purpose: tasks of the async runtime that are still blocked
  // (on a child, a download) must not hold up the end of the process.
  auto shell = std::make_unique<quorin::shell::GtkShellBuilder>();
  const int status = quorin::run_program(argc, argv, *shell);
  std::fflush(nullptr);
  std::exit(status);
}
