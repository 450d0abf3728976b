#!/usr/bin/python3
"""Regenerates the reference fixtures into a scratch folder and holds them
against the committed ones: they must agree within tolerance.

The reference libraries' last bits follow the CPU they run on, so equality
byte for byte is not asked. The tolerances:
  - reals: |new - old| <= 1e-9 * |old| + 1e-10 * scale, where scale is the
    largest magnitude among the committed reals standing beside the value
    (the elements of its list, or the numbers of its map): results of
    cancellation (a notch's gain at its centre, the tail of a recursive
    filter) carry the rounding of their neighbours. In the fixtures made from
    single-precision data (SINGLE_PRECISION below: the analysis's short-time
    levels and records) 1e-5 * |old| + 1e-6 * scale. NaN matches NaN, an
    infinity only the same infinity;
  - integers, texts, booleans, none, keys and their order, list lengths:
    exactly;
  - the recorded library versions are reported, never compared;
  - binary fixtures (WAV, NPZ, CSV): the same bytes, or the same arrays
    (NPZ: names, dtypes and shapes exactly, values within the real tolerance;
    CSV: the same cells, numbers within the real tolerance; WAV: the same
    format and samples).

    check_reference.py [--keep DIR]   exit 0: all within tolerance; 1: not
"""
import argparse
import csv
import io
import json
import math
import pathlib
import shutil
import subprocess
import sys
import tempfile
import zipfile

import numpy as np
from scipy.io import wavfile

HERE = pathlib.Path(__file__).resolve().parent
REL = 1e-9
REL_F32 = 1e-5
FLOOR = 0.1  # times REL (REL_F32): the share of the neighbours' scale
ABS = 1e-300
# Fixtures whose numbers come from float32 magnitudes and levels.
SINGLE_PRECISION = {"analysis_magnitudes.json", "analysis_records.json"}


def _close(new, old, scale, rel):
    if isinstance(old, float) and math.isnan(old):
        return isinstance(new, float) and math.isnan(new)
    if isinstance(old, float) and math.isinf(old):
        return new == old
    return abs(new - old) <= rel * abs(old) + FLOOR * rel * scale + ABS


def _scale(values):
    finite = [abs(v) for v in values
              if isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)]
    return max(finite, default=0.0)


def _compare(new, old, path, faults, rel, scale=None):
    if isinstance(old, bool) or old is None or isinstance(old, str):
        if new != old or type(new) is not type(old):
            faults.append(f"{path}: {new!r} != {old!r}")
    elif isinstance(old, int):
        if isinstance(new, bool) or not isinstance(new, int) or new != old:
            faults.append(f"{path}: {new!r} != {old!r}")
    elif isinstance(old, float):
        if not isinstance(new, float):
            faults.append(f"{path}: {new!r} is not a real like {old!r}")
        elif not _close(new, old, abs(old) if scale is None else max(scale, abs(old)), rel):
            faults.append(f"{path}: {new!r} differs from {old!r} beyond tolerance")
    elif isinstance(old, list):
        if not isinstance(new, list) or len(new) != len(old):
            faults.append(f"{path}: list of {len(new) if isinstance(new, list) else '?'} "
                          f"values, committed {len(old)}")
            return
        s = _scale(old)
        for i, (a, b) in enumerate(zip(new, old)):
            _compare(a, b, f"{path}[{i}]", faults, rel, s)
    elif isinstance(old, dict):
        if not isinstance(new, dict) or list(new) != list(old):
            faults.append(f"{path}: keys {list(new) if isinstance(new, dict) else new!r} != {list(old)}")
            return
        s = _scale(list(old.values()))
        for k in old:
            _compare(new[k], old[k], f"{path}.{k}", faults, rel, s)


def _json(new_path, old_path, faults):
    new = json.loads(new_path.read_text(encoding="ascii"))
    old = json.loads(old_path.read_text(encoding="ascii"))
    if new.get("versions") != old.get("versions"):
        print(f"  {old_path.name}: made with {old.get('versions')}, now {new.get('versions')}")
    rel = REL_F32 if old_path.name in SINGLE_PRECISION else REL
    _compare(new.get("data"), old.get("data"), old_path.name, faults, rel)


