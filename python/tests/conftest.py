"""Shared fixtures: the source tree's example signals and the command line."""
import json
import os
import pathlib
import subprocess

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("TONEWELL_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
EXAMPLES = SOURCE_DIR / "examples"
CLI = os.environ.get("TONEWELL_CLI", str(pathlib.Path.cwd().parent / "tonewell"))


def _parse(text):
    # The system's JSON files hold bare NaN / Infinity tokens, which json reads.
    return json.loads(text)


@pytest.fixture
def examples():
    return EXAMPLES


def run_cli(*args):
    """Runs the command line and returns (status, parsed stdout, stderr)."""
    p = subprocess.run([CLI, *map(str, args)], capture_output=True, text=True)
    return p.returncode, (_parse(p.stdout) if p.stdout.strip() else None), p.stderr


def without(record, *keys):
    return {k: v for k, v in record.items() if k not in keys}


def same(a, b):
    """Record equality with NaN equal to NaN."""
    if isinstance(a, float) and isinstance(b, float) and a != a and b != b:
        return True
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b
