// /proc/config.gz: the build configuration of the running kernel, gzip-compressed in the image
// between two markers ("IKCFG_ST" ... "IKCFG_ED" and a NUL byte).
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/libfs.h>
#include <vorex/proc_fs.h>

#include "configs.h"

// From the generated data file: kernel_config_data is the first marker, kernel_config_data_end
// the second; the compressed text lies between them.
extern "C" const char kernel_config_data[], kernel_config_data_end[];

namespace {

static_assert(sizeof(IKCFG_ST) - 1 == 8 && sizeof(IKCFG_ED) - 1 == 8, "the configuration markers");

const char *config_gz() { return kernel_config_data + sizeof(IKCFG_ST) - 1; }
size_t config_gz_size() { return (size_t)(kernel_config_data_end - config_gz()); }

ssize_t ikconfig_read_current(struct file *, char *buf, size_t len, loff_t *offset) {
  return simple_read_from_buffer(buf, len, offset, config_gz(), config_gz_size());
}

constinit const struct file_operations ikconfig_file_ops = {
    .llseek = default_llseek,
    .read = ikconfig_read_current,
};

int ikconfig_init() {
  struct proc_dir_entry *entry = proc_create("config.gz", S_IFREG | 0444, nullptr, &ikconfig_file_ops);
  if (!entry) return -ENOMEM;
  proc_set_size(entry, (loff_t)config_gz_size());
  return 0;
}

}  // namespace

device_initcall(ikconfig_init);
