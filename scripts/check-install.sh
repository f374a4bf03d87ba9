#!/usr/bin/env bash
# Walks the README's install steps as a newcomer copies them, from the repository's root, in a
# scratch home: installs tarlo into ~/.local, builds the hosts of examples/cmake-consumer against
# the installed files (C++ with find_package and with pkg-config, C with pkg-config against the
# shared and the static library) and runs them against the installed `tarlo emulator`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

work="$(mktemp -d)"
emulator_pid=""
cleanup() {
  if [ -n "$emulator_pid" ]; then
    kill "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/home"
export HOME="$work/home"

prefix="$HOME/.local"
cmake --install build/default --prefix "$prefix"
export PATH="$prefix/bin:$PATH"
[ "$(command -v tarlo)" = "$prefix/bin/tarlo" ] || { echo "tarlo is not the installed one" >&2; exit 1; }
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
libdir="$prefix/lib"
[ -f "$PKG_CONFIG_PATH/tarlo.pc" ] || { echo "not installed: $PKG_CONFIG_PATH/tarlo.pc" >&2; exit 1; }

# The layout: headers, the program, both libraries (the shared one with its SOVERSION), the
# CMake package and tarlo.pc.
for file in bin/tarlo include/tarlo/tarlo.h include/tarlo/tarlo.hpp include/tarlo/version.h \
  include/tarlo/auth/auth_manager.h share/man/man1/tarlo.1 share/bash-completion/completions/tarlo; do
  [ -f "$prefix/$file" ] || { echo "not installed: $file" >&2; exit 1; }
done
for file in libtarlo.a libtarlo.so cmake/tarlo/tarloConfig.cmake; do
  [ -e "$libdir/$file" ] || { echo "not installed: $libdir/$file" >&2; exit 1; }
done
version="$("$prefix/bin/tarlo" --version)"
# The SONAME keeps the package's compatibility promise: one minor version before 1.0, one major
# version from then on.
major="${version%%.*}"
minor="${version#*.}"
minor="${minor%%.*}"
if [ "$major" = 0 ]; then expected="libtarlo.so.0.$minor"; else expected="libtarlo.so.$major"; fi
soname="$(objdump -p "$libdir/libtarlo.so" | awk '/SONAME/ {print $2}')"
[ "$soname" = "$expected" ] || { echo "unexpected SONAME: $soname, not $expected" >&2; exit 1; }
[ "$(pkg-config --modversion tarlo)" = "$version" ] || { echo "tarlo.pc: wrong version" >&2; exit 1; }
grep -q "#define TARLO_VERSION_STRING \"$version\"" "$prefix/include/tarlo/version.h" ||
  { echo "tarlo/version.h: wrong version" >&2; exit 1; }
# A C host needs no C++ development package: tarlo.pc requires nothing public.
[ -z "$(pkg-config --print-requires tarlo)" ] || { echo "tarlo.pc requires a package" >&2; exit 1; }
pkg-config --static --libs tarlo >/dev/null

# The C++ host, with find_package(tarlo CONFIG).
rm -rf build/consumer
cmake -S examples/cmake-consumer -B build/consumer -DCMAKE_PREFIX_PATH="$prefix"
cmake --build build/consumer
rm -rf build/consumer-static
cmake -S examples/cmake-consumer -B build/consumer-static -DCMAKE_PREFIX_PATH="$prefix" \
  -DTARLO_CONSUMER_STATIC=ON
cmake --build build/consumer-static

# The C host, with pkg-config.
cc -std=c11 -Wall -Wextra -Werror examples/cmake-consumer/c_host.c $(pkg-config --cflags --libs tarlo) -o build/c_host
# The same host on the static library, with what `pkg-config --static` says it needs.
static_libs="$(pkg-config --static --libs tarlo)"
cc -std=c11 -Wall -Wextra -Werror examples/cmake-consumer/c_host.c $(pkg-config --cflags tarlo) \
  ${static_libs/-ltarlo/-l:libtarlo.a} -o "$work/c_host_static"
if objdump -p "$work/c_host_static" | grep -q 'NEEDED.*libtarlo'; then
  echo "c_host_static links the shared library" >&2
  exit 1
fi
# The C++ face through pkg-config.
c++ -Wall -Wextra -Werror examples/cmake-consumer/cpp_host.cpp \
  $(pkg-config --cflags --libs tarlo-cpp) -o "$work/cpp_host_pc"

# Every host logs in against the installed program's emulator, on the README's port.
tarlo emulator --port 8700 --auto approve >"$work/emulator.out" &
emulator_pid=$!
base=""
for _ in $(seq 100); do
  base="$(head -n 1 "$work/emulator.out")"
  [ -n "$base" ] && break
  sleep 0.1
done
[ "$base" = "http://127.0.0.1:8700" ] || { echo "the installed tarlo emulator did not start: $base" >&2; exit 1; }

build/consumer/cpp_host http://127.0.0.1:8700
build/consumer-static/cpp_host "$base"
LD_LIBRARY_PATH="$prefix/lib" build/c_host http://127.0.0.1:8700
"$work/c_host_static" "$base"
LD_LIBRARY_PATH="$libdir" "$work/cpp_host_pc" "$base"
echo "check-install: the installed package works (prefix layout: $(cd "$prefix" && echo */))"
