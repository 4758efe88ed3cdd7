// The kernel's start-up sequence on the boot CPU, and the late start-up in the first thread.
#include <asm/addrspace.h>
#include <asm/bootinfo.h>
#include <asm/irqflags.h>
#include <asm/sections.h>
#include <asm/bugs.h>
#include <asm/traps.h>
#include <vorex/async.h>
#include <vorex/binfmts.h>
#include <vorex/bootmem.h>
#include <vorex/bug.h>
#include <vorex/cgroup.h>
#include <vorex/console.h>
#include <vorex/cpu.h>
#include <vorex/cpuset.h>
#include <vorex/cred.h>
#include <vorex/delay.h>
#include <vorex/device.h>
#include <vorex/elevator.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/extable.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/hrtimer.h>
#include <vorex/idr.h>
#include <vorex/init.h>
#include <vorex/interrupt.h>
#include <vorex/irq.h>
#include <vorex/kernel.h>
#include <vorex/irqflags.h>
#include <vorex/jump_label.h>
#include <vorex/kernel.h>
#include <vorex/key.h>
#include <vorex/kmod.h>
#include <vorex/ktest.h>
#include <vorex/kthread.h>
#include <vorex/mm.h>
#include <vorex/moduleparam.h>
#include <vorex/percpu.h>
#include <vorex/pid.h>
#include <vorex/printk.h>
#include <vorex/proc_fs.h>
#include <vorex/proc_ns.h>
#include <vorex/radix-tree.h>
#include <vorex/random.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/completion.h>
#include <vorex/pid.h>
#include <vorex/sysctl.h>
#include <vorex/sched_clock.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/smp.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/tick.h>
#include <vorex/timekeeping.h>
#include <vorex/timer.h>
#include <vorex/types.h>
#include <vorex/utsname.h>
#include <vorex/vmalloc.h>

#include "do_mounts.h"

// Optional hook, called once from start_kernel after the per-CPU page sets exist, and only when
// set.
void (*late_time_init)();
// True only between disabling interrupts at the start of start_kernel and enabling them after
// call_function_init.
bool early_boot_irqs_disabled;

// The command line as given (kept for /proc), the scratch copy each initcall level's pass
// cuts up, and the copy whose pieces become init's arguments and environment.
char *saved_command_line;
static char *initcall_command_line;
static char *static_command_line;

enum system_states system_state = SYSTEM_BOOTING;

// Each length counts the terminating NUL, so "console=ttyS0" gives 14 bytes. saved_command_line
// and initcall_command_line are sized from boot_command_line, because do_initcall_level copies one
// into the other. static_command_line is sized from the architecture's line, which parse_args
// later cuts up in place.
static void __init setup_command_line(const char *command_line) {
  size_t boot_len = strlen(boot_command_line) + 1;
  size_t arch_len = strlen(command_line) + 1;
  saved_command_line = static_cast<char *>(memblock_virt_alloc(boot_len, 64));
  initcall_command_line = static_cast<char *>(memblock_virt_alloc(boot_len, 64));
  static_command_line = static_cast<char *>(memblock_virt_alloc(arch_len, 64));
  if (!saved_command_line || !initcall_command_line || !static_command_line)
    panic("%s: Failed to allocate %zu bytes\n", __func__, boot_len);
  memcpy(saved_command_line, boot_command_line, boot_len);
  memcpy(static_command_line, command_line, arch_len);
}

[[noreturn]] static void rest_init();

// The number of entries between the linker-built bounds of the built-in parameter table, taken by
// pointer difference.
static size_t builtin_param_count() { return (size_t)(__stop___param - __start___param); }

