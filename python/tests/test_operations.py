"""The analysis and design operations: names, keywords, defaults, types."""
import re

import numpy as np
import pytest

from ai_noise_analyzer import infer, preprocessing, track
from ai_noise_analyzer.infer import analyze_noise, analyze_noise_compat, compute_psd
from conftest import EXAMPLES, run_cli, same
from filter_designer.fir import design_fir_lpf
from filter_designer.iir import design_iir_notch
from filter_designer.metrics_engine import _estimate_snr_psd_excluding_notches
from filter_designer.pipeline_auto import apply_pipeline, auto_design
from api.cli import batch_process, process_direct_files, run_analysis_and_design
from logic.safety_guard import SafetyGuard
from utils.io import load_signal

DRIVER_OPTIONS = [("generate_pdf", "True"), ("generate_c_code", "True"), ("detection_mode", "'high_precision'"),
                  ("user_spec", "None")]


def parameters(fn):
    """(name, default text or None) of each parameter, from the signature line."""
    line = fn.__doc__.splitlines()[0]
    inner = line[line.index("(") + 1 : line.rindex(")")]
    out = []
    for part in re.split(r", (?=[A-Za-z_]+:)", inner) if inner else []:
        name, _, rest = part.partition(":")
        default = rest.split(" = ", 1)[1] if " = " in rest else None
        out.append((name.strip(), default))
    return out


SIGNATURES = [
    (analyze_noise, [("x", None), ("fs", None), ("original_x", "None"), ("detection_mode", "'high_precision'")]),
    (analyze_noise_compat, [("x", None), ("fs", None), ("original_x", "None")]),
    (compute_psd, [("x", None), ("fs", None), ("nperseg", "None")]),
    (preprocessing.preprocess, [("x", None), ("fs", None)]),
    (preprocessing.compute_psd, [("x", None), ("fs", None), ("nperseg", "2048")]),
    (preprocessing.load_signal, [("file_path", None), ("fs", "None")]),
    (track.simple_track, [("peaks_per_frame_hz", None), ("max_jump_hz", "5.0"), ("min_length", "2")]),
    (load_signal, [("file_path", None), ("fs", "None")]),
    (design_fir_lpf, [("cutoff", None), ("fs", None), ("numtaps", "64"), ("window", "'hann'")]),
    (design_iir_notch, [("center_hz", None), ("fs", None), ("Q", "30")]),
    (_estimate_snr_psd_excluding_notches, [("x", None), ("fs", None), ("notch_freqs", None), ("passband_hi", "None")]),
    (apply_pipeline, [("x", None), ("pipeline", None)]),
    (auto_design, [("analysis_json_path", None), ("x", None), ("fs", None), ("output_dir", "'.'"), ("user_spec", "None")]),
    (run_analysis_and_design, [("input_path", None), ("output_dir", None)] + DRIVER_OPTIONS),
    (batch_process, [("input_dir", None), ("output_dir", None)] + DRIVER_OPTIONS + [("progress_callback", "None")]),
    (process_direct_files, [("file_paths", None), ("output_dir", None)] + DRIVER_OPTIONS),
    (SafetyGuard.__init__, [("self", None), ("config_path", "'configs/safety_profile.json'")]),
    (SafetyGuard._load_config, [("self", None), ("path", None)]),
    (SafetyGuard.gate_1_input_check, [("self", None), ("signal_array", None)]),
    (SafetyGuard.gate_2_output_check, [("self", None), ("original_peak", None), ("processed_peak", None)]),
    (SafetyGuard.get_fallback_payload, [("self", None), ("status", None), ("original_signal", None)]),
]


@pytest.mark.parametrize("fn,expected", SIGNATURES, ids=[f.__qualname__ if hasattr(f, "__qualname__") else f.__name__ for f, _ in SIGNATURES])
def test_parameter_names_and_defaults(fn, expected):
    assert parameters(fn) == expected


def test_the_loader_is_offered_under_both_module_names(examples):
    a = load_signal(str(examples / "hum_8k.csv"))
    b = preprocessing.load_signal(str(examples / "hum_8k.csv"))
    assert np.array_equal(a[0], b[0]) and a[1:] == b[1:]
    assert preprocessing.compute_psd is not infer.compute_psd


