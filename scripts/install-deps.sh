#!/usr/bin/env bash
# Installs the Debian packages that building and testing tarlo needs, when they are missing.
# Safe to run again: it does nothing when everything is present.
# Usage: scripts/install-deps.sh [windows]
#   windows: also the mingw-w64 cross compiler, Wine to run its programs, GoogleTest's sources
#            to build the test framework with the cross compiler, and cpp-httplib's sources (see
#            fetch_httplib_sources below).
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libcurl4-openssl-dev libssl-dev openssl nlohmann-json3-dev libplist-dev
  libsecret-1-dev dbus dbus-daemon dbus-bin gnome-keyring libsecret-tools
  libcpp-httplib-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev libjwt-dev libcli11-dev
  clang libclang-rt-14-dev clang-format python3
  # xgettext writes the template of the sentences for users (tarlo.pot).
  gettext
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
      # dpkg-source unpacks cpp-httplib's source package (fetch_httplib_sources).
      dpkg-dev
    )
    ;;
  *)
    echo "usage: $0 [windows]" >&2
    exit 2
    ;;
esac

# Debian's libcpp-httplib-dev holds only the declarations (the code is in its Linux shared
# library); the cross-built wallet service emulator compiles the whole header from the same
# version's Debian source package (with Debian's patches) into /usr/src/cpp-httplib. The source
# list is private to this step: the machine's apt configuration is left as it is.
httplib_source_dir=/usr/src/cpp-httplib
fetch_httplib_sources() {
  if [ -f "$httplib_source_dir/httplib.h" ]; then
    return
  fi
  echo "Fetching cpp-httplib's Debian sources into $httplib_source_dir"
  local work
  work=$(mktemp -d)
  mkdir -p "$work/lists/partial" "$work/parts"
  # The machine's own archives, as source archives: one-line lists get deb-src lines, deb822
  # files "Types: deb-src".
  local list
  for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$list" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$list"
  done >"$work/sources.list"
  for list in /etc/apt/sources.list.d/*.sources; do
    [ -f "$list" ] || continue
    sed 's/^Types:.*/Types: deb-src/' "$list" >"$work/parts/$(basename "$list")"
  done
  local apt_options=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=$work/parts"
                     -o "Dir::State::Lists=$work/lists" -o "APT::Sandbox::User=root")
  local version
  version=$(dpkg-query -W -f='${Version}' libcpp-httplib-dev)
  apt-get "${apt_options[@]}" update -qq
  (cd "$work" && apt-get "${apt_options[@]}" source -qq "cpp-httplib=$version")
  local header
  header=$(find "$work" -mindepth 2 -maxdepth 2 -name httplib.h | head -n 1)
  if [ -z "$header" ]; then
    echo "cpp-httplib's source package holds no httplib.h" >&2
    exit 1
  fi
  "${sudo_cmd[@]}" mkdir -p "$httplib_source_dir"
  "${sudo_cmd[@]}" cp "$header" "$(dirname "$header")/LICENSE" "$httplib_source_dir/"
  rm -rf "$work"
}

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ "${1:-}" = windows ]; then
  fetch_httplib_sources
fi
