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


def test_noise(n, seed):
    """The LCG noise alone, uniform in [-0.5, 0.5)."""
    state = seed
    out = np.empty(n)
    for i in range(n):
        state = (state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        out[i] = (state >> 11) * (1.0 / 9007199254740992.0) - 0.5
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
        (50000, 96000.0, "hann", 16384, None),   # segments longer than NumPy's sum buffer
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



def _peaks():
    rng = np.random.default_rng(13)
    nan = float("nan")
    arrays = {
        "plain": [0, 1, 0, 2, 0, 3, 1, 4, 0],
        "plateau_even": [0, 1, 2, 2, 1, 0, 5, 5, 5, 5, 0],
        "plateau_odd": [0, 3, 3, 3, 0, 1, 2, 2, 2, 2, 2, 1],
        "edge_plateaus": [5, 5, 1, 2, 3, 3, 3],
        "edge_values": [9, 1, 2, 1, 9],
        "equal_bases": [0, 2, 0, 2, 0, 2, 0],
        "shoulder": [0, 1, 1, 2, 1, 0],
        "nested": [1, 5, 2, 4, 3, 6, 0, 2, 1, 7, 1],
        "with_nan": [0, 2, 0, nan, 0, 3, 1, nan, 1, 2, 1],
        "flat": [1, 1, 1, 1],
        "short2": [0, 1],
        "short3": [0, 1, 0],
        "noise": [float(v) for v in np.round(rng.standard_normal(200) * 3, 1)],
        "db_frame": [float(v) for v in 20 * np.log10(np.abs(rng.standard_normal(257)) + 1e-3)],
    }
    cases = []
    for name, arr in arrays.items():
        x = np.asarray(arr, dtype=float)
        med = float(np.median(x)) if not np.isnan(x).any() else 0.0
        for height, prominence in ((None, None), (1.0, None), (None, 1.0), (2.0, 2.0),
                                   (med + 8.0, 3.0), (None, 3.0), (3.0, None), (None, 0.0)):
            peaks, props = signal.find_peaks(x, height=height, prominence=prominence)
            case = {"name": name, "x": _f(x), "height": height, "prominence": prominence,
                    "peaks": [int(p) for p in peaks]}
            if "peak_heights" in props:
                case["peak_heights"] = _f(props["peak_heights"])
            if "prominences" in props:
                case["prominences"] = _f(props["prominences"])
                case["left_bases"] = [int(v) for v in props["left_bases"]]
                case["right_bases"] = [int(v) for v in props["right_bases"]]
            cases.append(case)
    prom = []
    for name in ("nested", "equal_bases", "noise"):
        x = np.asarray(arrays[name], dtype=float)
        peaks = signal.find_peaks(x)[0]
        p, lb, rb = signal.peak_prominences(x, peaks)
        prom.append({"x": _f(x), "peaks": [int(v) for v in peaks], "prominences": _f(p)})
    return {"find_peaks": cases, "peak_prominences": prom}


def _stats():
    rng = np.random.default_rng(14)
    nan = float("nan")
    out = {}
    med = []
    for arr in ([3.0], [2.0, 1.0], [5.0, 1.0, 3.0], [4.0, 1.0, 3.0, 2.0], [1.0, nan, 3.0],
                list(rng.standard_normal(101)), list(rng.standard_normal(100)),
                [1e308, 1e308], [-0.0, 0.0, -0.0], [np.inf, 1.0, -np.inf, 2.0]):
        x = np.asarray(arr, dtype=float)
        with np.errstate(all="ignore"):
            med.append({"x": _f(x), "median": float(np.median(x))})
    out["median"] = med
    medf = []
    for arr in ([2.5, 1.25], list(rng.standard_normal(64) * 100), list(rng.standard_normal(63)),
                [1.0, nan, 2.0], [3.4028234e38, 3.4028234e38], [1.1, 2.3]):
        x = np.asarray(arr, dtype=np.float32)
        with np.errstate(all="ignore"):
            medf.append({"x": _f(x), "median": float(np.median(x))})
    out["median_f32"] = medf
    pct = []
    base = rng.standard_normal(37)
    for arr in (list(base), [1.0, 2.0], [5.0], [1.0, 2.0, nan], [0.1, 0.7, 0.2, 0.3]):
        x = np.asarray(arr, dtype=float)
        for q in (0.0, 1.0, 10.0, 25.0, 50.0, 62.5, 75.0, 90.0, 99.0, 99.9, 100.0, 33.3333):
            pct.append({"x": _f(x), "q": q, "p": float(np.percentile(x, q))})
    out["percentile"] = pct
    arg = []
    for arr in ([1.0, 3.0, 3.0, 2.0], [nan, 1.0], [1.0, nan, 5.0, nan], [-1.0, -1.0],
                [2.0, 1.0, 1.0, 0.0, 0.0], [np.inf, 1.0, np.inf]):
        x = np.asarray(arr, dtype=float)
        arg.append({"x": _f(x), "argmax": int(np.argmax(x)), "argmin": int(np.argmin(x))})
    out["argmax"] = arg
    sums = []
    for n, kind, *extra in ((0, "n"), (1, "n"), (7, "n"), (8, "n"), (9, "n"), (127, "n"), (128, "n"),
                    (129, "n"), (1000, "n"), (8191, "u"), (8192, "u"), (8193, "u"),
                    (50003, "u"), (100003, "n"), (100003, "u"), (300001, "u"),
                    (50003, "u", 1), (50003, "u", 2), (50003, "u", 5)):
        # float32 values rebuilt by the tests from the LCG noise. The last three
        # seeds give totals that differ from one unbuffered pairwise sum.
        seed = extra[0] if extra else 1000 + n
        noise = test_noise(n, seed)
        if kind == "n":
            x = (noise * 6.0 + 1.0).astype(np.float32)
        else:
            x = (noise * 1000.0 + 10500.0).astype(np.float32)
        sums.append({"n": n, "seed": seed, "kind": kind, "sum": float(np.sum(x)),
                     "mean": float(np.mean(x)) if n else None,
                     "sum64": float(np.sum(x.astype(np.float64))),
                     "mean64": float(np.mean(x.astype(np.float64))) if n else None,
                     "std64": float(np.std(x.astype(np.float64))) if n else None})
    out["sums"] = sums
    fits = []
    for x, y in ((np.arange(10.0), 3.0 * np.arange(10.0) + 1.0 + rng.standard_normal(10) * 0.1),
                 (np.log10(np.linspace(20.0, 24000.0, 500)), rng.standard_normal(500) - 30.0),
                 (np.array([1.0, 2.0]), np.array([5.0, -1.0])),
                 (np.array([1e6, 1e6 + 1, 1e6 + 3]), np.array([1.0, 2.0, 2.5])),
                 (np.array([2.0, 2.0, 2.0]), np.array([1.0, 2.0, 4.0])),
                 (np.array([3.0]), np.array([7.0]))):
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            c = np.polyfit(x, y, 1)
        fits.append({"x": _f(x), "y": _f(y), "slope": float(c[0]), "intercept": float(c[1])})
    out["polyfit"] = fits
    xp = np.array([0.0, 1.0, 2.5, 4.0, 10.0])
    fp = np.array([1.0, -2.0, 3.0, 3.0, 0.5])
    xs = np.array([-5.0, 0.0, 0.3, 1.0, 2.0, 2.5, 3.7, 4.0, 9.99, 10.0, 11.0, nan])
    out["interp"] = [{"xp": _f(xp), "fp": _f(fp), "x": _f(xs), "y": _f(np.interp(xs, xp, fp))},
                     {"xp": [2.0], "fp": [5.0], "x": [1.0, 2.0, 3.0],
                      "y": _f(np.interp([1.0, 2.0, 3.0], [2.0], [5.0]))}]
    conv = []
    a = rng.standard_normal(20)
    for v in (np.ones(5) / 5, np.array([1.0, -1.0]), np.array([0.25, 0.5, 0.25, 0.1]),
              np.array([2.0]), rng.standard_normal(7), rng.standard_normal(25)):
        for mode in ("full", "same", "valid"):
            conv.append({"a": _f(a), "v": _f(v), "mode": mode, "y": _f(np.convolve(a, v, mode))})
    conv.append({"a": _f(a[:3]), "v": _f(np.ones(5) / 5), "mode": "same",
                 "y": _f(np.convolve(a[:3], np.ones(5) / 5, "same"))})
    out["convolve"] = conv
    ph = np.cumsum(rng.standard_normal(50) * 2.5)
    wrapped = np.angle(np.exp(1j * ph))
    special = np.array([0.0, np.pi, 0.0, -np.pi, 0.0, 2 * np.pi, -3 * np.pi, 0.5])
    out["unwrap"] = [{"p": _f(wrapped), "y": _f(np.unwrap(wrapped))},
                     {"p": _f(special), "y": _f(np.unwrap(special))},
                     {"p": _f(ph), "y": _f(np.unwrap(ph))}]
    f = rng.standard_normal(12)
    xu = np.arange(12) * 0.5
    xn = np.cumsum(rng.random(12) + 0.1)
    out["gradient"] = [{"f": _f(f), "spacing": 1.0, "y": _f(np.gradient(f))},
                       {"f": _f(f), "spacing": 0.3, "y": _f(np.gradient(f, 0.3))},
                       {"f": _f(f), "x": _f(xu), "y": _f(np.gradient(f, xu))},
                       {"f": _f(f), "x": _f(xn), "y": _f(np.gradient(f, xn))},
                       {"f": [1.0, 4.0], "spacing": 2.0, "y": _f(np.gradient([1.0, 4.0], 2.0))}]
    return out


def generate():
    return {"dsp_windows.json": _windows(), "dsp_fft.json": _fft(),
            "dsp_welch.json": _welch(), "dsp_stft.json": _stft(),
            "dsp_peaks.json": _peaks(), "dsp_stats.json": _stats()}
