"""Noise analysis of one signal: the NoiseAnalysis record and its Welch step."""
from _tonewell.infer import analyze_noise, analyze_noise_compat, compute_psd

__all__ = ["analyze_noise", "analyze_noise_compat", "compute_psd"]
