// The `tonewell load` command, run as a program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter_designer/design_test_support.h"
#include "support/files.h"
#include "tonewell/core/json.h"
#include "utils/io_fixtures.h"

namespace tonewell {
namespace {

using namespace tonewell::testing::io_fixtures;
using tonewell::testing::keys_of;
using tonewell::testing::run_cli;

// The text says that the format is not supported and that only .wav, .csv and .npz are. It is
// compared byte for byte, so this source file must stay UTF-8.
const std::string kUnsupported = "不支持的格式！只支持 .wav, .csv, .npz";

TEST(LoadCommand, PrintsRateShapeMetaAndSamples) {
  TempDir dir;
  // The time column steps by one second, which alone would mean 1 Hz. The --fs value of 250 must
  // win over it.
  const auto p = dir.write("s.csv", "t,v\n0,1\n1,3\n");
  auto r = run_cli("load " + p + " --fs 250 --samples");
  ASSERT_EQ(r.status, 0) << r.err;
  const Value v = core::parse_json(r.out);
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"sampling_rate", "shape", "meta", "samples"}));
  EXPECT_EQ(v["sampling_rate"], 250.0);
  EXPECT_EQ(v["shape"], Value::array({2}));
  EXPECT_EQ(v["meta"]["fs_inferred"], 250.0);
  // The values 1 and 3 come back with their mean of 2 removed, as -1 and 1.
  EXPECT_EQ(v["samples"], Value::array({-1.0, 1.0}));

  // Four interleaved values over two channels make two frames, so the shape is [2, 2] and the
  // channels are not mixed.
  r = run_cli("load " + dir.write("st.wav", wav16({16384, 0, 0, 0}, 2)));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(core::parse_json(r.out)["shape"], Value::array({2, 2}));
  // The samples are printed only on request, and this run did not pass --samples.
  EXPECT_FALSE(core::parse_json(r.out).contains("samples"));
}

TEST(LoadCommand, FailurePrintsKindAndMessage) {
  TempDir dir;
  auto r = run_cli("load " + dir.write("x.txt", "1"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ValueError: " + kUnsupported + "\n");
  r = run_cli("load " + dir.file("gone.wav"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "FileNotFoundError: File not found: " + dir.file("gone.wav") + "\n");
  // A missing argument is bad usage with status 2, not a load failure.
  EXPECT_EQ(run_cli("load").status, 2);
}

}  // namespace
}  // namespace tonewell
