#!/usr/bin/env bash
# Installs every Debian package that building and testing Quorin Studio needs.
# Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  # build; the tests are GoogleTest binaries (the benchmarks in bench/ time themselves)
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev googletest
  # make lint: the format check, the static checks of .clang-tidy, and libclang's Python
  # bindings for the check that every function declared in a header has a caller
  clang-format clang-tidy python3-clang-14
  # make lint: the robot's programs, shell (shellcheck) and Python (pyflakes)
  shellcheck pyflakes3
  # core libraries: the database, the page's embedded files (brotli), hashes and TLS
  libsqlite3-dev libbrotli-dev libssl-dev
  # the robot registry: Unicode's case folding of nicknames
  libicu-dev
  # runtime installation: downloads, zip archives (deflate, bzip2, zstd)
  libcurl4-openssl-dev zlib1g-dev libbz2-dev libzstd-dev
  # tests and benchmark of the runtime installation: a real venv, a test CA, unzip and bsdtar
  python3-venv openssl unzip libarchive-tools
  # robot link over SSH; the tests run a real sshd on loopback (in namespaces of its own,
  # with pgrep, ps and setsid on the robot side), the benchmark compares with OpenSSH's client
  libssh-dev openssh-server openssh-client procps
  # credential store (Secret Service over D-Bus) and protected secrets; the tests run a real
  # gnome-keyring-daemon inside dbus-run-session
  libsecret-1-dev libsodium-dev gnome-keyring dbus libglib2.0-bin
  # self-updater: release archives (.tar.gz) unpacked with libarchive, signatures checked with
  # libsodium (above); the tests also check signatures that the minisign tool made
  libarchive-dev minisign
  # window shell
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # tests: real window, child processes, stand-in runtime
  xvfb xauth openbox wmctrl xdotool x11-utils webkit2gtk-driver python3
  # window flows' screenshots taken from the X server (xwd, ImageMagick's convert)
  x11-apps imagemagick
  # kiosk tests: network namespaces joined by a veth pair (ip), and a namespace of its own
  # (unshare); setsid for the SSH tests above
  iproute2 util-linux
  # dbus-x11 is only a recommendation of the webkit packages, but the web process
  # needs a session bus under Xvfb
  dbus-x11 at-spi2-core
)
# The web UI is built with Node; Debian's own nodejs and npm serve when no node is on PATH.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
  fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The web UI's npm packages, as package-lock.json pins them.
"$(dirname "$0")/ui-deps.sh"
