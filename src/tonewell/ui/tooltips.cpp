// The table lives in the header; this unit gives the layer its library.
#include "tonewell/ui/tooltips.h"

namespace tonewell::ui::tooltips {

static_assert(TOOLTIPS.size() == 15);

}  // namespace tonewell::ui::tooltips
