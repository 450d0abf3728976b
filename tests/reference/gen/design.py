"""Reference values for the filter design, the spectral estimators, the FIR
response figures and the performance metrics, computed with SciPy/NumPy.

The estimator and metrics functions below are plain transcriptions of the
measurement rules written with SciPy's welch/stft/freqz and NumPy's
percentile/median/interp, so that the C++ engine is checked against the
reference libraries' numerics.
"""
import math

import numpy as np
from scipy import signal


# ---------------------------------------------------------------- helpers

def _floor(p):
    return np.maximum(np.asarray(p, dtype=float), 1e-30)


def compute_psd(x, fs, nperseg=4096):
    x = np.asarray(x, dtype=float)
    if x.size == 0 or fs is None or fs <= 0:
        return np.array([]), np.array([])
    n = min(nperseg, x.size)
    f, p = signal.welch(x, fs=fs, nperseg=n)
    return f, _floor(p)


def compute_transient_spectrum(x, fs, nperseg=1024):
    x = np.asarray(x, dtype=float)
    if x.size < nperseg:
        return compute_psd(x, fs, nperseg=x.size)
    f, _, z = signal.stft(x, fs=fs, window="hann", nperseg=nperseg)
    m = np.max(np.abs(z) ** 2, axis=1)
    return f, _floor(m)


def estimate_tonal_suppression(xb, xa, fs, f0):
    if f0 is None or f0 <= 0:
        return (math.nan, math.nan, math.nan)
    fb, pb = compute_psd(xb, fs)
    fa, pa = compute_psd(xa, fs)
    if fb.size < 2 or fa.size < 2:
        return (math.nan, math.nan, math.nan)
    p_before = float(np.interp(f0, fb, pb))
    p_after = float(np.interp(f0, fa, pa))
    supp_w = 10 * math.log10(p_before / p_after) if p_before > 0 and p_after > 0 else -math.inf
    ftb, ptb = compute_transient_spectrum(xb, fs)
    fta, pta = compute_transient_spectrum(xa, fs)
    pbt = float(np.interp(f0, ftb, ptb))
    pat = float(np.interp(f0, fta, pta))
    supp_t = 10 * math.log10(pbt / pat) if pbt > 0 and pat > 0 else -math.inf
    if supp_t > supp_w + 2.0:
        return (supp_t, pbt, pat)
    if p_before <= 0 or p_after <= 0:
        return (math.nan, p_before, p_after)
    return (supp_w, p_before, p_after)


