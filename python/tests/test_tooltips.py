"""The help texts of the specification fields."""
import ui.tooltips
from ui.tooltips import TOOLTIPS

KEYS = ["main_tone_hz", "main_tone_tolerance_hz", "protect_harmonics", "min_prominence_db", "min_presence_ratio",
        "enable_psd_fallback", "max_notch_count", "notch_q_max", "min_notch_spacing_hz", "fir_cutoff_hz",
        "fir_max_taps", "target_tonal_suppression_db", "target_snr_improvement_db", "high_precision_mode",
        "allow_drifting_tones"]


def test_fifteen_texts_in_the_pages_order():
    assert type(TOOLTIPS) is dict and list(TOOLTIPS) == KEYS
    for key, text in TOOLTIPS.items():
        assert type(text) is str
        assert text.count("\n") == (0 if key == "protect_harmonics" else 1), key
    assert TOOLTIPS.get("unknown_field") is None
    assert "does NOT force the filter design" in TOOLTIPS["target_tonal_suppression_db"]
    assert TOOLTIPS["main_tone_hz"] == ("Primary signal frequency to be preserved.\n"
                                        "No notch filter will be placed near this frequency, even if strong tonal "
                                        "energy is detected.")


def test_the_module_describes_itself():
    assert ui.tooltips.__doc__.startswith("Centralized UI tooltips for Tonewell User Specifications.")