@pytest.fixture(scope="module")
def hum():
    return load_signal(str(EXAMPLES / "hum_whine_48k.wav"))


def test_load_signal_gives_float32_samples_a_float_rate_and_the_meta(hum):
    x, fs, meta = hum
    assert x.dtype == np.float32 and x.shape == (240000,)
    assert type(fs) is float and fs == 48000.0
    assert list(meta) == ["format", "channels", "n_samples", "duration_s", "dtype"]
    assert type(meta["channels"]) is int and type(meta["duration_s"]) is float


def test_load_signal_errors_are_python_exceptions(tmp_path):
    with pytest.raises(FileNotFoundError, match="File not found: "):
        load_signal(str(tmp_path / "missing.wav"))
    (tmp_path / "a.txt").write_text("1\n")
    with pytest.raises(ValueError, match="不支持的格式"):
        load_signal(str(tmp_path / "a.txt"))


def test_analyze_noise_equals_the_command_lines_record(hum, examples):
    x, fs, _ = hum
    status, stored, _ = run_cli("analyze", examples / "hum_whine_48k.wav")
    assert status == 0
    assert same(analyze_noise(x, fs), stored)
    assert same(analyze_noise(x=x, fs=fs, original_x=None, detection_mode="high_precision"), stored)
    assert same(analyze_noise_compat(x, fs), stored)


def test_analyze_noise_takes_float64_arrays_and_sequences():
    rng = np.random.default_rng(1)
    x = (rng.standard_normal(4096) + np.sin(2 * np.pi * 1000 * np.arange(4096) / 8000)).astype(np.float32)
    ref = analyze_noise(x, 8000.0)
    assert same(analyze_noise(x.astype(np.float64), 8000.0), ref)
    assert same(analyze_noise(list(map(float, x)), 8000), ref)
    assert analyze_noise(x[:511], 8000.0) is None
    assert analyze_noise(x, 8000.0, detection_mode="sensitive")["recommendations"]["detection_mode_used"] == "sensitive"
    with pytest.raises(ValueError):
        analyze_noise(np.zeros((4096, 2), np.float32), 8000.0)
    with pytest.raises(ValueError):
        analyze_noise(x, float("nan"))


def test_spectra_are_float64_arrays_with_their_maps(hum):
    x, fs, _ = hum
    f, pxx, meta = compute_psd(x, fs)
    assert f.dtype == pxx.dtype == np.float64 and f.shape == pxx.shape == (8193,)
    assert meta == {"resolution": fs / 16384}
    f2, _, _ = compute_psd(x, fs, nperseg=1024)
    assert f2.shape == (513,)
    f3, p3, result = preprocessing.compute_psd(x.astype(np.float64), fs)
    assert f3.shape == p3.shape == (1025,) and list(result) == ["slope", "type"]


def test_preprocess_windows_a_copy():
    x = np.ones(2048)
    y = preprocessing.preprocess(x, 8000.0)
    assert y.dtype == np.float64 and y[0] == 0.0 and y[-1] == 0.0 and x[0] == 1.0
    assert np.allclose(y, np.hanning(2048))
    with pytest.raises(ValueError):
        preprocessing.preprocess(np.ones(100), 8000.0)


def test_simple_track_records():
    frames = [[100.0, 500.0], [101.0], [102.0, 505.0], [900.0]]
    tracks = track.simple_track(frames)
    assert [list(t) for t in tracks] == [["freqs", "frames", "mean_freq", "len"]] * 2
    assert tracks[0]["freqs"] == [100.0, 101.0, 102.0] and tracks[0]["frames"] == [0, 1, 2]
    assert tracks[1]["freqs"] == [500.0, 505.0] and tracks[1]["frames"] == [0, 2] and tracks[1]["len"] == 2
    assert len(track.simple_track(frames, max_jump_hz=10.0, min_length=1)) == 3
    assert [t["len"] for t in track.simple_track(peaks_per_frame_hz=frames, min_length=3)] == [3]
    assert len(track.simple_track(frames, max_jump_hz=4.0)) == 1


