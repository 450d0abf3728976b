"""Reference values for filter design, filtering and frequency responses
(scipy.signal butter, iirnotch, tf2sos, firwin, freqz, sosfreqz, sosfilt,
lfilter, medfilt) and for the two stand-alone designers."""
import warnings

import numpy as np
from scipy import signal

from refutil import floats as _f, rows as _rows, complex_parts as _cx, error_of as _error


def _butter():
    cases = []
    for order in range(1, 9):
        for btype in ("lowpass", "highpass"):
            for wn, fs in ((0.1, None), (0.45, None), (0.9, None), (20.0, 48000.0),
                           (1000.0, 8000.0), (15000.0, 44100.0)):
                kw = {} if fs is None else {"fs": fs}
                sos = signal.butter(order, wn, btype, output="sos", **kw)
                b, a = signal.butter(order, wn, btype, output="ba", **kw)
                cases.append({"order": order, "btype": btype, "wn": wn,
                              "fs": 0.0 if fs is None else fs,
                              "sos": _rows(sos), "b": _f(b), "a": _f(a)})
    errors = []
    for order, wn, btype, fs in ((2, 0.0, "lowpass", None), (2, 1.0, "lowpass", None),
                                 (2, -0.5, "highpass", None), (2, 24000.0, "highpass", 48000.0),
                                 (2, 30000.0, "lowpass", 48000.0), (2, 0.5, "sideways", None)):
        kw = {} if fs is None else {"fs": fs}
        errors.append({"order": order, "wn": wn, "btype": btype,
                       "fs": 0.0 if fs is None else fs,
                       "error": _error(lambda: signal.butter(order, wn, btype, output="sos", **kw))})
    return {"cases": cases, "errors": errors}


def _iirnotch():
    cases = []
    for w0, q, fs in ((50.0, 30.0, 48000.0), (50.0, 60.0, 48000.0), (1000.0, 30.0, 48000.0),
                      (60.0, 10.0, 44100.0), (23000.0, 3.0, 48000.0), (0.5, 30.0, 2.0),
                      (1e-4, 30.0, 2.0), (1e-4, 0.5, 2.0), (0.9999, 30.0, 2.0), (0.9999, 2.0, 2.0),
                      (0.0, 30.0, 2.0), (1.0, 30.0, 2.0), (3999.0, 5.0, 8000.0),
                      (1000.0, -4.0, 8000.0)):
        b, a = signal.iirnotch(w0, q, fs)
        cases.append({"w0": w0, "Q": q, "fs": fs, "b": _f(b), "a": _f(a)})
    errors = [{"w0": w0, "Q": q, "fs": fs, "error": _error(lambda: signal.iirnotch(w0, q, fs))}
              for w0, q, fs in ((1.5, 30.0, 2.0), (-0.1, 30.0, 2.0), (24001.0, 30.0, 48000.0),
                                (0.5, 0.0, 2.0))]
    return {"cases": cases, "errors": errors}


