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



def _cplx(Z):
    return {"re": _f(Z.real), "im": _f(Z.imag)}


def test_signal(n, fs, seed):
    """Noise from a 64-bit LCG (exact integer arithmetic) plus two tones with
    libm's sin, so that the C++ tests rebuild the same samples bit for bit."""
    import math
    state = seed
    out = np.empty(n)
    for i in range(n):
        state = (state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        noise = (state >> 11) * (1.0 / 9007199254740992.0) - 0.5
        out[i] = (noise + 2.0 * math.sin(2.0 * math.pi * 1000.0 * float(i) / fs)
                  + 0.5 * math.sin(2.0 * math.pi * 3210.5 * float(i) / fs))
    return out


_SEED = [100]


def _signal(rng, n, fs):
    _SEED[0] += 1
    return test_signal(n, fs, _SEED[0])


def _welch():
    rng = np.random.default_rng(11)
    cases = []
    # (n, fs, window, nperseg, noverlap)
    table = [
        (1000, 48000.0, "hann", None, None),     # default 256
        (1000, 48000.0, "hann", 4096, None),     # shortened to 1000
        (1001, 44100.0, "hann", 4096, None),     # shortened to an odd length
        (777, 50000.0, "hann", 777, None),       # nperseg == len
        (5000, 50000.0, "hann", 255, None),      # odd nfft doubling
        (5000, 48000.0, "blackmanharris", 512, 384),
        (5003, 8000.0, "hamming", 300, 0),       # no overlap, trailing samples dropped
        (3000, 48000.0, "hann", 1024, 768),
        (20000, 48000.0, "hann", 4096, 3072),
        (40000, 50000.0, "hann", 8192, 6144),
        (30, 1000.0, "hann", 40, 20),            # shortened, fixed overlap kept
        (1, 48000.0, "hann", None, None),
        (2, 48000.0, "hann", None, None),
        (7, 48000.0, "boxcar", 3, 2),
    ]
    for n, fs, window, nperseg, noverlap in table:
        x = _signal(rng, n, fs)
        with np.errstate(all="ignore"):
            import warnings
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                f, p = signal.welch(x, fs=fs, window=window, nperseg=nperseg, noverlap=noverlap)
        cases.append({"n": n, "seed": _SEED[0], "fs": fs, "window": window, "nperseg": nperseg,
                      "noverlap": noverlap, "f": _f(f), "pxx": _f(p)})
    errors = []
    for n, nperseg, noverlap in ((10, 8, 8), (10, 20, 10), (10, 0, None)):
        try:
            import warnings
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                signal.welch(np.ones(n), fs=1.0, nperseg=nperseg, noverlap=noverlap)
            errors.append({"n": n, "nperseg": nperseg, "noverlap": noverlap, "error": None})
        except ValueError as e:
            errors.append({"n": n, "nperseg": nperseg, "noverlap": noverlap, "error": str(e)})
    freqs = []
    for n in (1, 2, 255, 256, 4096, 8192, 16384):
        for fs in (48000.0, 44100.0, 50000.0, 22050.0, 1.0):
            f = np.fft.rfftfreq(n, 1.0 / fs)
            idx = list(range(0, len(f), max(1, len(f) // 97))) + [len(f) - 1]
            freqs.append({"n": n, "fs": fs, "idx": idx, "f": _f(f[idx])})
    return {"welch": cases, "errors": errors, "rfftfreq": freqs}


def _stft():
    rng = np.random.default_rng(12)
    cases = []
    table = [
        (1024, 48000.0, "hann", 256, None),
        (1000, 48000.0, "hann", 256, None),
        (1000, 44100.0, "hann", 255, None),      # odd nperseg
        (1000, 48000.0, "blackmanharris", 128, 96),
        (1500, 50000.0, "hann", 512, 384),
        (100, 48000.0, "hann", 256, None),       # shortened to the input length
        (301, 8000.0, "hamming", 64, 0),
        (5, 1000.0, "hann", 4, 3),
        (1, 1000.0, "hann", 256, None),
    ]
    for n, fs, window, nperseg, noverlap in table:
        x = _signal(rng, n, fs)
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            f, t, Z = signal.stft(x, fs=fs, window=window, nperseg=nperseg, noverlap=noverlap)
        cases.append({"n": n, "seed": _SEED[0], "fs": fs, "window": window, "nperseg": nperseg,
                      "noverlap": noverlap, "f": _f(f), "t": _f(t),
                      "shape": list(Z.shape), "Z": _cplx(Z)})
    # A window given as samples (as the analysis passes it).
    arr = []
    for n, nperseg, noverlap in ((2000, 512, 384), (1001, 256, 192)):
        x = _signal(rng, n, 48000.0)
        w = signal.get_window("blackmanharris", nperseg)
        f, t, Z = signal.stft(x, fs=48000.0, window=w, nperseg=nperseg, noverlap=noverlap)
        arr.append({"n": n, "seed": _SEED[0], "fs": 48000.0, "nperseg": nperseg, "noverlap": noverlap,
                    "f": _f(f), "t": _f(t), "shape": list(Z.shape), "Z": _cplx(Z)})
    errors = []
    for n, window, nperseg, noverlap in ((100, "hann", 64, 64), (100, "hann", 64, 70),
                                         (100, "array", 128, None), (100, "hann", 0, None)):
        try:
            win = signal.get_window("hann", nperseg) if window == "array" else window
            signal.stft(np.ones(n), window=win, nperseg=nperseg, noverlap=noverlap)
            errors.append({"n": n, "window": window, "nperseg": nperseg, "noverlap": noverlap,
                           "error": None})
        except ValueError as e:
            errors.append({"n": n, "window": window, "nperseg": nperseg, "noverlap": noverlap,
                           "error": str(e)})
    # Frame counts and times for the analysis sizes (no values).
    frames = []
    for n, nperseg, noverlap, fs in ((48000, 8192, 6144, 48000.0), (48001, 4096, 3072, 44100.0),
                                     (100003, 8192, 6144, 50000.0), (16384, 16384, 12288, 96000.0)):
        f, t, Z = signal.stft(np.zeros(n), fs=fs, window="hann", nperseg=nperseg,
                              noverlap=noverlap)
        frames.append({"n": n, "nperseg": nperseg, "noverlap": noverlap, "fs": fs,
                       "shape": list(Z.shape), "t": _f(t)})
    return {"stft": cases, "array_window": arr, "errors": errors, "frames": frames}


def generate():
    return {"dsp_windows.json": _windows(), "dsp_fft.json": _fft(),
            "dsp_welch.json": _welch(), "dsp_stft.json": _stft()}
