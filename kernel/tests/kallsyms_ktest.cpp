// The kernel's symbol table in the running image: names with offsets and sizes, by-name lookups,
// the walk over every symbol, the wait channel's caller, /proc/kallsyms (with restricted
// addresses) and /proc/config.gz.
#include <asm/processor.h>
#include <vorex/completion.h>
#include <vorex/cred.h>
#include <vorex/decompress/gunzip.h>
#include <vorex/errno.h>
#include <vorex/kallsyms.h>
#include <vorex/kthread.h>
#include <vorex/ktest.h>
#include <vorex/pointer_format.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

#include "fs/proc/tests/proc_fixture.h"
#include "kernel/configs.h"
#include "wait_until.h"

extern "C" const uint32_t kallsyms_num_syms;
extern "C" const char kernel_config_data[], kernel_config_data_end[];

namespace {

int read_only_data = 1;

struct visit_count {
  unsigned int calls;
  unsigned int stop_at;
  unsigned long schedule_addr;
};
int count_visit(void *data, const char *name, struct module *mod, unsigned long addr) {
  visit_count *v = static_cast<visit_count *>(data);
  v->calls++;
  if (!mod && !strcmp(name, "schedule")) v->schedule_addr = addr;
  return v->calls == v->stop_at ? 7 : 0;
}

}  // namespace

KTEST_LATE(kallsyms, text_addresses_print_with_names) {
  unsigned long sched = (unsigned long)schedule;
  char full[KSYM_SYMBOL_LEN], plain[KSYM_SYMBOL_LEN];
  int n = sprint_symbol(full, sched + 8);
  KEXPECT_EQ(0, strncmp(full, "schedule+0x8/0x", 15));
  KEXPECT_EQ((int)strlen(full), n);
  // Without the offset only the suffix goes.
  int m = sprint_symbol_no_offset(plain, sched + 8);
  KEXPECT_EQ(0, strcmp(plain, "schedule"));
  KEXPECT_EQ(0, strncmp(full, plain, m));
  KEXPECT_EQ('+', full[m]);
  // A return address just past the function names the function, offset from the return address.
  unsigned long size, offset;
  KASSERT_TRUE(kallsyms_lookup_size_offset(sched, &size, &offset));
  KEXPECT_EQ(0ul, offset);
  sprint_backtrace(full, sched + size);
  char want[KSYM_SYMBOL_LEN];
  snprintf(want, sizeof(want), "schedule+%#lx/%#lx", size, size);
  KEXPECT_EQ(0, strcmp(want, full));
  // Data has no name: the address prints as a number.
  sprint_symbol(full, (unsigned long)&read_only_data);
  snprintf(want, sizeof(want), "0x%lx", (unsigned long)&read_only_data);
  KEXPECT_EQ(0, strcmp(want, full));
  if (strcmp(want, full)) printk("kallsyms: %s\n", full);

  char name[KSYM_NAME_LEN], mod[64] = "x";
  KEXPECT_EQ(0, lookup_symbol_name(sched + 4, name));
  KEXPECT_EQ(0, strcmp(name, "schedule"));
  KEXPECT_EQ(0, lookup_symbol_attrs(sched + 4, &size, &offset, mod, name));
  KEXPECT_EQ(4ul, offset);
  KEXPECT_EQ('\0', mod[0]);
  KEXPECT_EQ(-ERANGE, lookup_symbol_name((unsigned long)&read_only_data, name));
  KEXPECT_EQ(-ERANGE, lookup_symbol_attrs((unsigned long)&read_only_data, &size, &offset, mod, name));
  // The kernel's C++ functions are known without their parameter lists.
  KEXPECT_EQ(0, lookup_symbol_name((unsigned long)kallsyms_lookup_name, name));
  KEXPECT_EQ(0, strcmp(name, "kallsyms_lookup_name"));
}

KTEST_LATE(kallsyms, names_find_addresses) {
  KEXPECT_EQ((unsigned long)__schedule, kallsyms_lookup_name("__schedule"));
  KEXPECT_EQ((unsigned long)schedule, kallsyms_lookup_name("schedule"));
  KEXPECT_EQ((unsigned long)kallsyms_lookup_name, kallsyms_lookup_name("kallsyms_lookup_name"));
  KEXPECT_EQ(0ul, kallsyms_lookup_name("schedul"));
  KEXPECT_EQ(0ul, kallsyms_lookup_name("no_such_function_here"));
}

KTEST_LATE(kallsyms, each_symbol_visits_all_and_stops_early) {
  visit_count v = {};
  KEXPECT_EQ(0, kallsyms_on_each_symbol(count_visit, &v));
  KEXPECT_EQ(kallsyms_num_syms, v.calls);
  KEXPECT_EQ((unsigned long)schedule, v.schedule_addr);
  v = {0, 5, 0};
  KEXPECT_EQ(7, kallsyms_on_each_symbol(count_visit, &v));
  KEXPECT_EQ(5u, v.calls);
}

namespace {

struct sleeper {
  struct completion go;
  volatile bool waiting;
};

noinline void kallsyms_wchan_sleeper(sleeper *s) {
  s->waiting = true;
  wait_for_completion(&s->go);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
}

int sleeper_thread(void *data) {
  kallsyms_wchan_sleeper(static_cast<sleeper *>(data));
  while (!kthread_should_stop()) schedule_timeout_interruptible(1);
  return 0;
}

}  // namespace

