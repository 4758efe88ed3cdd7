// The registries as the image really holds them: the boot-option, parameter and ordered initcall
// tables, assembled by the linker from records in their owners' files, must follow the committed
// lists entry for entry. The names still served by stand-ins are printed, grouped by owner.
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/ktest.h>
#include <vorex/moduleparam.h>
#include <vorex/printk.h>
#include <vorex/string.h>

KTEST(boot_registry, option_order) {
  KASSERT_EQ((int)ARRAY_SIZE(boot_option_order), (int)(__setup_end - __setup_start));
  for (unsigned int i = 0; i < ARRAY_SIZE(boot_option_order); i++) {
    if (strcmp(boot_option_order[i], __setup_start[i].str)) {
      printk("boot registry: option %u is \"%s\", the list says \"%s\"\n", i,
             __setup_start[i].str, boot_option_order[i]);
      KEXPECT_TRUE(false);
    }
  }
}

KTEST(boot_registry, parameter_order) {
  KASSERT_EQ((int)ARRAY_SIZE(param_order), (int)(__stop___param - __start___param));
  for (unsigned int i = 0; i < ARRAY_SIZE(param_order); i++) {
    if (strcmp(param_order[i], __start___param[i].name)) {
      printk("boot registry: parameter %u is \"%s\", the list says \"%s\"\n", i,
             __start___param[i].name, param_order[i]);
      KEXPECT_TRUE(false);
    }
  }
}

// Checks one ordered initcall level: one name per entry, and the names in the list's order
// (a level may hold fewer initcalls than its list while owners are missing).
static void check_initcall_level(struct ktest_ctx *ctx, const char *level, initcall_t *begin,
                                 initcall_t *end, const char *const *names,
                                 const char *const *names_end, const char *const *list,
                                 unsigned int list_len) {
  KASSERT_EQ((long)(end - begin), (long)(names_end - names));
  unsigned int next = 0;
  for (const char *const *n = names; n < names_end; n++) {
    while (next < list_len && strcmp(list[next], *n)) next++;
    if (next == list_len) {
      printk("boot registry: %s initcall %s out of the committed order\n", level, *n);
      KEXPECT_TRUE(false);
      return;
    }
    next++;
  }
  for (initcall_t *fn = begin; fn < end; fn++) KEXPECT_TRUE(*fn != nullptr);
}

KTEST(boot_registry, initcall_order) {
  check_initcall_level(ctx, "early", __initcall_start, __initcall0_start,
                       __initcall_early_names_start, __initcall_early_names_end,
                       initcall_early_order, ARRAY_SIZE(initcall_early_order));
  check_initcall_level(ctx, "pure", __initcall0_start, __initcall1_start, __initcall0_names_start,
                       __initcall0_names_end, initcall_pure_order,
                       ARRAY_SIZE(initcall_pure_order));
}

static bool standin_owned(const char *owner, const char *kind, const char *name) {
  for (const vx::standin_entry *e = __standin_registry_start; e < __standin_registry_end; e++)
    if (!strcmp(e->owner, owner) && !strcmp(e->kind, kind) && !strcmp(e->name, name)) return true;
  return false;
}

// Every stand-in entry names a record of its table; the names are listed by owner.
KTEST(boot_registry, standins) {
  unsigned int options = 0, params = 0;
  for (const vx::standin_entry *e = __standin_registry_start; e < __standin_registry_end; e++) {
    bool found = false;
    if (!strcmp(e->kind, "option")) {
      options++;
      for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++)
        found |= !strcmp(p->str, e->name);
    } else {
      params++;
      for (const kernel_param *kp = __start___param; kp < __stop___param; kp++)
        found |= !strcmp(kp->name, e->name);
    }
    KEXPECT_TRUE(found);
  }
  // One line per owner, its names in table order (options first).
  const vx::standin_entry *begin = __standin_registry_start, *end = __standin_registry_end;
  for (const vx::standin_entry *e = begin; e < end; e++) {
    bool first = true;
    for (const vx::standin_entry *o = begin; o < e; o++) first &= strcmp(o->owner, e->owner) != 0;
    if (!first) continue;
    printk("boot registry: stand-ins of %s:", e->owner);
    for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++)
      if (standin_owned(e->owner, "option", p->str)) printk(KERN_CONT " %s", p->str);
    for (const kernel_param *kp = __start___param; kp < __stop___param; kp++)
      if (standin_owned(e->owner, "parameter", kp->name)) printk(KERN_CONT " %s", kp->name);
    printk(KERN_CONT "\n");
  }
  printk("boot registry: %u options and %u parameters served by stand-ins\n", options, params);
  KEXPECT_TRUE(options <= ARRAY_SIZE(boot_option_order));
  KEXPECT_TRUE(params <= ARRAY_SIZE(param_order));
}

namespace {

struct word {
  const char *param, *val;
};
word seen[4];
unsigned int nseen;
int record_unknown(char *param, char *val, const char *, void *) {
  if (nseen < ARRAY_SIZE(seen)) seen[nseen] = {param, val};
  nseen++;
  return 0;
}

}  // namespace

// The built table's content: level, module, modes, the one unsafe record, and a parse over it.
KTEST(boot_registry, parameter_records) {
  const kernel_param *t = __start___param;
  KASSERT_EQ(251, (int)(__stop___param - __start___param));
  KEXPECT_EQ(0, strcmp("initcall_debug", t[0].name));
  KEXPECT_EQ(0, strcmp("panic", t[4].name));
  KEXPECT_EQ(0, strcmp("dns_resolver.debug", t[250].name));
  int no_file = 0, unsafe = 0;
  for (int i = 0; i < 251; i++) {
    KEXPECT_EQ(-1, (int)t[i].level);
    KEXPECT_TRUE(t[i].mod == nullptr);
    no_file += t[i].perm == 0;
    if (t[i].flags & KERNEL_PARAM_FL_UNSAFE) {
      unsafe++;
      KEXPECT_EQ(0, strcmp("fb.lockless_register_fb", t[i].name));
    }
  }
  KEXPECT_EQ(23, no_file);
  KEXPECT_EQ(1, unsafe);

  bool saved_debug = initcall_debug;
  initcall_debug = false;
  static char buf[96];
  strcpy(buf, "initcall_debug libata.force=1:3.0G,2:3.0G foo");
  nseen = 0;
  KEXPECT_TRUE(parse_args("Booting kernel", buf, t, 251, -1, -1, nullptr, record_unknown) ==
               nullptr);
  KEXPECT_TRUE(initcall_debug);
  KEXPECT_EQ(1u, nseen);
  KEXPECT_EQ(0, strcmp("foo", seen[0].param));
  KEXPECT_TRUE(seen[0].val == nullptr);
  // No signature check is built: enforcing one is refused.
  strcpy(buf, "module.sig_enforce=1");
  KEXPECT_EQ(-EPERM,
             PTR_ERR(parse_args("Booting kernel", buf, t, 251, -1, -1, nullptr, nullptr)));
  initcall_debug = saved_debug;
}
