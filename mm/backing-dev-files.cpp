// What backing devices show of themselves: the attribute files of class "bdi", the debugfs
// "stats" text, and the obsolete "nr_pdflush_threads".
#include <vorex/backing-dev.h>
#include <vorex/device.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/kstrtox.h>
#include <vorex/printk.h>
#include <vorex/seq_file.h>
#include <vorex/sprintf.h>
#include <vorex/sysctl.h>
#include <vorex/uaccess.h>
#include <vorex/writeback.h>

#include <asm/page.h>

// Pages to KB.
#define K(pages) ((pages) << (PAGE_SHIFT - 10))

// Returns the driver data of the class device, which bdi_register_va hands to device_create_vargs
// as the backing_dev_info record.
static struct backing_dev_info *dev_bdi(struct device *dev) {
  return static_cast<struct backing_dev_info *>(dev_get_drvdata(dev));
}

// K shifts the page count left by PAGE_SHIFT - 10, so with 4 KB pages a ra_pages of 32 prints as
// 128.
static ssize_t read_ahead_kb_show(struct device *dev, struct device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%lld\n", (long long)K(dev_bdi(dev)->ra_pages));
}

// Parses a decimal number of kilobytes and stores it as whole pages, rounding down. With 4 KB
// pages, writing 130 stores 32 pages and reads back as 128. A parse error returns kstrtoul's
// negative code and leaves ra_pages unchanged.
static ssize_t read_ahead_kb_store(struct device *dev, struct device_attribute *, const char *buf, size_t count) {
  unsigned long read_ahead_kb;
  int ret = kstrtoul(buf, 10, &read_ahead_kb);
  if (ret < 0) return ret;
  dev_bdi(dev)->ra_pages = read_ahead_kb >> (PAGE_SHIFT - 10);
  return (ssize_t)count;
}

static ssize_t min_ratio_show(struct device *dev, struct device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%lld\n", (long long)dev_bdi(dev)->min_ratio);
}

// kstrtouint only parses the value; bdi_set_min_ratio decides whether it is accepted. Its nonzero
// result goes back to the writer, otherwise the whole write counts as consumed.
static ssize_t min_ratio_store(struct device *dev, struct device_attribute *, const char *buf, size_t count) {
  unsigned int ratio;
  int ret = kstrtouint(buf, 10, &ratio);
  if (ret < 0) return ret;
  ret = bdi_set_min_ratio(dev_bdi(dev), ratio);
  return ret ? ret : (ssize_t)count;
}

static ssize_t max_ratio_show(struct device *dev, struct device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%lld\n", (long long)dev_bdi(dev)->max_ratio);
}

// Works like min_ratio_store, but the value is checked by bdi_set_max_ratio.
static ssize_t max_ratio_store(struct device *dev, struct device_attribute *, const char *buf, size_t count) {
  unsigned int ratio;
  int ret = kstrtouint(buf, 10, &ratio);
  if (ret < 0) return ret;
  ret = bdi_set_max_ratio(dev_bdi(dev), ratio);
  return ret ? ret : (ssize_t)count;
}

// Prints 1 when the record has BDI_CAP_STABLE_WRITES and 0 when it does not.
static ssize_t stable_pages_required_show(struct device *dev, struct device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", dev_bdi(dev)->capabilities & BDI_CAP_STABLE_WRITES ? 1 : 0);
}

// Each entry holds the file name and mode, then the show and store handlers. The writable files
// use 0644.
static struct device_attribute dev_attr_read_ahead_kb = {{"read_ahead_kb", 0644}, read_ahead_kb_show, read_ahead_kb_store};
static struct device_attribute dev_attr_min_ratio = {{"min_ratio", 0644}, min_ratio_show, min_ratio_store};
static struct device_attribute dev_attr_max_ratio = {{"max_ratio", 0644}, max_ratio_show, max_ratio_store};
// Has no store handler, so the file is created read-only with mode 0444.
static struct device_attribute dev_attr_stable_pages_required = {{"stable_pages_required", 0444},
                                                                 stable_pages_required_show, nullptr};

// The null entry ends the list; any new attribute goes before it.
static struct attribute *bdi_dev_attrs[] = {
    &dev_attr_read_ahead_kb.attr,
    &dev_attr_min_ratio.attr,
    &dev_attr_max_ratio.attr,
    &dev_attr_stable_pages_required.attr,
    nullptr,
};
static const struct attribute_group bdi_dev_group = {.attrs = bdi_dev_attrs};
const struct attribute_group *bdi_dev_groups[] = {&bdi_dev_group, nullptr};

