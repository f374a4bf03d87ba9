"""The umbrella header tarlo/tarlo.hpp names every public header of the C++ face.

Usage: umbrella_header_test.py INCLUDE_DIR [GENERATED_INCLUDE_DIR]
"""
import pathlib
import re
import sys

# The C face, the export macro (included by every header) and the hooks for tests stay out.
LEFT_OUT = {"tarlo/tarlo.h", "tarlo/export.h", "tarlo/testing_hooks.h", "tarlo/tarlo.hpp"}


def main() -> int:
    include = pathlib.Path(sys.argv[1])
    umbrella = (include / "tarlo" / "tarlo.hpp").read_text(encoding="utf-8")
    named = set(re.findall(r'^#include "([^"]+)"', umbrella, flags=re.M))
    public = set()
    for root in map(pathlib.Path, sys.argv[1:]):
        public |= {p.relative_to(root).as_posix() for p in root.rglob("*.h")}
    missing = sorted(public - named - LEFT_OUT)
    unknown = sorted(named - public)
    for header in missing:
        print(f"tarlo/tarlo.hpp does not include {header}")
    for header in unknown:
        print(f"tarlo/tarlo.hpp includes {header}, which is not a public header")
    return 1 if missing or unknown else 0


if __name__ == "__main__":
    sys.exit(main())
