#!/usr/bin/env python3
"""Writes the seed corpora of the three reader fuzz targets.

    python3 fuzz/make_corpus.py            # into fuzz/corpus/{wav,csv,npz}

Each reader gets a few valid files and a few edge and refused ones, all
small and made from fixed values, so that the corpus is the same on every
run. Only the standard library is used.
"""
import json
import math
import os
import shutil
import struct
import sys
import zipfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


# ------------------------------------------------------------------- WAV

def chunk(cid, body, declared=None):
    size = len(body) if declared is None else declared
    return cid + struct.pack("<I", size) + body + (b"\0" if len(body) % 2 else b"")


def fmt_body(tag, channels, rate, block_align, bits):
    return struct.pack("<HHIIHH", tag, channels, rate, (rate * block_align) & 0xFFFFFFFF, block_align, bits)


def fmt_ext_body(sub_tag, channels, rate, block_align, bits):
    guid_tail = bytes([0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71])
    return (fmt_body(0xFFFE, channels, rate, block_align, bits) + struct.pack("<HHI", 22, bits, 0x4) +
            struct.pack("<I", sub_tag) + guid_tail)


def riff(chunks, form=b"WAVE", mark=b"RIFF"):
    return mark + struct.pack("<I", 4 + len(chunks)) + form + chunks


def tone(n, scale, period=16):
    return [round(scale * math.sin(2 * math.pi * i / period)) for i in range(n)]


def wav_seeds():
    pcm16 = struct.pack("<32h", *tone(32, 12000))
    stereo = struct.pack("<32h", *[v for x in tone(16, 9000) for v in (x, -x)])
    u8 = bytes(128 + v for v in tone(32, 100))
    i24 = b"".join(struct.pack("<i", v << 8)[1:] for v in tone(16, 4_000_000))
    f32 = struct.pack("<16f", *[0.5 * math.sin(i / 3) for i in range(16)])
    f64 = struct.pack("<8d", *[0.25 * math.cos(i / 2) for i in range(8)])
    fmt16 = chunk(b"fmt ", fmt_body(1, 1, 8000, 2, 16))
    return {
        "pcm16_mono.wav": riff(fmt16 + chunk(b"data", pcm16)),
        "pcm16_stereo.wav": riff(chunk(b"fmt ", fmt_body(1, 2, 44100, 4, 16)) + chunk(b"data", stereo)),
        "pcm8.wav": riff(chunk(b"fmt ", fmt_body(1, 1, 11025, 1, 8)) + chunk(b"data", u8)),
        "pcm24_wavex.wav": riff(chunk(b"fmt ", fmt_ext_body(1, 1, 48000, 3, 24)) + chunk(b"data", i24)),
        "float32.wav": riff(chunk(b"fmt ", fmt_body(3, 1, 16000, 4, 32)) + chunk(b"data", f32)),
        "float64.wav": riff(chunk(b"fmt ", fmt_body(3, 1, 16000, 8, 64)) + chunk(b"data", f64)),
        "list_junk_chunks.wav": riff(chunk(b"LIST", b"INFOISFT\x05\0\0\0tone\0") + fmt16 +
                                     chunk(b"JUNK", b"abc") + chunk(b"data", pcm16)),
        "data_cut_short.wav": riff(fmt16 + chunk(b"data", pcm16[:10], declared=64)),
        "odd_data.wav": riff(chunk(b"fmt ", fmt_body(1, 1, 8000, 1, 8)) + chunk(b"data", u8[:7])),
        "empty_data.wav": riff(fmt16 + chunk(b"data", b"")),
        "rate_zero.wav": riff(chunk(b"fmt ", fmt_body(1, 1, 0, 2, 16)) + chunk(b"data", pcm16[:8])),
        "two_data.wav": riff(fmt16 + chunk(b"data", pcm16[:8])) + chunk(b"data", pcm16[:8]),
        "two_fmt.wav": riff(fmt16 + fmt16 + chunk(b"data", pcm16[:8])),
        "mulaw.wav": riff(chunk(b"fmt ", fmt_body(7, 1, 8000, 1, 8)) + chunk(b"data", u8[:8])),
        "rifx.wav": riff(chunk(b"fmt ", fmt_body(1, 1, 8000, 2, 16)) + chunk(b"data", pcm16[:8]), mark=b"RIFX"),
    }


# ------------------------------------------------------------------- CSV

