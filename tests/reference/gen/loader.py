"""Reference values for the signal file loader.

Writes the fixture files under tests/reference/loader/ with NumPy/SciPy
themselves and returns what the reference libraries read from them: the
wavfile.read data converted and scaled per sample type, NumPy's float32 mean
removed, and the CSV rate inference computed with NumPy on the time column.
"""
import json
import pathlib
import struct
import zipfile

import numpy as np
from scipy.io import wavfile

OUT = pathlib.Path(__file__).resolve().parent.parent / "loader"


def _savez(path, compressed=False, **arrays):
    """numpy.savez / savez_compressed with a fixed member time stamp."""
    method = zipfile.ZIP_DEFLATED if compressed else zipfile.ZIP_STORED
    with zipfile.ZipFile(path, "w", compression=method) as zf:
        for key, value in arrays.items():
            info = zipfile.ZipInfo(key + ".npy", date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = method
            with zf.open(info, "w", force_zip64=True) as f:
                np.lib.format.write_array(f, np.asanyarray(value), allow_pickle=False)


def _finish(data):
    data = np.asarray(data, dtype=np.float32)
    if data.size:
        data = data - data.mean()
    return data


def _scaled(data):
    if data.dtype == np.int16:
        return data.astype(np.float32) / 32768.0
    if data.dtype == np.int32:
        return data.astype(np.float32) / 2147483648.0
    if data.dtype == np.uint8:
        return (data.astype(np.float32) - 128.0) / 128.0
    if data.dtype != np.float32:
        return data.astype(np.float32)
    return data


def _wav24(path, rate, frames):
    """24-bit PCM, written by hand (wavfile.write has no 24-bit output)."""
    frames = np.asarray(frames, dtype=np.int32)
    channels = 1 if frames.ndim == 1 else frames.shape[1]
    raw = b"".join(struct.pack("<i", int(v))[:3] for v in frames.reshape(-1))
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * 3 * channels, 3 * channels, 24)
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(raw)) + raw
    if len(raw) % 2:
        body += b"\x00"
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)


def _record(data, stride=1):
    flat = np.ascontiguousarray(data).reshape(-1)
    idx = list(range(0, flat.size, stride))
    return {"shape": list(data.shape), "index": idx, "values": [float(flat[i]) for i in idx]}


def _wav_cases(rng):
    cases = {}
    wavs = {
        "loader_s16_stereo.wav": (44100, np.concatenate(
            [np.array([[-32768, 32767], [0, 1]], dtype=np.int16),
             rng.integers(-32768, 32768, size=(998, 2)).astype(np.int16)])),
        "loader_u8.wav": (8000, np.concatenate(
            [np.array([0, 128, 255], dtype=np.uint8), rng.integers(0, 256, 97).astype(np.uint8)])),
        "loader_s32.wav": (16000, np.concatenate(
            [np.array([2147483647, -2147483648, 1], dtype=np.int32),
             rng.integers(-2**31, 2**31, 197).astype(np.int32)])),
        "loader_f32.wav": (22050, (rng.standard_normal(301) * 3 + 0.25).astype(np.float32)),
        "loader_f64.wav": (48000, np.concatenate([np.array([1.5, 1e10, -3.0]), rng.standard_normal(97)])),
    }
    for name, (rate, data) in wavs.items():
        wavfile.write(OUT / name, rate, data)
    _wav24(OUT / "loader_s24.wav", 96000,
           np.concatenate([np.array([8388607, -8388608, 0, 1]), rng.integers(-2**23, 2**23, 96)]))
    for name in sorted(list(wavs) + ["loader_s24.wav"]):
        rate, data = wavfile.read(OUT / name)
        scaled = _scaled(data)
        cases[name] = {"rate": float(rate), "dtype": str(data.dtype),
                       "scaled": _record(scaled), "samples": _record(_finish(scaled))}
    return cases


