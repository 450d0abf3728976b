"""The single-file driver as a page script calls it: keywords, defaults,
records equal to the command line's, truth values and failure records."""
import json

import numpy as np
import pytest

from api.cli import run_analysis_and_design
from conftest import EXAMPLES



def test_described_as_the_pipeline_of_one_file():
    assert ("Run complete analysis + design pipeline with detection mode selection and optional user spec."
            in run_analysis_and_design.__doc__)


def test_defaults_and_path_objects(tmp_path):
    out = tmp_path / "out"
    record = run_analysis_and_design(EXAMPLES / "hum_8k.csv", out)
    assert record["success"] is True and record["output_dir"] == str(out)
    assert record["detection_mode"] == "high_precision"
    assert {"report.pdf", "filter_coeffs.h"} <= set(record["output_files"])
    stored = json.loads((out / "design_result.json").read_text())
    assert stored["design_notes"]["user_spec"] == {}


@pytest.mark.parametrize("pdf,c_code", [("yes", ""), ([0], 0), (None, np.bool_(True)), ([], np.bool_(False))],
                         ids=["text", "lists and zero", "None and numpy true", "empty and numpy false"])
def test_flags_are_python_truth_values(tmp_path, pdf, c_code):
    record = run_analysis_and_design(str(EXAMPLES / "hum_8k.csv"), str(tmp_path), generate_pdf=pdf,
                                     generate_c_code=c_code)
    assert record["success"] is True
    assert (tmp_path / "report.pdf").exists() is bool(pdf)
    assert (tmp_path / "filter_coeffs.h").exists() is bool(c_code)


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