def test_designers():
    taps = design_fir_lpf(1000.0, 8000.0)
    assert taps.dtype == np.float64 and taps.shape == (64,) and abs(taps.sum() - 1.0) < 1e-12
    assert design_fir_lpf(cutoff=1000.0, fs=8000.0, numtaps=31, window="hamming").shape == (31,)
    sos = design_iir_notch(50.0, 48000.0)
    assert sos.shape == (1, 6) and sos.dtype == np.float64 and sos[0, 3] == 1.0
    assert np.array_equal(design_iir_notch(center_hz=50.0, fs=48000.0, Q=30.0), sos)
    with pytest.raises(ZeroDivisionError):
        design_fir_lpf(1000.0, 0.0)
    with pytest.raises(ValueError):
        design_iir_notch(50.0, 48000.0, Q=0.0)


def test_snr_estimator_keywords(hum):
    x, fs, _ = hum
    a = _estimate_snr_psd_excluding_notches(x, fs, [50.0, 1000.0])
    b = _estimate_snr_psd_excluding_notches(x=x.astype(np.float64), fs=fs, notch_freqs=np.array([50.0, 1000.0]),
                                            passband_hi=None)
    assert type(a) is float and a == b
    assert _estimate_snr_psd_excluding_notches(x, fs, None) == _estimate_snr_psd_excluding_notches(x, fs, [])


def test_apply_pipeline_never_changes_the_samples():
    x = np.random.default_rng(2).standard_normal(1000)
    keep = x.copy()
    stages = [{"type": "despike", "params": {"kernel": 3}},
              {"type": "iir_notch", "center": 50.0, "Q": 30.0, "sos": design_iir_notch(50.0, 8000.0)},
              {"type": "fir_lpf", "cutoff": 1000.0, "order": 63, "taps": list(design_fir_lpf(1000.0, 8000.0))}]
    y = apply_pipeline(x, stages)
    assert y.dtype == np.float64 and y.shape == x.shape and np.array_equal(x, keep)
    assert np.array_equal(apply_pipeline(x, []), x)
    assert np.array_equal(apply_pipeline(x.astype(np.float32), []), x.astype(np.float32).astype(np.float64))


def test_the_training_unit_stays_out_of_the_module():
    import _tonewell

    with open("/proc/self/maps") as maps:
        assert "torch" not in maps.read()
    assert not hasattr(_tonewell, "train")


PAGE_SCRIPT = """
from api.cli import run_analysis_and_design, batch_process, process_direct_files
from ui.tooltips import TOOLTIPS
from filter_designer.pipeline_auto import auto_design, apply_pipeline
from logic.safety_guard import SafetyGuard
from ai_noise_analyzer.infer import analyze_noise, analyze_noise_compat, compute_psd
from ai_noise_analyzer.preprocessing import preprocess, compute_psd
from ai_noise_analyzer.track import simple_track
from filter_designer.fir import design_fir_lpf
from filter_designer.iir import design_iir_notch
from filter_designer.metrics_engine import _estimate_snr_psd_excluding_notches
from utils.io import load_signal
import sys
print(sorted(m for m in sys.modules if m.split(".")[0] in ("api", "ui", "logic", "filter_designer", "utils")))
"""


def test_a_page_script_beside_the_launcher_imports_every_operation(tmp_path):
    import os
    import subprocess
    import sys

    app = os.getcwd()
    assert os.path.exists(os.path.join(app, "win_launcher"))
    script = os.path.join(app, f"_page_script_check_{os.getpid()}.py")
    with open(script, "w") as f:
        f.write(PAGE_SCRIPT)
    try:
        # Run as the framework runs a page: from its own folder, no PYTHONPATH.
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        p = subprocess.run([sys.executable, script], capture_output=True, text=True, cwd=tmp_path, env=env)
    finally:
        os.remove(script)
    assert p.returncode == 0, p.stderr
    assert "api.cli" in p.stdout and "utils.io" in p.stdout
