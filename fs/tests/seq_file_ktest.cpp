// The texts the system renders through sequential files, read through seq_read as programs read
// them: the same text whether read a byte at a time or a page at a time.
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/seq_file.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/vmalloc.h>
#include <vorex/vmstat.h>

#include "mm/slab_internal.h"
#include "seq_text.h"

namespace {

struct rendered {
  const char *name;
  const struct seq_operations *op;
  int (*show)(struct seq_file *m, void *v);
  const char *starts_with;
};

const rendered texts[] = {
    {"vmstat", &vmstat_op, nullptr, "nr_free_pages "},
    {"zoneinfo", &zoneinfo_op, nullptr, "Node 0, zone "},
    {"buddyinfo", &fragmentation_op, nullptr, "Node 0, zone "},
    {"pagetypeinfo", &pagetypeinfo_op, nullptr, "Page block order: "},
    {"slabinfo", &slabinfo_op, nullptr, "slabinfo - version: 2.1\n"},
    {"vmallocinfo", &vmalloc_op, nullptr, "0x"},
    {"filesystems", nullptr, filesystems_proc_show, ""},
};

char by_page[131072], by_byte[131072];

// Enough types that /proc/filesystems outgrows a page, and a few vmalloc areas, so that no text
// is empty when the suite runs alone.
constexpr int kTypes = 300;
struct file_system_type types[kTypes];
char type_names[kTypes][16];
void *areas[3];

}  // namespace

// Counters may move between two readings, so a difference is read again (a fault of the
// one-byte path shows in every attempt); each text must be there and start as its format does.
KTEST_LATE(seq_file, rendered_texts_read_alike_by_bytes_and_pages) {
  for (int i = 0; i < kTypes; i++) {
    snprintf(type_names[i], sizeof(type_names[i]), "ktest-seq-%03d", i);
    types[i] = {};
    types[i].name = type_names[i];
    KASSERT_EQ(0, register_filesystem(&types[i]));
  }
  for (auto &a : areas) KASSERT_TRUE((a = vmalloc(1)) != nullptr);
  for (const auto &t : texts) {
    long whole = 0, bytes = -1;
    bool same = false;
    for (int attempt = 0; attempt < 3 && !same; attempt++) {
      whole = seq_text(t.op, t.show, 4096, by_page, sizeof(by_page));
      bytes = seq_text(t.op, t.show, 1, by_byte, sizeof(by_byte));
      same = whole > 0 && bytes == whole && memcmp(by_page, by_byte, (size_t)whole) == 0;
    }
    if (!same) printk(KERN_ERR "ktest: %s: %ld bytes by pages, %ld by bytes\n", t.name, whole, bytes);
    KEXPECT_TRUE(same);
    KEXPECT_EQ(0, strncmp(by_page, t.starts_with, strlen(t.starts_with)));
    KEXPECT_EQ('\n', by_page[whole > 0 ? whole - 1 : 0]);
  }
  KEXPECT_TRUE(strstr(by_page, "nodev\tktest-seq-299\n") != nullptr);
  for (auto &a : areas) vfree(a);
  for (auto &t : types) KEXPECT_EQ(0, unregister_filesystem(&t));
}