def _npz_cases(rng):
    cases = {}
    # Float32 data with a large offset, so that the summation order shows.
    one = (rng.standard_normal(20011) * 0.5 + 1000.0).astype(np.float32)
    _savez(OUT / "loader_mean_1d.npz", True, waveform=one)
    two = (rng.standard_normal((4099, 3)) + 200.0).astype(np.float32)
    _savez(OUT / "loader_mean_2d.npz", waveform=two, fs=np.array([22050]))
    fortran = np.asfortranarray((rng.standard_normal((2051, 4)) * 2 + 50.0).astype(np.float32))
    _savez(OUT / "loader_fortran.npz", waveform=fortran, fs=np.float32(12000.5))
    ints = rng.integers(-30000, 30000, 257).astype(">i2")
    meta = {"format": "custom", "n_samples": -1, "source": "bench \u00b5V", "gain": 2.5,
            "flags": [True, False, None], "nested": {"a": 1}}
    _savez(OUT / "loader_meta.npz", True, waveform=ints, metadata=json.dumps(meta))
    f64 = rng.standard_normal((64, 2, 3)) * 1e3
    _savez(OUT / "loader_f64_3d.npz", waveform=f64, fs=np.array(8000.0), other=np.arange(3))
    # Written with format version 2.0 and half floats.
    half = rng.standard_normal(50).astype(np.float16)
    with zipfile.ZipFile(OUT / "loader_v2_half.npz", "w") as zf:
        info = zipfile.ZipInfo("waveform.npy", date_time=(1980, 1, 1, 0, 0, 0))
        with zf.open(info, "w", force_zip64=True) as f:
            np.lib.format.write_array(f, half, version=(2, 0))
    for name, data, stride in [("loader_mean_1d.npz", one, 997), ("loader_mean_2d.npz", two, 37),
                               ("loader_fortran.npz", fortran, 23), ("loader_meta.npz", ints, 1),
                               ("loader_f64_3d.npz", f64, 1), ("loader_v2_half.npz", half, 1)]:
        with np.load(OUT / name, allow_pickle=False) as z:
            w = z["waveform"].astype(np.float32)
            fs = float(z["fs"]) if "fs" in z else 48000.0
        mean = float(w.mean())
        cases[name] = {"rate": fs, "mean": mean, "samples": _record(w - np.float32(mean), stride)}
    return cases


def _csv_cases():
    cases = {}
    texts = {
        # 1,001 regular times: the rate is 1 / mean step.
        "loader_rate_regular.csv": "time,value\n" + "".join(
            f"{i * 0.001!r},{(i % 10) * 0.1!r}\n" for i in range(1001)),
        # The same with row 500 missing: the spread is too large.
        "loader_rate_dropped.csv": "time,value\n" + "".join(
            f"{i * 0.001!r},{(i % 10) * 0.1!r}\n" for i in range(1001) if i != 500),
        # Slightly jittered times that still pass the 1 % test.
        "loader_rate_jitter.csv": "time,value\n" + "".join(
            f"{i / 3000 + (0.000001 if i % 3 == 0 else 0.0)!r},{i % 5}\n" for i in range(40)),
    }
    for name, text in texts.items():
        (OUT / name).write_text(text, encoding="utf-8")
        rows = [line.split(",") for line in text.splitlines()[1:]]
        t = np.array([float(r[0]) for r in rows])
        v = np.array([float(r[1]) for r in rows]).astype(np.float32)
        dt = np.diff(t)
        rate = 48000.0
        if len(dt) > 5 and np.all(dt > 0) and np.std(dt) < 0.01 * np.mean(dt):
            rate = float(1.0 / np.mean(dt))
        cases[name] = {"rate": rate, "samples": _record(_finish(v), 7)}
    return cases


def generate():
    OUT.mkdir(exist_ok=True)
    rng = np.random.default_rng(20261221)
    return {"loader.json": {"wav": _wav_cases(rng), "npz": _npz_cases(rng), "csv": _csv_cases()}}
