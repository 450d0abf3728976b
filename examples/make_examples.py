#!/usr/bin/python3
"""Writes the example signals of this folder (deterministic: fixed seeds).

  hum_whine_48k.wav    5 s, 48 kHz, 16-bit mono: white noise, 50 Hz mains hum
                       with its 2nd and 3rd harmonics, and a 1 kHz whine.
  pink_60hz_44k1.npz   2 s, 44.1 kHz float32 `waveform` with `fs` and
                       `metadata`: pink noise and a 60 Hz tone.
  hum_8k.csv           1 s, 8 kHz, "time,value" rows: white noise, 120 Hz
                       hum and a 2 kHz tone.

Run with /usr/bin/python3 examples/make_examples.py from the top folder.
"""
import json
import pathlib

import numpy as np
from scipy.io import wavfile

HERE = pathlib.Path(__file__).resolve().parent


def hum_whine_48k():
    fs, n = 48000, 5 * 48000
    rng = np.random.default_rng(2024)
    t = np.arange(n) / fs
    x = 0.03 * rng.standard_normal(n)
    for f, a in [(50.0, 0.25), (100.0, 0.10), (150.0, 0.06), (1000.0, 0.12)]:
        x += a * np.sin(2 * np.pi * f * t)
    q = np.clip(np.round(x * 32767.0), -32768, 32767).astype(np.int16)
    wavfile.write(HERE / "hum_whine_48k.wav", fs, q)


def pink_60hz_44k1():
    fs, n = 44100, 2 * 44100
    rng = np.random.default_rng(60)
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1 / fs)
    f[0] = f[1]
    x = np.fft.irfft(spec / np.sqrt(f), n)
    x = 0.05 * x / np.std(x)
    x += 0.08 * np.sin(2 * np.pi * 60.0 * np.arange(n) / fs)
    meta = json.dumps({"format": "npz", "description": "pink noise with a 60 Hz tone"})
    np.savez_compressed(HERE / "pink_60hz_44k1.npz", waveform=x.astype(np.float32),
                        fs=np.array(float(fs)), metadata=np.array(meta))


def hum_8k_csv():
    fs, n = 8000, 8000
    rng = np.random.default_rng(120)
    t = np.arange(n) / fs
    x = 0.02 * rng.standard_normal(n) + 0.2 * np.sin(2 * np.pi * 120.0 * t) \
        + 0.05 * np.sin(2 * np.pi * 2000.0 * t)
    with open(HERE / "hum_8k.csv", "w", encoding="ascii") as out:
        out.write("time,value\n")
        for ti, xi in zip(t, x):
            out.write(f"{ti:.6f},{xi:.6f}\n")


if __name__ == "__main__":
    hum_whine_48k()
    pink_60hz_44k1()
    hum_8k_csv()