def _tf2sos():
    cases = []
    for w0, q, fs in ((50.0, 60.0, 48000.0), (1000.0, 30.0, 48000.0), (23000.0, 3.0, 48000.0),
                      (1e-4, 30.0, 2.0), (0.9999, 2.0, 2.0), (0.5, 30.0, 2.0), (0.0, 30.0, 2.0),
                      (1.0, 30.0, 2.0)):
        b, a = signal.iirnotch(w0, q, fs)
        cases.append({"name": "notch %g Q %g fs %g" % (w0, q, fs), "b": _f(b), "a": _f(a),
                      "sos": _rows(signal.tf2sos(b, a))})
    # Higher orders with well separated roots.
    b1, a1 = signal.iirnotch(50.0, 30.0, 48000.0)
    b2, a2 = signal.iirnotch(1000.0, 10.0, 48000.0)
    b, a = np.polymul(b1, b2), np.polymul(a1, a2)
    cases.append({"name": "two notches", "b": _f(b), "a": _f(a), "sos": _rows(signal.tf2sos(b, a))})
    rng = np.random.default_rng(20261221)
    z = np.concatenate([np.exp(1j * np.array([0.3, 1.1, 2.0])), [0.5, -0.7]])
    z = np.concatenate([z[:3], z[:3].conj(), z[3:]])
    p = np.concatenate([0.9 * np.exp(1j * np.array([0.25, 1.3])), [0.2, -0.4, 0.6]])
    p = np.concatenate([p[:2], p[:2].conj(), p[2:]])
    b, a = signal.zpk2tf(z, p, 0.37)
    cases.append({"name": "order 8 over order 7", "b": _f(b), "a": _f(a),
                  "sos": _rows(signal.tf2sos(b, a))})
    b = rng.standard_normal(4)
    a = np.poly([0.5, -0.3, 0.8 * np.exp(0.7j), 0.8 * np.exp(-0.7j)]).real * 2.5
    cases.append({"name": "random numerator, scaled denominator", "b": _f(b), "a": _f(a),
                  "sos": _rows(signal.tf2sos(b, a))})
    # Random mixes of real and complex roots exercise every pairing branch.
    for i in range(40):
        nz_c, nz_r = rng.integers(0, 3), rng.integers(0, 4)
        np_c, np_r = rng.integers(0, 3), rng.integers(0, 4)
        if np_c * 2 + np_r == 0:
            np_r = 1

        def spread(count, lo, hi):
            while True:
                v = np.sort(rng.uniform(lo, hi, count))
                if count < 2 or np.min(np.diff(v)) > 0.08:
                    return v
        zc = spread(nz_c, 0.2, 1.0) * np.exp(1j * spread(nz_c, 0.3, 2.8))
        pc = spread(np_c, 0.2, 0.95) * np.exp(1j * spread(np_c, 0.3, 2.8))
        z = np.concatenate([zc, zc.conj(), spread(nz_r, -1.0, 1.0)])
        p = np.concatenate([pc, pc.conj(), spread(np_r, -0.9, 0.9)])
        b, a = signal.zpk2tf(z, p, rng.uniform(0.5, 2.0))
        b, a = np.atleast_1d(np.real(b)), np.atleast_1d(np.real(a))
        cases.append({"name": "random %d" % i, "b": _f(b), "a": _f(a),
                      "sos": _rows(signal.tf2sos(b, a))})
    b, a = [0.0, 0.0, 2.0, 1.0], [4.0, 1.0, 0.5]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sos = signal.tf2sos(b, a)
    cases.append({"name": "leading zeros in b", "b": _f(b), "a": _f(a), "sos": _rows(sos)})
    return cases


def _firwin():
    cases = []
    for numtaps, cutoff, window, fs in ((101, 0.45, "hamming", None), (33, 0.2, "hamming", None),
                                        (41, 0.25, "hamming", None), (64, 0.25, "hann", None),
                                        (65, 0.1, "blackman", None), (101, 10800.0, "hamming", 48000.0),
                                        (64, 1000.0, "hann", 8000.0), (20, 0.3, "boxcar", None),
                                        (1, 0.5, "hamming", None), (2, 0.5, "hann", None),
                                        (3, 0.99, "hamming", None), (255, 0.01, "hann", None),
                                        (128, 3000.0, "blackman", 44100.0)):
        kw = {} if fs is None else {"fs": fs}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # a 2-tap Hann window is all zeros
            taps = signal.firwin(numtaps, cutoff, window=window, **kw)
        cases.append({"numtaps": numtaps, "cutoff": cutoff, "window": window,
                      "fs": 0.0 if fs is None else fs, "taps": _f(taps)})
    errors = []
    for numtaps, cutoff, fs in ((11, 0.0, None), (11, 1.0, None), (11, -0.2, None),
                                (11, 24000.0, 48000.0), (11, 1.5, None)):
        kw = {} if fs is None else {"fs": fs}
        errors.append({"numtaps": numtaps, "cutoff": cutoff, "fs": 0.0 if fs is None else fs,
                       "error": _error(lambda: signal.firwin(numtaps, cutoff, **kw))})
    errors.append({"numtaps": 11, "cutoff": 0.3, "fs": 0.0, "window": "nosuchwindow",
                   "error": _error(lambda: signal.firwin(11, 0.3, window="nosuchwindow"))})
    return {"cases": cases, "errors": errors}


