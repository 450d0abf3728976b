"""Reference values for the production design flow, computed with SciPy/NumPy:
the smoothing routes' FIR taps, the whole filter cascade applied stage by
stage (median filter, second-order sections, FIR), and the Welch spectra of
the before-and-after figure.
"""
import numpy as np
from scipy import signal


def _fl(a):
    return [float(v) for v in np.asarray(a, dtype=float).ravel()]


def _sos(a):
    return [[float(v) for v in row] for row in np.asarray(a, dtype=float)]


def _signal(n, fs, seed):
    """A hum, a whine, broadband noise and a few spikes, held as float32."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / fs
    x = (0.5 * np.sin(2 * np.pi * 50.0 * t) + 0.2 * np.sin(2 * np.pi * 1000.0 * t)
         + 0.05 * rng.standard_normal(n) + 0.3)
    x[rng.integers(0, n, 8)] += 4.0
    return x.astype(np.float32)


def _apply(x, pipeline):
    """The cascade as the design flow applies it, with SciPy's filters."""
    y = np.asarray(x, dtype=np.float64).copy()
    for stage in pipeline:
        kind = stage.get("type")
        if kind == "despike":
            y = signal.medfilt(y, kernel_size=stage.get("params", {}).get("kernel", 3))
        elif kind in ("high_pass", "iir_notch"):
            if "sos" in stage:
                y = signal.sosfilt(np.asarray(stage["sos"], dtype=float), y)
        elif kind == "fir_lpf":
            if "taps" in stage:
                y = signal.lfilter(np.asarray(stage["taps"], dtype=float), [1.0], y)
    return y


def generate():
    fs = 8000.0
    nyq = fs / 2.0

    routes = {
        "drifting": [{"cutoff": c, "taps": _fl(signal.firwin(33, c))} for c in (0.15, 0.2, 0.25, 0.35)],
        "am": {"cutoff": 0.25, "taps": _fl(signal.firwin(41, 0.25))},
    }

    x = _signal(6144, fs, 20261226)
    high_pass = _sos(signal.butter(2, 20.0 / nyq, btype="highpass", output="sos"))
    b, a = signal.iirnotch(1000.0 / nyq, 30.0)
    notch = _sos(signal.tf2sos(b, a))
    b60, a60 = signal.iirnotch(50.0 / nyq, 20.0)
    notch_50 = _sos(signal.tf2sos(b60, a60))
    fir = _fl(signal.firwin(101, 0.45))

    pipelines = [
        ("all four stage types", [
            {"type": "despike", "params": {"kernel": 5}},
            {"type": "high_pass", "cutoff": 20.0, "sos": high_pass},
            {"type": "iir_notch", "center": 1000.0, "Q": 30.0, "sos": notch},
            {"type": "fir_lpf", "cutoff": 1800.0, "order": 100, "taps": fir},
        ]),
        ("default kernel, flat section row, skipped stages", [
            {"type": "despike"},
            {"type": "iir_notch", "center": 50.0, "Q": 20.0, "sos": notch_50[0]},
            {"type": "high_pass", "cutoff": 20.0},
            {"type": "fir_lpf", "cutoff": 1800.0},
            {"type": "wavelet", "sos": high_pass},
            {"center": 1000.0, "sos": notch},
            {"type": "despike", "params": {"kernel": 1}},
            {"type": "despike", "params": {"kernel": 7001}},
        ]),
    ]
    cases = [{"name": name, "pipeline": p, "y": _fl(_apply(x, p))} for name, p in pipelines]

    # The figure's spectra: 4096-sample segments, or the whole signal when
    # it is shorter, with the library defaults and no floor.
    y = _apply(x, pipelines[0][1])
    spectra = []
    for n in (6144, 3000):
        xs = np.asarray(x[:n], dtype=np.float64)
        ys = y[:n]
        fx, px = signal.welch(xs, fs=fs, nperseg=min(4096, n))
        fy, py = signal.welch(ys, fs=fs, nperseg=min(4096, n))
        spectra.append({"n": n, "f": _fl(fx), "p_original": _fl(px), "f_filtered": _fl(fy), "p_filtered": _fl(py)})

    return {"production.json": {
        "fs": fs,
        "routes": routes,
        "x": _fl(x),
        "pipelines": cases,
        "spectra": spectra,
    }}
