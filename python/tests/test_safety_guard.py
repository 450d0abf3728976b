"""The safety gates with their profile, as a page script in the app folder sees them."""
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from logic.safety_guard import SafetyGuard

WARNING = "[SafetyGuard] Warning: Config load failed ("


def test_started_in_the_app_folder_it_reads_the_staged_profile_without_a_warning():
    script = "from logic.safety_guard import SafetyGuard; g = SafetyGuard(); print(g.config['reporting'])"
    p = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=os.getcwd())
    assert p.returncode == 0, p.stderr
    assert p.stdout == "{'fallback_message': 'Safety Default'}\n"
    assert os.path.exists("configs/safety_profile.json")


def test_elsewhere_it_warns_once_and_uses_the_built_in_profile(tmp_path):
    app = os.getcwd()
    script = ("import sys; sys.path.insert(0, %r)\n"
              "from logic.safety_guard import SafetyGuard\n"
              "g = SafetyGuard()\n"
              "print(g.gate_2_output_check(40.0, 39.5)['status'])") % app
    p = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=tmp_path)
    lines = p.stdout.splitlines()
    assert len(lines) == 2 and lines[0].startswith(WARNING)
    assert lines[0].endswith("). Using hardcoded safety defaults.")
    assert lines[1] == "PROTECTED"


@pytest.fixture
def guard():
    return SafetyGuard()


def test_members_are_the_profiles_own_maps(guard):
    assert guard.gate_1_config is guard.config["gates"]["gate_1_input"]
    assert guard.gate_2_config is guard.config["gates"]["gate_2_output"]
    assert guard.reporting_config is guard.config["reporting"]
    assert guard.gate_1_config["thresholds"]["min_prominence_db"] == 3.0


@pytest.mark.parametrize("values,expected", [
    ([0.0, 1.0, 2.0, 2.5], {"passed": False, "status": "CLEAN", "reason": "Low Prominence (1.00dB < 3.0dB)", "metric": 1.0}),
    (np.array([0.0, 0.0, 3.0]), {"passed": True, "status": "PASS", "reason": "Signal meets noise criteria", "metric": 3.0}),
    ([], {"passed": False, "status": "ERROR_BYPASS", "reason": "Check Error: Empty signal", "metric": -1.0}),
], ids=["low prominence", "at the threshold", "empty"])
def test_gate_1(guard, values, expected):
    assert guard.gate_1_input_check(values) == expected
    assert list(guard.gate_1_input_check(signal_array=values)) == ["passed", "status", "reason", "metric"]


def test_gate_1_nan_and_errors(guard):
    r = guard.gate_1_input_check([1.0, float("nan"), 9.0])
    assert r["passed"] is True and r["reason"] == "Signal meets noise criteria" and math.isnan(r["metric"])
    for bad in [5.0, ["a", "b"], None]:
        r = guard.gate_1_input_check(bad)
        assert r["status"] == "ERROR_BYPASS" and r["reason"].startswith("Check Error: ") and r["metric"] == -1.0


def test_gate_2(guard):
    assert guard.gate_2_output_check(40.0, 39.5) == {
        "passed": False, "status": "PROTECTED", "reason": "Ineffective Result (0.50dB < 1.0dB)", "metric": 0.5}
    assert guard.gate_2_output_check(original_peak=40.0, processed_peak=np.float64(39.0))["passed"] is True
    assert guard.gate_2_output_check(40.0, float("inf"))["reason"] == "Algorithm produced NaN/Inf"
    r = guard.gate_2_output_check(float("nan"), 3.0)
    assert r["passed"] is True and r["reason"] == "Optimization successful"
    with pytest.raises(TypeError):
        guard.gate_2_output_check("a", 3.0)


def test_fallback_payload_hands_back_the_callers_own_samples(guard, tmp_path):
    samples = np.arange(5.0)
    payload = guard.get_fallback_payload("CLEAN", samples)
    assert list(payload) == ["processed_data", "filters_used", "metrics", "logs"]
    assert payload["processed_data"] is samples
    assert payload["filters_used"] == []
    assert payload["metrics"] == {"suppression": 0.0, "status": "CLEAN", "message": "Safety Default"}
    assert payload["logs"] == ["SafetyNet: Safety Bypass Engaged."]
    listed = [1, 2]
    assert guard.get_fallback_payload(status="X", original_signal=listed)["processed_data"] is listed

    profile = json.loads(open("configs/safety_profile.json").read())
    profile["reporting"]["bypass_reason_map"] = {"CLEAN": "Input too clean to filter."}
    (tmp_path / "p.json").write_text(json.dumps(profile))
    mapped = SafetyGuard(str(tmp_path / "p.json"))
    assert mapped.get_fallback_payload("CLEAN", samples)["logs"] == ["SafetyNet: Input too clean to filter."]
    assert mapped.get_fallback_payload("PROTECTED", samples)["logs"] == ["SafetyNet: Safety Bypass Engaged."]


def test_a_profile_without_its_sections_is_refused(tmp_path):
    (tmp_path / "p.json").write_text(json.dumps({"gates": {"gate_1_input": {}, "gate_2_output": {}}}))
    with pytest.raises(KeyError):
        SafetyGuard(config_path=tmp_path / "p.json")
    (tmp_path / "q.json").write_text("[1, 2]")
    with pytest.raises(TypeError):
        SafetyGuard(str(tmp_path / "q.json"))