def _freqz():
    taps = signal.firwin(101, 0.45)
    b_n, a_n = signal.iirnotch(1000.0, 30.0, 48000.0)
    cases = []
    stride = 37
    for name, b, a, worN, fs in (("fir 4096 at 48k", taps, [1.0], 4096, 48000.0),
                                 ("fir 4096 at 8192", taps, [1.0], 4096, 8192.0),
                                 ("fir 512 rad", taps, [1.0], 512, None),
                                 ("fir 1009 prime", taps, [1.0], 1009, 48000.0),
                                 ("fir 26 not smooth", signal.firwin(11, 0.3), [1.0], 26, 1000.0),
                                 ("fir fewer points than taps", taps, [1.0], 64, 48000.0),
                                 ("fir a0 scaled", taps, [3.0], 512, 48000.0),
                                 ("notch 4096", b_n, a_n, 4096, 48000.0),
                                 ("notch 500 rad", b_n, a_n, 500, None)):
        kw = {} if fs is None else {"fs": fs}
        w, h = signal.freqz(b, a, worN=worN, **kw)
        idx = list(range(0, worN, stride)) + [worN - 1]
        case = {"name": name, "b": _f(b), "a": _f(a), "worN": worN,
                "fs": 0.0 if fs is None else fs, "index": idx, "w": _f(w[idx]),
                "h": _cx(h[idx])}
        if worN == 4096 and a is not a_n:
            case["w_full"] = _f(w)
        cases.append(case)
    sos = np.vstack([signal.butter(4, 0.2, output="sos"),
                     signal.tf2sos(*signal.iirnotch(0.6, 20.0))])
    sos_cases = []
    for worN, fs in ((512, None), (4096, 48000.0), (300, 1000.0)):
        kw = {} if fs is None else {"fs": fs}
        w, h = signal.sosfreqz(sos, worN=worN, **kw)
        idx = list(range(0, worN, 7)) + [worN - 1]
        sos_cases.append({"worN": worN, "fs": 0.0 if fs is None else fs, "index": idx,
                          "w": _f(w[idx]), "h": _cx(h[idx])})
    at = []
    freqs = [0.0, 500.0, 999.0, 1000.0, 1001.0, 12345.6, 24000.0]
    w, h = signal.freqz(b_n, a_n, worN=freqs, fs=48000.0)
    at.append({"b": _f(b_n), "a": _f(a_n), "freqs": freqs, "fs": 48000.0, "w": _f(w), "h": _cx(h)})
    freqs_rad = [0.0, 0.1, 1.0, np.pi / 2, 3.0]
    w, h = signal.freqz(taps, [1.0], worN=freqs_rad)
    at.append({"b": _f(taps), "a": [1.0], "freqs": _f(freqs_rad), "fs": 0.0, "w": _f(w),
               "h": _cx(h)})
    return {"freqz": cases, "sos": _rows(sos), "sosfreqz": sos_cases, "freqz_at": at}


