#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Vemro needs.
# Does nothing (and never touches apt) when everything is already installed.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  # libraries
  libsqlite3-dev nlohmann-json3-dev libasio-dev libssh-dev libssl-dev
  libcurl4-openssl-dev libre2-dev libsodium-dev libsecret-1-dev libfmt-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  openssh-server openssh-sftp-server openssh-client libpam-oath oathtool
  python3 python3-ase python3-pymatgen sqlite3
  xvfb xauth python3-xlib dbus dbus-x11 gnome-keyring minisign
  util-linux iproute2 procps psmisc file ca-certificates openssl time
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