// Never returns: it ends in rest_init, which turns this task into the boot CPU's idle task.
extern "C" [[noreturn]] void start_kernel() {
  char *command_line;

  set_task_stack_end_magic();
  // Nothing to do on this platform: the boot CPU is CPU 0.
  cgroup_init_early();

  arch_local_irq_disable();
  early_boot_irqs_disabled = true;

  boot_cpu_init();
  printk(KERN_NOTICE "%s", vorex_banner);
  // setup_arch points command_line at the architecture's command line, which setup_command_line
  // then copies.
  setup_arch(&command_line);
  init_mm_cpumask_clear();
  setup_command_line(command_line);
  setup_nr_cpu_ids();
  setup_per_cpu_areas();
  // Early in-kernel tests run once every possible CPU has its per-CPU copies.
  ktest_boot_hook();
  boot_cpu_state_init();
  smp_prepare_boot_cpu();

  build_all_zonelists(nullptr, nullptr);
  page_alloc_init();

  printk(KERN_NOTICE "Kernel command line: %s\n", boot_command_line);
  // Already done by setup_arch; the one-shot flag makes this a no-op.
  parse_early_param();
  // Options known to the built-in parameter table are applied at level -1, and the others go to
  // unknown_bootoption. parse_args returns the text after a "--", null when there is none, or an
  // error pointer. Only real text is parsed again, as init's arguments, through set_init_arg.
  char *after_dashes = parse_args("Booting kernel", static_command_line, __start___param,
                                  (unsigned)builtin_param_count(), -1, -1, nullptr,
                                  &unknown_bootoption);
  if (!IS_ERR_OR_NULL(after_dashes))
    parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr, set_init_arg);

  static_key_initialized = true;

  setup_log_buf();
  pidhash_init();
  vfs_caches_init_early();
  sort_main_extable();
  trap_init();
  mem_init();
  kmem_cache_init();
  percpu_init_late();
  vmalloc_init();

  sched_init();
  // WARN returns its condition, so interrupts are turned off again only when something turned them
  // on.
  if (WARN(!irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n"))
    local_irq_disable();
  idr_init_cache();
  rcu_init();
  radix_tree_init();
  early_irq_init();
  init_IRQ();
  tick_init();
  init_timers();
  hrtimers_init();
  softirq_init();
  timekeeping_init();
  time_init();
  sched_clock_postinit();
  printk_nmi_init();
  call_function_init();
  WARN(!irqs_disabled(), "Interrupts were enabled early\n");
  early_boot_irqs_disabled = false;
  local_irq_enable();

  kmem_cache_init_late();
  console_init();
  if (panic_later) panic("Too many boot %s vars at `%s'", panic_later, panic_param);

  // Shifting the physical address by 12 gives its 4096-byte page frame. An initrd starting below
  // min_low_pfn, for example frame 0x800 against 0x900, is treated as overwritten unless
  // initrd_below_start_ok is set. Clearing initrd_start makes populate_rootfs skip it.
  if (initrd_start && !initrd_below_start_ok &&
      (__pa(initrd_start) >> 12) < min_low_pfn) {
    printk(KERN_CRIT "initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n",
           (unsigned long)(__pa(initrd_start) >> 12), min_low_pfn);
    initrd_start = 0;
  }
  setup_per_cpu_pageset();
  if (late_time_init) late_time_init();
  sched_clock_init();
  calibrate_delay();
  pidmap_init();
  anon_vma_init();
  // No separate thread-stack cache on this platform.
  cred_init();
  fork_init();
  proc_caches_init();
  buffer_init();
  key_init();
  vfs_caches_init();
  signals_init();
  page_writeback_init();
  proc_root_init();
  nsfs_init();
  cpuset_init();
  cgroup_init();

  check_bugs();

  rest_init();
}

// ---- Initcall levels ----

static initcall_t *initcall_levels[] __initdata = {
    __initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start, __initcall4_start,
    __initcall5_start, __initcall6_start, __initcall7_start, __initcall_end,
};

// The pure level (0) carries the name "early" in messages.
static const char *initcall_level_names[] __initdata = {
    "early", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

// parse_args writes into the line it parses, so each level starts from a fresh copy of
// saved_command_line. The level range (level, level) applies only parameters of this level, and
// unknown words go to repair_env_string. The level's initcalls are the entries up to the next
// level's start.
static void __init do_initcall_level(int level) {
  strcpy(initcall_command_line, saved_command_line);
  parse_args(initcall_level_names[level], initcall_command_line, __start___param,
             (unsigned)builtin_param_count(), (s16)level, (s16)level, nullptr, &repair_env_string);
  for (initcall_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
    do_one_initcall(*fn);
}

// initcall_levels has nine bounds, so levels 0 to 7 run, matching the eight names. The last bound,
// __initcall_end, only closes level 7.
static void __init do_initcalls() {
  for (int level = 0; level < (int)ARRAY_SIZE(initcall_levels) - 1; level++)
    do_initcall_level(level);
}

// Entries placed before level 0 run here, before smp_init brings up the other CPUs.
static void __init do_pre_smp_initcalls() {
  for (initcall_t *fn = __initcall_start; fn < __initcall0_start; fn++) do_one_initcall(*fn);
}

static void __init do_basic_setup() {
  cpuset_init_smp();
  shmem_init();
  driver_init();
  init_irq_proc();
  usermodehelper_enable();
  do_initcalls();
  random_int_secret_init();
}

// ---- The first thread ----

// Prints what init gets, then hands the program to exec. Returns exec's result.
static int run_init_process(const char *init_filename) {
  // Slot 0 of init's arguments becomes the program name; both lists end at a null pointer.
  argv_init[0] = init_filename;
  printk(KERN_INFO "Run %s as init process\n", init_filename);
  printk(KERN_INFO "  with arguments:\n");
  for (const char *const *p = argv_init; *p; p++) printk(KERN_INFO "    %s\n", *p);
  printk(KERN_INFO "  with environment:\n");
  for (const char *const *p = envp_init; *p; p++) printk(KERN_INFO "    %s\n", *p);
  return do_execve(init_filename, argv_init, envp_init);
}

// -ENOENT is not reported, because a missing file just means the caller tries the next candidate.
// Neither this nor run_init_process is marked __init, since kernel_init calls them after
// free_initmem.
static int try_to_run_init_process(const char *init_filename) {
  int ret = run_init_process(init_filename);
  if (ret && ret != -ENOENT)
    printk(KERN_ERR "Starting init: %s exists but couldn't execute it (error %d)\n",
           init_filename, ret);
  return ret;
}

static void __init kernel_init_freeable() {
  // Blocks until rest_init has recorded kthreadd_task and completed kthreadd_done.
  wait_for_kthreadd();
  // The first process gets the Ctrl-Alt-Del signal when the restart is left to user space.
  cad_pid = get_pid(task_pid(current));
  gfp_allowed_mask = 0x3FFFFFF;
  allow_all_nodes_and_cpus();

  // The other CPUs are prepared and the pre-SMP initcalls run; only then does smp_init start the
  // CPUs.
  smp_prepare_cpus(setup_max_cpus);
  do_pre_smp_initcalls();
  smp_init();
  sched_init_smp();
  page_alloc_init_late();

  do_basic_setup();
  ktest_late_hook();

  // Descriptors 0, 1 and 2 of init are the console.
  if (sys_open("/dev/console", O_RDWR, 0) < 0) printk(KERN_ERR "Warning: unable to open an initial console.\n");
  (void)sys_dup(0);
  (void)sys_dup(0);

  if (!ramdisk_execute_command) ramdisk_execute_command = const_cast<char *>("/init");
  // Mode 0 only tests that the path exists. When it does not, the name is cleared so kernel_init
  // skips it, and prepare_namespace runs instead.
  if (sys_access(ramdisk_execute_command, 0) != 0) {
    ramdisk_execute_command = nullptr;
    prepare_namespace();
  }
  load_default_elevator_module();
}

static int kernel_init(void *) {
  kernel_init_freeable();
  async_synchronize_full();
  // From here on no __init code or data may be used.
  free_initmem();
  printk(KERN_WARNING "This architecture does not have kernel memory protection.\n");
  system_state = SYSTEM_RUNNING;
  flush_delayed_fput();
  rcu_end_inkernel_boot();

  // The initramfs program is tried first. Its failure is logged, and the boot falls through to
  // init= and then the fixed paths.
  if (ramdisk_execute_command) {
    int ret = run_init_process(ramdisk_execute_command);
    if (!ret) return 0;
    printk(KERN_ERR "Failed to execute %s (error %d)\n", ramdisk_execute_command, ret);
  }

  // An explicit init= is not second-guessed: its failure stops the boot.
  if (execute_command) {
    int ret = run_init_process(execute_command);
    if (!ret) return 0;
    panic("Requested init %s failed (error %d).", execute_command, ret);
  }
  // The || chain stops at the first path whose exec returns 0; each earlier failure falls through
  // to the next path.
  if (!try_to_run_init_process("/sbin/init") || !try_to_run_init_process("/etc/init") ||
      !try_to_run_init_process("/bin/init") || !try_to_run_init_process("/bin/sh"))
    return 0;

  panic("No working init found.  Try passing init= option to kernel. "
        "See Vorex Documentation/init.txt for guidance.");
}

static DECLARE_COMPLETION(kthreadd_done);

void wait_for_kthreadd() { wait_for_completion(&kthreadd_done); }

[[noreturn]] static void rest_init() {
  rcu_scheduler_starting();
  // Task 1 is created first, so that it gets pid 1 and becomes the child reaper; task 2 is
  // kthreadd, which task 1 waits for before it goes on.
  pid_t init_pid = kernel_thread(kernel_init, nullptr, CL_SHARE_FS);
  pid_t pid = kernel_thread(kthreadd, nullptr, CL_SHARE_FS | CL_SHARE_FILES);
  if (init_pid < 0 || pid < 0) panic("rest_init: cannot create the first tasks (%d, %d)", init_pid, pid);
  rcu_read_lock();
  // The pid is turned into its task under the RCU read lock, which keeps the lookup valid.
  kthreadd_task = find_task_by_pid_ns(pid, &init_pid_ns);
  rcu_read_unlock();
  // Done only after kthreadd_task is set, so task 1 never runs ahead of it.
  complete(&kthreadd_done);
  // The boot task becomes this CPU's idle task for good.
  init_idle_bootup_task(current);
  // Lets the two new threads run before this CPU enters its idle loop, which never returns.
  schedule_preempt_disabled();
  cpu_startup_entry(CPUHP_ONLINE);
}
