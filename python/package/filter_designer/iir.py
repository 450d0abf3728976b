"""Stand-alone IIR notch designer."""
from _tonewell.iir import design_iir_notch

__all__ = ["design_iir_notch"]
