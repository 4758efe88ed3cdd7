// What the mm stand-ins answer, for tests of their callers.
#pragma once

// wb_over_bg_thresh: whether every record counts as over its background threshold.
extern bool standin_wb_over_bg_thresh;
