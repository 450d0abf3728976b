#!/usr/bin/python3
"""Writes the reference fixtures that the C++ tests compare against.

Every value here is computed by NumPy/SciPy themselves (Debian's python3-scipy).
Each module in gen/ exposes generate() returning {file name: data}; modules
that also write binary fixtures name their folder in OUT. The last bits of the
libraries' results follow the CPU they run on, so a regenerated fixture agrees
with the committed one within tolerance (check_reference.py holds them side by
side), not necessarily byte for byte.

    make_reference.py [--out DIR]   (default: this folder)
"""
import argparse
import importlib.util
import json
import pathlib
import sys

import numpy
import scipy

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))  # refutil, shared by the generators in gen/


def _load(path):
    spec = importlib.util.spec_from_file_location("gen_" + path.stem, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=pathlib.Path, default=HERE,
                        help="folder to write the fixtures into")
    out = parser.parse_args().out.resolve()
    out.mkdir(parents=True, exist_ok=True)
    versions = {"numpy": numpy.__version__, "scipy": scipy.__version__,
                "python": sys.version.split()[0]}
    written = []
    for path in sorted((HERE / "gen").glob("*.py")):
        module = _load(path)
        if hasattr(module, "OUT"):
            module.OUT = out / module.OUT.name
            module.OUT.mkdir(parents=True, exist_ok=True)
        for name, data in module.generate().items():
            payload = {"versions": versions, "data": data}
            text = json.dumps(payload, indent=1, allow_nan=True)
            (out / name).write_text(text + "\n", encoding="ascii")
            written.append(name)
    for name in written:
        print("wrote", name)


if __name__ == "__main__":
    main()