def _filtering():
    rng = np.random.default_rng(12345)
    x = rng.standard_normal(2500) * 0.5 + np.sin(2 * np.pi * 50.0 * np.arange(2500) / 48000.0)
    hp = signal.butter(2, 20, "highpass", fs=48000.0, output="sos")
    notch = signal.tf2sos(*signal.iirnotch(50.0, 30.0, 48000.0))
    sos2 = np.vstack([hp, notch])
    sos5 = signal.butter(5, 0.3, output="sos")
    taps = signal.firwin(101, 10800.0, fs=48000.0)
    short = x[:300]
    out = {"x": _f(x)}
    out["sosfilt"] = [{"name": "high-pass and notch", "sos": _rows(sos2),
                       "y": _f(signal.sosfilt(sos2, x))},
                      {"name": "butter 5 low-pass", "sos": _rows(sos5),
                       "y": _f(signal.sosfilt(sos5, x))}]
    b_iir, a_iir = [0.5, 0.25, -0.1], [2.0, -0.6, 0.3, 0.05]
    out["lfilter"] = [
        {"name": "fir 101 long", "b": _f(taps), "a": [1.0], "n": len(x),
         "y": _f(signal.lfilter(taps, 1.0, x))},
        {"name": "fir 101 short", "b": _f(taps), "a": [1.0], "n": 300,
         "y": _f(signal.lfilter(taps, 1.0, short))},
        {"name": "fir a0 scaled", "b": _f(taps[:33]), "a": [4.0], "n": len(x),
         "y": _f(signal.lfilter(taps[:33], 4.0, x))},
        {"name": "fir longer than x", "b": _f(taps), "a": [1.0], "n": 40,
         "y": _f(signal.lfilter(taps, 1.0, x[:40]))},
        {"name": "iir a0 2", "b": b_iir, "a": a_iir, "n": 1000,
         "y": _f(signal.lfilter(b_iir, a_iir, x[:1000]))},
        {"name": "iir notch", "b": _f(signal.iirnotch(50.0, 30.0, 48000.0)[0]),
         "a": _f(signal.iirnotch(50.0, 30.0, 48000.0)[1]), "n": len(x),
         "y": _f(signal.lfilter(*signal.iirnotch(50.0, 30.0, 48000.0), x))},
    ]
    out["lfilter_errors"] = [
        {"b": [1.0, 2.0], "a": [0.0, 1.0], "error": _error(lambda: signal.lfilter([1.0, 2.0], [0.0, 1.0], x[:5]))},
        {"b": [], "a": [1.0], "error": _error(lambda: signal.lfilter([], [1.0], x[:5]))},
    ]
    out["sosfilt_errors"] = [
        {"sos": [[1.0, 0.0, 0.0, 2.0, 0.0, 0.0]],
         "error": _error(lambda: signal.sosfilt([[1.0, 0.0, 0.0, 2.0, 0.0, 0.0]], x[:5]))},
    ]
    m = np.round(rng.standard_normal(40) * 3.0, 1)
    med = []
    for k in (1, 3, 5, 7, 39, 41, 101):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            med.append({"kernel": k, "y": _f(signal.medfilt(m, k))})
    pos = np.abs(m[:6]) + 1.0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        med_pos = {"x": _f(pos), "kernel": 9, "y": _f(signal.medfilt(pos, 9))}
    tiny = []
    for n in range(1, 7):
        for k in (3, 5, 7, 17):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                tiny.append({"x": _f(m[:n]), "kernel": k, "y": _f(signal.medfilt(m[:n], k))})
    out["medfilt"] = {"x": _f(m), "cases": med, "positive": med_pos, "tiny": tiny,
                      "even_error": _error(lambda: signal.medfilt(m, 4))}
    return out


def _design_fir_lpf(cutoff, fs, numtaps=64, window="hann"):
    nyq = fs / 2
    return signal.firwin(numtaps, cutoff / nyq, window=window)


def _design_iir_notch(center_hz, fs, Q=30):
    w0 = center_hz / (fs / 2)
    b, a = signal.iirnotch(w0, Q)
    return signal.tf2sos(b, a)


def _designers():
    fir = []
    for args in ((1000.0, 8000.0), (1000.0, 8000.0, 64, "hann"), (5000.0, 48000.0, 101, "hamming"),
                 (200.0, 1000.0, 31, "blackman"), (3000.0, 44100.0, 128, "hann"),
                 (100.0, 48000.0, 1, "hann")):
        fir.append({"args": list(args), "taps": _f(_design_fir_lpf(*args))})
    fir_errors = [{"args": list(a), "error": _error(lambda: _design_fir_lpf(*a))}
                  for a in ((1000.0, 0.0), (4000.0, 8000.0), (0.0, 8000.0), (-5.0, 8000.0),
                            (1000.0, 8000.0, 64, "nosuchwindow"))]
    iir = []
    for args in ((50.0, 48000.0), (60.0, 44100.0, 30.0), (1000.0, 48000.0, 5.0),
                 (23000.0, 48000.0, 3.0), (1000.0, 8000.0, 100.0)):
        sos = _design_iir_notch(*args)
        fs = args[1]
        _, h = signal.sosfreqz(sos, worN=[0.0, args[0]], fs=fs)
        iir.append({"args": list(args), "sos": _rows(sos), "gain_dc": float(abs(h[0])),
                    "gain_center": float(abs(h[1]))})
    iir_errors = [{"args": list(a), "error": _error(lambda: _design_iir_notch(*a))}
                  for a in ((50.0, 0.0), (25000.0, 48000.0), (-1.0, 48000.0), (50.0, 48000.0, 0.0))]
    return {"fir": fir, "fir_errors": fir_errors, "iir": iir, "iir_errors": iir_errors}


def generate():
    return {
        "dsp_filters.json": {
            "butter": _butter(),
            "iirnotch": _iirnotch(),
            "tf2sos": _tf2sos(),
            "firwin": _firwin(),
            "responses": _freqz(),
            "filtering": _filtering(),
        },
        "dsp_designers.json": _designers(),
    }