def estimate_noise_floor_snr(x, fs, passband_hi=None):
    f, pxx = compute_psd(x, fs)
    if passband_hi is not None:
        m = (f > 0) & (f <= float(passband_hi))
        if np.any(m):
            pxx = pxx[m]
    if pxx.size == 0:
        return (math.nan, math.nan, math.nan)
    thr = np.percentile(pxx, 10)
    p_use = pxx[pxx > thr]
    if p_use.size < max(32, pxx.size // 10):
        p_use = pxx
    floor = float(np.percentile(p_use, 20))
    band = float(np.percentile(pxx, 90))
    if floor <= 0:
        return (math.nan, floor, band)
    return (10 * math.log10(band / floor), floor, band)


def _snr_from(pxx):
    if pxx.size == 0:
        return math.nan
    total = float(np.sum(pxx))
    noise = float(np.median(pxx) * pxx.size)
    if total <= 0 or noise <= 0:
        return math.nan
    sig = total - noise
    if sig <= 0:
        return math.nan
    return 10 * math.log10(sig / (noise + 1e-18))


def estimate_snr_psd(x, fs):
    _, pxx = compute_psd(x, fs)
    return _snr_from(pxx)


def estimate_snr_psd_excluding_notches(x, fs, notch_freqs, passband_hi=None):
    if not notch_freqs:
        return estimate_snr_psd(x, fs)
    f, pxx = compute_psd(x, fs)
    if f.size < 8:
        return estimate_snr_psd(x, fs)
    centres = sorted(set(float(c) for c in notch_freqs if c > 0))
    mask = np.ones(f.size, dtype=bool)
    if passband_hi is not None:
        mask &= (f > 0) & (f <= float(passband_hi))
    for c in centres:
        bw = max(5.0, 0.02 * c)
        mask &= ~((f >= c - bw / 2) & (f <= c + bw / 2))
    p_use = pxx[mask]
    if p_use.size < max(8, pxx.size // 4):
        return estimate_snr_psd(x, fs)
    return _snr_from(p_use)


def estimate_fir_metrics(taps, cutoff, fs):
    taps = np.asarray(taps, dtype=float)
    if taps.size == 0 or fs <= 0:
        return [math.nan] * 4, 0, 0
    w, h = signal.freqz(taps, worN=4096, fs=fs)
    mag = 20 * np.log10(np.maximum(np.abs(h), 1e-12))
    edge = min(0.9 * cutoff, 0.48 * fs)
    pb = mag[w <= edge]
    if pb.size:
        ripple = float(np.max(pb) - np.min(pb))
        if pb.size < 32:
            pkpk = ripple
        else:
            pkpk = max(float(np.max(pb[i:i + 32]) - np.min(pb[i:i + 32]))
                       for i in range(pb.size - 31))
    else:
        ripple = pkpk = math.nan
    start = min(cutoff * 1.2, 0.95 * (fs / 2))
    sb = mag[w >= start]
    if sb.size:
        stop_att = float(-np.percentile(sb, 95))
        stop_min = float(-np.max(sb))
    else:
        stop_att = stop_min = math.nan
    return [ripple, stop_att, pkpk, stop_min], int(pb.size), int(sb.size)


def notch_sos(f0, q, fs):
    b, a = signal.iirnotch(f0 / (fs / 2.0), q)
    return signal.tf2sos(b, a).tolist()


def apply_design(x, notches, taps):
    y = np.asarray(x, dtype=float)
    for sos in notches:
        y = signal.sosfilt(np.asarray(sos), y)
    if taps is not None:
        y = signal.lfilter(taps, [1.0], y)
    return y


# ------------------------------------------------------------- the metrics

def pick_tonal_frequency(peaks, notches, spec, x, fs):
    peaks = list(peaks)
    notches = list(notches)
    if spec.get("main_tone_hz") is not None:
        mt = float(spec["main_tone_hz"])
        if "main_tone_tol_hz" in spec:
            tol = float(spec["main_tone_tol_hz"] or 0.0)
        elif "main_tone_tolerance_hz" in spec:
            tol = float(spec["main_tone_tolerance_hz"] or 0.0)
        else:
            tol = 25.0
        peaks = [p for p in peaks if abs(float(p.get("freq") or 0.0) - mt) > tol]
        notches = [c for c in notches if abs(c - mt) > tol]
    if peaks and notches:
        target = notches[0]
        best = min(peaks, key=lambda p: abs(float(p.get("freq", 0)) - target))
        return float(best["freq"]), 1
    if peaks and x is not None and fs is not None:
        f, p = compute_psd(x, fs)
        best, best_f = -math.inf, None
        for pk in peaks:
            f0 = float(pk.get("freq", 0.0))
            if f0 <= 0:
                continue
            prom = float(pk.get("prominence", 0.0))
            cov = pk.get("frame_coverage") or pk.get("frames_present_ratio")
            cov = 1.0 if cov is None else float(cov)
            pw = float(np.interp(f0, f, p))
            if pw <= 0:
                continue
            score = prom * cov * pw
            if score > best:
                best, best_f = score, f0
        if best_f is not None:
            return best_f, 2
    if peaks:
        best = max(peaks, key=lambda p: float(p.get("prominence", 0)))
        return float(best["freq"]), 3
    if x is not None and fs is not None and notches:
        f, m = compute_transient_spectrum(x, fs, nperseg=min(1024, len(x)))
        vals = [m[int(np.argmin(np.abs(f - c)))] for c in notches]
        return float(notches[int(np.argmax(vals))]), 4
    return None, 0


def compute_all_metrics(x, fs, notches, taps, cutoff, peaks, spec):
    """notches: list of (centre, sos); taps/cutoff of the one FIR stage or None."""
    x = np.asarray(x, dtype=float)
    y = apply_design(x, [s for _, s in notches], taps)
    edge = fs / 2 if cutoff is None else float(cutoff)
    notch_list = [c for c, _ in notches if c > 0]
    tonal, rule = pick_tonal_frequency(peaks, [c for c, _ in notches], spec, x, fs)
    if not peaks and spec.get("main_tone_hz") is None:
        tonal = None
    supp, pb, pa = estimate_tonal_suppression(x, y, fs, tonal)
    sb_, fb, bb = estimate_noise_floor_snr(x, fs, edge)
    sa_, fa, ba = estimate_noise_floor_snr(y, fs, edge)
    snr_b, snr_a = sb_, sa_
    if not (math.isfinite(snr_b) and math.isfinite(snr_a)):
        snr_b = snr_a = math.nan
    mx = 0.0
    for p in peaks:
        v = float(p.get("prominence", 0.0))
        if v > mx:
            mx = v
    if mx >= 20.0 or (fb is not None and fb <= 1e-16):
        snr_b = snr_a = math.nan
    imp = snr_a - snr_b if math.isfinite(snr_b) and math.isfinite(snr_a) else math.nan
    if taps is None:
        fir = [math.nan] * 4
    else:
        fir, _, _ = estimate_fir_metrics(taps, 0.0 if cutoff is None else cutoff, fs)
    prom = cov = None
    if tonal and peaks:
        for p in peaks:
            if abs(float(p.get("freq", 0)) - tonal) < 1e-6:
                prom = float(p["prominence"])
                cov = p.get("frame_coverage") or p.get("frames_present_ratio")
                break
    nf_imp = sa_ - sb_ if math.isfinite(sb_) and math.isfinite(sa_) else math.nan
    record = {
        "tonal_suppression_db": supp,
        "tonal_freq_hz": tonal,
        "snr_before_db": snr_b,
        "snr_after_db": snr_a,
        "snr_improvement_db": imp,
        "snr_notch_excluded_hz": notch_list,
        "fir_passband_ripple_db": fir[0],
        "fir_stopband_att_db": fir[1],
        "internal": {
            "tonal_psd_before": pb,
            "tonal_psd_after": pa,
            "tonal_peak_prominence": prom,
            "tonal_peak_coverage": cov,
            "noise_floor_before": fb,
            "noise_floor_after": fa,
            "signal_band_before": bb,
            "signal_band_after": ba,
            "snr_noise_floor_before_db": sb_,
            "snr_noise_floor_after_db": sa_,
            "snr_noise_floor_improvement_db": nf_imp,
            "fir_passband_ripple_pkpk_db": fir[2],
            "fir_stopband_att_min_db": fir[3],
        },
    }
    return record, rule


# ------------------------------------------------------------------ signals

def test_signal(n, fs, seed, tones, noise=0.1, burst=None):
    """Deterministic noise plus sinusoids [(freq, amplitude)]; burst=(t0, t1)
    limits the first tone to that time span."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / fs
    x = noise * rng.standard_normal(n)
    for i, (f, a) in enumerate(tones):
        s = a * np.sin(2 * np.pi * f * t)
        if burst is not None and i == 0:
            s = s * ((t >= burst[0]) & (t < burst[1]))
        x = x + s
    return x


def _fl(a):
    return [float(v) for v in np.asarray(a).ravel()]


def generate():
    out = {}

    # Filter coefficients of the design stages.
    filters = {
        "high_pass_48000": signal.butter(2, 20.0 / 24000.0, btype="highpass", output="sos").tolist(),
        "notches": [],
        "firwin": [],
    }
    for f0, q, fs in [(50.0, 60.0, 48000.0), (1000.0, 45.0, 48000.0), (52.5, 60.0, 48000.0),
                      (1000.0, 30.0, 48000.0), (200.0, 40.0, 48000.0), (300.0, 30.0, 48000.0),
                      (400.0, 30.0, 48000.0), (100.0, 40.0, 48000.0), (3.0, 90.0, 48000.0),
                      (1000.0, 30.0, 8000.0), (60.0, 60.0, 44100.0)]:
        filters["notches"].append({"f0": f0, "Q": q, "fs": fs, "sos": notch_sos(f0, q, fs)})
    for c in [0.45, 0.99, 0.3, 0.2, 0.0001, 1000.0 / 24000.0]:
        filters["firwin"].append({"cutoff_norm": c, "taps": _fl(signal.firwin(101, c))})
    out["design_filters.json"] = filters

    # FIR response figures.
    fir_cases = []

    def fir_case(name, taps, cutoff, fs, has_cutoff=True):
        figs, npb, nsb = estimate_fir_metrics(taps, cutoff if has_cutoff else 0.0, fs)
        fir_cases.append({"name": name, "fs": fs, "taps": _fl(taps),
                          "cutoff": cutoff if has_cutoff else None,
                          "ripple": figs[0], "stop_att": figs[1], "pkpk": figs[2], "stop_min": figs[3],
                          "passband_bins": npb, "stopband_bins": nsb})

    fir_case("white_48000", signal.firwin(101, 0.45), 10800.0, 48000.0)
    fir_case("clipped_30000", signal.firwin(101, 0.99), 30000.0, 48000.0)
    fir_case("fs8192_cutoff101", signal.firwin(101, 101 / 4096.0), 101.0, 8192.0)
    fir_case("fs8192_cutoff35", signal.firwin(101, 35 / 4096.0), 35.0, 8192.0)
    fir_case("fs8192_cutoff30_5", signal.firwin(101, 30.5 / 4096.0), 30.5, 8192.0)
    fir_case("no_cutoff", signal.firwin(101, 0.45), 0.0, 8192.0, has_cutoff=False)
    fir_case("single_tap", [1.0], 1000.0, 8192.0)
    out["design_fir_metrics.json"] = fir_cases

    # Spectral estimators on small deterministic signals.
    fs = 8000.0
    x = test_signal(10000, fs, 7, [(1000.0, 1.0), (50.0, 0.5)])
    notch = notch_sos(1000.0, 30.0, fs)
    taps = signal.firwin(101, 0.45)
    y = apply_design(x, [notch], taps)
    est = {"fs": fs, "x": _fl(x), "notch_sos": notch, "taps": _fl(taps)}
    fw, pw = compute_psd(x, fs)
    est["welch_x"] = {"f": _fl(fw), "p": _fl(pw)}
    ft, pt = compute_transient_spectrum(x, fs)
    est["max_hold_x"] = {"f": _fl(ft), "p": _fl(pt)}
    fty, pty = compute_transient_spectrum(y, fs)
    est["max_hold_y"] = {"f": _fl(fty), "p": _fl(pty)}
    est["y_head"] = _fl(y[:64])
    est["y_tail"] = _fl(y[-64:])
    est["suppression_1000"] = list(estimate_tonal_suppression(x, y, fs, 1000.0))
    est["suppression_50"] = list(estimate_tonal_suppression(x, y, fs, 50.0))
    est["suppression_above_last_bin"] = list(estimate_tonal_suppression(x, y, fs, 5000.0))
    est["noise_floor_x_1800"] = list(estimate_noise_floor_snr(x, fs, 1800.0))
    est["noise_floor_y_1800"] = list(estimate_noise_floor_snr(y, fs, 1800.0))
    est["noise_floor_x_none"] = list(estimate_noise_floor_snr(x, fs, None))
    est["noise_floor_x_tiny_edge"] = list(estimate_noise_floor_snr(x, fs, 0.5))
    est["snr_psd_x"] = estimate_snr_psd(x, fs)
    est["snr_psd_y"] = estimate_snr_psd(y, fs)
    est["snr_excl_x"] = estimate_snr_psd_excluding_notches(x, fs, [1000.0, 50.0], 1800.0)
    est["snr_excl_x_nonpositive"] = estimate_snr_psd_excluding_notches(x, fs, [0.0, -5.0], 1800.0)
    est["snr_excl_x_nopass"] = estimate_snr_psd_excluding_notches(x, fs, [1000.0], None)
    # A burst: the tone lives in 0.1 s of 2 s, so the max-hold figure differs
    # from the averaged one.
    xb = test_signal(16000, fs, 11, [(1000.0, 1.0)], noise=0.05, burst=(0.5, 0.6))
    yb = apply_design(xb, [notch], None)
    est["burst_x"] = _fl(xb)
    est["burst_suppression"] = list(estimate_tonal_suppression(xb, yb, fs, 1000.0))
    fwb, pwb = compute_psd(xb, fs)
    fwa, pwa = compute_psd(yb, fs)
    sw = 10 * math.log10(float(np.interp(1000.0, fwb, pwb)) / float(np.interp(1000.0, fwa, pwa)))
    est["burst_welch_suppression"] = sw
    # Burst before, a steady weaker tone after: the max-hold figure wins.
    xs_after = test_signal(16000, fs, 11, [(1000.0, 0.1)], noise=0.05)
    est["steady_after_x"] = _fl(xs_after)
    est["burst_vs_steady_suppression"] = list(estimate_tonal_suppression(xb, xs_after, fs, 1000.0))
    fwc, pwc = compute_psd(xs_after, fs)
    est["burst_vs_steady_welch"] = 10 * math.log10(float(np.interp(1000.0, fwb, pwb)) /
                                                   float(np.interp(1000.0, fwc, pwc)))
    # Short signals: one Welch segment; max-hold fallback and the STFT path.
    xs = test_signal(1023, fs, 3, [(440.0, 1.0)])
    f1, p1 = compute_transient_spectrum(xs, fs)
    est["short_1023"] = {"x": _fl(xs), "f": _fl(f1), "p": _fl(p1)}
    xs2 = test_signal(1024, fs, 4, [(440.0, 1.0)])
    f2, p2 = compute_transient_spectrum(xs2, fs)
    est["short_1024"] = {"x": _fl(xs2), "f": _fl(f2), "p": _fl(p2)}
    xs3 = test_signal(700, fs, 5, [(440.0, 1.0)])
    f3, p3 = compute_transient_spectrum(xs3, fs, nperseg=700)
    f4, p4 = compute_psd(xs3, fs)
    est["short_700"] = {"x": _fl(xs3), "stft_f": _fl(f3), "stft_p": _fl(p3),
                        "welch_f": _fl(f4), "welch_p": _fl(p4)}
    xo = test_signal(777, 1000.0, 9, [(125.0, 1.0)])
    f5, p5 = compute_transient_spectrum(xo, 1000.0, nperseg=777)
    est["odd_777"] = {"x": _fl(xo), "fs": 1000.0, "f": _fl(f5), "p": _fl(p5)}
    out["design_estimators.json"] = est

    # The whole measurement on a few designs.
    fs = 8000.0
    x = test_signal(12000, fs, 21, [(1000.0, 0.5), (50.0, 0.2)], noise=0.2)
    notch = notch_sos(1000.0, 45.0, fs)
    notch2 = notch_sos(300.0, 30.0, fs)
    taps = signal.firwin(101, 0.45)
    scenarios = []

    def scenario(name, notches, with_fir, peaks, spec, xs=x):
        rec, rule = compute_all_metrics(xs, fs, notches, taps if with_fir else None,
                                        1800.0 if with_fir else None, peaks, spec)
        scenarios.append({"name": name, "notches": [{"center": c, "sos": s} for c, s in notches],
                          "fir": with_fir, "peaks": peaks, "user_spec": spec, "rule": rule,
                          "x": _fl(xs) if xs is not x else None, "expected": rec})

    scenario("notch_and_fir_weak_peak", [(1000.0, notch)], True,
             [{"freq": 1000.0, "prominence": 15.0}], {})
    scenario("strong_peak_withholds_snr", [(1000.0, notch)], True,
             [{"freq": 50.0, "prominence": 12.0}, {"freq": 1000.0, "prominence": 30.0}], {})
    scenario("weighted_peak_no_notch", [], True,
             [{"freq": 50.0, "prominence": 12.0, "frames_present_ratio": 0.5},
              {"freq": 1000.0, "prominence": 11.0, "frame_coverage": 0.9}], {})
    scenario("loudest_notch_main_tone", [(300.0, notch2), (1000.0, notch)], True, [],
             {"main_tone_hz": 50.0})
    scenario("empty_pipeline", [], False, [{"freq": 1000.0, "prominence": 12.0}], {})
    xs = test_signal(700, fs, 33, [(1000.0, 0.5)], noise=0.2)
    scenario("short_signal_loudest_notch", [(300.0, notch2), (1000.0, notch)], True, [],
             {"main_tone_hz": 50.0, "main_tone_tol_hz": 0}, xs=xs)
    out["design_metrics.json"] = {"fs": fs, "x": _fl(x), "taps": _fl(taps), "cutoff": 1800.0,
                                  "scenarios": scenarios}
    return out
