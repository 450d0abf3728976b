"""Reference values for the noise analysis, computed with SciPy/NumPy.

The analysis steps are written out here with the library calls they are
defined by (stft, get_window, find_peaks, welch, median, polyfit, convolve),
and run on small deterministic signals. The signals are stored as 16-bit
integers; the tests scale them by 1/32768 to the same float32 samples.
"""
import numpy as np
from scipy import signal


# ---------------------------------------------------------------------------
# signals

def _int16(x):
    return np.clip(np.round(x * 32768.0), -32768, 32767).astype(np.int16)


def _samples(q):
    return (q.astype(np.float32) / np.float32(32768.0)).astype(np.float32)


def _hum_and_whine(fs, n, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / fs
    x = 0.05 * rng.standard_normal(n)
    x += 0.30 * np.sin(2 * np.pi * 50.0 * t)
    x += 0.15 * np.sin(2 * np.pi * 100.0 * t + 0.3)
    x += 0.10 * np.sin(2 * np.pi * 150.0 * t + 1.1)
    x += 0.20 * np.sin(2 * np.pi * 1000.0 * t)
    return _int16(x)


def _pink_with_tone(fs, n, seed):
    rng = np.random.default_rng(seed)
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1 / fs)
    f[0] = f[1]
    x = np.fft.irfft(spec / np.sqrt(f), n)
    x = 0.1 * x / np.std(x)
    t = np.arange(n) / fs
    x += 0.05 * np.sin(2 * np.pi * 60.0 * t)
    return _int16(x)


# ---------------------------------------------------------------------------
# the analysis, step by step

def simple_track(peaks_per_frame_hz, max_jump_hz=5.0):
    tracks = []
    for frame_idx, peaks in enumerate(peaks_per_frame_hz):
        if len(peaks) == 0:
            continue
        if not tracks:
            for p in peaks:
                tracks.append({"freqs": [p], "frames": [frame_idx]})
            continue
        free = [True] * len(peaks)
        for tr in tracks:
            last = tr["freqs"][-1]
            d = np.abs(np.asarray(peaks, dtype=float) - last)
            j = int(np.argmin(d))
            if d[j] <= max_jump_hz and free[j]:
                tr["freqs"].append(peaks[j])
                tr["frames"].append(frame_idx)
                free[j] = False
        for j, p in enumerate(peaks):
            if free[j]:
                tracks.append({"freqs": [p], "frames": [frame_idx]})
    out = []
    for tr in tracks:
        if len(tr["freqs"]) < 2:
            continue
        fr = np.asarray(tr["freqs"], dtype=float)
        out.append({"freqs": [float(v) for v in tr["freqs"]], "frames": tr["frames"],
                    "len": len(tr["freqs"]), "mean_freq": float(np.mean(fr)),
                    "min_freq": float(np.min(fr)), "max_freq": float(np.max(fr)),
                    "bandwidth": float(np.max(fr) - np.min(fr))})
    return out


def detect_tonals_stft(x, fs, nperseg=8192, noverlap=6144, per_frame_snr_db=8.0,
                       min_presence_fraction=0.3, min_frames_presence=4):
    win = signal.get_window("blackmanharris", nperseg)
    f, t, Z = signal.stft(x, fs=fs, window=win, nperseg=nperseg, noverlap=noverlap)
    mag = np.abs(Z)
    mag_db = 20 * np.log10(mag + 1e-20)
    floor_db = 20 * np.log10(np.median(mag, axis=1) + 1e-20)
    if len(floor_db) >= 5:
        floor_db = np.convolve(floor_db, np.ones(5) / 5, mode="same")
    df = f[1] - f[0] if len(f) > 1 else 1.0
    band_bins = max(1, int(round(200.0 / max(df, 1e-9))))
    sub_floor_db = np.zeros_like(floor_db)
    for i in range(0, len(f), band_bins):
        sub_floor_db[i:i + band_bins] = np.median(floor_db[i:i + band_bins])
    n_bins, n_frames = mag_db.shape
    frame_bins, frame_hz = [], []
    for m in range(n_frames):
        c = mag_db[:, m]
        pk, _ = signal.find_peaks(c, height=np.median(c) + per_frame_snr_db, prominence=3.0)
        frame_bins.append([int(k) for k in pk])
        frame_hz.append([float(f[k]) for k in pk])
    max_jump_hz = min(max(5.0, 8 * df), 20.0)
    tracks = simple_track(frame_hz, max_jump_hz)
    counts = np.zeros(n_bins, dtype=int)
    for bins in frame_bins:
        for b in bins:
            counts[b] += 1
    presence_thresh = max(int(min_presence_fraction * n_frames), min_frames_presence)
    detected = []
    for b in np.where(counts >= presence_thresh)[0]:
        frames_idx = [m for m in range(n_frames) if b in frame_bins[m]]
        amp_db = float(np.mean(mag_db[b, frames_idx]))
        freq = float(f[b])
        block = mag_db[max(0, b - 2):min(n_bins, b + 3), :]
        local_floor = float(np.median(block))
        prominence = max(0.0, amp_db - local_floor)
        bandwidth = 0.0
        for tr in tracks:
            if abs(tr["mean_freq"] - freq) < max(2 * df, 5.0):
                bandwidth = max(bandwidth, tr["bandwidth"])
        entry = {"freq": freq, "amp_db": amp_db, "prominence": prominence,
                 "source": "stft_voting", "presence_frames": len(frames_idx),
                 "bandwidth": float(bandwidth)}
        if prominence >= 12.0 or len(frames_idx) >= max(3, int(0.15 * n_frames)):
            detected.append(entry)
    P = sorted(d["freq"] for d in detected)
    harmonics = []
    for f0 in P:
        if f0 <= 0:
            continue
        members = [f0]
        for k in range(2, 12):
            tol = max(1.0, 0.01 * f0 * k)
            matches = [p for p in P if abs(p - k * f0) < tol]
            if matches:
                members.append(min(matches))
        if len(members) >= 2:
            harmonics.append({"base_freq": f0, "members": members})
    return (detected, harmonics, f, t, mag_db, floor_db, sub_floor_db, frame_hz, tracks)