def csv_seeds():
    rows = "".join("%.4f,%.6f\n" % (i / 1000, 0.3 * math.sin(i / 5)) for i in range(24))
    return {
        "time_value.csv": "time,value\n" + rows,
        "value_only.csv": "value\n" + "".join("%.5f\n" % math.cos(i / 4) for i in range(24)),
        "three_columns.csv": "t,left,right\n" + "".join("%d,%d,%d\n" % (i, i * 2, -i) for i in range(10)),
        "quoted_units.csv": 'time,value\n0,"1,234.5"\n0.001,12.5 mV\n0.002,\u22120.5\n0.003,"3"\n',
        "missing_markers.csv": "a,b\n1,NaN\n2,\n1.#IND,3\nnull,4\n5,6\n-1.#QNAN,7\n8,N/A\n",
        "crlf_bom.csv": "\ufeffvalue\r\n1e-3\r\n\r\n2E+2\r\n-.5\r\n",
        "header_only.csv": "time,value\n",
        "ragged.csv": "a,b\n1,2\n3\n4,5,6\n",
        "quotes_unclosed.csv": 'value\n"1\n2\n',
    }


# ------------------------------------------------------------------- NPZ

def npy(descr, shape, data, fortran=False):
    shape_text = "(" + ", ".join(str(d) for d in shape) + ("," if len(shape) == 1 else "") + ")"
    header = "{'descr': '%s', 'fortran_order': %s, 'shape': %s, }" % (descr, fortran, shape_text)
    while (10 + len(header) + 1) % 64:
        header += " "
    header += "\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode("latin-1") + data


def npy_text(text):
    return npy("<U%d" % len(text), (), text.encode("utf-32-le"))


def npz(members, compression=zipfile.ZIP_STORED):
    from io import BytesIO
    buf = BytesIO()
    with zipfile.ZipFile(buf, "w", compression=compression) as z:
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = compression
            # As NumPy writes its archives: every member with ZIP64 fields.
            with z.open(info, "w", force_zip64=True) as f:
                f.write(data)
    return buf.getvalue()


def npz_seeds():
    wave_f4 = npy("<f4", (16,), struct.pack("<16f", *[math.sin(i / 2) for i in range(16)]))
    wave_f8_2d = npy("<f8", (4, 2), struct.pack("<8d", *range(8)), fortran=True)
    wave_i2 = npy("<i2", (12,), struct.pack("<12h", *tone(12, 3000)))
    wave_u2_be = npy(">u2", (6,), struct.pack(">6H", *range(0, 600, 100)))
    fs = npy("<f8", (), struct.pack("<d", 22050.0))
    fs_int = npy("<i8", (1,), struct.pack("<q", 8000))
    meta = npy_text(json.dumps({"format": "npz", "source": "seed", "n_samples": 3}))
    huge = npy("<f4", (1 << 36,), b"\0" * 16)
    return {
        "waveform_f4.npz": npz([("waveform.npy", wave_f4)]),
        "waveform_fs_meta.npz": npz([("waveform.npy", wave_i2), ("fs.npy", fs), ("metadata.npy", meta)]),
        "fortran_2d_deflated.npz": npz([("waveform.npy", wave_f8_2d), ("fs.npy", fs_int)], zipfile.ZIP_DEFLATED),
        "big_endian_u2.npz": npz([("waveform.npy", wave_u2_be)]),
        "declares_2_36_values.npz": npz([("waveform.npy", huge)], zipfile.ZIP_DEFLATED),
        "no_waveform.npz": npz([("other.npy", wave_f4)]),
        "object_array.npz": npz([("waveform.npy", npy("|O", (1,), b"\x80\x04N."))]),
        # The fuzz target's wrapped forms: 'W' waveform, 'F' fs, 'M' metadata.
        "wrapped_waveform": b"W" + wave_f4,
        "wrapped_huge": b"W" + huge,
        "wrapped_fs": b"F" + fs,
        "wrapped_metadata": b"M" + meta,
    }


def write(folder, files):
    path = os.path.join(ROOT, folder)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    for name, data in sorted(files.items()):
        with open(os.path.join(path, name), "wb") as f:
            f.write(data.encode("utf-8") if isinstance(data, str) else data)
    return len(files)


def main():
    counts = {name: write(name, seeds()) for name, seeds in
              (("wav", wav_seeds), ("csv", csv_seeds), ("npz", npz_seeds))}
    print("wrote " + ", ".join("%d %s seeds" % (n, k) for k, n in counts.items()) + " into " + ROOT)
    return 0


if __name__ == "__main__":
    sys.exit(main())
