"""Reference values for the spectral half of dsp: windows, FFT helpers,
Welch and short-time spectra, peak finding and NumPy statistics."""
import numpy as np
from scipy import signal
from scipy.signal import windows as sw

WINDOW_NAMES = [
    "boxcar", "box", "ones", "rect", "rectangular",
    "triang", "triangle", "tri",
    "parzen", "parz", "par",
    "bohman", "bman", "bmn",
    "blackman", "black", "blk",
    "nuttall", "nutl", "nut",
    "blackmanharris", "blackharr", "bkh",
    "flattop", "flat", "flt",
    "bartlett", "bart", "brt",
    "hann", "han",
    "hamming", "hamm", "ham",
    "barthann", "brthan", "bth",
    "cosine", "halfcosine",
    "lanczos", "sinc",
    "exponential", "poisson",
    "tukey", "tuk",
    "taylor", "taylorwin",
]
WINDOW_LENGTHS = [0, 1, 2, 3, 4, 5, 8, 9, 16, 17, 64, 101]


def _f(a):
    return [float(v) for v in np.asarray(a, dtype=np.float64).ravel()]


def _windows():
    cases = []
    for name in WINDOW_NAMES:
        for n in WINDOW_LENGTHS:
            for fftbins in (True, False):
                cases.append({"name": name, "n": n, "fftbins": fftbins,
                              "w": _f(signal.get_window(name, n, fftbins=fftbins))})
    hann = [{"n": n, "sym": sym, "w": _f(sw.hann(n, sym=sym))}
            for n in WINDOW_LENGTHS + [1001] for sym in (True, False)]
    # Long windows: a sample of positions, the sum and the sum of squares.
    big = []
    for name in ("hann", "blackmanharris"):
        for n in (4096, 8192, 16384):
            w = signal.get_window(name, n)
            idx = list(range(0, n, n // 64)) + [n // 2 - 1, n // 2 + 1, n - 1]
            big.append({"name": name, "n": n, "idx": idx, "w": _f(w[idx]),
                        "sum": float(w.sum()), "sumsq": float((w * w).sum())})
    unknown = []
    for name in ("foo", "Hann", "hanning", "", "hann "):
        try:
            signal.get_window(name, 8)
            unknown.append({"name": name, "error": None})
        except ValueError as e:
            unknown.append({"name": name, "error": str(e)})
    return {"windows": cases, "hann": hann, "big": big, "errors": unknown}




def _fft():
    rng = np.random.default_rng(7)
    rfft = []
    for n in (1, 2, 3, 7, 16, 17, 97, 1000, 4096):
        x = rng.standard_normal(n)
        X = np.fft.rfft(x)
        rfft.append({"x": _f(x), "n": n, "re": _f(X.real), "im": _f(X.imag)})
    # Zero-padding and truncation through n.
    x = rng.standard_normal(10)
    for n in (16, 5):
        X = np.fft.rfft(x, n)
        rfft.append({"x": _f(x), "n": n, "re": _f(X.real), "im": _f(X.imag)})
    irfft = []
    for bins, n in ((5, 8), (5, 9), (9, 0), (4, 10), (6, 4), (1, 1)):
        X = rng.standard_normal(bins) + 1j * rng.standard_normal(bins)
        y = np.fft.irfft(X, n if n else None)
        irfft.append({"re": _f(X.real), "im": _f(X.imag), "n": n, "y": _f(y)})
    return {"rfft": rfft, "irfft": irfft}


def generate():
    return {"dsp_windows.json": _windows(), "dsp_fft.json": _fft()}
