"""Reference values for the figure numerics: numpy.linspace, numpy.logspace,
numpy.histogram over explicit edges, scipy.signal.sosfreqz and freqz at given
frequencies (with SciPy's errors), and the overall response, phase, group
delay, impulse and step responses of a notch cascade followed by a FIR."""
import numpy as np
from scipy import signal

from refutil import floats as _f, complex_parts as _cx, error_of as _error


def _group_delay_ms(w, h):
    phi = np.unwrap(np.angle(h))
    return _f(-np.gradient(phi) / (2 * np.pi * np.gradient(w) + 1e-12) * 1000)


def generate():
    linspace = []
    for start, stop, num, endpoint in ((0.0, 24000.0, 2048, True), (0.0, 22050.0, 2048, True),
                                       (0.0, 1200.0, 50, True), (0.0, 0.0, 50, True),
                                       (1.0, 2.0, 1, True), (0.0, 1.0, 0, True),
                                       (0.0, 1.0, 7, False), (-3.5, 7.25, 13, True)):
        linspace.append({"start": start, "stop": stop, "num": num, "endpoint": endpoint,
                         "y": _f(np.linspace(start, stop, num, endpoint=endpoint))})
    logspace = []
    for start, stop, num in ((1.0, np.log10(24000.0), 100), (np.log10(5.859375), np.log10(22050.0), 100),
                             (0.0, 0.0, 3), (1.0, 3.0, 1)):
        logspace.append({"start": float(start), "stop": float(stop), "num": num,
                         "y": _f(np.logspace(start, stop, num))})
    rng = np.random.default_rng(7)
    hist = []
    for name, values, edges in (
            ("uniform", rng.uniform(0, 1500, 400), np.linspace(0, 1200.0, 50)),
            ("edges", np.array([0.0, 24.0, 24.489795918367346, 1200.0, 1200.0001, -1.0, np.nan]),
             np.linspace(0, 1200.0, 50)),
            ("zeros", np.zeros(5), np.linspace(0, 0.0, 50)),
            ("cap", np.array([10.0, 4999.0, 5000.0, 7000.0]), np.linspace(0, 5000.0, 50))):
        counts, e = np.histogram(values, bins=edges)
        hist.append({"name": name, "values": _f(values), "edges": _f(e), "counts": _f(counts)})

    fs = 48000.0
    sos = np.vstack([np.concatenate(signal.iirnotch(f0, q, fs=fs)) for f0, q in
                     ((50.0, 30.0), (150.0, 30.0), (1000.0, 35.0), (3000.0, 30.0), (7000.0, 25.0))])
    taps = signal.firwin(101, 8000.0, fs=fs)
    w = np.linspace(0, fs / 2, 2048)
    _, h_notch = signal.sosfreqz(sos, worN=w, fs=fs)
    _, h_fir = signal.freqz(taps, [1], worN=w, fs=fs)
    total = h_notch * h_fir
    imp = np.zeros(1024)
    imp[0] = 1.0
    imp = signal.sosfilt(sos, imp)
    imp = np.convolve(imp, taps)[:1024]
    grid = np.arange(2048) * fs / 4096
    _, h_grid = signal.sosfreqz(sos, worN=2048, fs=fs)
    delay = 0.0025
    wd = np.linspace(0, 200.0, 2048)
    errors = {
        "no_sections": _error(lambda: signal.sosfreqz(np.zeros((0, 6)), worN=w, fs=fs)),
        "a0": _error(lambda: signal.sosfreqz(np.array([[1.0, 0, 0, 2.0, 0, 0]]), worN=w, fs=fs)),
    }
    return {"dsp_grids.json": {
        "linspace": linspace, "logspace": logspace, "histogram": hist,
        "cascade": {"fs": fs, "sos": [_f(r) for r in sos], "taps": _f(taps),
                    "total_h": _cx(total), "mag_db": _f(20 * np.log10(np.abs(total) + 1e-15)),
                    "phase_deg": _f(np.unwrap(np.angle(total)) * 180 / np.pi),
                    "group_delay_ms": _group_delay_ms(w, total),
                    "impulse": _f(imp), "step": _f(np.cumsum(imp)),
                    "iir_db_grid": _f(20 * np.log10(np.abs(h_grid) + 1e-15))},
        "pure_delay": {"w": _f(wd), "group_delay_ms": _group_delay_ms(wd, np.exp(-2j * np.pi * wd * delay)),
                       "delay_ms": delay * 1000},
        "constant_phase": {"group_delay_ms": _group_delay_ms(wd, np.full(2048, np.exp(0.7j)))},
        "errors": errors,
    }}
