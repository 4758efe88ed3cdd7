// Writeback: the dirty limits.
#pragma once

// The background and the throttling thresholds of dirty pages, in pages.
void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty);
