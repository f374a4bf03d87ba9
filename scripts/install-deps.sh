#!/usr/bin/env bash
# Installs the Debian packages that building and testing tarlo needs, when they are missing.
# Safe to run again: it does nothing when everything is present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libcurl4-openssl-dev libssl-dev openssl nlohmann-json3-dev libplist-dev
  libsecret-1-dev dbus dbus-daemon dbus-bin gnome-keyring libsecret-tools
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev libjwt-dev libcli11-dev
  clang libclang-rt-14-dev clang-format python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
