"""Signal file input: WAV, CSV and NPZ files."""
from _tonewell.io import load_signal

__all__ = ["load_signal"]
