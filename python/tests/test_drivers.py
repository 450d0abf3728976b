"""The drivers as a page script calls them: keywords, defaults, records equal
to the command line's, truth values, callbacks, exceptions and threads."""
import json
import pathlib
import shutil
import threading

import numpy as np
import pytest

from api.cli import batch_process, process_direct_files, run_analysis_and_design
from conftest import EXAMPLES, run_cli, same, without

SPEC = {"max_notch_count": 2, "min_tonal_suppression_db": 10.0, "snr_requirement_db": "3", "detection_sensitivity": [1, 2]}
INPUTS = ["hum_whine_48k.wav", "hum_8k.csv", "pink_60hz_44k1.npz"]


def test_described_as_the_pipeline_of_one_file():
    assert ("Run complete analysis + design pipeline with detection mode selection and optional user spec."
            in run_analysis_and_design.__doc__)


@pytest.mark.parametrize("name", INPUTS)
def test_run_gives_the_command_lines_records_and_files(tmp_path, name):
    spec_file = tmp_path / "spec.json"
    spec_file.write_text(json.dumps(SPEC))
    cli_out, py_out = tmp_path / "cli", tmp_path / "py"
    status, cli_record, _ = run_cli("run", EXAMPLES / name, cli_out, "--no-pdf", "--detection-mode", "sensitive",
                                    "--user-spec", spec_file)
    assert status == 0
    record = run_analysis_and_design(input_path=str(EXAMPLES / name), output_dir=str(py_out), generate_pdf=False,
                                     generate_c_code=True, detection_mode="sensitive", user_spec=SPEC)
    assert record["output_dir"] == str(py_out)
    assert same(without(record, "analysis_time", "output_dir"), without(cli_record, "analysis_time", "output_dir"))
    assert type(record["sampling_rate"]) is float and type(record["signal_length"]) is int
    for stored in ["noise_analysis.json", "design_result.json", "filter_coeffs.h"]:
        assert (py_out / stored).read_bytes() == (cli_out / stored).read_bytes(), stored


def test_defaults_and_path_objects(tmp_path):
    out = tmp_path / "out"
    record = run_analysis_and_design(EXAMPLES / "hum_8k.csv", out)
    assert record["success"] is True and record["output_dir"] == str(out)
    assert record["detection_mode"] == "high_precision"
    assert {"report.pdf", "filter_coeffs.h"} <= set(record["output_files"])
    stored = json.loads((out / "design_result.json").read_text())
    assert stored["design_notes"]["user_spec"] == {}


@pytest.mark.parametrize("flag,written", [("yes", True), ("", False), (0, False), ([], False), ([0], True),
                                          (np.bool_(False), False), (None, False)])
def test_flags_are_python_truth_values(tmp_path, flag, written):
    record = run_analysis_and_design(str(EXAMPLES / "hum_8k.csv"), str(tmp_path), generate_pdf=flag,
                                     generate_c_code=flag)
    assert record["success"] is True
    assert (tmp_path / "report.pdf").exists() is written
    assert (tmp_path / "filter_coeffs.h").exists() is written


def test_a_failure_is_a_record(tmp_path):
    missing = str(tmp_path / "missing.wav")
    record = run_analysis_and_design(missing, str(tmp_path / "out"), detection_mode="sensitive")
    assert list(record) == ["success", "error", "details", "detection_mode"]
    assert record["success"] is False and record["error"] == "File not found: " + missing
    assert record["details"].splitlines()[-1] == "FileNotFoundError: File not found: " + missing
    assert record["detection_mode"] == "sensitive"


@pytest.mark.parametrize("spec,message", [
    ({"detection_sensitivity": np.int64(3)}, "Object of type int64 is not JSON serializable"),
    ({"detection_sensitivity": {1, 2}}, "Object of type set is not JSON serializable"),
    ({"detection_sensitivity": np.zeros(2)}, "Object of type ndarray is not JSON serializable"),
    ({"max_notch_count": np.int64(1)}, "Object of type int64 is not JSON serializable"),
    ({"require_despike": np.bool_(False)}, "Object of type bool_ is not JSON serializable"),
    ({"min_prominence_db": np.float32(6.0)}, "Object of type float32 is not JSON serializable"),
    ({(1, 2): "tuple key"}, "keys must be str, int, float, bool or None, not tuple"),
], ids=["int64", "set", "ndarray", "int64 read by the design", "bool_ read by the design", "float32", "tuple key"])
def test_spec_values_without_json_form_fail_at_the_writer(tmp_path, spec, message):
    record = run_analysis_and_design(str(EXAMPLES / "hum_8k.csv"), str(tmp_path), user_spec=spec)
    assert record["success"] is False and record["error"] == message
    assert record["details"].splitlines()[-1] == "TypeError: " + message
    assert (tmp_path / "noise_analysis.json").exists()  # written before the failure, and kept
    assert not (tmp_path / "design_result.json").exists()


@pytest.fixture
def folder(tmp_path):
    d = tmp_path / "in"
    d.mkdir()
    for name in INPUTS:
        shutil.copy(EXAMPLES / name, d / name)
    return d


