// The boot-option table: every option the command line understands, in the order the option
// passes try them. The handlers belong to the subsystems that own the options.
#include <asm/bootinfo.h>
#include <vorex/init.h>

// Declared here and defined with external linkage in init/cmdline.cpp, so the table can take their
// addresses. init_setup and rdinit_setup record the text after "init=" or "rdinit=" and clear
// argv_init from index 1 on, so arguments recorded before that word are dropped. They return 1,
// which claims the word in obsolete_checksetup, so it never reaches init as an argument.
int init_setup(char *str);
int rdinit_setup(char *str);
// An early entry (flag 1) that obsolete_checksetup never calls again. It returns 0 when get_option
// reads a number; otherwise it returns -EINVAL, which do_early_param reports as a malformed early
// option, and the level stays as it was. Because the entry's text has no "=", the normal pass
// counts only "loglevel" or "loglevel=…" as handled; a word like "loglevelx" goes on to init.
int loglevel(char *str);
// Both early handlers write console_loglevel, 4 here and 10 for debug_kernel, so the one the early
// pass runs last wins. Each returns 0 so that no malformed-option warning is printed.
int quiet_kernel(char *str);
int debug_kernel(char *str);
// An ordinary entry: it sets reset_devices and returns 1 to claim the word. Its text has no "=",
// and obsolete_checksetup compares only the entry's length, so any word that begins with
// "reset_devices" matches; the handler gets the rest of the word and ignores it.
int set_reset_devices(char *str);
// Defined outside this file. The table lists "noxpa" and "ntlb=" as ordinary entries, where a
// non-zero return claims the word, and "cca" as an early entry, where a non-zero return draws the
// malformed-option warning.
int xpa_disable(char *str);
int cca_setup(char *str);
int set_ntlb(char *str);

// STANDIN: options whose subsystems are not built yet only record the text they were given
// (the value for early options, the rest of the word otherwise). An ordinary one consumes its
// word; an early one reports success.
#define STANDIN_OPTION(fn, result)        \
  static char *fn##_text __initdata;      \
  static int __init fn(char *str) {       \
    fn##_text = str;                      \
    return result;                        \
  }