// percpu_counter_sum_positive adds up every CPU's part of the counter and turns a negative total
// into zero.
static unsigned long stat_pages(struct bdi_writeback *wb, enum wb_stat_item item) {
  return (unsigned long)percpu_counter_sum_positive(&wb->stat[item]);
}

// m->priv is the record that bdi_debug_register passed to debugfs_create_file and that single_open
// copied over from i_private.
int bdi_debug_stats_show(struct seq_file *m, void *) {
  auto *bdi = static_cast<struct backing_dev_info *>(m->priv);
  struct bdi_writeback *wb = &bdi->wb;
  unsigned long nr_dirty = 0, nr_io = 0, nr_more_io = 0, nr_dirty_time = 0;
  struct inode *inode;

  // The four inode lists are counted under list_lock so that none of them changes during the walk.
  // The dirty limits are worked out after the lock is dropped.
  spin_lock(&wb->list_lock);
  list_for_each_entry(inode, &wb->b_dirty, i_io_list) nr_dirty++;
  list_for_each_entry(inode, &wb->b_io, i_io_list) nr_io++;
  list_for_each_entry(inode, &wb->b_more_io, i_io_list) nr_more_io++;
  // An inode whose times were written with other dirt stays on the list until it is moved.
  list_for_each_entry(inode, &wb->b_dirty_time, i_io_list) {
    if (inode->i_state & IST_DIRTY_TIME) nr_dirty_time++;
  }
  spin_unlock(&wb->list_lock);

  unsigned long background_thresh, dirty_thresh;
  global_dirty_limits(&background_thresh, &dirty_thresh);
  // wb_calc_thresh works out this writeback's share of the global dirty threshold.
  unsigned long wb_thresh = wb_calc_thresh(wb, dirty_thresh);

  // Page counts and the pages-per-second bandwidth are turned into KB by K. The four list lengths
  // are raw inode counts, and bdi_list shows 1 while the record is linked on the global list.
  seq_printf(m,
             "BdiWriteback:       %10lu kB\n"
             "BdiReclaimable:     %10lu kB\n"
             "BdiDirtyThresh:     %10lu kB\n"
             "DirtyThresh:        %10lu kB\n"
             "BackgroundThresh:   %10lu kB\n"
             "BdiDirtied:         %10lu kB\n"
             "BdiWritten:         %10lu kB\n"
             "BdiWriteBandwidth:  %10lu kBps\n"
             "b_dirty:            %10lu\n"
             "b_io:               %10lu\n"
             "b_more_io:          %10lu\n"
             "b_dirty_time:       %10lu\n"
             "bdi_list:           %10u\n"
             "state:              %10lx\n",
             K(stat_pages(wb, WB_WRITEBACK)), K(stat_pages(wb, WB_RECLAIMABLE)), K(wb_thresh), K(dirty_thresh),
             K(background_thresh), K(stat_pages(wb, WB_DIRTIED)), K(stat_pages(wb, WB_WRITTEN)),
             K(wb->write_bandwidth), nr_dirty, nr_io, nr_more_io, nr_dirty_time, !list_empty(&bdi->bdi_list) ? 1u : 0u,
             (unsigned long)wb->state);
  return 0;
}

static int bdi_debug_stats_open(struct inode *inode, struct file *file) {
  return single_open(file, bdi_debug_stats_show, inode->i_private);
}

const struct file_operations bdi_debug_stats_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = bdi_debug_stats_open,
    .release = single_release,
};

// Always reports the text "0\n". A read at a nonzero offset, or with room for fewer than
// sizeof(kbuf) = 3 bytes, gets length 0, which is end of file.
int pdflush_proc_obsolete(struct ctl_table *table, int, void *buffer, size_t *lenp, loff_t *ppos) {
  static bool warned;
  char kbuf[] = "0\n";
  if (*ppos || *lenp < sizeof(kbuf)) {
    *lenp = 0;
    return 0;
  }
  // copy_to_user returns nonzero when any byte cannot be written, and that is turned into -EFAULT.
  if (copy_to_user(buffer, kbuf, sizeof(kbuf))) return -EFAULT;
  // The static flag limits the warning to the first successful read after boot.
  if (!warned) {
    warned = true;
    printk(KERN_WARNING "%s exported in /proc is scheduled for removal\n", table->procname);
  }
  *lenp = 2;
  *ppos += *lenp;
  return 2;
}