def _arrays(new, old, what, faults):
    if new.dtype != old.dtype or new.shape != old.shape:
        faults.append(f"{what}: {new.dtype}{new.shape} != {old.dtype}{old.shape}")
    elif new.dtype.kind == "f":
        scale = float(np.nanmax(np.abs(np.where(np.isfinite(old), old, 0)), initial=0.0))
        rel = REL_F32 if new.dtype.itemsize <= 4 else REL
        same_nan = np.array_equal(np.isnan(new), np.isnan(old))
        ok = np.abs(np.where(np.isfinite(old), new - old, 0)) <= rel * np.abs(old) + FLOOR * rel * scale + ABS
        if not same_nan or not ok.all() or not np.array_equal(new[np.isinf(old)], old[np.isinf(old)]):
            faults.append(f"{what}: values differ beyond tolerance")
    elif not np.array_equal(new, old):
        faults.append(f"{what}: values differ")


def _npz(new_path, old_path, faults):
    with zipfile.ZipFile(new_path) as zn, zipfile.ZipFile(old_path) as zo:
        names = zo.namelist()
        if zn.namelist() != names:
            faults.append(f"{old_path.name}: members {zn.namelist()} != {names}")
            return
        for name in names:
            a = np.lib.format.read_array(io.BytesIO(zn.read(name)), allow_pickle=False)
            b = np.lib.format.read_array(io.BytesIO(zo.read(name)), allow_pickle=False)
            _arrays(a, b, f"{old_path.name}:{name}", faults)


def _cell(text):
    try:
        return float(text)
    except ValueError:
        return text


def _csv(new_path, old_path, faults):
    rows_n = list(csv.reader(new_path.read_text(encoding="utf-8").splitlines()))
    rows_o = list(csv.reader(old_path.read_text(encoding="utf-8").splitlines()))
    _compare([[_cell(c) for c in r] for r in rows_n], [[_cell(c) for c in r] for r in rows_o],
             old_path.name, faults, REL)


def _wav(new_path, old_path, faults):
    rate_n, data_n = wavfile.read(new_path)
    rate_o, data_o = wavfile.read(old_path)
    if rate_n != rate_o:
        faults.append(f"{old_path.name}: rate {rate_n} != {rate_o}")
    _arrays(data_n, data_o, old_path.name, faults)


def _fixtures(root):
    return sorted(p.relative_to(root) for p in root.rglob("*")
                  if p.is_file() and p.suffix in (".json", ".npz", ".csv", ".wav")
                  and "gen" not in p.relative_to(root).parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", type=pathlib.Path, help="regenerate into this folder and keep it")
    args = parser.parse_args()
    scratch = args.keep.resolve() if args.keep else pathlib.Path(tempfile.mkdtemp(prefix="tonewell-reference-"))
    try:
        subprocess.run([sys.executable, str(HERE / "make_reference.py"), "--out", str(scratch)],
                       check=True, stdout=subprocess.DEVNULL)
        committed = _fixtures(HERE)
        made = _fixtures(scratch)
        faults = []
        for rel in sorted(set(committed) - set(made)):
            faults.append(f"{rel}: committed but no longer made")
        for rel in sorted(set(made) - set(committed)):
            faults.append(f"{rel}: made but not committed")
        for rel in sorted(set(committed) & set(made)):
            new, old = scratch / rel, HERE / rel
            if new.read_bytes() == old.read_bytes():
                continue
            check = {".json": _json, ".npz": _npz, ".csv": _csv, ".wav": _wav}[rel.suffix]
            check(new, old, faults)
        if faults:
            print(f"reference fixtures differ from the committed ones beyond tolerance ({len(faults)}):")
            for f in faults[:200]:
                print("  " + f)
            return 1
        print(f"reference-check: {len(committed)} fixtures regenerated, all within tolerance "
              f"(reals {REL:g} relative, single-precision reals {REL_F32:g}, "
              f"with {FLOOR:g} of that of their neighbours' scale)")
        return 0
    finally:
        if not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
