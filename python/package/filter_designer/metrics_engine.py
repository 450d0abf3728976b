"""Measurement estimators offered to outside callers."""
from _tonewell.metrics_engine import _estimate_snr_psd_excluding_notches

__all__ = ["_estimate_snr_psd_excluding_notches"]
