// /proc/execdomains and the personality call: the one execution domain of this system.
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/proc_fs.h>
#include <vorex/seq_file.h>
#include <vorex/personality.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/sprintf.h>

int execdomains_show(char *buf, size_t size) { return snprintf(buf, size, "0-0\t%-16s\t[kernel]\n", "Vorex"); }

static int execdomains_proc_show(struct seq_file *m, void *) {
  char line[64];
  int n = execdomains_show(line, sizeof(line));
  seq_write(m, line, (size_t)n);
  return 0;
}

static int execdomains_proc_open(struct inode *, struct file *file) {
  return single_open(file, execdomains_proc_show, nullptr);
}

static constinit const struct file_operations execdomains_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = execdomains_proc_open,
    .release = single_release,
};

static int __init proc_execdomains_init() {
  proc_create("execdomains", 0, nullptr, &execdomains_proc_fops);
  return 0;
}
device_initcall(proc_execdomains_init);

// Any value is stored as it is: the loader and uname read only the bits they know.
extern "C" long sys_personality(unsigned int personality) {
  unsigned int old = current->personality;
  if (personality != 0xffffffffu) current->personality = personality;
  return (long)old;
}