def test_batch_calls_back_before_each_input(folder, tmp_path):
    calls = []
    result = batch_process(str(folder), str(tmp_path / "out"), generate_pdf=False, generate_c_code=False,
                           detection_mode="high_precision", user_spec=None,
                           progress_callback=lambda i, n: calls.append((i, n)))
    assert calls == [(1, 3), (2, 3), (3, 3)]
    assert result["success"] is True and result["processed_count"] == 3
    assert pathlib.Path(result["summary_path"]).exists()


@pytest.mark.parametrize("callback", [None, False, 0, ""])
def test_a_false_callback_is_not_called(folder, tmp_path, callback):
    result = batch_process(folder, tmp_path / "out", False, False, progress_callback=callback)
    assert result["success"] is True and result["total_files_found"] == 3


def test_an_ordinary_error_of_the_callback_ends_the_batch_as_a_failure(folder, tmp_path):
    def callback(i, n):
        if i == 2:
            raise ValueError("stop at two")

    result = batch_process(str(folder), str(tmp_path / "out"), generate_pdf=False, progress_callback=callback)
    assert list(result) == ["success", "error", "details", "detection_mode"]
    assert result["success"] is False and result["error"] == "stop at two"
    assert result["details"].splitlines()[-1] == "ValueError: stop at two"
    assert not (tmp_path / "out" / "batch_summary.json").exists()
    assert len(list((tmp_path / "out").iterdir())) == 1  # the first input's folder stays


def test_the_callback_may_call_the_library_itself(folder, tmp_path):
    from ai_noise_analyzer.infer import analyze_noise

    seen = []
    x = np.random.default_rng(4).standard_normal(4096).astype(np.float32)

    def callback(i, n):
        seen.append(analyze_noise(x, 8000.0)["recommendations"]["filter_type"])

    result = batch_process(str(folder), str(tmp_path / "out"), generate_pdf=False, progress_callback=callback)
    assert result["success"] is True and len(seen) == 3


def test_a_callback_that_is_not_callable_fails_at_its_first_call(folder, tmp_path):
    result = batch_process(str(folder), str(tmp_path / "out"), progress_callback="yes")
    assert result["success"] is False and "not callable" in result["error"]
    assert result["details"].splitlines()[-1].startswith("TypeError: ")
    assert list((tmp_path / "out").iterdir()) == []


class Stop(BaseException):
    pass


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), Stop("page rerun")], ids=type)
def test_exceptions_beyond_exception_pass_through_unchanged(folder, tmp_path, exc):
    def callback(i, n):
        if i == 2:
            raise exc

    with pytest.raises(BaseException) as caught:
        batch_process(str(folder), str(tmp_path / "out"), generate_pdf=False, progress_callback=callback)
    assert caught.value is exc
    assert not (tmp_path / "out" / "batch_summary.json").exists()


def test_nothing_found(tmp_path):
    (tmp_path / "empty").mkdir()
    assert batch_process(str(tmp_path / "empty"), str(tmp_path / "out"), progress_callback=lambda i, n: 1 / 0) == {
        "success": False, "error": "No supported audio files found (.wav, .csv, .npz)"}


def test_direct_files_take_the_existing_ones(tmp_path):
    result = process_direct_files(file_paths=[str(EXAMPLES / "hum_8k.csv"), EXAMPLES / "pink_60hz_44k1.npz",
                                              str(tmp_path / "missing.wav")],
                                  output_dir=str(tmp_path / "out"), generate_pdf=False, generate_c_code=False,
                                  detection_mode="sensitive", user_spec={"max_notch_count": 1})
    assert result["success"] is True and result["processed_count"] == 2 and result["detection_mode"] == "sensitive"
    with pytest.raises(OSError):
        process_direct_files([str(tmp_path)], str(tmp_path / "out2"))


def test_threads_give_the_records_of_serial_runs(tmp_path):
    def run(name, out):
        return run_analysis_and_design(str(EXAMPLES / name), str(out), generate_pdf=False, user_spec=SPEC)

    serial = {name: run(name, tmp_path / "serial" / name) for name in INPUTS}
    threaded = {}

    def worker(name, k):
        threaded[(name, k)] = run(name, tmp_path / "threads" / f"{name}-{k}")

    threads = [threading.Thread(target=worker, args=(name, k)) for k in range(2) for name in INPUTS]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(threaded) == 2 * len(INPUTS)
    for (name, k), record in threaded.items():
        assert same(without(record, "analysis_time", "output_dir"), without(serial[name], "analysis_time", "output_dir"))
        for stored in ["noise_analysis.json", "design_result.json"]:
            assert ((tmp_path / "threads" / f"{name}-{k}" / stored).read_bytes()
                    == (tmp_path / "serial" / name / stored).read_bytes())


def test_native_work_releases_the_gil():
    from ai_noise_analyzer.infer import analyze_noise
    import time

    x = np.random.default_rng(3).standard_normal(48000 * 30).astype(np.float32)
    start = time.perf_counter()
    analyze_noise(x, 48000.0)
    duration = time.perf_counter() - start
    if duration < 0.1:
        pytest.skip("the analysis is too quick here to tell")

    done = threading.Event()
    gaps = []

    def ticker():
        last = time.perf_counter()
        while not done.is_set():
            time.sleep(0.001)
            now = time.perf_counter()
            gaps.append(now - last)
            last = now

    t = threading.Thread(target=ticker)
    t.start()
    time.sleep(0.02)
    analyze_noise(x, 48000.0)
    done.set()
    t.join()
    assert max(gaps) < duration / 2
