#!/usr/bin/python3
"""Times SciPy's welch and stft on the signal of spectral_bench.cpp (a
10-minute 48 kHz signal: uniform noise plus two tones), best of 3."""
import time

import numpy as np
from scipy import signal

FS = 48000.0


def ten_minutes():
    n = int(600 * FS)
    rng = np.random.default_rng(12345)
    t = np.arange(n) / FS
    return (rng.random(n) - 0.5 + np.sin(2 * np.pi * 50.0 * t)
            + 0.3 * np.sin(2 * np.pi * 1234.5 * t))


def best_of(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    x = ten_minutes()
    runs = [
        ("welch/8192/6144", lambda: signal.welch(x, fs=FS, window="hann", nperseg=8192, noverlap=6144)),
        ("welch/256/128", lambda: signal.welch(x, fs=FS, window="hann", nperseg=256, noverlap=128)),
        ("stft_magnitude/8192/6144", lambda: np.abs(signal.stft(
            x, fs=FS, window="blackmanharris", nperseg=8192, noverlap=6144)[2]).astype(np.float32)),
        ("stft_magnitude/4096/3072", lambda: np.abs(signal.stft(
            x, fs=FS, window="blackmanharris", nperseg=4096, noverlap=3072)[2]).astype(np.float32)),
        ("stft/8192/6144", lambda: signal.stft(x, fs=FS, window="blackmanharris", nperseg=8192, noverlap=6144)),
        ("stft/4096/3072", lambda: signal.stft(x, fs=FS, window="blackmanharris", nperseg=4096, noverlap=3072)),
    ]
    for name, fn in runs:
        print(f"{name:28s} {best_of(fn) * 1000.0:10.1f} ms")


if __name__ == "__main__":
    main()