KTEST_LATE(kallsyms, wchan_names_the_sleepers_caller) {
  sleeper s;
  init_completion(&s.go);
  s.waiting = false;
  struct task_struct *t = kthread_run(sleeper_thread, &s, "ksym-sleeper");
  KASSERT_TRUE(!IS_ERR(t));
  KEXPECT_WITHIN(HZ, s.waiting && t->state == TASK_UNINTERRUPTIBLE && get_wchan(t));
  char name[KSYM_NAME_LEN] = "";
  KEXPECT_EQ(0, lookup_symbol_name(get_wchan(t), name));
  KEXPECT_EQ(0, strcmp(name, "(anonymous namespace)::kallsyms_wchan_sleeper"));
  if (strcmp(name, "(anonymous namespace)::kallsyms_wchan_sleeper")) printk("kallsyms: wchan %s\n", name);
  complete(&s.go);
  KEXPECT_EQ(0, kthread_stop(t));
}

namespace {

// The caller as an unprivileged user (uid 1000, no capabilities) while it lives.
struct user_scope {
  struct cred *saved = prepare_creds();
  user_scope() {
    struct cred *now = prepare_creds();
    if (!saved || !now) {
      if (now) abort_creds(now);
      return;
    }
    now->uid = now->euid = now->suid = now->fsuid = kuid_t{1000};
    now->cap_effective = now->cap_permitted = kernel_cap_t{};
    commit_creds(now);
  }
  ~user_scope() {
    if (saved) commit_creds(saved);
  }
};

char chunk[4096];

// Reads /proc/kallsyms whole in 4 KiB reads: the lines, and the "schedule" line into sched_line.
long read_kallsyms(char *sched_line, size_t cap) {
  struct file file;
  int err = proc_test_open("kallsyms", &file);
  if (err) return err;
  long lines = 0;
  char line[KSYM_NAME_LEN + 64];
  size_t fill = 0;
  for (;;) {
    ssize_t n = file.f_op->read(&file, chunk, sizeof(chunk), &file.f_pos);
    if (n <= 0) {
      if (n < 0) lines = n;
      break;
    }
    for (ssize_t i = 0; i < n; i++) {
      if (fill + 1 < sizeof(line)) line[fill++] = chunk[i];
      if (chunk[i] != '\n') continue;
      line[fill] = '\0';
      fill = 0;
      lines++;
      size_t len = strlen(line);
      if (len > 10 && !strcmp(line + len - 10, " schedule\n")) strscpy(sched_line, line, cap);
    }
  }
  testfs_close(&file);
  return lines;
}

}  // namespace

KTEST_LATE(kallsyms, proc_file_lists_every_symbol) {
  char sched_line[64] = "", want[64];
  KEXPECT_EQ((long)kallsyms_num_syms, read_kallsyms(sched_line, sizeof(sched_line)));
  snprintf(want, sizeof(want), "%08lx T schedule\n", (unsigned long)schedule);
  KEXPECT_EQ(0, strcmp(want, sched_line));
  // Restricted, an unprivileged reader sees zeros; root still sees the addresses at 1.
  int saved = kptr_restrict;
  for (int restrict_level = 1; restrict_level <= 2; restrict_level++) {
    kptr_restrict = restrict_level;
    {
      user_scope user;
      read_kallsyms(sched_line, sizeof(sched_line));
    }
    KEXPECT_EQ(0, strcmp("00000000 T schedule\n", sched_line));
  }
  kptr_restrict = 1;
  read_kallsyms(sched_line, sizeof(sched_line));
  KEXPECT_EQ(0, strcmp(want, sched_line));
  kptr_restrict = saved;
}

namespace {

// The build's configuration text, as the image's compressed copy must give it back.
const char config_text[] =
#include "ikconfig_text.inc"
    ;

// Room well beyond the text: gunzip writes what the stream holds.
unsigned char config_out[65536];
unsigned char config_gz[16384];

}  // namespace

KTEST_LATE(kallsyms, config_gz_serves_the_build_configuration) {
  // The image holds the markers around the compressed text.
  KEXPECT_EQ(0, memcmp(kernel_config_data, IKCFG_ST, 8));
  KEXPECT_EQ(0, memcmp(kernel_config_data_end, IKCFG_ED, 9));
  long size = kernel_config_data_end - kernel_config_data - 8;

  struct file file;
  KASSERT_EQ(0, proc_test_open("config.gz", &file));
  KEXPECT_EQ((loff_t)size, file.f_inode->i_size);
  long total = 0;
  for (ssize_t n; (n = file.f_op->read(&file, (char *)config_gz + total, 100, &file.f_pos)) > 0;) total += n;
  KEXPECT_EQ(size, total);
  // From an offset near the end only the last bytes come; at the end nothing.
  char tail[16];
  loff_t pos = size - 5;
  KEXPECT_EQ(5, (int)file.f_op->read(&file, tail, sizeof(tail), &pos));
  KEXPECT_EQ(0, memcmp(tail, config_gz + size - 5, 5));
  pos = size;
  KEXPECT_EQ(0, (int)file.f_op->read(&file, tail, sizeof(tail), &pos));
  pos = size + 100;
  KEXPECT_EQ(0, (int)file.f_op->read(&file, tail, sizeof(tail), &pos));
  testfs_close(&file);

  long out = 0;
  KASSERT_EQ(0, gunzip(config_gz, total, nullptr, nullptr, config_out, nullptr, nullptr));
  out = (long)strnlen((const char *)config_out, sizeof(config_out));
  KEXPECT_EQ((long)sizeof(config_text) - 1, out);
  KEXPECT_EQ(0, memcmp(config_text, config_out, sizeof(config_text) - 1));
}
