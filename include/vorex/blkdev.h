// The block layer's interface to its callers: request plugging.
#pragma once

#include <vorex/types.h>

#include <vorex/list.h>

// Requests a task gathers while it submits a batch, sent to the drivers together.
struct blk_plug {
  struct list_head list;
};
void blk_start_plug(struct blk_plug *plug);
void blk_finish_plug(struct blk_plug *plug);

// Sends the requests a task gathered in its plug (from_schedule: on the way to sleep).
void blk_flush_plug_list(struct blk_plug *plug, bool from_schedule);

struct block_device;
// An empty flush write to the device, waited for: 0, or -ENXIO for a device without a queue.
int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector);