def compute_psd(x, fs, nperseg=None):
    if nperseg is None:
        nperseg = max(1024, min(len(x), 16384))
    f, pxx = signal.welch(x, fs=fs, nperseg=nperseg)
    meta = {"resolution": float(f[1] - f[0]) if len(f) > 1 else 0.0}
    return f, pxx, meta


def detect_tonals_robust_whitening(f, psd_vals, min_freq_hz=20.0, prominence=3.0, max_peaks=50):
    if len(f) < 10:
        return [], 0.0, -100.0
    psd_db = 10 * np.log10(psd_vals + 1e-12)
    valid = (f > min_freq_hz) & np.isfinite(psd_db)
    if np.sum(valid) < 10:
        return [], 0.0, -100.0
    f_valid = f[valid]
    p_valid = psd_db[valid]
    log_f = np.log10(f_valid)
    s1, i1 = np.polyfit(log_f, p_valid, 1)
    residuals = p_valid - (s1 * log_f + i1)
    med = np.median(residuals)
    mad_val = np.median(np.abs(residuals - med))
    noise = np.abs(residuals - med) < 3.0 * mad_val
    if np.sum(noise) < 0.1 * len(p_valid):
        noise = np.ones_like(noise, dtype=bool)
    s2, i2 = np.polyfit(log_f[noise], p_valid[noise], 1)
    flat = p_valid - (s2 * log_f + i2)
    thr = max(prominence, 3.0 * np.std(flat[noise]))
    pk, props = signal.find_peaks(flat, prominence=thr)
    order = np.argsort(props["prominences"])[::-1][:max_peaks]
    detected = [{"freq": float(f_valid[pk[i]]), "amp_db": float(p_valid[pk[i]]),
                 "prominence": float(props["prominences"][i]), "source": "robust_whitening",
                 "bandwidth": 0.0} for i in order]
    return detected, float(s2), float(i2)


def analyze_noise(x, fs, detection_mode="high_precision"):
    if len(x) < 512:
        return None
    base = 16384 if fs > 50000 else 8192
    if detection_mode == "sensitive":
        base = 4096
    nperseg = min(base, 2 ** int(np.log2(len(x))))
    noverlap = int(0.75 * nperseg)
    rms = float(np.sqrt(np.mean(x ** 2)))
    peak = float(np.max(np.abs(x)))
    res = detect_tonals_stft(x, fs, nperseg, noverlap)
    detected, harmonics, f, _, _, floor_db, sub_floor_db, frame_hz, _ = res
    pf, pxx, meta = compute_psd(x, fs, nperseg)
    white, slope, intercept = [], 0.0, -100.0
    try:
        white, slope, intercept = detect_tonals_robust_whitening(pf, pxx)
    except Exception:
        pass
    tonal = list(detected)
    taken = [d["freq"] for d in detected]
    for w in white:
        if any(abs(w["freq"] - t) < 30.0 for t in taken):
            continue
        tonal.append(w)
        taken.append(w["freq"])
    tonal.sort(key=lambda d: d["freq"])
    notch = [d["freq"] for d in tonal if d["prominence"] > 8.0]
    return {
        "time_domain": {"rms": rms, "peak": peak, "crest": peak / (rms + 1e-9)},
        "psd": {"f": [float(v) for v in pf], "psd": [float(v) for v in pxx], "meta": meta,
                "harmonics": harmonics},
        "tonal_peaks": tonal,
        "recommendations": {"notch_freqs": notch, "filter_type": "IIR",
                            "detection_mode_used": detection_mode},
        "diagnostics": {"stft_params": {"nperseg": int(nperseg)}, "noise_slope": float(slope),
                        "noise_intercept": float(intercept),
                        "stft_freqs": [float(v) for v in f],
                        "stft_floor_db": [float(v) for v in floor_db],
                        "stft_sub_floor_db": [float(v) for v in sub_floor_db],
                        "frame_peaks_hz": frame_hz},
    }


