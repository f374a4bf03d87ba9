"""Checks what the shared library exports: the C face and the native face, nothing else.

Usage: check_exports.py PATH_TO_LIBTARLO   (libtarlo.so, or libtarlo.dll of the Windows build)

Allowed: the C face's functions (AuthManager_, TarloApp_, MessageData_, Memo_, HashData_,
TarloPlatform_, TokenStore_, RedirectScheme_, RedirectListener_, TarloDesktop_, tarlo_ and TARLO_SDK_VERSION); C++ symbols of namespace tarlo; and the standard
library's template instantiations that the native face's types bring (weak or unique symbols of
namespace std). Refused: everything else (libcurl, OpenSSL, libplist, nlohmann's own symbols...),
and any symbol that names the library's internals (tarlo::detail, linux_adapter, tarlo::trace).
"""

import re
import shutil
import subprocess
import sys

C_FACE = re.compile(r"^(AuthManager|TarloApp|MessageData|Memo|HashData|TarloPlatform|TokenStore|RedirectScheme"
                    r"|RedirectListener|TarloDesktop)_\w+$"
                    r"|^tarlo_\w+$|^TARLO_SDK_VERSION$")
INTERNAL = re.compile(r"tarlo::(\w+::)?detail::|linux_adapter|windows_adapter|tarlo::trace::")
# The special-name prefixes of the Itanium C++ ABI that come before the entity's own name:
# typeinfo, its name, vtable, VTT, guard variable, thunks.
SPECIAL = re.compile(r"^_Z(?:T[ISVT]|GV|Th_?\d+_|Tv_?\d+_n?\d+_|Tc.*?_.*?_)?")
# Templates of the standard library that only the exported types instantiate.
STANDARD = ("St", "NSt", "NKSt", "N9__gnu_cxx", "NK9__gnu_cxx", "N9__cxxabiv1")


def is_windows_library(path):
    with open(path, "rb") as library:
        return library.read(2) == b"MZ"


def dll_exports(path):
    """The names of a DLL's export table, as (kind, name) pairs. The table does not say what a
    name is: each is taken for a function or a variable of the library (kind "T"), so a symbol
    of another library or of the standard library is refused there."""
    objdump = shutil.which("x86_64-w64-mingw32-objdump") or "objdump"
    listing = subprocess.run([objdump, "-p", path], check=True, capture_output=True,
                             text=True).stdout
    table = listing.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) != 2:
        return []
    names = []
    for line in table[1].splitlines()[1:]:
        found = re.match(r"^\s*\[\s*\d+\]\s+(\S+)$", line)
        if not found:
            break
        names.append(("T", found.group(1)))
    return names


def symbols(path):
    if is_windows_library(path):
        names = dll_exports(path)
    else:
        listing = subprocess.run(["nm", "-D", "--defined-only", path], check=True,
                                 capture_output=True, text=True).stdout
        names = []
        for line in listing.splitlines():
            parts = line.split()
            if len(parts) == 3:
                names.append((parts[1], parts[2]))
    mangled = [name for _, name in names]
    demangled = subprocess.run(["c++filt"], input="\n".join(mangled), check=True,
                               capture_output=True, text=True).stdout.splitlines()
    return [(kind, name, plain) for (kind, name), plain in zip(names, demangled)]


def refusal(kind, name, plain):
    """Why the symbol must not be exported, or None."""
    # AddressSanitizer marks each exported variable with an ODR indicator of its own.
    odr = re.match(r"^__odr_asan[._](.+)$", name)
    if odr:
        return refusal("D", odr.group(1), plain[len(name) - len(odr.group(1)):])
    if INTERNAL.search(plain):
        return "internal"
    if C_FACE.match(name):
        return None if kind in "TDB" else "unexpected kind"
    if not name.startswith("_Z"):
        return "foreign C symbol"
    entity = name[SPECIAL.match(name).end():]
    if entity.startswith("Z"):  # a name local to a function: judged by the function
        entity = entity[1:]
    # N, then the member's qualifiers (K const, R & and O && on the object), then the namespace.
    if re.match(r"^N?K?[RO]?5tarlo", entity):
        return None
    if entity.startswith(STANDARD) and kind in "WVu":
        return None
    return "foreign C++ symbol"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    exported = symbols(sys.argv[1])
    refused = [(why, plain) for kind, name, plain in exported
               if (why := refusal(kind, name, plain)) is not None]
    c_face = [name for _, name, _ in exported if C_FACE.match(name)]
    for why, plain in refused:
        print(f"refused ({why}): {plain}")
    print(f"{len(exported)} exported symbols, {len(c_face)} of the C face, {len(refused)} refused")
    if len(c_face) < 50:
        print("the C face is missing from the exports")
        return 1
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main())
