"""The umbrella header tarlo/tarlo.hpp names every public header of the C++ face, and (with a
compiler given in TARLO_CXX) stays cheap: what it includes declares nlohmann::json only.

Usage: umbrella_header_test.py INCLUDE_DIR [GENERATED_INCLUDE_DIR]
"""
import os
import pathlib
import re
import subprocess
import sys

# The C face, the export macro (included by every header), the hooks for tests and the complete
# JSON library's helpers (opt-in: they cost a translation unit most of its compile time) stay out.
LEFT_OUT = {"tarlo/tarlo.h", "tarlo/export.h", "tarlo/testing_hooks.h", "tarlo/tarlo.hpp",
            "tarlo/core/json_value.h"}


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
    heavy = []
    if os.environ.get("TARLO_CXX"):
        includes = ["-I" + root for root in sys.argv[1:]]
        output = subprocess.run([os.environ["TARLO_CXX"], "-std=c++20", "-M", *includes, "-x", "c++",
                                 "-"], input="#include <tarlo/tarlo.hpp>\n", check=True,
                                capture_output=True, text=True).stdout
        heavy = [f for f in output.replace("\\\n", " ").split() if f.endswith("nlohmann/json.hpp")]
        for header in heavy:
            print(f"tarlo/tarlo.hpp includes the complete JSON library: {header}")
    return 1 if missing or unknown or heavy else 0


if __name__ == "__main__":
    sys.exit(main())
