"""The batch drivers as a page script calls them: the progress callback, its
exceptions, and the file-list driver."""
import pathlib
import shutil

import numpy as np
import pytest

from api.cli import batch_process, process_direct_files
from conftest import EXAMPLES

@pytest.fixture
def folder(tmp_path):
    """Three short signal files, one in a subfolder."""
    d = tmp_path / "in"
    (d / "sub").mkdir(parents=True)
    for name in ["a.csv", "b.csv", "sub/c.csv"]:
        shutil.copy(EXAMPLES / "hum_8k.csv", d / name)
    return d


def test_batch_calls_back_before_each_input(folder, tmp_path):
    from ai_noise_analyzer.infer import analyze_noise

    calls = []
    x = np.random.default_rng(4).standard_normal(4096).astype(np.float32)

    def callback(i, n):
        calls.append((i, n))
        # The callback may itself call the library while the batch runs.
        assert analyze_noise(x, 8000.0)["recommendations"]["filter_type"]

    result = batch_process(str(folder), str(tmp_path / "out"), generate_pdf=False, generate_c_code=False,
                           detection_mode="high_precision", user_spec=None, progress_callback=callback)
    assert calls == [(1, 3), (2, 3), (3, 3)]
    assert result["success"] is True and result["processed_count"] == 3
    assert pathlib.Path(result["summary_path"]).exists()


def test_a_false_callback_is_not_called(tmp_path):
    (tmp_path / "in").mkdir()
    shutil.copy(EXAMPLES / "hum_8k.csv", tmp_path / "in" / "a.csv")
    for k, callback in enumerate([None, 0]):
        result = batch_process(tmp_path / "in", tmp_path / f"out{k}", False, False, progress_callback=callback)
        assert result["success"] is True and result["processed_count"] == 1, repr(callback)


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


def test_a_callback_that_is_not_callable_fails_at_its_first_call(folder, tmp_path):
    result = batch_process(str(folder), str(tmp_path / "out"), progress_callback="yes")
    assert result["success"] is False and "not callable" in result["error"]
    assert result["details"].splitlines()[-1].startswith("TypeError: ")
    assert list((tmp_path / "out").iterdir()) == []


class Stop(BaseException):
    pass


@pytest.mark.parametrize("exc,at", [(KeyboardInterrupt(), 2), (SystemExit(3), 1), (Stop("page rerun"), 1)],
                         ids=["KeyboardInterrupt after one input", "SystemExit", "BaseException subclass"])
def test_exceptions_beyond_exception_pass_through_unchanged(folder, tmp_path, exc, at):
    def callback(i, n):
        if i == at:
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
    shutil.copy(EXAMPLES / "hum_8k.csv", tmp_path / "second.csv")
    result = process_direct_files(file_paths=[str(EXAMPLES / "hum_8k.csv"), tmp_path / "second.csv",
                                              str(tmp_path / "missing.wav")],
                                  output_dir=str(tmp_path / "out"), generate_pdf=False, generate_c_code=False,
                                  detection_mode="sensitive", user_spec={"max_notch_count": 1})
    assert result["success"] is True and result["processed_count"] == 2 and result["detection_mode"] == "sensitive"
    with pytest.raises(OSError):
        process_direct_files([str(tmp_path)], str(tmp_path / "out2"))
