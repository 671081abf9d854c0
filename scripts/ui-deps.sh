#!/usr/bin/env bash
# Installs the web UI's npm packages exactly as package-lock.json pins them, when they are
# missing or the lock file changed since the last install.
set -euo pipefail
ui_dir="$(cd "$(dirname "$0")/../ui" && pwd)"
stamp="$ui_dir/node_modules/.quorin-installed-lock"
if [ -f "$stamp" ] && cmp -s "$stamp" "$ui_dir/package-lock.json"; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "npm is missing: run ./scripts/install-deps.sh (or make deps) first" >&2
  exit 1
fi
echo "Installing the web UI's packages (npm ci)"
(cd "$ui_dir" && npm ci --no-audit --no-fund --loglevel=error)
cp "$ui_dir/package-lock.json" "$stamp"
