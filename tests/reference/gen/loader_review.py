"""Reference values for the loader's sums over more than 8192 values.

NumPy's np.sum / np.mean of a contiguous array sums pairwise inside blocks of
8192 values and adds the block sums in order. The files below are chosen so
that one pairwise sum over the whole array would give a different float32
mean (NPZ, WAV) or a different rate (CSV); generate() checks that, so the
fixtures keep telling the two apart.
"""
import pathlib
import zipfile

import numpy as np
from scipy.io import wavfile

OUT = pathlib.Path(__file__).resolve().parent.parent / "loader_review"


def _pairwise(a):
    """NumPy's pairwise kernel over the whole array (no 8192 blocks)."""
    n = len(a)
    if n < 8:
        res = a.dtype.type(0)
        for x in a:
            res = a.dtype.type(res + x)
        return res
    if n <= 128:
        r = list(a[:8])
        i = 8
        while i < n - n % 8:
            for j in range(8):
                r[j] = a.dtype.type(r[j] + a[i + j])
            i += 8
        res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]))
        for x in a[i:]:
            res = a.dtype.type(res + x)
        return res
    n2 = n // 2
    n2 -= n2 % 8
    return a.dtype.type(_pairwise(a[:n2]) + _pairwise(a[n2:]))


def _savez(path, **arrays):
    """numpy.savez with a fixed member time stamp, so the file is the same each run."""
    with zipfile.ZipFile(path, "w") as zf:
        for key, value in arrays.items():
            info = zipfile.ZipInfo(key + ".npy", date_time=(1980, 1, 1, 0, 0, 0))
            with zf.open(info, "w", force_zip64=True) as f:
                np.lib.format.write_array(f, np.asanyarray(value), allow_pickle=False)


def _record(flat, stride):
    idx = list(range(0, flat.size, stride))
    return {"index": idx, "values": [float(flat[i]) for i in idx]}


def _mean_case(scaled, stride):
    flat = np.ascontiguousarray(scaled).reshape(-1)
    mean = scaled.mean()
    whole = np.float32(float(_pairwise(flat)) / flat.size)
    assert mean != whole, "fixture no longer separates the two sums"
    return {"mean": float(mean), "samples": _record(flat - mean, stride)}


def generate():
    OUT.mkdir(exist_ok=True)
    cases = {}

    rng = np.random.default_rng(1)
    wave = (rng.standard_normal(20011) * 0.5 + 1000.0).astype(np.float32)
    _savez(OUT / "review_mean_1d.npz", waveform=wave)
    with np.load(OUT / "review_mean_1d.npz", allow_pickle=False) as z:
        w = z["waveform"].astype(np.float32)
    cases["review_mean_1d.npz"] = _mean_case(w, 499)

    rng = np.random.default_rng(0)
    frames = rng.integers(20000, 32768, size=(9000, 2)).astype(np.int16)
    wavfile.write(OUT / "review_s16_stereo.wav", 48000, frames)
    _, data = wavfile.read(OUT / "review_s16_stereo.wav")
    cases["review_s16_stereo.wav"] = _mean_case(data.astype(np.float32) / 32768.0, 211)

    rng = np.random.default_rng(0)
    times = np.cumsum(1e-4 * (1 + 0.001 * rng.standard_normal(9001)))
    text = "time,value\n" + "".join(f"{float(t)!r},{i % 7}\n" for i, t in enumerate(times))
    (OUT / "review_rate_blocks.csv").write_text(text, encoding="utf-8")
    t = np.array([float(line.split(",")[0]) for line in text.splitlines()[1:]])
    dt = np.diff(t)
    assert len(dt) > 5 and np.all(dt > 0) and np.std(dt) < 0.01 * np.mean(dt)
    rate = float(1.0 / np.mean(dt))
    assert rate != 1.0 / (float(_pairwise(dt)) / len(dt)), "fixture no longer separates the two sums"
    cases["review_rate_blocks.csv"] = {"rate": rate}

    return {"loader_review.json": cases}
