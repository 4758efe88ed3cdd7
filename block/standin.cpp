// Stand-ins for the block layer, which is not built yet.
#include <vorex/blkdev.h>
#include <vorex/errno.h>
#include <vorex/iocontext.h>
#include <vorex/sched.h>
#include <vorex/elevator.h>
#include <vorex/init.h>
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN_STEP(block, load_default_elevator_module)

VX_STANDIN_SETUP(block, "elevator=", standin_elevator);
VX_STANDIN_SETUP(block, "gpt", standin_gpt);

VX_STANDIN(block) unsigned long param_block__events_dfl_poll_msecs;

VX_STANDIN_PARAM(block, "block.events_dfl_poll_msecs", &param_ops_ulong, 0644, 0, &param_block__events_dfl_poll_msecs);

// No block requests are ever plugged yet: a flush has nothing to submit.
VX_STANDIN(block) void blk_flush_plug_list(struct blk_plug *, bool) {}
VX_STANDIN(block) void blk_start_plug(struct blk_plug *plug) { INIT_LIST_HEAD(&plug->list); }
VX_STANDIN(block) void blk_finish_plug(struct blk_plug *) {}
// No task has an I/O context until the block layer makes them.
VX_STANDIN(block) struct io_context *get_task_io_context(struct task_struct *, gfp_t, int) { return nullptr; }
VX_STANDIN(block) void put_io_context(struct io_context *) {}
VX_STANDIN(block) void exit_io_context(struct task_struct *task) { task->io_context = nullptr; }

// No request queues yet: every device writes back as a device-less file system would.
#include <vorex/fs.h>
VX_STANDIN(block) struct backing_dev_info *blk_get_backing_dev_info(struct block_device *) {
  return &noop_backing_dev_info;
}

// No block device has a request queue yet.
VX_STANDIN(block) int blkdev_issue_flush(struct block_device *, gfp_t, sector_t *) { return -ENXIO; }

// No block majors are registered yet: /proc/devices shows the heading alone.
#include <vorex/fs.h>
VX_STANDIN(block) void blkdev_show(struct seq_file *, off_t) {}

// No disks are registered yet: no name or partition UUID finds one, and device numbers have only
// the generic spelling.
#include <vorex/genhd.h>
#include <vorex/root_dev.h>
#include <vorex/sprintf.h>
VX_STANDIN(block) dev_t blk_lookup_devt(const char *, int) { return 0; }
VX_STANDIN(block) dev_t blk_lookup_partuuid(const char *, size_t, int) { return 0; }
VX_STANDIN(block) char *__bdevname(dev_t dev, char *buf) {
  snprintf(buf, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
  return buf;
}
VX_STANDIN(block) void printk_all_partitions() {}

// The disk class, which the block layer registers once it is built; the driver model already
// knows it to place disks at /sys/block.
#include <vorex/device.h>
VX_STANDIN(block) struct class_ block_class = {.name = "block"};
