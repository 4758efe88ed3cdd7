// /proc/iomem and /proc/ioports, and the "iomem=" and "reserve=" boot options.
#include <vorex/capability.h>
#include <vorex/cmdline.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/ioport.h>
#include <vorex/proc_fs.h>
#include <vorex/seq_file.h>
#include <vorex/string.h>

#include "resource_internal.h"

#define MAX_IORES_LEVEL 5  // deeper nodes are indented as this level
static_assert(MAX_IORES_LEVEL == 5);

namespace {

struct resource *root_of(struct seq_file *m) { return static_cast<struct resource *>(m->priv); }

// The node after p in pre-order, or NULL after the last.
struct resource *r_next_node(struct resource *p) {
  if (p->child) return p->child;
  while (!p->sibling && p->parent) p = p->parent;
  return p->sibling;
}

// The whole read holds the lock, from the first record to the last.
void *r_start(struct seq_file *m, loff_t *pos) VX_NO_THREAD_SAFETY_ANALYSIS {
  read_lock(&resource_lock);
  struct resource *p = root_of(m)->child;
  for (loff_t l = 0; p && l < *pos; l++) p = r_next_node(p);
  return p;
}

void *r_next(struct seq_file *, void *v, loff_t *pos) {
  ++*pos;
  return r_next_node(static_cast<struct resource *>(v));
}

void r_stop(struct seq_file *, void *) VX_NO_THREAD_SAFETY_ANALYSIS { read_unlock(&resource_lock); }

int r_show(struct seq_file *m, void *v) {
  struct resource *root = root_of(m), *r = static_cast<struct resource *>(v);
  int width = root->end < 0x10000 ? 4 : 8;
  int depth = 0;
  for (struct resource *p = r->parent; p && p != root; p = p->parent)
    if (++depth > MAX_IORES_LEVEL) break;
  // The opener's credentials decide, so a descriptor passed on keeps what its opener could see.
  bool show = file_ns_capable(m->file, &init_user_ns, CAP_SYS_ADMIN);
  unsigned long long start = show ? r->start : 0, end = show ? r->end : 0;
  seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, start, width, end, r->name ? r->name : "<BAD>");
  return 0;
}

constinit const struct seq_operations resource_op = {
    .start = r_start,
    .stop = r_stop,
    .next = r_next,
    .show = r_show,
};

int resource_open(struct inode *inode, struct file *file) {
  int ret = seq_open(file, &resource_op);
  if (!ret) static_cast<struct seq_file *>(file->private_data)->priv = PDE_DATA(inode);
  return ret;
}

constinit const struct file_operations proc_resource_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = resource_open,
    .release = seq_release,
};

int __init ioresources_init() {
  proc_create_data("ioports", 0, nullptr, &proc_resource_operations, &ioport_resource);
  proc_create_data("iomem", 0, nullptr, &proc_resource_operations, &iomem_resource);
  return 0;
}

// "reserve=start,size[,start,size...]": claims the ranges so that no driver probes them.
#define MAXRESERVE 4
struct resource reserve[MAXRESERVE];

int __init reserve_setup(char *str) {
  static int reserved;
  for (;;) {
    unsigned int io_start, io_num;
    int x = reserved;
    if (get_option(&str, (int *)&io_start) != 2) break;
    if (get_option(&str, (int *)&io_num) == 0) break;
    if (x < MAXRESERVE) {
      struct resource *res = reserve + x;
      // Port numbers are small; anything from 0x10000 up is memory.
      struct resource *parent = io_start >= 0x10000 ? &iomem_resource : &ioport_resource;
      res->name = "reserved";
      res->start = io_start;
      res->end = io_start + io_num - 1;
      res->flags = resource_type(parent) | IORESOURCE_BUSY;
      res->desc = 0;
      res->child = nullptr;
      if (request_resource(parent, res) == 0) reserved = x + 1;
    }
  }
  return 1;
}

int __init strict_iomem(char *str) {
  if (strstr(str, "relaxed")) strict_iomem_checks = 0;
  if (strstr(str, "strict")) strict_iomem_checks = 1;
  return 1;
}

}  // namespace

device_initcall(ioresources_init);
__setup("reserve=", reserve_setup);
__setup("iomem=", strict_iomem);
