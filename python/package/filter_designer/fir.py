"""Stand-alone FIR low-pass designer."""
from _tonewell.fir import design_fir_lpf

__all__ = ["design_fir_lpf"]