// Each expansion defines a __initdata pointer fn_text and a handler that stores its argument there
// and returns `result`. The result always follows the entry's kind. Early entries pass 0, so
// do_early_param prints no warning. Ordinary entries pass 1, so obsolete_checksetup claims the
// word and init never sees it. A "console" word also runs the "earlycon" entry in the early pass,
// so standin_earlycon_text may hold a console value.
STANDIN_OPTION(standin_rootdelay, 1)
STANDIN_OPTION(standin_rootfstype, 1)
STANDIN_OPTION(standin_rootflags, 1)
STANDIN_OPTION(standin_rootwait, 1)
STANDIN_OPTION(standin_root, 1)
STANDIN_OPTION(standin_rw, 1)
STANDIN_OPTION(standin_ro, 1)
STANDIN_OPTION(standin_load_ramdisk, 1)
STANDIN_OPTION(standin_noinitrd, 1)
STANDIN_OPTION(standin_retain_initrd, 1)
STANDIN_OPTION(standin_lpj, 1)
STANDIN_OPTION(standin_noftlb, 1)
STANDIN_OPTION(standin_nohtw, 1)
STANDIN_OPTION(standin_nodsp, 1)
STANDIN_OPTION(standin_nofpu, 1)
STANDIN_OPTION(standin_ieee754, 0)
STANDIN_OPTION(standin_nowait, 1)
STANDIN_OPTION(standin_rdhwr_noopt, 1)
STANDIN_OPTION(standin_noulri, 1)
STANDIN_OPTION(standin_nol2par, 1)
STANDIN_OPTION(standin_nol1par, 1)
STANDIN_OPTION(standin_raw_show_trace, 1)
STANDIN_OPTION(standin_coredump_filter, 1)
STANDIN_OPTION(standin_oops, 0)
STANDIN_OPTION(standin_iomem, 1)
STANDIN_OPTION(standin_reserve, 1)
STANDIN_OPTION(standin_no_file_caps, 1)
STANDIN_OPTION(standin_print_fatal_signals, 1)
STANDIN_OPTION(standin_reboot, 1)
STANDIN_OPTION(standin_relax_domain_level, 1)
STANDIN_OPTION(standin_isolcpus, 1)
STANDIN_OPTION(standin_relative_sleep_states, 1)
STANDIN_OPTION(standin_page_poison, 1)
STANDIN_OPTION(standin_nohibernate, 1)
STANDIN_OPTION(standin_resumedelay, 1)
STANDIN_OPTION(standin_resumewait, 1)
STANDIN_OPTION(standin_hibernate, 1)
STANDIN_OPTION(standin_resume, 1)
STANDIN_OPTION(standin_resume_offset, 1)
STANDIN_OPTION(standin_noresume, 1)
STANDIN_OPTION(standin_keep_bootcon, 0)
STANDIN_OPTION(standin_no_console_suspend, 1)
STANDIN_OPTION(standin_console, 1)
STANDIN_OPTION(standin_ignore_loglevel, 0)
STANDIN_OPTION(standin_log_buf_len, 0)
STANDIN_OPTION(standin_printk_devkmsg, 1)
STANDIN_OPTION(standin_irqaffinity, 1)
STANDIN_OPTION(standin_threadirqs, 0)
STANDIN_OPTION(standin_irqpoll, 1)
STANDIN_OPTION(standin_irqfixup, 1)
STANDIN_OPTION(standin_noirqdebug, 1)
STANDIN_OPTION(standin_highres, 1)
STANDIN_OPTION(standin_ntp_tick_adj, 1)
STANDIN_OPTION(standin_clock, 1)
STANDIN_OPTION(standin_clocksource, 1)
STANDIN_OPTION(standin_skew_tick, 0)
STANDIN_OPTION(standin_maxcpus, 0)
STANDIN_OPTION(standin_nr_cpus, 0)
STANDIN_OPTION(standin_nosmp, 0)
STANDIN_OPTION(standin_cgroup_no_v1, 1)
STANDIN_OPTION(standin_cgroup_disable, 1)
STANDIN_OPTION(standin_movablecore, 0)
STANDIN_OPTION(standin_kernelcore, 0)
STANDIN_OPTION(standin_percpu_alloc, 0)
STANDIN_OPTION(standin_slab_nomerge, 1)
STANDIN_OPTION(standin_norandmaps, 1)
STANDIN_OPTION(standin_bootmem_debug, 0)
STANDIN_OPTION(standin_memblock, 0)
STANDIN_OPTION(standin_slab_max_order, 1)
STANDIN_OPTION(standin_noaliencache, 1)
STANDIN_OPTION(standin_cgroup_memory, 1)
STANDIN_OPTION(standin_dhash_entries, 1)
STANDIN_OPTION(standin_ihash_entries, 1)
STANDIN_OPTION(standin_mphash_entries, 1)
STANDIN_OPTION(standin_mhash_entries, 1)
STANDIN_OPTION(standin_nfsroot, 1)
STANDIN_OPTION(standin_elevator, 1)
STANDIN_OPTION(standin_gpt, 1)
STANDIN_OPTION(standin_sata3_ssc, 1)
STANDIN_OPTION(standin_tlmem, 0)
STANDIN_OPTION(standin_nandcs, 1)
STANDIN_OPTION(standin_noflash, 1)
STANDIN_OPTION(standin_spics, 1)
STANDIN_OPTION(standin_nohash, 1)
STANDIN_OPTION(standin_nopm, 1)
STANDIN_OPTION(standin_video, 1)
STANDIN_OPTION(standin_sysrq_always_enabled, 1)
STANDIN_OPTION(standin_earlycon, 0)
STANDIN_OPTION(standin_sysfs_deprecated, 0)
STANDIN_OPTION(standin_devtmpfs_mount, 1)
STANDIN_OPTION(standin_max_loop, 1)
STANDIN_OPTION(standin_netdev, 1)
STANDIN_OPTION(standin_ether, 1)
STANDIN_OPTION(standin_thash_entries, 1)
STANDIN_OPTION(standin_tcpmhash_entries, 1)
STANDIN_OPTION(standin_uhash_entries, 1)
STANDIN_OPTION(standin_dhcpclass, 1)
STANDIN_OPTION(standin_nfsaddrs, 1)
STANDIN_OPTION(standin_ip, 1)

