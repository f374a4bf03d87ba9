#!/usr/bin/env bash
# Installs tarlo the two ways a host developer does, and builds and runs both hosts of
# examples/cmake-consumer against each:
#  1. the README's install block, run as written in a fresh copy of the repository (the tracked
#     files, nothing built before), in a scratch home: the library-only build, installed into
#     ~/.local. The installed headers are exactly those the public headers include.
#  2. the Debian packages made with CPack from the same build, installed with
#     `apt-get install ./....deb` into the system, used from there, and removed again.
# The hosts log in against the installed program's emulator.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source_dir="$PWD"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
packages=(tarlo libtarlo-dev)
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    echo "$package is installed already: remove it before checking the install" >&2
    exit 1
  fi
done

work="$(mktemp -d)"
emulator_pid=""
packages_installed=""
stop_emulator() {
  if [ -n "$emulator_pid" ]; then
    kill "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true
    emulator_pid=""
  fi
}
cleanup() {
  stop_emulator
  if [ -n "$packages_installed" ]; then
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get purge -y -qq "${packages[@]}" >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "check-install: $*" >&2
  exit 1
}

# Starts `$1 emulator` on the README's port and waits for the address it prints.
start_emulator() {
  "$1" emulator --port 8700 --auto approve >"$work/emulator.out" &
  emulator_pid=$!
  local base=""
  for _ in $(seq 100); do
    base="$(head -n 1 "$work/emulator.out")"
    [ -n "$base" ] && break
    sleep 0.1
  done
  [ "$base" = "http://127.0.0.1:8700" ] || fail "$1 emulator did not start: $base"
}

# The repository as a fresh clone has it: the tracked files (with this tree's changes to them).
clone="$work/clone"
mkdir "$clone"
# (`git stash create` records the changes as a commit, which needs a name even where git has
# none configured.)
snapshot="$(GIT_AUTHOR_NAME=check-install GIT_AUTHOR_EMAIL=check-install@localhost \
  GIT_COMMITTER_NAME=check-install GIT_COMMITTER_EMAIL=check-install@localhost git stash create)"
git archive "${snapshot:-HEAD}" | tar -x -C "$clone"

