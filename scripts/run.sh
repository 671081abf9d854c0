#!/usr/bin/env bash
# Starts the program; under a display-less session it opens the window on a private Xvfb.
set -euo pipefail
build_dir=${1:-build}
shift || true
exe="$build_dir/src/main/shell/quorin-studio"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # Xvfb has no GPU: without compositing the web process needs about half the memory.
  export WEBKIT_DISABLE_COMPOSITING_MODE=1
  exec xvfb-run -a "$exe" "$@"
fi
exec "$exe" "$@"
