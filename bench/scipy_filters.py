#!/usr/bin/python3
"""Times sosfilt, lfilter and medfilt in SciPy on a 10-minute 48 kHz signal (best of 3),
the same calls as bench/filters_bench.cpp."""
import time

import numpy as np
from scipy import signal

FS = 48000.0
N = int(600 * FS)


def best_of(fn, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    rng = np.random.default_rng(7)
    x = rng.standard_normal(N)
    hp = signal.butter(2, 20, "highpass", fs=FS, output="sos")
    b, a = signal.iirnotch(50.0, 30.0, FS)
    sos = np.vstack([hp, signal.tf2sos(b, a)])
    taps = signal.firwin(101, 10800.0, fs=FS)
    t_sos = best_of(lambda: signal.sosfilt(sos, x))
    t_fir = best_of(lambda: signal.lfilter(taps, 1.0, x))
    t_med = best_of(lambda: signal.medfilt(x, 5))
    print(f"scipy {signal.__name__} samples={N}")
    print(f"sosfilt (2 sections)  {t_sos * 1e3:10.1f} ms")
    print(f"lfilter (101-tap FIR) {t_fir * 1e3:10.1f} ms")
    print(f"medfilt (kernel 5)    {t_med * 1e3:10.1f} ms")


if __name__ == "__main__":
    main()