# Runs, in the fresh copy, the README's ```sh block that holds the text $1, as written. Where
# there is no sudo (CI runs as root), its `sudo` runs the command itself.
run_readme_block() {
  awk -v marker="$1" '
    /^```sh$/ { inside = 1; block = ""; next }
    /^```$/ { if (inside && index(block, marker)) { printf "%s", block; exit } inside = 0; next }
    inside { block = block $0 "\n" }' "$source_dir/README.md" >"$work/block.sh"
  [ -s "$work/block.sh" ] || fail "README.md has no block with $1"
  local shim=""
  if ! command -v sudo >/dev/null; then shim='sudo() { "$@"; }'; fi
  (cd "$clone" && DEBIAN_FRONTEND=noninteractive bash -euo pipefail -c "$shim
$(cat "$work/block.sh")")
}
mkdir "$work/home"
export HOME="$work/home"
run_readme_block "cmake --install"

cd "$clone"
prefix="$HOME/.local"
export PATH="$prefix/bin:$PATH"
[ "$(command -v tarlo)" = "$prefix/bin/tarlo" ] || fail "tarlo is not the installed one"
libdir="$prefix/lib"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
[ -f "$PKG_CONFIG_PATH/tarlo.pc" ] || fail "not installed: $PKG_CONFIG_PATH/tarlo.pc"
for folder in tests bench examples fuzz; do
  [ ! -e "build/install/$folder" ] || fail "the library-only build built $folder"
done

# The layout: the program, the API reference, both libraries (the shared one with its SOVERSION),
# the CMake package and both pkg-config files.
for file in bin/tarlo share/man/man1/tarlo.1 share/bash-completion/completions/tarlo \
  share/doc/tarlo/reference/index.html; do
  [ -f "$prefix/$file" ] || fail "not installed: $file"
done
for file in libtarlo.a libtarlo.so cmake/tarlo/tarloConfig.cmake pkgconfig/tarlo-cpp.pc; do
  [ -e "$libdir/$file" ] || fail "not installed: $libdir/$file"
done

# The headers: exactly those that the public entry points include (the umbrella header, the C
# face and the opt-in JSON helpers), so that nothing meant for tests ships.
c++ -std=c++20 -M -I "$prefix/include" -x c++ - <<'EOF' >"$work/deps.txt"
#include <tarlo/tarlo.hpp>
#include <tarlo/tarlo.h>
#include <tarlo/core/json_value.h>
EOF
tr ' \\' '\n\n' <"$work/deps.txt" | grep "^$prefix/include/" | sed "s|^$prefix/include/||" |
  sort -u >"$work/needed.txt"
(cd "$prefix/include" && find . -type f | sed 's|^\./||' | sort) >"$work/installed.txt"
if ! diff -u "$work/needed.txt" "$work/installed.txt"; then
  fail "the installed headers (+) are not those the public headers include (-)"
fi

version="$("$prefix/bin/tarlo" --version)"
# The SONAME keeps the package's compatibility promise: one minor version before 1.0, one major
# version from then on.
major="${version%%.*}"
minor="${version#*.}"
minor="${minor%%.*}"
if [ "$major" = 0 ]; then expected="libtarlo.so.0.$minor"; else expected="libtarlo.so.$major"; fi
check_soname() {
  local soname
  soname="$(objdump -p "$1" | awk '/SONAME/ {print $2}')"
  [ "$soname" = "$expected" ] || fail "unexpected SONAME of $1: $soname, not $expected"
}
check_soname "$libdir/libtarlo.so"

# What both pkg-config files say: the version, nothing public required by tarlo.pc (a C host
# needs no C++ development package), and what a static link takes.
check_pkg_config() {
  local pc
  for pc in tarlo tarlo-cpp; do
    [ "$(pkg-config --modversion "$pc")" = "$version" ] || fail "$pc.pc: wrong version"
    pkg-config --static --libs "$pc" | grep -q -- '-lcurl' || fail "$pc.pc: --static lacks libcurl"
  done
  [ -z "$(pkg-config --print-requires tarlo)" ] || fail "tarlo.pc requires a package"
}
check_pkg_config
grep -q "#define TARLO_VERSION_STRING \"$version\"" "$prefix/include/tarlo/version.h" ||
  fail "tarlo/version.h: wrong version"

# Links a host with pkg-config against the static library and checks that it does not need the
# shared one. $1 the pkg-config package, $2 the compiler, $3 the output, then the compiler's flags.
link_static() {
  local pc="$1" compiler="$2" out="$3"
  shift 3
  local static_libs
  static_libs="$(pkg-config --static --libs "$pc")"
  "$compiler" "$@" $(pkg-config --cflags "$pc") ${static_libs/-ltarlo/-l:libtarlo.a} -o "$out"
  if objdump -p "$out" | grep -q 'NEEDED.*libtarlo'; then
    fail "$out links the shared library"
  fi
}

# The C++ host, with find_package(tarlo CONFIG).
rm -rf build/consumer
cmake -S examples/cmake-consumer -B build/consumer -DCMAKE_PREFIX_PATH="$prefix"
cmake --build build/consumer
rm -rf build/consumer-static
cmake -S examples/cmake-consumer -B build/consumer-static -DCMAKE_PREFIX_PATH="$prefix" \
  -DTARLO_CONSUMER_STATIC=ON
cmake --build build/consumer-static

# The C host, with pkg-config, on the shared and on the static library.
cc -std=c11 -Wall -Wextra -Werror examples/cmake-consumer/c_host.c $(pkg-config --cflags --libs tarlo) -o build/c_host
link_static tarlo cc "$work/c_host_static" -std=c11 -Wall -Wextra -Werror examples/cmake-consumer/c_host.c
# The C++ face through pkg-config, on the shared and on the static library.
c++ -Wall -Wextra -Werror examples/cmake-consumer/cpp_host.cpp \
  $(pkg-config --cflags --libs tarlo-cpp) -o "$work/cpp_host_pc"
link_static tarlo-cpp c++ "$work/cpp_host_pc_static" -Wall -Wextra -Werror examples/cmake-consumer/cpp_host.cpp

# Every host logs in against the installed program's emulator, on the README's port.
start_emulator tarlo
base="http://127.0.0.1:8700"
build/consumer/cpp_host http://127.0.0.1:8700
build/consumer-static/cpp_host "$base"
LD_LIBRARY_PATH="$prefix/lib" build/c_host http://127.0.0.1:8700
"$work/c_host_static" "$base"
LD_LIBRARY_PATH="$libdir" "$work/cpp_host_pc" "$base"
"$work/cpp_host_pc_static" "$base"
stop_emulator
echo "check-install: the README's install works (prefix layout: $(cd "$prefix" && echo */))"

# The README's Debian packages, from the same build configured for the system's prefix.
unset PKG_CONFIG_PATH
export PATH="${PATH#"$prefix/bin:"}"
packages_installed=yes
run_readme_block "cpack"
runtime_deb="$(echo build/install/tarlo_"$version"-*.deb)"
dev_deb="$(echo build/install/libtarlo-dev_"$version"-*.deb)"
[ -f "$runtime_deb" ] && [ -f "$dev_deb" ] || fail "cpack made no packages of version $version"
multiarch="$(gcc -print-multiarch)"
check_soname "/usr/lib/$multiarch/libtarlo.so"
[ "$(/usr/bin/tarlo --version)" = "$version" ] || fail "/usr/bin/tarlo: wrong version"
[ -f /usr/share/doc/tarlo/reference/index.html ] || fail "the API reference is not installed"
check_pkg_config
rm -rf build/consumer-system
cmake -S examples/cmake-consumer -B build/consumer-system
cmake --build build/consumer-system
cc -std=c11 -Wall -Wextra -Werror examples/cmake-consumer/c_host.c $(pkg-config --cflags --libs tarlo) -o "$work/c_host_system"
link_static tarlo cc "$work/c_host_system_static" -std=c11 -Wall -Wextra -Werror examples/cmake-consumer/c_host.c
start_emulator /usr/bin/tarlo
build/consumer-system/cpp_host "$base"
"$work/c_host_system" "$base"
"$work/c_host_system_static" "$base"
stop_emulator
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get purge -y -qq "${packages[@]}"
packages_installed=""
[ ! -e /usr/bin/tarlo ] && [ ! -e "/usr/lib/$multiarch/$expected" ] ||
  fail "the packages left files behind"
echo "check-install: the Debian packages install, work and remove ($(basename "$runtime_deb"), $(basename "$dev_deb"))"
