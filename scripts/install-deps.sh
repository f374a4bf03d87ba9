#!/usr/bin/env bash
# Installs the Debian packages that building and testing tarlo needs, when they are missing.
# Safe to run again: it does nothing when everything is present.
# Usage: scripts/install-deps.sh [windows]
#   windows: also the mingw-w64 cross compiler, Wine to run its programs, and GoogleTest's sources
#            to build the test framework with the cross compiler.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libcurl4-openssl-dev libssl-dev openssl nlohmann-json3-dev libplist-dev
  libsecret-1-dev dbus dbus-daemon dbus-bin gnome-keyring libsecret-tools
  libcpp-httplib-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev libjwt-dev libcli11-dev
  clang libclang-rt-14-dev clang-format python3
  # The desktop: xdg-utils registers the redirect scheme and opens addresses; the tests also read
  # the written entries with desktop-file-utils and GLib's launcher (gio).
  xdg-utils desktop-file-utils libglib2.0-bin
  # A C host linked to the static library takes what `pkg-config --static` names, libcurl's own
  # private libraries included: their development packages hold the files the linker reads.
  libnghttp2-dev libidn2-dev librtmp-dev libssh2-1-dev libpsl-dev libkrb5-dev libldap-dev
  libzstd-dev libbrotli-dev
  # The Debian packages: CPack's DEB generator reads the files' types with `file` and the
  # runtime package's dependencies with dpkg-shlibdeps.
  dpkg-dev file
  # The API reference.
  doxygen
)

case "${1:-}" in
  "") ;;
  windows)
    packages+=(
      # The -posix compilers of this package have std::thread and std::mutex.
      g++-mingw-w64-x86-64
      # wine64 alone runs 64-bit programs: the 32-bit half (wine32, an i386 foreign
      # architecture) is left out, so Wine only warns that it is missing when it makes a prefix.
      wine wine64
      # GoogleTest's sources, built for the cross compiler.
      googletest
    )
    ;;
  *)
    echo "usage: $0 [windows]" >&2
    exit 2
    ;;
esac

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
