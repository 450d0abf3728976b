"""The production design flow with its three kinds of analysis source."""
import json

import numpy as np
import pytest

from ai_noise_analyzer.infer import analyze_noise
from conftest import EXAMPLES, same
from filter_designer.pipeline_auto import auto_design
from utils.io import load_signal

KEYS = ["pipeline", "design_notes", "metrics_summary", "guard", "design_diagnosis"]


@pytest.fixture(scope="module")
def signal():
    x, fs, _ = load_signal(str(EXAMPLES / "pink_60hz_44k1.npz"))
    return x, fs


def test_from_the_samples(signal, tmp_path):
    x, fs = signal
    design = auto_design(None, x, fs, output_dir=str(tmp_path), user_spec={"max_notch_count": 1})
    assert list(design)[:2] == ["pipeline", "design_notes"]
    assert (tmp_path / "noise_analysis.json").exists() and (tmp_path / "design_report.png").exists()
    assert design["design_notes"]["user_spec"] == {"max_notch_count": 1}


def test_from_a_dict_the_aliases_land_in_the_callers_map(signal, tmp_path):
    x, fs = signal
    analysis = analyze_noise(x, fs)
    psd = analysis["psd"]
    design = auto_design(analysis_json_path=analysis, x=x, fs=fs, output_dir=tmp_path)
    assert analysis["psd"] is psd
    assert psd["freq"] is psd["f"] and psd["p"] is psd["psd"]
    stored = json.loads((tmp_path / "noise_analysis.json").read_text())
    assert "freq" not in stored["psd"]
    assert same(auto_design(None, x, fs, output_dir=str(tmp_path / "b")), design)


def test_from_a_stored_file(signal, tmp_path):
    x, fs = signal
    first = auto_design(None, x, fs, output_dir=str(tmp_path / "a"))
    stored = str(tmp_path / "a" / "noise_analysis.json")
    assert same(auto_design(stored, x, fs, str(tmp_path / "b")), first)


def test_foreign_spec_values_come_back_as_themselves(signal, tmp_path):
    x, fs = signal
    marker, key, value = {1, 2}, (1, 2), [3]
    design = auto_design(None, x, fs, output_dir=str(tmp_path), user_spec={"note": marker, key: value, "n": 1})
    spec = design["design_notes"]["user_spec"]
    assert list(spec) == ["note", key, "n"]
    assert spec["note"] is marker and list(spec)[1] is key and spec[key] is value


@pytest.mark.parametrize("plain,foreign", [({"require_despike": True}, {"require_despike": np.bool_(True)}),
                                           ({"require_despike": False}, {"require_despike": np.bool_(False)}),
                                           ({"max_notch_count": 1}, {"max_notch_count": np.int64(1)}),
                                           ({"min_prominence_db": 6.0}, {"min_prominence_db": np.float32(6.0)})],
                         ids=["bool_ true", "bool_ false", "int64", "float32"])
def test_numpy_values_in_the_spec_read_as_their_numbers(signal, tmp_path, plain, foreign):
    x, fs = signal
    expected = auto_design(None, x, fs, output_dir=str(tmp_path / "a"), user_spec=plain)
    design = auto_design(None, x, fs, output_dir=str(tmp_path / "b"), user_spec=foreign)
    assert same(design["pipeline"], expected["pipeline"])
    (key, value), = foreign.items()
    assert design["design_notes"]["user_spec"][key] is value


def test_without_an_analysis_it_raises(tmp_path):
    with pytest.raises(ValueError):
        auto_design(None, np.zeros(100, np.float32), 8000.0, output_dir=str(tmp_path))
