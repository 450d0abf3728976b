// Drawing of design_report.png.
#include "tonewell/filter_designer/pipeline_auto.h"

namespace tonewell::filter_designer::pipeline_auto::detail {

void draw_design_report(const DesignReportFigure& /*figure*/, const std::filesystem::path& /*png_path*/) {
  // TEMPORARY: drawn once the figure engine is available.
}

}  // namespace tonewell::filter_designer::pipeline_auto::detail
