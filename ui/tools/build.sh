#!/usr/bin/env bash
# The web UI's production build into the folder named by QUORIN_UI_OUT_DIR; run by the CMake
# build, which embeds that folder into the program.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/../../scripts/ui-deps.sh"
cd "$here/.."
npx --no-install tsc --noEmit -p .
npx --no-install vite build --logLevel warn
node tools/route-documents.mjs
