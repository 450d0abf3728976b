// `tonewell design --figures-dir`: the figure set beside one JSON document.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/png.h"
#include "tonewell/core/json.h"

namespace {

namespace fs = std::filesystem;

TEST(DesignFigures, DrawsTheSetIntoANewFolder) {
  tonewell::testing::TempDir dir("design-figures");
  // Neither "a" nor "figures" exists yet, so the command has to create both levels.
  const fs::path out = dir.path() / "a" / "figures";
  const auto run = tonewell::testing::run_cli("design " + (fs::path(TONEWELL_SOURCE_DIR) / "examples/hum_8k.csv").string() +
                                              " --figures-dir " + out.string());
  ASSERT_EQ(run.status, 0) << run.err;
  // Drawing must not print anything extra: standard error stays empty, and standard output still
  // parses as JSON below.
  EXPECT_EQ(run.err, "");
  const tonewell::Value design = tonewell::core::parse_json(run.out);
  EXPECT_TRUE(design.contains("spec_evaluation"));
  // A figure passes as soon as a PNG size can be read from it. The dimensions are not fixed here,
  // so a figure can be resized without changing this list.
  for (const char* name : {"waveform.png", "psd.png", "tonal_debug.png", "iir_response.png", "before_after_psd.png",
                           "fir_response.png", "phase_response.png", "group_delay.png", "attenuation_mask.png",
                           "impulse_response.png", "step_response.png"})
    EXPECT_TRUE(tonewell::testing::png_size(out / name)) << name;
}

}  // namespace
