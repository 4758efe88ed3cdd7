// The block layer's interface to its callers: request plugging.
#pragma once

struct blk_plug;

// Sends the requests a task gathered in its plug (from_schedule: on the way to sleep).
void blk_flush_plug_list(struct blk_plug *plug, bool from_schedule);
