#pragma once
// The environment of a runtime child: the program's whole environment with the virtual
// environment named active (VIRTUAL_ENV), its scripts folder first on PATH and DISPLAY=":0".
// Nothing checks that the folders exist.

#include <map>
#include <string>

#include "core/result.hpp"

namespace quorin::directory {

// Name to value. Names compare exactly, as Linux compares them.
using EnvMap = std::map<std::string, std::string, std::less<>>;

// Every variable of the program's environment as raw bytes.
[[nodiscard]] EnvMap current_environment();

// For a child started directly: fills env (replacing what it held) with every variable of the
// program's environment as raw bytes, then sets the three variables. On an error (the
// project-root text) env holds what was set so far and the caller must not start the child.
[[nodiscard]] Status build_python_env(EnvMap& env);

// For a child started through the shell's child-process facility, which takes text only:
// the same variables, every name and value made valid UTF-8 (U+FFFD for what is not).
[[nodiscard]] Expected<EnvMap> build_remote_python_env();

}  // namespace quorin::directory
