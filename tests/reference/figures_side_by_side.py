#!/usr/bin/python3
"""Renders the figure set with Matplotlib (Agg) from the same records and
samples, for side-by-side review against Tonewell's own figures.

usage: figures_side_by_side.py SIGNAL.wav noise_analysis.json design_result.json OUT_DIR

A review aid only (Debian's python3-matplotlib, python3-scipy); nothing in
the build or the tests runs it.
"""
import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from scipy import signal  # noqa: E402
from scipy.io import wavfile  # noqa: E402


def _read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.loads(f.read())


def _load(path):
    fs, data = wavfile.read(path)
    x = data.astype(np.float32)
    if data.dtype == np.int16:
        x = x / 32768.0
    x = x - np.mean(x)
    return x.astype(np.float32), float(fs)


def _nperseg(x, target=2048):
    return len(x) if len(x) < 256 else min(len(x), target)


def _log_x(ax):
    ax.set_xscale("log")
    ax.set_xlim(left=10.0)
    ax.grid(True, which="both", ls="--", alpha=0.4)


def _save(fig, path, dpi, tight=True):
    fig.savefig(path, dpi=dpi, bbox_inches="tight" if tight else None)
    plt.close(fig)


def main(argv):
    wav, analysis_path, design_path, out = argv[1:5]
    os.makedirs(out, exist_ok=True)
    x, fs = _load(wav)
    analysis = _read_json(analysis_path)
    design = _read_json(design_path)
    p = lambda name: os.path.join(out, name)  # noqa: E731

    n = min(len(x), int(fs))
    fig = plt.figure(figsize=(10, 3))
    plt.plot(np.arange(n) / fs, x[:n], lw=0.5)
    plt.title("Waveform (First 1s)")
    _save(fig, p("waveform.png"), 100)

    f, pxx = signal.welch(x, fs, nperseg=_nperseg(x))
    fig = plt.figure(figsize=(8, 5))
    plt.plot(f, 10 * np.log10(pxx + 1e-20))
    plt.title("Power Spectral Density (Input)")
    plt.xlabel("Frequency (Hz)")
    plt.ylabel("PSD (dB/Hz)")
    _log_x(plt.gca())
    _save(fig, p("psd.png"), 120)

    diag = analysis.get("diagnostics", {})
    peaks = analysis.get("tonal_peaks", [])
    fig, axs = plt.subplots(2, 3, figsize=(15, 10))
    ax = axs[0, 0]
    pf = np.array(analysis["psd"].get("f", []))
    pp = np.array(analysis["psd"].get("psd", []))
    if len(pf):
        db = 10 * np.log10(pp + 1e-20)
        ax.plot(pf, db, "b-", lw=0.8, label="PSD")
        if peaks:
            ax.scatter([q["freq"] for q in peaks], [q["amp_db"] for q in peaks], c="r", marker="x", s=40,
                       zorder=5, label="Detected")
        ax.set_title("Detected Tonals")
        ax.set_xscale("log")
        ax.grid(True, alpha=0.3)
    else:
        ax.text(0.5, 0.5, "No PSD Data", ha="center")
    ax = axs[0, 1]
    sf = diag.get("stft_freqs", [])
    fl = diag.get("stft_floor_db", [])
    if len(sf) and len(fl) == len(sf):
        ax.plot(sf, fl, "g-", label="Floor")
        ax.plot(sf, diag.get("stft_sub_floor_db", fl), "b--", label="Sub-band")
        ax.set_title("STFT Noise Floor")
        ax.set_xscale("log")
        ax.grid(True, alpha=0.3)
    else:
        ax.text(0.5, 0.5, "No STFT Data", ha="center")
    ax = axs[0, 2]
    if peaks:
        top = peaks[:20]
        ax.bar(range(len(top)), [q["prominence"] for q in top], color="orange")
        ax.set_xticks(range(len(top)))
        ax.set_xticklabels([str(int(q["freq"])) for q in top], rotation=90, fontsize=8)
        ax.set_title("Top 20 Peak Prominences")
        ax.set_ylabel("Prominence (dB)")
    else:
        ax.text(0.5, 0.5, "No Tonals Detected", ha="center")
    ax = axs[1, 0]
    slope = diag.get("noise_slope", 0)
    icpt = diag.get("noise_intercept", -100)
    if len(pf):
        ax.plot(pf, db, "c-", lw=0.5, alpha=0.5, label="Raw PSD")
        fm = np.logspace(np.log10(max(10, pf[0])), np.log10(pf[-1]), 100)
        ax.plot(fm, slope * np.log10(fm) + icpt, "r--", lw=2, label=f"Fit ({slope:.1f} dB/dec)")
        ax.set_title("Robust Whitening Model")
        ax.set_xscale("log")
        ax.legend(loc="upper right", fontsize=8)
        ax.grid(True, alpha=0.3)
    else:
        ax.text(0.5, 0.5, "No Data for Whitening", ha="center")
    ax = axs[1, 1]
    allp = [v for fr in diag.get("frame_peaks_hz", []) for v in fr]
    if allp:
        ax.hist(allp, bins=np.linspace(0, min(5000, max(allp)), 50), color="purple", alpha=0.7)
        ax.set_title("Peak Consistency Histogram")
        ax.set_xlabel("Freq (Hz)")
    else:
        ax.text(0.5, 0.5, "No Transient Peaks", ha="center")
    ax = axs[1, 2]
    ax.axis("off")
    txt = f"Detected Tonals: {len(peaks)}\nNoise Slope: {slope:.2f} dB/dec\nNoise Intercept: {icpt:.2f} dB\n"
    if peaks:
        txt += "\nTop 5 Peaks:\n"
        for i, q in enumerate(peaks[:5]):
            txt += f"{i + 1}. {q['freq']:.1f}Hz ({q['prominence']:.1f}dB) [{q.get('source', 'unknown')[:4]}]\n"
    ax.text(0.05, 0.95, txt, va="top", family="monospace", fontsize=9)
    plt.subplots_adjust(left=0.05, right=0.95, top=0.92, bottom=0.08, wspace=0.3, hspace=0.4)
    fig.savefig(p("tonal_debug.png"), dpi=120)
    plt.close(fig)

    rows, zeros, poles, taps = [], [], [], None
    for st in design.get("pipeline", []):
        if st["type"] == "iir_notch" and st.get("sos"):
            rows += st["sos"]
            zeros += st.get("zeros", [])
            poles += st.get("poles", [])
        elif st["type"] == "fir_lpf":
            taps = st.get("taps")
    sos = np.array(rows) if rows else None

    def placeholder(text, name):
        fig = plt.figure()
        plt.text(0.5, 0.5, text, ha="center")
        fig.savefig(p(name))
        plt.close(fig)

    if sos is not None:
        w, h = signal.sosfreqz(sos, worN=2048, fs=fs)
        fig = plt.figure(figsize=(8, 5))
        plt.plot(w, 20 * np.log10(np.abs(h) + 1e-15))
        plt.title("IIR Filter Response")
        plt.ylabel("Magnitude (dB)")
        _log_x(plt.gca())
        _save(fig, p("iir_response.png"), 120)
        fig = plt.figure(figsize=(5, 5))
        ax = plt.gca()
        ax.add_patch(plt.Circle((0, 0), 1, color="gray", fill=False, ls="--"))
        z = np.array([c["re"] + 1j * c["im"] for c in zeros])
        q = np.array([c["re"] + 1j * c["im"] for c in poles])
        if len(z):
            plt.scatter(z.real, z.imag, marker="o", facecolors="none", edgecolors="b", label="Zeros")
        if len(q):
            plt.scatter(q.real, q.imag, marker="x", color="r", label="Poles")
        plt.xlim(-1.5, 1.5)
        plt.ylim(-1.5, 1.5)
        plt.grid(True, alpha=0.3)
        plt.title("Pole-Zero Map")
        if len(z) or len(q):
            plt.legend(loc="upper right")
        _save(fig, p("pz_plot.png"), 100)
        y = signal.sosfilt(sos, x)
    else:
        placeholder("No IIR Filter Designed", "iir_response.png")
        y = x
    nps = _nperseg(x)
    f1, p1 = signal.welch(x, fs, nperseg=nps)
    f2, p2 = signal.welch(y, fs, nperseg=nps)
    fig = plt.figure(figsize=(8, 5))
    plt.plot(f1, 10 * np.log10(p1 + 1e-20), label="Before", alpha=0.7)
    plt.plot(f2, 10 * np.log10(p2 + 1e-20), label="After", alpha=0.7)
    plt.title("Filtering Result")
    plt.legend()
    _log_x(plt.gca())
    _save(fig, p("before_after_psd.png"), 120)

    if taps:
        w, h = signal.freqz(taps, [1], worN=2048, fs=fs)
        fig = plt.figure(figsize=(8, 5))
        plt.plot(w, 20 * np.log10(np.abs(h) + 1e-15))
        plt.title("FIR Response")
        _log_x(plt.gca())
        _save(fig, p("fir_response.png"), 120)
    else:
        placeholder("No FIR Filter", "fir_response.png")

    tw = np.linspace(0, fs / 2, 2048)
    th = np.ones(2048, dtype=complex)
    if sos is not None:
        th *= signal.sosfreqz(sos, worN=tw, fs=fs)[1]
    if taps:
        th *= signal.freqz(taps, [1], worN=tw, fs=fs)[1]
    phi = np.unwrap(np.angle(th))
    for name, title, ylabel, ydata in (
            ("phase_response.png", "Phase Response", "Degree", phi * 180 / np.pi),
            ("group_delay.png", "Group Delay", "Delay (ms)",
             -np.gradient(phi) / (2 * np.pi * np.gradient(tw) + 1e-12) * 1000)):
        fig = plt.figure(figsize=(8, 5))
        plt.plot(tw, ydata)
        plt.xscale("log")
        plt.title(title)
        plt.ylabel(ylabel)
        plt.grid(True, which="both", ls="--", alpha=0.4)
        _save(fig, p(name), 120)
    fig = plt.figure(figsize=(8, 5))
    plt.plot(tw, 20 * np.log10(np.abs(th) + 1e-15))
    plt.title("Total Attenuation")
    plt.ylabel("Magnitude (dB)")
    _log_x(plt.gca())
    _save(fig, p("attenuation_mask.png"), 120)

    imp = np.zeros(1024)
    imp[0] = 1.0
    if sos is not None:
        imp = signal.sosfilt(sos, imp)
    if taps:
        imp = np.convolve(imp, taps)[:1024]
    fig = plt.figure(figsize=(8, 4))
    m = min(len(imp), 200)
    plt.stem(np.arange(m), imp[:m])
    plt.title("Impulse Response (First 200 samples)")
    _save(fig, p("impulse_response.png"), 120)
    fig = plt.figure(figsize=(8, 4))
    plt.plot(np.cumsum(imp))
    plt.title("Step Response")
    _save(fig, p("step_response.png"), 120)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.stderr.write(__doc__)
        sys.exit(2)
    main(sys.argv)
