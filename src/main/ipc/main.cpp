// quorin-ipc: the program's start-up and command interface without a window, driven by JSON
// lines on standard input and answering on standard output.

#include <unistd.h>

#include <iostream>

#include "main/app/startup.hpp"
#include "main/ipc/headless_shell.hpp"
#include "main/platform/console.hpp"

int main(int argc, char** argv) {
  // Standard output carries the protocol; everything the core prints goes to standard error.
  quorin::console::redirect_stdout_to_stderr();
  std::ios::sync_with_stdio(false);
  quorin::ipc::HeadlessShell shell(std::cin, STDOUT_FILENO);
  return quorin::run_program(argc, argv, shell);
}
