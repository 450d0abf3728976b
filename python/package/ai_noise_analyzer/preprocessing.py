"""Hann pre-windowing of a whole signal and a Welch spectrum with its noise colour."""
from _tonewell.preprocessing import compute_psd, load_signal, preprocess

__all__ = ["preprocess", "compute_psd", "load_signal"]