__attribute__((used, section(".init.setup"))) constinit const struct obs_kernel_param boot_options[] = {
    {"initcall_blacklist=", initcall_blacklist, 0},
    {"rdinit=", rdinit_setup, 0},
    {"init=", init_setup, 0},
    {"loglevel", loglevel, 1},
    {"quiet", quiet_kernel, 1},
    {"debug", debug_kernel, 1},
    {"reset_devices", set_reset_devices, 0},
    {"rootdelay=", standin_rootdelay, 0},
    {"rootfstype=", standin_rootfstype, 0},
    {"rootflags=", standin_rootflags, 0},
    {"rootwait", standin_rootwait, 0},
    {"root=", standin_root, 0},
    {"rw", standin_rw, 0},
    {"ro", standin_ro, 0},
    {"load_ramdisk=", standin_load_ramdisk, 0},
    {"noinitrd", standin_noinitrd, 0},
    {"retain_initrd", standin_retain_initrd, 0},
    {"lpj=", standin_lpj, 0},
    {"noftlb", standin_noftlb, 0},
    {"nohtw", standin_nohtw, 0},
    {"nodsp", standin_nodsp, 0},
    {"nofpu", standin_nofpu, 0},
    {"ieee754", standin_ieee754, 1},
    {"nowait", standin_nowait, 0},
    {"mem", early_parse_mem, 1},
    {"rd_size", rd_size_early, 1},
    {"rd_start", rd_start_early, 1},
    {"rdhwr_noopt", standin_rdhwr_noopt, 0},
    {"noulri", standin_noulri, 0},
    {"nol2par", standin_nol2par, 0},
    {"nol1par", standin_nol1par, 0},
    {"raw_show_trace", standin_raw_show_trace, 0},
    {"noxpa", xpa_disable, 0},
    {"cca", cca_setup, 1},
    {"ntlb=", set_ntlb, 0},
    {"coredump_filter=", standin_coredump_filter, 0},
    {"oops", standin_oops, 1},
    {"iomem=", standin_iomem, 0},
    {"reserve=", standin_reserve, 0},
    {"no_file_caps", standin_no_file_caps, 0},
    {"print-fatal-signals=", standin_print_fatal_signals, 0},
    {"reboot=", standin_reboot, 0},
    {"relax_domain_level=", standin_relax_domain_level, 0},
    {"isolcpus=", standin_isolcpus, 0},
    {"relative_sleep_states=", standin_relative_sleep_states, 0},
    {"page_poison=", standin_page_poison, 0},
    {"nohibernate", standin_nohibernate, 0},
    {"resumedelay=", standin_resumedelay, 0},
    {"resumewait", standin_resumewait, 0},
    {"hibernate=", standin_hibernate, 0},
    {"resume=", standin_resume, 0},
    {"resume_offset=", standin_resume_offset, 0},
    {"noresume", standin_noresume, 0},
    {"keep_bootcon", standin_keep_bootcon, 1},
    {"no_console_suspend", standin_no_console_suspend, 0},
    {"console=", standin_console, 0},
    {"ignore_loglevel", standin_ignore_loglevel, 1},
    {"log_buf_len", standin_log_buf_len, 1},
    {"printk.devkmsg=", standin_printk_devkmsg, 0},
    {"irqaffinity=", standin_irqaffinity, 0},
    {"threadirqs", standin_threadirqs, 1},
    {"irqpoll", standin_irqpoll, 0},
    {"irqfixup", standin_irqfixup, 0},
    {"noirqdebug", standin_noirqdebug, 0},
    {"highres=", standin_highres, 0},
    {"ntp_tick_adj=", standin_ntp_tick_adj, 0},
    {"clock=", standin_clock, 0},
    {"clocksource=", standin_clocksource, 0},
    {"skew_tick", standin_skew_tick, 1},
    {"maxcpus", standin_maxcpus, 1},
    {"nr_cpus", standin_nr_cpus, 1},
    {"nosmp", standin_nosmp, 1},
    {"cgroup_no_v1=", standin_cgroup_no_v1, 0},
    {"cgroup_disable=", standin_cgroup_disable, 0},
    {"movablecore", standin_movablecore, 1},
    {"kernelcore", standin_kernelcore, 1},
    {"percpu_alloc", standin_percpu_alloc, 1},
    {"slab_nomerge", standin_slab_nomerge, 0},
    {"norandmaps", standin_norandmaps, 0},
    {"bootmem_debug", standin_bootmem_debug, 1},
    {"memblock", standin_memblock, 1},
    {"slab_max_order=", standin_slab_max_order, 0},
    {"noaliencache", standin_noaliencache, 0},
    {"cgroup.memory=", standin_cgroup_memory, 0},
    {"dhash_entries=", standin_dhash_entries, 0},
    {"ihash_entries=", standin_ihash_entries, 0},
    {"mphash_entries=", standin_mphash_entries, 0},
    {"mhash_entries=", standin_mhash_entries, 0},
    {"nfsroot=", standin_nfsroot, 0},
    {"elevator=", standin_elevator, 0},
    {"gpt", standin_gpt, 0},
    {"sata3_ssc", standin_sata3_ssc, 0},
    {"tlmem", standin_tlmem, 1},
    {"nandcs", standin_nandcs, 0},
    {"noflash", standin_noflash, 0},
    {"spics", standin_spics, 0},
    {"nohash", standin_nohash, 0},
    {"nopm", standin_nopm, 0},
    {"video=", standin_video, 0},
    {"sysrq_always_enabled", standin_sysrq_always_enabled, 0},
    {"earlycon", standin_earlycon, 1},
    {"sysfs.deprecated", standin_sysfs_deprecated, 1},
    {"devtmpfs.mount=", standin_devtmpfs_mount, 0},
    {"max_loop=", standin_max_loop, 0},
    {"netdev=", standin_netdev, 0},
    {"ether=", standin_ether, 0},
    {"thash_entries=", standin_thash_entries, 0},
    {"tcpmhash_entries=", standin_tcpmhash_entries, 0},
    {"uhash_entries=", standin_uhash_entries, 0},
    {"dhcpclass=", standin_dhcpclass, 0},
    {"nfsaddrs=", standin_nfsaddrs, 0},
    {"ip=", standin_ip, 0},
};

// Adding or removing an entry means changing this count. Order matters too, because
// obsolete_checksetup stops at the first ordinary entry that claims a word, and matching is by
// prefix. For example, "root=/dev/x" also begins with "ro". Since "root=" is listed before "ro",
// standin_root claims the word; in the other order, standin_ro would take it and record
// "ot=/dev/x".
static_assert(sizeof(boot_options) / sizeof(boot_options[0]) == 112);
