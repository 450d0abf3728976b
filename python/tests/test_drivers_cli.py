"""The single-file driver against the command line: the same records and the
same stored files for the same input and options."""
import json

import pytest

from api.cli import run_analysis_and_design
from conftest import EXAMPLES, run_cli, same, without

SPEC = {"max_notch_count": 2, "min_tonal_suppression_db": 10.0, "snr_requirement_db": "3", "detection_sensitivity": [1, 2]}
INPUTS = ["hum_whine_48k.wav", "hum_8k.csv", "pink_60hz_44k1.npz"]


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
