#!/usr/bin/env bash
# Fails on C++ sources that differ from the checked-in .clang-format style, on a function declared
# in a header of the program that nothing outside the tests calls, on what the checks of
# .clang-tidy find, on what shellcheck and pyflakes find in the robot's programs, and on what
# ESLint finds in the web UI (ui/eslint.config.js: the TypeScript rules, the rules of hooks with
# their dependency lists, the direction of the folders of ui/src).
#   scripts/lint.sh BUILD_DIR [BASE]
# BUILD_DIR holds the build's compile_commands.json. With BASE (a git ref), clang-tidy looks only
# at the C++ files changed since BASE (a changed header through one source that includes it);
# the format check always covers every tracked source.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
base=${2:-}
jobs=${JOBS:-$(nproc)}

mapfile -t sources < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc')

echo "lint: clang-format over ${#sources[@]} files"
if ! printf '%s\0' "${sources[@]}" | xargs -0 -n 50 -P "$jobs" clang-format --dry-run --Werror; then
  echo "lint: files above differ from .clang-format; run clang-format -i on them" >&2
  exit 1
fi

# The robot's programs are files of their own (src/**/*.sh, *.py): shellcheck for the shell, and
# for Python its own compiler and pyflakes.
mapfile -t shells < <(git ls-files -- 'src/*.sh')
mapfile -t pythons < <(git ls-files -- 'src/*.py')
echo "lint: shellcheck over ${#shells[@]} and pyflakes over ${#pythons[@]} robot programs"
if [ ${#shells[@]} -gt 0 ] && ! shellcheck -s bash "${shells[@]}"; then
  echo "lint: shellcheck found the faults above" >&2
  exit 1
fi
if [ ${#pythons[@]} -gt 0 ]; then
  for program in "${pythons[@]}"; do
    if ! python3 -c 'import sys; compile(open(sys.argv[1]).read(), sys.argv[1], "exec")' "$program"; then
      echo "lint: $program does not compile" >&2
      exit 1
    fi
  done
  if ! pyflakes3 "${pythons[@]}"; then
    echo "lint: pyflakes found the faults above" >&2
    exit 1
  fi
fi

# The web UI's packages are the build's (scripts/ui-deps.sh installs them as package-lock.json pins
# them); ESLint looks at every source, as it is quick.
echo "lint: eslint over the web UI"
if ! (cd ui && npx --no-install eslint --max-warnings 0 .); then
  echo "lint: eslint found the faults above in ui/" >&2
  exit 1
fi

if [ ! -f "$build_dir/compile_commands.json" ]; then
  echo "lint: $build_dir/compile_commands.json is missing; build first (make build)" >&2
  exit 1
fi
mapfile -t units < <(python3 scripts/lint_units.py "$build_dir/compile_commands.json" "$base")

if [ ${#units[@]} -eq 0 ] || [ -z "${units[0]}" ]; then
  echo "lint: no C++ source for clang-tidy to look at"
  exit 0
fi
# Every function declared in a program header has a caller outside the tests, or a reason to be
# kept in the script's own list (Debian's libclang bindings, python3-clang-14).
echo "lint: callers of the functions declared in headers, $jobs sources at a time"
if ! /usr/bin/python3 scripts/lint_callers.py "$build_dir/compile_commands.json" "$jobs"; then
  echo "lint: the functions above have no caller outside the tests; remove them" >&2
  exit 1
fi

echo "lint: clang-tidy over ${#units[@]} sources, $jobs at a time"
# The compiler's own warnings are the build's business; here only the checks speak.
if ! printf '%s\0' "${units[@]}" |
  xargs -0 -n 1 -P "$jobs" clang-tidy -p "$build_dir" --quiet --extra-arg=-Wno-everything; then
  echo "lint: clang-tidy found the faults above" >&2
  exit 1
fi
echo "lint: clean"
