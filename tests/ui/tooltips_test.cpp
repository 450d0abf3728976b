/*
 * Pins the tooltip table and its lookup to a fixed key list, so that renaming, adding or
 * reordering a field shows up as a failure. The test walks the expected keys beside TOOLTIPS, asks
 * tooltip for the same keys and compares the two answers. It then tries keys that must not be
 * found and compares two texts in full.
 */
#include "tonewell/ui/tooltips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using tonewell::ui::tooltips::tooltip;
using tonewell::ui::tooltips::TOOLTIPS;

TEST(Tooltips, FifteenFieldsInOrderWithTheirLines) {
  const std::vector<std::string> keys{"main_tone_hz",
                                      "main_tone_tolerance_hz",
                                      "protect_harmonics",
                                      "min_prominence_db",
                                      "min_presence_ratio",
                                      "enable_psd_fallback",
                                      "max_notch_count",
                                      "notch_q_max",
                                      "min_notch_spacing_hz",
                                      "fir_cutoff_hz",
                                      "fir_max_taps",
                                      "target_tonal_suppression_db",
                                      "target_snr_improvement_db",
                                      "high_precision_mode",
                                      "allow_drifting_tones"};
  // The size is asserted, not just expected, because the loop indexes TOOLTIPS with positions
  // taken from keys.
  ASSERT_EQ(TOOLTIPS.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(TOOLTIPS[i].first, keys[i]);
    const auto feeds = std::count(TOOLTIPS[i].second.begin(), TOOLTIPS[i].second.end(), '\n');
    // One line feed means two lines of text; protect_harmonics is the exception with a single
    // line.
    EXPECT_EQ(feeds, keys[i] == "protect_harmonics" ? 0 : 1) << keys[i];
    EXPECT_EQ(tooltip(keys[i]), TOOLTIPS[i].second);
  }
  // A near miss of main_tone_tolerance_hz finds nothing, so a key must match as a whole.
  EXPECT_EQ(tooltip("main_tone_tol_hz"), std::nullopt);
  EXPECT_EQ(tooltip(""), std::nullopt);
  EXPECT_EQ(*tooltip("target_tonal_suppression_db"),
            "Target tonal suppression for verification only.\n"
            "This value does NOT force the filter design; it is evaluated after filtering and reported as Pass/Fail.");
  EXPECT_EQ(*tooltip("main_tone_hz"),
            "Primary signal frequency to be preserved.\n"
            "No notch filter will be placed near this frequency, even if strong tonal energy is detected.");
}

}  // namespace
