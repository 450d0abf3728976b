#!/usr/bin/python3
"""Writes the reference fixtures that the C++ tests compare against.

Every value here is computed by NumPy/SciPy themselves (Debian's python3-scipy).
Each module in gen/ exposes generate() returning {file name: data}; the files
are written with sorted float formatting that is stable across runs, so that a
regenerated fixture equals the committed one byte for byte.
"""
import importlib.util
import json
import pathlib
import sys

import numpy
import scipy

HERE = pathlib.Path(__file__).resolve().parent


def _load(path):
    spec = importlib.util.spec_from_file_location("gen_" + path.stem, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main():
    versions = {"numpy": numpy.__version__, "scipy": scipy.__version__,
                "python": sys.version.split()[0]}
    written = []
    for path in sorted((HERE / "gen").glob("*.py")):
        module = _load(path)
        for name, data in module.generate().items():
            payload = {"versions": versions, "data": data}
            text = json.dumps(payload, indent=1, allow_nan=True)
            (HERE / name).write_text(text + "\n", encoding="ascii")
            written.append(name)
    for name in written:
        print("wrote", name)


if __name__ == "__main__":
    main()