# ---------------------------------------------------------------------------
# fixtures

def _record_cases():
    cases = []
    for name, fs, q, mode in [
        ("hum_8k_sensitive", 8000.0, _hum_and_whine(8000.0, 20000, 11), "sensitive"),
        ("hum_8k_short", 8000.0, _hum_and_whine(8000.0, 3000, 12), "high_precision"),
        ("pink_4410", 4410.0, _pink_with_tone(4410.0, 9000, 13), "sensitive"),
    ]:
        x = _samples(q)
        cases.append({"name": name, "fs": fs, "mode": mode, "samples_int16": [int(v) for v in q],
                      "record": analyze_noise(x, fs, mode)})
    return cases


def _magnitude_cases():
    # Small transforms spanning several hundred frames, with even and odd
    # segment lengths: the dB magnitudes, floors and per-frame peaks.
    out = []
    for name, n, nperseg, noverlap in [("even", 4700, 64, 48), ("odd", 2000, 63, 40)]:
        rng = np.random.default_rng(21 + n)
        t = np.arange(n) / 1000.0
        q = _int16(0.2 * rng.standard_normal(n) + 0.3 * np.sin(2 * np.pi * 125.0 * t))
        x = _samples(q)
        res = detect_tonals_stft(x, 1000.0, nperseg, noverlap)
        detected, harmonics, f, t_, mag_db, floor_db, sub_floor_db, frame_hz, tracks = res
        out.append({"name": name, "fs": 1000.0, "nperseg": nperseg, "noverlap": noverlap,
                    "samples_int16": [int(v) for v in q],
                    "n_bins": int(mag_db.shape[0]), "n_frames": int(mag_db.shape[1]),
                    "t": [float(v) for v in t_],
                    "mag_db": [[float(v) for v in row] for row in mag_db],
                    "floor_db": [float(v) for v in floor_db],
                    "sub_floor_db": [float(v) for v in sub_floor_db],
                    "frame_peaks_hz": frame_hz, "detected": detected, "harmonics": harmonics,
                    "tracks": tracks})
    return out


def _whitening_cases():
    out = []
    f = np.linspace(0.0, 4000.0, 801)
    rng = np.random.default_rng(5)
    base = np.zeros_like(f)
    base[1:] = 1e-3 / f[1:]
    noisy = base * np.exp(0.3 * rng.standard_normal(len(f)))
    tones = noisy.copy()
    for k, gain in [(100, 40.0), (250, 15.0), (260, 25.0), (600, 6.0)]:
        tones[k] *= gain
    for name, p in [("one_over_f", base), ("noisy_tones", tones)]:
        detected, slope, intercept = detect_tonals_robust_whitening(f, p)
        out.append({"name": name, "f": [float(v) for v in f], "psd": [float(v) for v in p],
                    "detected": detected, "slope": slope, "intercept": intercept})
    return out


def tone_comb(n, fs, power):
    """A deterministic comb of 200 tones whose power falls as f**-power."""
    t = np.arange(n) / fs
    x = np.zeros(n)
    for k in range(200):
        fk = 10.0 + 19.7 * k
        x += fk ** (-power / 2.0) * np.sin(2 * np.pi * fk * t + (0.618 * k * k) % (2 * np.pi))
    return x


def _colour_cases():
    # The tests build the same comb in double precision.
    out = []
    for power, fs, nperseg in [(0.0, 8000.0, 2048), (1.0, 8000.0, 2048), (2.0, 8000.0, 1024), (1.0, 1000.0, 2048)]:
        x = tone_comb(8192, fs, power)
        fw, pw = signal.welch(x, fs=fs, nperseg=nperseg, noverlap=nperseg // 2)
        keep = fw > 1.0
        slope = float(np.polyfit(np.log10(fw[keep]), np.log10(pw[keep]), 1)[0])
        out.append({"power": power, "fs": fs, "n": 8192, "nperseg": nperseg, "slope": slope,
                    "f": [float(v) for v in fw[:40]], "psd": [float(v) for v in pw[:40]]})
    return out


def generate():
    return {
        "analysis_records.json": _record_cases(),
        "analysis_magnitudes.json": _magnitude_cases(),
        "analysis_whitening.json": _whitening_cases(),
        "analysis_colour.json": _colour_cases(),
    }
