#!/usr/bin/env python3
"""Boot the kernel image on the board model and check what its console shows.

Each case boots with its own firmware variables and board options and lists texts that must
appear on the console in that order (and texts that must not appear). Usage:
  boot_cases.py --list
  boot_cases.py BOARD IMAGE CASE
"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

BUILTIN = ('libata.force=1:3.0G,2:3.0G,3:3.0G ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs '
           'tlmem=192M@64M')

# name: (board options, expected texts in order, texts that must be absent, expected exit code
#        [, virtual-time limit in seconds, default DEFAULT_MAX_TIME])
DEFAULT_MAX_TIME = 5
# How a boot ends when the console's shell exits: /init reports the status and powers off.
CLEAN_END = ['vorex: shell exited with status 0\n', 'reboot: Power down\n']
# Cases of the test image (vorex-test) that end the boot on purpose.
TEST_IMAGE_CASES = {
    # The embedded first per-CPU chunk is the only kind: an allocator choice is reported and
    # ignored, one without a value is malformed.
    'percpu_first_chunk_and_allocator_option': (
        ['--append-env', 'BOOT_FLAGS=percpu_alloc percpu_alloc=embed'],
        ["Malformed early option 'percpu_alloc'", 'percpu: unknown allocator embed specified\n',
         'percpu: Embedded ', ' pages/cpu @', ' r8192 d', 'No working init found.'],
        ['WARNING:', 'Failed to initialize percpu areas', 'percpu: allocation failed'], 123),
    # Time sources, calibration and the second CPU on the default board.
    # A UART that loses THRE: the serial driver notices at start-up and sends from its timer.
    # Breaks typed on the console's line: SysRq window, the key, a break delivered as data.
    # An initrd is unpacked over the built-in tree and its memory freed (or kept, "retain_initrd");
    # a broken one is reported and the built-in tree stays. The late suite that compares the tree
    # with the product list ends each boot.
    'initrd_option_unpacks_and_frees': (
        ['--append-env', 'BOOT_FLAGS=ktest=initramfs_product'],
        ['Initial ramdisk at: 0x8', 'Unpacking initramfs...\n', 'Freeing initrd memory: ',
         'ktest: done, 2 passed, 0 failed'],
        ['Initramfs unpacking failed'], 0, 20),
    'initrd_retained': (
        ['--append-env', 'BOOT_FLAGS=ktest=initramfs_product retain_initrd'],
        ['Unpacking initramfs...\n', 'ktest: done, 2 passed, 0 failed'],
        ['Freeing initrd memory', 'Initramfs unpacking failed'], 0, 20),
    'initrd_corrupted_keeps_the_builtin_tree': (
        ['--append-env', 'BOOT_FLAGS=ktest=initramfs_product'],
        ['Unpacking initramfs...\n', 'Initramfs unpacking failed: XZ-compressed data is corrupt\n',
         'ktest: done, 2 passed, 0 failed'],
        [], 0, 20),
    'serial_break_on_console': (
        ['--input', os.path.join(HERE, 'serial_break.input'), '--append-env',
         'BOOT_FLAGS=ktest=serial_break'],
        ['serial-break: ready', 'ktest: PASS serial_break.host_breaks_on_console_line',
         'ktest: done, 1 passed, 0 failed'], [], 0, 15),
    # "console=1": the serial console is ttyS1. UART 0 shows the early console until the hand-over;
    # from then on the log leaves through UART 1, whose capture the case reads (see UART1).
    'console_option_1_is_ttyS1': (
        ['--append-env', 'BOOT_FLAGS=console=1 ktest=serial_console_one'],
        ['bootconsole [uart0] enabled', 'console [ttyS1] enabled\n'],
        ['console [ttyS0] enabled', 'ttyS1-probe', 'ktest: done'], 0),
    'serial_lost_thre': (
        ['--uart-lost-thre', '1', '--append-env', 'BOOT_FLAGS=ktest=serial8250_lost_thre'],
        ['ktest: PASS serial8250_lost_thre.uses_backup_timer', 'ktest: done, 1 passed, 0 failed'], [], 0, 15),
    'clocks_calibration_and_cpu1': (
        [],
        ['Measuring MIPS counter frequency...',
         'Detected MIPS clock frequency: 100 MHz (50.000 MHz counter)',
         'clocksource: wktmr: mask: 0xffffffffffffffff max_cycles: 0x63a1e71a3, max_idle_ns: 440795203123 ns',
         'Calibrating delay loop... ', ' BogoMIPS (lpj=',
         'SMP: Booting CPU1...', 'SMP: CPU1 is running', 'Brought up 2 CPUs',
         'clocksource: Switched to clocksource wktmr'],
        ['WARNING: at ', 'Oops', 'did not call in', 'Calibrating delay loop (skipped)'], 123),
    'cpu_clock_200mhz': (
        ['--cpu-mhz', '200'],
        ['Detected MIPS clock frequency: 200 MHz (100.000 MHz counter)', 'SMP: CPU1 is running'],
        [], 123),
    'lpj_preset_skips_measuring': (
        ['--append-env', 'BOOT_FLAGS=lpj=4990000'],
        ['Calibrating delay loop (skipped) preset value.. 9980.00 BogoMIPS (lpj=4990000)',
         'SMP: CPU1 is running'],
        ['Calibrating delay loop... '], 123),
    'nosmp_keeps_one_cpu': (
        ['--append-env', 'BOOT_FLAGS=nosmp'],
        ['Calibrating delay loop... ', 'No working init found'],
        ['SMP: Booting CPU1', 'SMP: CPU1 is running'], 123),
    'maxcpus_1_keeps_one_cpu': (
        ['--append-env', 'BOOT_FLAGS=maxcpus=1'],
        ['Calibrating delay loop... ', 'Brought up 1 CPUs', 'No working init found'],
        ['SMP: Booting CPU1', 'SMP: CPU1 is running'], 123),
    'nr_cpus_1_keeps_one_cpu': (
        ['--append-env', 'BOOT_FLAGS=nr_cpus=1'],
        ['Calibrating delay loop... ', 'Brought up 1 CPUs', 'No working init found'],
        ['SMP: Booting CPU1', 'SMP: CPU1 is running', 'WARNING: '], 123),
    # One hardware thread and no "nosmp": the call-in wait gives up and the boot goes on.
    'one_thread_cpu_up_times_out': (
        ['--cpus', '1'],
        ['SMP: Booting CPU1...', 'SMP: CPU1 did not call in', 'No working init found'],
        ['SMP: CPU1 is running'], 123),
    # The report: the registers, the TLB registers, both matching entries, the code, the panic.
    'machine_check_multiple_matches': (
        ['--append-env', 'BOOT_FLAGS=ktest=trap_mcheck'],
        ['Got mcheck at ', '$ 0   : 00000000 ', 'Status: ', 'PrId  : 0002a044 (Talmerid TLMIPSC)\n',
         'EntryHi  : ', 'Wired    : ', 'PageGrain: ',
         'pgmask=4kb va=00600000 asid=', '\t[ri=0 xi=0 pa=00100000 c=3 d=1 v=1 g=1] [ri=0 xi=0 pa=00100000 c=3 d=1 v=1 g=1]\n',
         'pgmask=4kb va=00600000 asid=', '\nCode:',
         'Kernel panic - not syncing: Caught Machine Check exception - caused by multiple matching '
         'entries in the TLB.'],
        ['ktest: done'], 123),
    # An oops in a timer callback (an unaligned load from an unmapped address, no fix-up) stops
    # the system; under "oops=panic" so does an oops in a kernel thread.
    'oops_in_timer_callback_is_fatal': (
        ['--append-env', 'BOOT_FLAGS=ktest=oops_fatal.in_timer_callback'],
        ['Unhandled kernel unaligned access[#1]:\n', 'BadVA : 00700001\n', 'Stack : ', 'Call Trace:\n',
         'Code: ', 'Kernel panic - not syncing: Fatal exception in interrupt\n'],
        ['ktest: done', 'BUG: '], 123),
    'oops_panic_in_kernel_thread': (
        ['--append-env', 'BOOT_FLAGS=oops=panic ktest=oops_fatal.in_kernel_thread'],
        ['Kernel bug detected[#1]:\n', 'Process ', 'Kernel panic - not syncing: Fatal exception\n'],
        ['ktest: done', 'Fatal exception in interrupt'], 123),
    # The OOM killer's panics: no killable process left (only -1000 ones), "panic_on_oom" 2 and 1;
    # a SysRq request (order -1) never panics.
    'oom_no_killable_process_panics': (
        ['--append-env', 'BOOT_FLAGS=ktest=oom_panic.no_killable_process'],
        [' invoked oom-killer: gfp_mask=0x', 'Kernel panic - not syncing: Out of memory and no killable processes...\n'],
        ['ktest: done', 'Killed process'], 123),
    'oom_panic_on_oom_compulsory': (
        ['--append-env', 'BOOT_FLAGS=ktest=oom_panic.compulsory'],
        [' invoked oom-killer: ', 'Kernel panic - not syncing: Out of memory: compulsory panic_on_oom is enabled\n'],
        ['ktest: done', 'Killed process'], 123),
    'oom_panic_on_oom_system_wide': (
        ['--append-env', 'BOOT_FLAGS=ktest=oom_panic.system_wide'],
        ['Kernel panic - not syncing: Out of memory: system-wide panic_on_oom is enabled\n'],
        ['ktest: done', 'Killed process'], 123),
    'oom_sysrq_request_never_panics': (
        ['--append-env', 'BOOT_FLAGS=ktest=oom_panic.sysrq_never_panics'],
        ['Killed process ', 'ktest: done, 1 passed, 0 failed'],
        ['Kernel panic'], 0, 20),
    # The machine's end points: restart resets the chip (the model's reboot status, or a second
    # boot), power-off and halt request the S3 cold boot (status 0), a restart with no hook
    # gives up, and halt without the halt mode spins until the time limit.
    'machine_restart': (
        ['--append-env', 'BOOT_FLAGS=ktest=reset.restart'],
        ['EBI: No flash devices detected'], ['ktest: done', 'Reboot failed'], 123),
    'machine_restart_boots_again': (
        ['--on-reboot', 'boot', '--append-env', 'BOOT_FLAGS=ktest=reset.restart'],
        ['Vorex version ', 'EBI: No flash devices detected', 'Vorex version '], ['ktest: done'], 124, 4),
    'machine_restart_without_hooks': (
        ['--append-env', 'BOOT_FLAGS=ktest=reset.restart_without_hooks'],
        ['Reboot failed -- System halted\n'], ['ktest: done'], 124, 8),
    'machine_power_off': (
        ['--append-env', 'BOOT_FLAGS=ktest=reset.power_off'],
        ['EBI: No flash devices detected'], ['ktest: done'], 0),
    'machine_halt': (
        ['--append-env', 'BOOT_FLAGS=ktest=reset.halt'],
        ['EBI: No flash devices detected'], ['ktest: done'], 0),
    'machine_halt_spins_without_halt_mode': (
        ['--append-env', 'BOOT_FLAGS=ktest=reset.halt_spins_without_halt_mode'],
        ['EBI: No flash devices detected'], ['ktest: done'], 124, 7),
    # An atomic request that finds every zone below three eighths of its min watermark fails
    # with one report: the failure line, then the free-area report.
    'failure_reports_rate_limited': (
        # Ten whole reports (each with the memory summary) must fit in the log the test reads.
        ['--append-env', 'BOOT_FLAGS=log_buf_len=256k ktest=page_alloc_ratelimit'],
        ['ratelimit-probe %d\nswapper/0: page allocation failure: order:0' % i for i in range(10)]
        + ['ktest: done, 1 passed, 0 failed'],
        ['ratelimit-probe 10', 'ratelimit-probe 11'], 0),
    # With "panic_on_warn" the first warning panics; with "panic=0" a panic stays.
    'panic_on_warn_panics': (
        ['--append-env', 'BOOT_FLAGS=panic_on_warn=1 ktest=printk_panic.warning_panics_with_panic_on_warn'],
        ['panic-on-warn probe\n', 'Kernel panic - not syncing: panic_on_warn set ...\n'],
        ['ktest: done', '---[ end trace '], 123),
    # The exit of init's last thread stops the system with init's exit code.
    'exit_of_init_panics': (
        ['--append-env', 'BOOT_FLAGS=panic=1 ktest=exit_init'],
        ['Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000100\n', 'Rebooting in 1 seconds'],
        ['ktest: done', 'Oops'], 123),
    'panic_0_stays': (
        ['--append-env', 'BOOT_FLAGS=panic=0 ktest=printk_panic.panic_stays'],
        ['Kernel panic - not syncing: panic-probe\n', '---[ end Kernel panic - not syncing: panic-probe\n'],
        ['Rebooting in', 'ktest: done'], 124, 4),
    # "quiet": warning-level records reach the log (the case passes: exit status 0) but not the
    # console (which also hides the case's own lines).
    # "console=ttyS0,115200n8" alone (no early console): nothing shows until the serial console
    # registers, then the whole log; the console is the chosen device with the options' framing.
    'console_option_ttyS0_115200n8': (
        ['--env', 'BOOT_FLAGS=console=ttyS0,115200n8 ktest=printk_console_option'],
        ['Vorex version', 'Kernel command line: ', 'console=ttyS0,115200n8', 'console [ttyS0] enabled\n',
         'ktest: PASS printk_console_option.ttyS0_with_options', 'ktest: done, 1 passed, 0 failed'],
        ['bootconsole', 'earlycon:', 'console [ttyS0] enabled\nconsole [ttyS0] enabled'], 0),
    'quiet_keeps_warnings_in_the_log': (
        ['--append-env', 'BOOT_FLAGS=quiet ktest=printk_quiet'],
        ['bootconsole [uart0] enabled'],
        ['quiet-probe'], 0),
    # Eleven user faults in a row: ten reports (within five seconds), eleven signals.
    'page_fault_reports_rate_limited': (
        ['--append-env', 'BOOT_FLAGS=ktest=page_fault_rate'],
        ['fault-probe %d\n\ndo_page_fault(): sending SIGSEGV to ut-fault for invalid write access to 00001234\n'
         'epc = 00400008 in' % i for i in range(10)]
        + ['fault-probe 10\nfault-probe end\n', 'ktest: done, 1 passed, 0 failed'],
        [], 0),
    'atomic_failure_report': (
        ['--append-env', 'BOOT_FLAGS=ktest=page_alloc.atomic_reserve_and_exhaustion'],
        ['swapper/0: page allocation failure: order:0, mode:0x2080020(GFP_ATOMIC)\n',
         'Mem-Info:\n', 'lowmem_reserve[]: 0 0\n', 'Normal: ', ' total pagecache pages\n',
         'ktest: done, 1 passed, 0 failed'],
        ['page allocation failure: order:0, mode:0x2000000', 'page allocation failure: order:4'], 0),
    # The restart resets the chip only once CPU 1 has stopped (checked on the model's instruction
    # trace, see TRACED) and, with no hook, gives up after a full second (see TIMED).
    'machine_restart_stops_cpu1_first': (
        ['--append-env', 'BOOT_FLAGS=ktest=reset.restart'],
        ['EBI: No flash devices detected'], ['ktest: done', 'Reboot failed'], 123),
    'machine_restart_without_hooks_waits_a_second': (
        ['--append-env', 'BOOT_FLAGS=ktest=reset.restart_without_hooks'],
        ['reset: restarting without hooks', 'Reboot failed -- System halted\n'], ['ktest: done'], 124, 8),
    # A second registration of the SMP operations warns and wins.
    'smp_ops_registered_twice': (
        ['--append-env', 'BOOT_FLAGS=ktest=platform_smp_ops'],
        ['Overriding previously set SMP ops\n', 'ktest: done, 1 passed, 0 failed'], [], 0),
    # "highres=0" keeps the periodic tick: jiffy resolution, and sleeps still end on time.
    'highres_off_keeps_the_periodic_tick': (
        ['--append-env', 'BOOT_FLAGS=highres=0 ktest=sleep_timing_periodic'],
        ['ktest: PASS sleep_timing_periodic.highres_off_keeps_the_tick', 'ktest: done, 1 passed, 0 failed'],
        [], 0),
    # Ten seconds asleep cost little: both CPUs wait in WAIT between ticks (see STATS).
    'idle_ten_seconds_costs_little': (
        ['--append-env', 'BOOT_FLAGS=ktest=idle_cost'], ['ktest: done, 1 passed, 0 failed'], [], 0, 20),
    # The CPU at 200 MHz: the counter frequency the boot measured and the delay loop agree with
    # the model's clocks as they do at the default (within 0.1 % and 5 %).
    'clock_figures_at_200mhz': (
        ['--cpu-mhz', '200', '--append-env',
         'BOOT_FLAGS=ktest=delay.counter_frequency_matches_the_model,delay.udelay_1000_is_one_millisecond'],
        ['Detected MIPS clock frequency: 200 MHz (100.000 MHz counter)', 'ktest: done, 2 passed, 0 failed'],
        ['ktest: FAIL'], 0, 10),
    # The preset's BogoMIPS figure with its two decimals.
    'lpj_preset_with_decimals': (
        ['--append-env', 'BOOT_FLAGS=lpj=4990123'],
        ['Calibrating delay loop (skipped) preset value.. 9980.24 BogoMIPS (lpj=4990123)\n'],
        ['Calibrating delay loop... '], 123),
    # The restart's order: the notifier with the command, the system-core shutdown, the message,
    # then the restart handlers by priority; "reboot=s1" moves the end to CPU 1.
    'reboot_restart_order': (
        ['--append-env', 'BOOT_FLAGS=ktest=reboot_end.restart_order'],
        ['reboot-test: notifier event 1 cmd rescue\n', 'reboot-test: syscore shutdown\n',
         "reboot: Restarting system with command 'rescue'\n", 'reboot-test: handler 200 on CPU 0\n',
         'reboot-test: handler 100\n'], ['ktest: done', 'Reboot failed'], 123),
    'reboot_cpu_option_moves_the_restart': (
        ['--append-env', 'BOOT_FLAGS=reboot=s1 ktest=reboot_end.restart_order'],
        ['reboot-test: handler 200 on CPU 1\n'], ['ktest: done', 'Reboot failed'], 123),
    # The emergency restart tells no driver: no notifier, straight to the handlers.
    'reboot_emergency_restart_skips_notifiers': (
        ['--append-env', 'BOOT_FLAGS=ktest=reboot_end.emergency_restart_skips_notifiers'],
        ['reboot-test: handler 200 on CPU '], ['reboot-test: notifier', 'reboot-test: syscore', 'ktest: done'], 123),
    # A forced orderly power-off whose command cannot start powers off all the same.
    'reboot_orderly_poweroff_forced': (
        ['--append-env', 'BOOT_FLAGS=ktest=reboot_end.orderly_poweroff_forced'],
        ['reboot: Failed to start orderly shutdown: forcing the issue\n', 'reboot: Power down\n'],
        ['reboot-test: still running', 'ktest: done'], 0),
    # A NULL load in a kernel thread: the report names the faulting function at epc and every
    # caller of the trace in order; the thread dies and the system goes on.
    'kallsyms_oops_names_the_frames': (
        ['--append-env', 'BOOT_FLAGS=ktest=kallsyms_oops.null_load_in_thread'],
        ['Unable to handle kernel paging request at virtual address 00000000',
         'epc   : ', ' kallsyms_null_load+0x', '/0x', 'ra    : ', ' kallsyms_null_caller+0x', 'Call Trace:\n',
         '] kallsyms_null_load+0x', '] kallsyms_null_caller+0x', '] kallsyms_null_thread+0x',
         'ktest: PASS kallsyms_oops.null_load_in_thread', 'ktest: done, 1 passed, 0 failed'],
        ['] 0x8'], 0),
}

# Cases whose instruction count (--stats) must stay below a share of the cycles one CPU runs in
# the run's virtual time at the default 100 MHz: name -> share. The boot itself (the built-in
# archive's XZ decode alone is some 340 million) comes out of the same budget; one CPU spinning
# through the ten idle seconds would pass 0.7.
STATS = {'idle_ten_seconds_costs_little': 0.4}

# Cases whose console must show two lines a given span of virtual time apart (from the lines' own
# time stamps): name -> (first text, second text, least seconds, most seconds).
TIMED = {
    # 1000 x 1 ms between the failed restart and its message.
    'machine_restart_without_hooks_waits_a_second': (
        'reset: restarting without hooks', 'Reboot failed -- System halted', 1.0, 1.1),
}

# The root-mounting cases panic or wait on purpose; rootdelay= waits its seconds of virtual time
# before the root device is looked at.
TIMED['root_delay_waits_virtual_seconds'] = (
    'Waiting 2 sec before mounting root device...', 'VFS: Cannot open root device', 2.0, 2.2)


def builtin_archive(image):
    """The compressed built-in archive the build made next to the image."""
    return os.path.join(os.path.dirname(image), 'initramfs.cpio.xz')


def zero_initrd(image, tmp):
    path = os.path.join(tmp, 'zeros.initrd')
    with open(path, 'wb') as f:
        f.write(bytes(5000))
    return path


def corrupted_archive(image, tmp):
    with open(builtin_archive(image), 'rb') as f:
        data = bytearray(f.read())
    data[len(data) // 2] ^= 0x55
    path = os.path.join(tmp, 'corrupt.initrd')
    with open(path, 'wb') as f:
        f.write(data)
    return path


# Cases booted with --initrd: name -> function(image, temporary directory) giving the file.
INITRD = {
    'initrd_option_places_the_file': zero_initrd,
    'initrd_option_unpacks_and_frees': lambda image, tmp: builtin_archive(image),
    'initrd_retained': lambda image, tmp: builtin_archive(image),
    'initrd_corrupted_keeps_the_builtin_tree': corrupted_archive,
}

# Cases whose UART 1 output (the model's --uart1 capture) must show texts in this order.
UART1 = {
    'console_option_1_is_ttyS1': ['ttyS1-probe\n', 'ktest: PASS serial_console_one.console_is_ttyS1',
                                  'ktest: done, 1 passed, 0 failed'],
}

# Cases checked on the model's instruction trace (its last TRACE_LAST instructions, up to the
# reset): name -> check. Each check returns a list of faults.
TRACED = {}
TRACE_LAST = 200000


def reset_after_cpu1_stopped(trace):
    """The other thread is spinning in the stop handler's loop (one PC again and again, nothing
    else in between) when the restarting thread writes the first reset word. Which thread
    restarts depends on where the scheduler put the caller."""
    lines = [l.split(None, 4) for l in trace.splitlines()]
    resets = [i for i, f in enumerate(lines)
              if len(f) == 5 and f[0] in ('0', '1') and f[3] == 'sw' and '0x4304(' in f[4]
              and 'tlmd_machine_restart' in f[4]]
    if not resets:
        return ['no store to the first reset word in the trace']
    other = '1' if lines[resets[-1]][0] == '0' else '0'
    ran = [f for f in lines[:resets[-1]] if len(f) == 5 and f[0] == other]
    if not ran:
        return [f'thread {other} ran nothing before the reset']
    spin = []
    for f in reversed(ran):
        if 'stop_this_cpu' not in f[4]:
            break
        spin.append(f[1])
    if not spin:
        return [f'thread {other} was not in the stop handler at the reset: ' + ' '.join(ran[-1][1:]).strip()]
    if len(spin) == len(set(spin)):
        return [f'thread {other} had not reached the stop handler\'s loop at the reset']
    return []


TRACED['machine_restart_stops_cpu1_first'] = reset_after_cpu1_stopped

# Guards: each must fail, so the checks above can. name -> (case it varies, board options added,
# TIMED bounds in place of the case's own or None).
GUARDS = {
    # One hardware thread: no thread 1 to stop.
    'guard_restart_trace_one_thread': ('machine_restart_stops_cpu1_first', ['--cpus', '1'], None),
    # Bounds the wait cannot meet.
    'guard_restart_wait_too_short': ('machine_restart_without_hooks_waits_a_second', [], (2.0, 3.0)),
    # Another file in place of the case's own (a later --initrd wins): another size and place.
    'guard_initrd_file_is_the_cases': ('initrd_option_places_the_file',
                                       ['--initrd', os.path.abspath(__file__)], None),
    # UART 1's output goes elsewhere (a later --uart1 wins): the capture the case reads stays empty.
    'guard_uart1_capture_elsewhere': ('console_option_1_is_ttyS1', ['--uart1', os.devnull], None),
    # No WAIT in the idle loop: the idle CPUs spin through the ten seconds.
    'guard_idle_cost_without_wait': ('idle_ten_seconds_costs_little', ['--append-env', 'BOOT_FLAGS=nowait'], None),
}

# Guards whose entries check the failure's message (not listed with --list-guards).
CHECKED_GUARDS = {
    # The test image's task suite prints a bug report no case of the table expects.
    'guard_bug_report': ('percpu_first_chunk_and_allocator_option', ['--append-env', 'BOOT_FLAGS=ktest=task'], None),
}

CASES = {
    # The early console prints from the start; the serial console takes over from it.
    'console_handover': (
        [],
        ['Vorex version', 'Determined physical RAM map:', 'bootconsole [uart0] enabled',
         'console [ttyS0] enabled\nconsole [ttyS0] enabled\n',
         'bootconsole [uart0] disabled\nbootconsole [uart0] disabled\n', 'No working init found.'],
        ['Vorex version 4.8.3 (vorex@vorex-build) (gcc version 12.2.0) #1 SMP Sun Dec 13 20:25:35 UTC 2026\n'
         'Vorex version'], 123),
    # The serial driver attaches the SoC's three UARTs from the platform device and its console
    # takes over from the early one; each line reaches the terminal once.
    'serial_ports_and_console': (
        [],
        ["earlycon: uart0 at MMIO32 0x10406800 (options '')\n", 'bootconsole [uart0] enabled',
         'Serial: 8250/16550 driver, 4 ports, IRQ sharing disabled\n',
         'serial8250.0: ttyS0 at MMIO 0x10406800 (irq = 62, base_baud = 5062500) is a 16550A\n',
         'console [ttyS0] enabled', 'bootconsole [uart0] disabled',
         'serial8250.0: ttyS1 at MMIO 0x10406840 (irq = 63, base_baud = 5062500) is a 16550A\n',
         'serial8250.0: ttyS2 at MMIO 0x10406880 (irq = 64, base_baud = 5062500) is a 16550A\n',
         'No working init found.'],
        ['ttyS3 at', 'IRQ sharing disabled\nSerial: 8250', 'is a 16550A\nserial8250.0: ttyS0',
         'WARNING:'], 123),
    # A rate on the early console is set from the UART's real clock (divisor 44), so the output
    # stays readable; the console still hands over.
    'earlycon_with_rate': (
        ['--env', 'BOOT_FLAGS=nosmp earlycon=uart8250,mmio32,0x10406800,115200'],
        ["earlycon: uart8250 at MMIO32 0x10406800 (options '115200')\n", 'bootconsole [uart8250] enabled',
         'Serial: 8250/16550 driver', 'console [ttyS0] enabled'], [], 123),
    # DRAM0 beyond the 1 GB the kernel maps: the rest becomes an extra reserved region right above
    # the upper RAM, never over it.
    'tlmem_memc0_rest_is_an_extra_region': (
        ['--env', 'DRAM0_SIZE=2048'],
        ['MEMC0 split: 1024 MB -> Vorex; 1024 MB -> extra tlmem',
         'tlmem: adding extra 1024 MB RESERVED region at 1280 MB (0x40000000@0x50000000)',
         'No working init found.'],
        ['overlaps kernel memory'], 123),
    # The same board with "mem=" ranges over that region: "mem=" only selects from the RAM the
    # firmware reported, so the kernel never gets the region's memory and the region stays.
    'tlmem_extra_region_survives_mem_over_it': (
        ['--env', 'DRAM0_SIZE=2048', '--append-env', 'BOOT_FLAGS=mem=256M mem=1024M@512M'],
        ['MEMC0 split: 1024 MB -> Vorex; 1024 MB -> extra tlmem',
         'mem=1024M@512M: 262144K outside the memory reported by the firmware, ignored\n',
         'tlmem: adding extra 1024 MB RESERVED region at 1280 MB (0x40000000@0x50000000)\n',
         'No working init found.'],
        ['overlaps kernel memory'], 123),
    # An argument that is no address reaches the set-up routine, which has no UART to use.
    'earlycon_without_address': (
        ['--env', 'BOOT_FLAGS=nosmp earlycon=uart,ttyS0'],
        ["Malformed early option 'earlycon'", 'console [ttyS0] enabled'], [], 123),
    # "console=" naming an early-console kind starts the same early console.
    'earlycon_from_console_option': (
        ['--env', 'BOOT_FLAGS=nosmp console=uart,mmio32,0x10406800,115200'],
        ["earlycon: uart0 at MMIO32 0x10406800 (options '115200')", 'bootconsole [uart0] enabled',
         'Serial: 8250/16550 driver'], [], 123),
    # The built-in tree holds /dev/console: init's console opens (the boot then ends at the root
    # mount, whatever /init would do).
    'initial_console_from_builtin_tree': (
        ['--append-env', 'BOOT_FLAGS=rdinit=/none'],
        ['VFS: Cannot open root device "ubi0:rootfs"'],
        ['Warning: unable to open an initial console.'], 123),
    'console_keep_bootcon': (
        ['--append-env', 'BOOT_FLAGS=keep_bootcon'],
        ['debug: skip boot console de-registration.', 'console [ttyS0] enabled'],
        ['bootconsole [uart0] disabled'], 123),
    'console_quiet_and_ignore_loglevel': (
        ['--append-env', 'BOOT_FLAGS=quiet ignore_loglevel'],
        ['debug: ignoring loglevel setting.', 'Kernel command line:'], [], 123),
    'log_buf_len_grows': (
        ['--append-env', 'BOOT_FLAGS=log_buf_len=1M'],
        ['log_buf_len: 1048576 bytes', 'early log buf free: '], [], 123),
    # An empty tmpfs root holds no init: the start-up's panic, then the restart after 5 s.
    'panic_reboots_after_timeout': (
        ['--append-env', 'BOOT_FLAGS=panic=5 rdinit=/none root=0:0 rootfstype=tmpfs',
         '--input', os.path.join(HERE, 'shell_exit.input')],
        ['Kernel panic - not syncing: No working init found.', 'Rebooting in 5 seconds..'], [], 123, 12),
    'banner_and_memory_map': (
        ['--env', 'DRAM0_SIZE=512'],
        ['Vorex version 4.8.3 (',
         'Fetching vars from bootloader... found ', ' vars.\n',
         'Using 512 MB + 0 MB RAM (from QBL)',
         'Determined physical RAM map:',
         ' memory: 10000000 @ 00000000 (usable)',
         ' memory: 10000000 @ 20000000 (usable)',
         'Freeing unused kernel memory: ',
         'Kernel panic - not syncing: No working init found.  Try passing init= option to kernel.'],
        # The default boot runs clean: no warning, no oops.
        ['WARNING:', 'Oops'], 123),
    # The task code's boot set-up: the pid hash from memory size and the pid limits.
    'task_setup_lines': (
        [],
        ['PID hash table entries: 2048 (order: 1, 8192 bytes)',
         'pid_max: default: 32768 minimum: 301'],
        ['WARNING: at '], 123),
    # The dentry hash table: sized from memory (one bucket per 8 KB), or as "dhash_entries=" says
    # (hexadecimal accepted), and "names_cache" and "dentry" made without a complaint.
    'dentry_hash_from_memory': (
        [],
        ['Dentry cache hash table entries: 65536 (order: 6, 262144 bytes)'],
        ['WARNING: at ', "kmem_cache_create: Failed to create slab"], 123),
    'dentry_hash_option': (
        ['--append-env', 'BOOT_FLAGS=dhash_entries=0x400'],
        ['Dentry cache hash table entries: 1024 (order: 0, 4096 bytes)'],
        ['Dentry cache hash table entries: 65536', 'WARNING: at '], 123),
    # The mount and mount-point hashes: sized from memory, or as "mhash_entries=" and
    # "mphash_entries=" say (any base); an empty value keeps the sizing from memory. The rest of
    # the mount tree's start-up runs without a complaint.
    'mount_hash_from_memory': (
        [],
        ['Mount-cache hash table entries: 1024 (order: 0, 4096 bytes)',
         'Mountpoint-cache hash table entries: 1024 (order: 0, 4096 bytes)'],
        ['WARNING: at ', 'kobj create error', 'sysfs_init error', 'STANDIN: put_mnt_ns'], 123),
    'mount_hash_options': (
        ['--append-env', 'BOOT_FLAGS=mhash_entries=512 mphash_entries=256'],
        # Tables below a page print a negative order: log2 of the size less the page shift.
        ['Mount-cache hash table entries: 512 (order: -1, 2048 bytes)',
         'Mountpoint-cache hash table entries: 256 (order: -2, 1024 bytes)'],
        ['Mount-cache hash table entries: 1024', 'WARNING: at '], 123),
    'mount_hash_empty_option_keeps_default': (
        ['--append-env', 'BOOT_FLAGS=mhash_entries= mphash_entries=0400'],
        ['Mount-cache hash table entries: 1024 (order: 0, 4096 bytes)',
         'Mountpoint-cache hash table entries: 256 (order: -2, 1024 bytes)'],
        ['WARNING: at '], 123),
    'dram_1024': (
        ['--env', 'DRAM0_SIZE=1024'],
        ['Using 1024 MB + 0 MB RAM (from QBL)',
         ' memory: 10000000 @ 00000000 (usable)',
         ' memory: 30000000 @ 20000000 (usable)'],
        ['MEMC0 split'], 123),
    # The boot memory map options and the initrd checks of the architecture set-up.
    'mem_option_replaces_map': (
        ['--append-env', 'BOOT_FLAGS=mem=128M'],
        ['User-defined physical RAM map:', ' memory: 08000000 @ 00000000 (usable)', 'Kernel command line:'],
        [' memory: 08000000 @ 00000000 (usable)\n memory: 10000000 @ 20000000'], 123),
    'initrd_unaligned': (
        ['--append-env', 'BOOT_FLAGS=rd_start=0x80800100 rd_size=0x1000'],
        ['initrd start must be page aligned'], ['Initial ramdisk at'], 123),
    'initrd_beyond_memory': (
        ['--append-env', 'BOOT_FLAGS=rd_size=0x2000000 rd_start=0xAF000000'],
        ['Initrd extends beyond end of memory - disabling initrd'], ['Initial ramdisk at'], 123),
    'initrd_placed': (
        ['--append-env', 'BOOT_FLAGS=rd_start=0x80800000 rd_size=0x1000'],
        ['Initial ramdisk at: 0x80800000 (4096 bytes)'], [], 123),
    # The per-CPU TLB set-up runs at boot: it honours "ntlb=" and installs the refill handler.
    # Time starts on the tick counter: the jiffies clock source and the jiffies scheduler clock.
    # Time starts on jiffies; "wktmr" registers at time_init but is switched to only at the
    # file-system initcall, after the jiffies source's own registration.
    'time_starts_on_jiffies': (
        [],
        ['clocksource: wktmr: mask: 0xffffffffffffffff max_cycles: 0x63a1e71a3, max_idle_ns: 440795203123 ns\n',
         'sched_clock: 32 bits at 1kHz, resolution 1000000ns, wraps every 2147483647500000ns\n',
         'clocksource: jiffies: mask: 0xffffffff max_cycles: 0xffffffff, max_idle_ns: 1911260446275000 ns\n',
         'clocksource: Switched to clocksource wktmr\n',
         'No working init found.'],
        ['clocksource: Switched to clocksource jiffies'], 123),
    # An isolated CPU outside the possible ones: the error names the count, and the option is
    # left for the later passes (it reaches init's environment).
    'isolcpus_out_of_range': (
        ['--append-env', 'BOOT_FLAGS=isolcpus=5'],
        ['sched: Error, all isolcpus= values must be between 0 and ', '    isolcpus=5\n'],
        [], 123),
    'tlb_setup_at_boot_ntlb': (
        ['--append-env', 'BOOT_FLAGS=ntlb=16'],
        ['Restricting TLB to 16 entries', 'No working init found.'],
        [], 123),
    'dram_2048_split': (
        ['--env', 'DRAM0_SIZE=2048'],
        ['MEMC0 split: 1024 MB -> Vorex; 1024 MB -> extra tlmem',
         ' memory: 10000000 @ 00000000 (usable)',
         ' memory: 30000000 @ 20000000 (usable)',
         # Never over the kernel's RAM (0x20000000-0x4fffffff): the rest of DRAM0 lies above it.
         'tlmem: adding extra 1024 MB RESERVED region at 1280 MB (0x40000000@0x50000000)\n'],
        ['RESERVED region at 512 MB', 'overlaps kernel memory'], 123),
    'no_seal_uses_defaults': (
        ['--no-seal'],
        ['Fetching vars from bootloader... none present, using defaults.',
         'Probing system memory size... found 256 MB',
         ' memory: 10000000 @ 00000000 (usable)'] + CLEAN_END,
        ['found 0 vars'], 0),
    # Without firmware values the RAM is probed: a 64 MB board shows up as an alias at 64 MB.
    'no_seal_probe_finds_aliasing_ram': (
        ['--no-seal', '--env', 'DRAM0_SIZE=64'],
        ['Probing system memory size... found 64 MB', ' memory: 04000000 @ 00000000 (usable)',
         'No working init found.'],
        ['wraparound'], 124),
    # A 2 MB board aliases at 4 MB, so it is taken for 4 MB, and the check of the middle of
    # that finds the wrap.
    'wraparound_panic': (
        ['--no-seal', '--env', 'DRAM0_SIZE=2'],
        # The panic comes before any console exists (no firmware values, so no "earlycon"):
        # it only shows in that the boot stops.
        [],
        ['No working init found.', 'Run /sbin/init'], 124),
    # CPU identification and the exception set-up's options.
    'cpu_revision_line': (
        [],
        ['CPU0 revision is: 0002a044 (Talmerid TLMIPSC)\n', 'No working init found.'],
        ['FPU revision is:', 'Wait instruction disabled.'], 123),
    'ieee754_malformed': (
        ['--append-env', 'BOOT_FLAGS=ieee754=bogus'],
        ["Malformed early option 'ieee754'\n", 'No working init found.'],
        [], 123),
    'nowait_keeps_wait_out': (
        ['--append-env', 'BOOT_FLAGS=nowait'],
        ['Wait instruction disabled.\n', 'No working init found.'],
        ['Wait instruction disabled.\n' * 2], 123),
    'ebi_no_flash_on_default_board': (
        [],
        ['EBI: No flash devices detected\n', 'No working init found.'],
        ['EBI CS'], 123),
    'options_line': (
        [],
        ['Options: moca=0 sata=0 pcie=0 usb=0'],
        [], 123),
    # The strap word: bit 21 set means no SATA, bit 27 no USB; nothing else changes the line.
    'straps_sata_and_usb': (
        ['--straps', '0'],
        ['Options: moca=0 sata=1 pcie=0 usb=1'],
        [], 123),
    'straps_no_sata_only': (
        ['--straps', '0xF7FFFFFF'],
        ['Options: moca=0 sata=0 pcie=0 usb=1'],
        [], 123),
    'straps_no_usb_only': (
        ['--straps', '0x08000000'],
        ['Options: moca=0 sata=1 pcie=0 usb=0'],
        [], 123),
    # Another chip stops the boot before anything else is set up, with the firmware's exit after
    # its 2**31 barriers (about 86 s of virtual time).
    'foreign_chip_id_stops_boot': (
        ['--chip-id', '0x74250010'],
        ['PANIC: TLX5600 kernel cannot boot on TLX7425 chip.'],
        ['Options: ', 'Kernel command line', 'No working init found'], 1, 100),
    'foreign_five_digit_chip_id_stops_boot': (
        ['--chip-id', '0x07425010'],
        ['PANIC: TLX5600 kernel cannot boot on TLX74250 chip.'],
        ['Options: ', 'Kernel command line'], 1, 100),
    # The same product in its five-digit form is this kernel's chip.
    'five_digit_own_chip_id_boots': (
        ['--chip-id', '0x00560010'],
        ['Options: moca=0 sata=0 pcie=0 usb=0', 'No working init found'],
        ['cannot boot'], 123),

    # The command line: the built-in words, then the firmware's BOOT_FLAGS.
    'cmdline_builtin_only': (
        ['--env', 'BOOT_FLAGS=panic=-1'],
        ['Kernel command line: ' + BUILTIN + ' panic=-1\n',
         'Run /init as init process\n  with arguments:\n    /init\n'
         '  with environment:\n    HOME=/\n    TERM=vorex\n'],
        [], 123),
    'cmdline_root_after_builtin': (
        ['--env', 'BOOT_FLAGS=panic=-1 root=/dev/sda1'],
        ['Kernel command line: ' + BUILTIN + ' panic=-1 root=/dev/sda1\n'],
        [], 123),
    'cmdline_ubiroot': (
        ['--env', 'BOOT_FLAGS=panic=-1 ubiroot'],
        ['Kernel command line: ' + BUILTIN +
         ' panic=-1 ubiroot ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs\n',
         '  with arguments:\n    /init\n    ubiroot\n  with environment:\n'],
        [], 123),
    'cmdline_init_args_and_env': (
        ['--env', 'BOOT_FLAGS=foo=bar foo foo.bar=1 foo=baz'],
        ['  with arguments:\n    /init\n    foo\n'
         '  with environment:\n    HOME=/\n    TERM=vorex\n    foo=baz\n'],
        [], 123),
    # "debug" raises the console level, so the initcall timing lines of "initcall_debug" show,
    # each naming its function.
    'initcall_debug_lines': (
        ['--append-env', 'BOOT_FLAGS=debug initcall_debug'],
        ['calling  ', '+0x0/0x', ' @ ', 'initcall ', '+0x0/0x', ' returned ', ' usecs\n',
         'calling  (anonymous namespace)::kallsyms_init+0x0/0x', 'No working init found.'],
        ['calling  0x', 'initcall 0x'], 123),
    # Lines printed after the early option pass are filtered by the console level it set.
    'quiet_hides_info': (
        ['--append-env', 'BOOT_FLAGS=quiet'],
        ['Vorex version 4.8.3', 'Kernel panic - not syncing: No working init found.'],
        ['Run /sbin/init as init process'], 123),
    'cmdline_malformed_loglevel': (
        ['--env', 'BOOT_FLAGS=loglevel'],
        ["Malformed early option 'loglevel'\n", 'Kernel command line: '],
        [], 123),
    'cmdline_too_many_init_args': (
        ['--env', 'BOOT_FLAGS=earlycon=uart,mmio32,0x10406800 panic=-1 ' + ' '.join('w%d' % i for i in range(1, 35))],
        ["Kernel panic - not syncing: Too many boot init vars at `w33'"],
        ['Run /sbin/init'], 123),
    'cmdline_words_after_dashes': (
        ['--env', 'BOOT_FLAGS=panic=-1 a -- b=1 c root=/x'],
        ['  with arguments:\n    /init\n    a\n    b=1\n    c\n    root=/x\n'
         '  with environment:\n    HOME=/\n    TERM=vorex\n'],
        [], 123),
    # Boot memory: the zones of the default board, the Movable zone options and tlmem.
    # Boot memory handed over: the summary line, and the slab serves allocations from its own
    # start on (no stand-in refusal is logged).
    'memory_summary_line': (
        ['--env', 'DRAM0_SIZE=512'],
        ['Memory: ', 'K/524288K available (', 'K kernel code, ', 'K rwdata, ', 'K rodata, ', 'K init, ',
         'K bss, ', 'K reserved, 0K cma-reserved)\n', 'No working init found.'],
        ['STANDIN: kmalloc', 'STANDIN: kmem_cache_create', 'WARNING: at '], 123),
    'zones_default_board': (
        ['--env', 'DRAM0_SIZE=512'],
        ['tlmem: adding 192 MB RESERVED region at 64 MB (0x0c000000@0x04000000)\n',
         'Zone ranges:\n',
         '  Normal   [mem 0x0000000000000000-0x000000002fffffff]\n',
         'Movable zone start for each node\n',
         'Early memory node ranges\n',
         '  node   0: [mem 0x0000000000000000-0x000000000fffffff]\n',
         '  node   0: [mem 0x0000000020000000-0x000000002fffffff]\n',
         'Initmem setup node 0 [mem 0x0000000000000000-0x000000002fffffff]\n',
         'Built 1 zonelists in Zone order, mobility grouping on.  Total pages: 129920\n',
         'No working init found.'],
        ['  Node 0:'], 123),
    'zones_movablecore': (
        ['--env', 'DRAM0_SIZE=512', '--append-env', 'BOOT_FLAGS=movablecore=100M'],
        ['Movable zone start for each node\n  Node 0: 0x0000000029c00000\nEarly memory node ranges\n',
         'Built 1 zonelists in Zone order, mobility grouping on.  Total pages: 129920\n'],
        [], 123),
    'zones_kernelcore_beyond_memory': (
        ['--append-env', 'BOOT_FLAGS=kernelcore=2G'],
        ['Movable zone start for each node\nEarly memory node ranges\n', 'Built 1 zonelists'],
        ['  Node 0:'], 123),
    'bootmem_debug_lines': (
        ['--append-env', 'BOOT_FLAGS=bootmem_debug'],
        ['bootmem::init_bootmem_core nid=0 start=0 map=', 'bootmem::mark_bootmem_node nid=0 start=',
         'bootmem::alloc_bootmem_bdata nid=0 size=', 'No working init found.'],
        [], 123),
    'tlmem_dram_128_keeps_nothing': (
        ['--env', 'DRAM0_SIZE=128'],
        ['Using 128 MB + 0 MB RAM (from QBL)', 'Built 1 zonelists', 'No working init found.'],
        ['RESERVED region'], 123),
    'tlmem_disabled': (
        ['--append-env', 'BOOT_FLAGS=tlmem=0'],
        ['tlmem: disabling reserved memory\n', 'Built 1 zonelists'],
        ['RESERVED region'], 123),
    'tlmem_missing_suffix': (
        ['--append-env', 'BOOT_FLAGS=tlmem=16'],
        ["tlmem: ignoring invalid range '16' (is it missing an 'M' suffix?)\n",
         'tlmem: adding 192 MB RESERVED region at 64 MB'],
        [], 123),
    'tlmem_out_of_range': (
        ['--append-env', 'BOOT_FLAGS=tlmem=2G'],
        ["tlmem: argument '2G' is out of range, ignoring\n"],
        [], 123),
    'tlmem_too_many_regions': (
        ['--append-env', 'BOOT_FLAGS=tlmem=4M@16M tlmem=4M@24M tlmem=4M@32M tlmem=4M@40M'],
        ['tlmem: too many regions, ignoring extras\n',
         'tlmem: adding 4 MB RESERVED region at 16 MB (0x00400000@0x01000000)\n',
         'tlmem: adding 4 MB RESERVED region at 24 MB',
         'tlmem: adding 4 MB RESERVED region at 32 MB',
         'tlmem: adding 192 MB RESERVED region at 64 MB'],
        ['RESERVED region at 40 MB'], 123),
    'tlmem_outside_ram': (
        ['--append-env', 'BOOT_FLAGS=tlmem=16M@768M'],
        ['tlmem: adding 192 MB RESERVED region at 64 MB', 'Built 1 zonelists'],
        ['RESERVED region at 768 MB'], 123),
    # A console index that does not fit the console record (a short) names no console: the
    # option is refused once and the platform's ttyS0 stays the console.
    **{f'console_index_out_of_range_{v}': (
        ['--append-env', f'BOOT_FLAGS=console={v}'],
        [f'console={v}: index out of range, ignored\n', 'console [ttyS0] enabled', 'No working init found.'],
        ['Oops', 'Attempted to kill', 'index out of range, ignored\n' * 2], 123)
       for v in ('249427', '2147483647', '4294967295', 'ttyS40000')},
    # A kernel core smaller than the kernel's own bank (the first 256 MB) is raised to it, so the
    # Movable zone is the upper bank; the zones and the summary add up to the 512 MB of the map.
    **{f'zones_kernelcore_{v}_below_the_kernels_bank': (
        ['--env', 'DRAM0_SIZE=512', '--append-env', f'BOOT_FLAGS=debug kernelcore={v}'],
        [f"Movable zone: kernel core of {kb}K raised to the kernel's own 262144K\n",
         'Movable zone start for each node\n  Node 0: 0x0000000010000000\n',
         '  Normal zone: 65536 pages, LIFO batch:', '  Movable zone: 65536 pages, LIFO batch:',
         'K/524288K available (', 'No working init found.'],
        ['Oops', 'Oh boy', 'WARNING:'], 123)
       for v, kb in (('1M', 1024), ('64M', 65536), ('255M', 261120))},
    # Exactly the kernel's bank: the Movable zone starts above the hole, which counts only once.
    'zones_kernelcore_256M_is_the_kernels_bank': (
        ['--env', 'DRAM0_SIZE=512', '--append-env', 'BOOT_FLAGS=debug kernelcore=256M'],
        ['Movable zone start for each node\n  Node 0: 0x0000000010000000\n',
         '  Normal zone: 65536 pages, LIFO batch:', '  Movable zone: 65536 pages, LIFO batch:',
         'K/524288K available (', 'No working init found.'],
        ['Oops', 'Oh boy', 'raised to', 'WARNING:'], 123),
    # "mem=" selects from the memory the firmware reported: never the register window
    # (0x10000000-0x1fffffff) nor memory that is not there; the rest is refused.
    'mem_512M_skips_the_register_window': (
        ['--env', 'DRAM0_SIZE=512', '--append-env', 'BOOT_FLAGS=mem=512M'],
        ['mem=512M: 262144K outside the memory reported by the firmware, ignored\n',
         'User-defined physical RAM map:\n memory: 10000000 @ 00000000 (usable)\ntlmem: ',
         'K/262144K available (', 'No working init found.'],
        ['Oops', 'Attempted to kill', ' memory: 20000000 @ 00000000'], 123),
    **{f'mem_{v}_keeps_the_reported_banks': (
        ['--env', 'DRAM0_SIZE=512', '--append-env', f'BOOT_FLAGS=mem={v}'],
        [f'mem={v}: {kb}K outside the memory reported by the firmware, ignored\n',
         'User-defined physical RAM map:\n memory: 10000000 @ 00000000 (usable)\n'
         ' memory: 10000000 @ 20000000 (usable)\n',
         'K/524288K available (', 'No working init found.'],
        ['Oops', 'Attempted to kill', ' @ 10000000', ' memory: 20000000 @ 00000000'], 123)
       for v, kb in (('1G', 524288), ('2G', 1572864), ('0x80800001', 1581056))},
    'mem_600M_takes_part_of_the_upper_bank': (
        ['--env', 'DRAM0_SIZE=512', '--append-env', 'BOOT_FLAGS=mem=600M'],
        ['mem=600M: 262144K outside the memory reported by the firmware, ignored\n',
         'User-defined physical RAM map:\n memory: 10000000 @ 00000000 (usable)\n'
         ' memory: 05800000 @ 20000000 (usable)\n',
         'K/352256K available (', 'No working init found.'],
        ['Oops', 'Attempted to kill', ' @ 10000000'], 123),
    # A range without the kernel's own image: the image is added back to the map.
    'mem_range_above_the_kernel_keeps_its_image': (
        ['--env', 'DRAM0_SIZE=512', '--append-env', 'BOOT_FLAGS=mem=16M@0x20000000'],
        ['User-defined physical RAM map:\n memory: 01000000 @ 20000000 (usable)\n memory: ',
         ' (usable)\n memory: ', ' (usable after init)\n', 'No working init found.'],
        ['Oops', 'Attempted to kill'], 123),
    # Ranges too small to run in are refused as a whole: the firmware's map stays.
    'mem_too_small_keeps_the_firmware_map': (
        ['--env', 'DRAM0_SIZE=512', '--append-env', 'BOOT_FLAGS=mem=2M'],
        ['mem=: 2048K is less than the 4096K Vorex needs, ignored\n', 'K/524288K available (',
         'No working init found.'],
        ['Oops', 'Attempted to kill', 'User-defined physical RAM map'], 123),
    # Too little memory to run stops the boot with the minimum, before the allocators start. The
    # image itself, with its built-in archive, needs more than 2 MB of RAM to be loaded at all, so
    # 3 MB is the smallest case.
    **{f'dram0_{mb}mb_is_too_little': (
        ['--env', f'DRAM0_SIZE={mb}'],
        [f'Kernel panic - not syncing: Not enough memory: {mb * 1024}K usable, Vorex needs at least 4096K'],
        ['Oops', 'PID hash table', 'Attempted to kill'], 123)
       for mb in (3,)},
    # The minimum lets a 4 MB board start, but the image, the boot reservations and the unpacked
    # built-in archive (busybox) leave it too little; 10 MB is the smallest board that reaches init.
    'dram0_10mb_is_enough': (
        ['--env', 'DRAM0_SIZE=10'],
        ['Memory: ', 'K/10240K available (', 'No working init found.'],
        ['Oops', 'Not enough memory'], 123),
    'cmdline_requested_init_fails': (
        # An empty ramfs root without /init, so the init search reaches the requested program.
        ['--env', 'BOOT_FLAGS=x rdinit=/none root=0:0 rootfstype=ramfs init=/bin/sh y z'],
        ['Run /bin/sh as init process\n  with arguments:\n    /bin/sh\n    y\n    z\n',
         'Kernel panic - not syncing: Requested init /bin/sh failed (error -2).'],
        ['Run /sbin/init'], 123),
    # The default boot: /init (a "#!/bin/sh" script) runs busybox from the built-in tree as pid 1,
    # mounts /proc and /sys (whose root is then the sysfs root, inode 1) and leaves a shell on
    # ttyS0; when it exits, /init reports its status and powers the board off.
    'busybox_shell_on_ttyS0': (
        ['--input', os.path.join(HERE, 'busybox_shell.input')],
        ['Run /init as init process', 'BusyBox v', 'built-in shell (ash)', 'vorex:/# ', 'sum-42\n',
         'rc=0\n', 'script-is-/tmp/s\n', ' 1 /sys\n', 'exit\n'] + CLEAN_END,
        ['No working init found.', 'Failed to execute', "couldn't execute", 'exec-returned\n',
         'Oops', 'mounting sysfs on /sys failed', 'Kernel panic'], 0, 20),
    # /init's shell in its own session on ttyS0 (setsid, cttyhack): the settings are cooked, the
    # discipline edits the line cat reads, Ctrl-C ends cat, Ctrl-Z stops it until fg, Ctrl-D
    # ends it; leaving the shell ends the boot with /init's status line and the power-off.
    'job_control_on_ttyS0': (
        ['--input', os.path.join(HERE, 'job_control.input')],
        ['speed 115200 baud', 'icanon', ' echo ', 'abx\b \bc\nabc\n', '^C', 'Stopped', 'one-line\none-line\n'] + CLEAN_END,
        ['Oops', 'BUG:', 'Kernel panic'], 0, 30),
    # The process tools over /proc/<pid>: ps lists init and the console's shell by their command
    # lines and kernel threads by their names in brackets, pidof finds the shell, and finds /init as pid 1 by its
    # name, descriptor 0 is the console, top prints its summary, and a reader's own status shows
    # its memory and its two CPUs.
    'busybox_process_tools_read_proc': (
        ['--input', os.path.join(HERE, 'proc_pid_shell.input')],
        ['PID', '{init} /bin/sh /init\n', '[kthreadd]\n', ' sh\n', ' busybox ps\n', 'ps-rc=0\n', '\npidof-rc=0\n', '\n1\ninit-pid-rc=0\n', 'lrwx------', '/proc/self/fd/0 -> /dev/ttyS0\n',
         'Mem:', 'CPU:', 'top-rc=0\n', 'Name:\tcat\n', 'State:\tR (running)\n', 'PPid:\t',
         'Uid:\t0\t0\t0\t0\n', 'VmSize:', 'VmRSS:', 'Threads:\t1\n', 'CapEff:\t0000003fffffffff\n',
         'Cpus_allowed_list:\t0-1\n', '(cat) R ', 'exit\n'] + CLEAN_END,
        ['Oops', 'BUG:', 'ps-rc=1', 'top-rc=1', 'Kernel panic'], 0, 30),
    # No /init and an init= that does not exist: the built-in tree is not the root, and with the
    # built-in root= (no UBIFS volume on this board) the boot stops at the root mount.
    'rdinit_and_init_nonexistent': (
        ['--append-env', 'BOOT_FLAGS=rdinit=/nonexistent init=/nonexistent'],
        ['Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(8,1)'],
        ['BusyBox', 'Run /init as init process'], 123),
    # An option whose handler splits its value in place, yet leaves the word to init.
    'cmdline_split_option_reaches_init_whole': (
        ['--env', 'BOOT_FLAGS=initcall_blacklist=foo,bar'],
        ['  with environment:\n    HOME=/\n    TERM=vorex\n    initcall_blacklist=foo,bar\n'],
        [], 123),
    # The inode hash: one chain per 16 KB of kernel memory, or the number asked for (any base),
    # rounded up to a power of two.
    'inode_hash_from_memory': (
        [],
        ['Inode-cache hash table entries: 32768 (order: 5, 131072 bytes)\n', 'No working init found.'],
        ['WARNING:'], 123),
    'inode_hash_entries_option': (
        ['--append-env', 'BOOT_FLAGS=ihash_entries=1000'],
        ['Inode-cache hash table entries: 1024 (order: 0, 4096 bytes)\n', 'No working init found.'],
        ['Inode-cache hash table entries: 32768'], 123),
    'inode_hash_entries_option_hex': (
        ['--append-env', 'BOOT_FLAGS=ihash_entries=0x800'],
        ['Inode-cache hash table entries: 2048 (order: 1, 8192 bytes)\n', 'No working init found.'],
        ['Inode-cache hash table entries: 32768'], 123),
    # Working-set time stamps have 14 bits; above 16384 pages of RAM they count in buckets.
    'workingset_buckets_default_board': (
        [],
        ['workingset: timestamp_bits=14 max_order=17 bucket_order=3\n', 'No working init found.'],
        ['workingset: timestamp_bits=14 max_order=14'], 123),
    # The root mount, when the tree holds no /init ("rdinit=/none"). The built-in root is a UBI
    # volume, mounted by name; without UBIFS the mount fails and names the default device.
    'root_ubi_volume_unmountable_panics': (
        ['--append-env', 'BOOT_FLAGS=panic=-1 rdinit=/none'],
        ['VFS: Cannot open root device "ubi0:rootfs" or unknown-block(8,1): error -19\n',
         'Please append a correct "root=" boot option; here are the available partitions:\n',
         'Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(8,1)'],
        ['Waiting for root device', 'No filesystem could mount root'], 123),
    # A tmpfs root: mounted on /root, moved onto /, and the init search runs in the empty root.
    # No shell is reached in the empty root: the input is given only so that the end expected
    # stays the init search's panic.
    'root_tmpfs_mounted': (
        ['--append-env', 'BOOT_FLAGS=panic=-1 rdinit=/none root=0:0 rootfstype=tmpfs',
         '--input', os.path.join(HERE, 'shell_exit.input')],
        ['VFS: Mounted root (tmpfs filesystem) on device 0:', 'Run /sbin/init as init process',
         'No working init found.'],
        ['VFS: Cannot open root device', 'readonly'], 123),
    'root_tmpfs_read_only_with_ro': (
        ['--append-env', 'BOOT_FLAGS=panic=-1 rdinit=/none root=0:0 rootfstype=tmpfs ro',
         '--input', os.path.join(HERE, 'shell_exit.input')],
        ['VFS: Mounted root (tmpfs filesystem) readonly on device 0:', 'No working init found.'],
        ['VFS: Cannot open root device'], 123),
    # A disk that never appears: rootwait polls until the virtual-time limit stops the board.
    'root_wait_polls_until_stopped': (
        ['--append-env', 'BOOT_FLAGS=panic=-1 rdinit=/none rootwait root=/dev/sda1'],
        ['Waiting for root device /dev/sda1...\n'],
        ['Kernel panic', 'VFS: Cannot open root device'], 124, 8),
    'root_delay_waits_virtual_seconds': (
        ['--append-env', 'BOOT_FLAGS=panic=-1 rdinit=/none rootdelay=2'],
        ['Waiting 2 sec before mounting root device...\n',
         'VFS: Cannot open root device "ubi0:rootfs" or unknown-block(8,1): error -19\n'],
        [], 123, 12),
    # "rootwaitx" is not "rootwait": no waiting, the missing disk fails the mount at once.
    'root_waitx_is_not_rootwait': (
        ['--append-env', 'BOOT_FLAGS=panic=-1 rdinit=/none rootwaitx root=/dev/sda1'],
        ['VFS: Cannot open root device "sda1" or unknown-block(0,0): error -19\n',
         'Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)'],
        ['Waiting for root device'], 123),
    # ... and it reaches init as an argument.
    'root_waitx_reaches_init': (
        ['--append-env', 'BOOT_FLAGS=panic=-1 rootwaitx'],
        ['Run /init as init process\n  with arguments:\n    /init\n    rootwaitx\n'],
        [], 123),
    # --initrd: the firmware places the file below 64 MB and names it on the command line.
    'initrd_option_places_the_file': (
        ['--append-env', 'BOOT_FLAGS=rdinit=/none'],
        ['Initial ramdisk at: 0x83ffe000 (5000 bytes)\n', ' rd_start=0x83ffe000 rd_size=5000\n'],
        [], 123),
    'workingset_64mb_needs_no_buckets': (
        ['--env', 'DRAM0_SIZE=64'],
        ['workingset: timestamp_bits=14 max_order=14 bucket_order=0\n', 'No working init found.'],
        ['bucket_order=3'], 123),
    # The resource tree of the default board as root reads it: both RAM banks, the image under
    # the first bank only, the tlmem region, the UARTs' "serial" claims and the Ethernet MAC.
    'proc_iomem_default_board': (
        ['--input', os.path.join(HERE, 'proc_iomem_shell.input')],
        ['00000000-0fffffff : System RAM\n  00', ' : Kernel code\n  0', ' : Kernel data\n  04000000-0fffffff : tlmem.0\n'
         '10406800-1040681f : serial\n10406840-1040685f : serial\n10406880-1040689f : serial\n',
         '20000000-2fffffff : System RAM\niomem-rc=0\n', 'ioports-rc=0\n'] + CLEAN_END,
        ['Oops', 'BUG:', '20000000-2fffffff : System RAM\n  '], 0, 30),
    # The shell's forced power-off, halt and reboot: the kernel's last words, then the model's end
    # (0 for power-off and halt, the reboot status 123, or a second boot with --on-reboot boot).
    'busybox_poweroff_f_ends_with_0': (
        ['--input', os.path.join(HERE, 'busybox_poweroff_f.input')],
        ['vorex:/# ', 'reboot: Power down\n'], ['Kernel panic', 'Oops', 'BUG:'], 0, 20),
    'busybox_halt_f_ends_with_0': (
        ['--input', os.path.join(HERE, 'busybox_halt_f.input')],
        ['vorex:/# ', 'reboot: System halted\n'], ['Kernel panic', 'Oops', 'BUG:'], 0, 20),
    'busybox_reboot_f_ends_with_123': (
        ['--input', os.path.join(HERE, 'busybox_reboot_f.input')],
        ['vorex:/# ', 'reboot: Restarting system\n'], ['Kernel panic', 'Oops', 'BUG:', 'with command'], 123, 20),
    'busybox_reboot_f_boots_again': (
        ['--on-reboot', 'boot', '--input', os.path.join(HERE, 'busybox_reboot_f.input')],
        ['Vorex version ', 'reboot: Restarting system\n', 'Vorex version '], ['Kernel panic', 'Oops'], 124, 8),
    # The grace-period threads' real-time priority is capped at 99, and the threads still run.
    'rcu_kthread_prio_is_limited': (
        ['--append-env', 'BOOT_FLAGS=rcutree.kthread_prio=120'],
        ['rcu_spawn_gp_kthread(): Limited prio to 99 from 120\n', 'No working init found.'],
        [], 123),
    # busybox renice through setpriority, inherited by a child, and the stat file's priority and nice.
    'busybox_renice_and_stat': (
        ['--input', os.path.join(HERE, 'nice_shell.input')],
        ['cat-prio=27 cat-nice=7\n', 'renice-rc=0\n', 'sh-prio=24 sh-nice=4\n'] + CLEAN_END,
        ['Oops', 'BUG:', 'Kernel panic'], 0, 20),
    # Busybox over /sys: the kernel directory's files, the serial port's platform device bound
    # to its driver, mdev building /dev from the class devices' numbers, the clock source and
    # clock event files, a workqueue's files, a written "add" that sends one event, and the
    # image's build-identifier note.
    'busybox_reads_sysfs': (
        ['--input', os.path.join(HERE, 'busybox_sysfs.input')],
        ['\n1\nm1\n', 'bytes=11 m3\n',
         'DRIVER=serial8250\nMODALIAS=platform:serial8250\nm4\n',
         '../../devices/platform/serial8250.0/tty/ttyS0\nm5\n',
         "ls: /dev/ttyS3: No such file or directory\n", '4,  67 ', '/dev/ttyS3\nm6\n',
         'wktmr\nwktmr \nm8\n', 'write error: No such device\nm9\n',
         'write error: Device or resource busy\nm10\n', 'MIPS\nm11\n',
         '0\n1\n', 'write error: Invalid argument\nm13\n', 'step=1 m16\n',
         ' 04 00 00 00 14 00 00 00 03 00 00 00 47 4e 55 00\nm17\n', 'size=36 m18\n'] + CLEAN_END,
        ['Oops', 'BUG:', 'not found', 'Kernel panic'], 0, 30),
    # busybox's adjtimex: unsynchronised at boot (status 64, return value 5), the tick and the
    # frequency read back (the frequency clamped to 500 ppm), a tick out of range refused; an
    # "ntp_tick_adj=" value that would not fit once scaled is not taken and reaches init.
    'busybox_adjtimex_reads_and_sets': (
        ['--append-env', 'BOOT_FLAGS=ntp_tick_adj=4294967296',
         '--input', os.path.join(HERE, 'ntp_adjtimex_shell.input')],
        ['    status:       64 (', '    return value: 5 (', 'adj-rc=0\n', 'tick:         11000 us\n',
         'tick-rc=0\n', 'freq.adjust:  32768000 (', 'freq-rc=0\n', 'Invalid argument\n',
         'bad-rc=1\n',
         'env-adj=4294967296\n'] + CLEAN_END,
        ['Oops', 'BUG:', 'adj-rc=1', 'Kernel panic'], 0, 30),
    # /proc/cpuinfo and the CPU devices from busybox: a block per online CPU (CPU 0's starting
    # with the system type), the system-wide CPU files, CPU 1 offline and back through its
    # "online" file (nproc, /proc/cpuinfo and /proc/stat follow; its topology goes and comes), CPU 0
    # refused, bad text refused, the hotplug states, and the platform device's files in order.
    'busybox_cpu_devices_and_cpuinfo': (
        ['--input', os.path.join(HERE, 'cpu_sysfs_shell.input')],
        ['np=2\n', 'system type\t\t: ', 'machine\t\t\t: Unknown\nprocessor\t\t: 0\ncpu model\t\t: Talmerid TLMIPSC V',
         '\nBogoMIPS\t\t: ', '\ncpu MHz\t\t\t: 100.000\nwait instruction\t: yes\n',
         'isa\t\t\t: mips1 mips2 mips32r1\n', 'VCEI exceptions\t\t: not available\n\nprocessor\t\t: 1\n',
         'VCEI exceptions\t\t: not available\n\n', 'n=2 step-1\n',
         'cpu0        hotplug     kernel_max  online      present\n'
         'cpu1        isolated    offline     possible    uevent\n',
         'cpu0:\nhotplug    online     subsystem  topology   uevent\n',
         'cpu0/topology:\ncore_id               core_siblings_list    thread_siblings\n'
         'core_siblings         physical_package_id   thread_siblings_list\nstep-2\n',
         'on=0-1 off=[] max=1 pr=0-1 sib=', ' step-3\n',
         'w0=0 on=0 off=1 c1=0\nhotplug    online     subsystem  uevent\nstep-4\n',
         'n=1 first=system type stat1=0 step-5\n', 'w1=0 on=0-1 n=2 stat1=1\n', 'thread_siblings_list\nstep-6\n',
         'cpu0-rc=1\n', 'Invalid argument\nx-rc=1 step-7\n', 'states= 0: offline/121: online st=121 step-8\n',
         'cache_max_writeback', 'chip_id', 'tlmem.0', 'tlmipsc_core_regs', 'unaligned_fp_count',
         'Talmerid TLMIPSC\n64\n256\n1\n1\n0x', 'step-9\n', 'Invalid argument\ndiv3-rc=1\n',
         'tlmem.9: No such file or directory\nstep-10\n'] + CLEAN_END,
        ['Oops', 'BUG:', 'not found', 'topology_init: register_cpu', 'Kernel panic'], 0, 30),
    # A shell running on CPU 1 takes CPU 1 down, through its hotplug target and then through its
    # "online" file: each time it is moved to CPU 0, its write succeeds and it goes on printing
    # on the console; CPU 1 comes back in between through the other file, and at the end; the
    # "online" file follows the target file's changes.
    'cpu1_taken_down_from_a_task_on_it': (
        ['--input', os.path.join(HERE, 'cpu_self_offline_shell.input')],
        ['c=1\n', 't0=0 on=0 c1=0\nstep-1\n', 'w1=0 on=0-1 step-2\n', 'c=1\n', 'o0=0 on=0\nstep-3\n',
         't121=0 on=0-1 c1=1 step-4\n'] + CLEAN_END,
        ['Oops', 'BUG:', 'Kernel panic'], 0, 20),
    # /proc/irq/62 of the console's line: CPU 0 by default, then CPU 1 after a write of "2" (the
    # typing that follows is counted in CPU 1's column only), back to the default after "0"; a
    # per-CPU line's affinity cannot be written; the spurious counts start clean.
    'proc_irq_smp_affinity_moves_the_console_line': (
        ['--input', os.path.join(HERE, 'irq_affinity_shell.input')],
        ['1\ncount ', 'unhandled 0\n', 'step-1\n', 'cpu1-took-it\n', '1\n1\nstep-3\n',
         'Input/output error\nipi-rc=1\n'] + CLEAN_END,
        ['Oops', 'BUG:', 'Kernel panic'], 0, 30),
    # "threadirqs": every line that is not per-CPU gets its handler thread, and the system still
    # reaches its shell.
    'threadirqs_boot_threads_the_lines': (
        ['--append-env', 'BOOT_FLAGS=threadirqs', '--input', os.path.join(HERE, 'threadirqs_shell.input')],
        ['vorex:/# ', '[irq/62-serial]', 'ps-rc=0\n'] + CLEAN_END,
        ['Oops', 'BUG:', 'Kernel panic'], 0, 30),
    # The symbol table and the embedded configuration read from the shell.
    'kallsyms_and_config_from_the_shell': (
        ['--input', os.path.join(HERE, 'kallsyms_shell.input')],
        ['\n1\nroot-sees-address\nstep-1\n', '\nsize-matches\nstep-2\n', '\n5\n0\nstep-3\n',
         '\nCMAKE_BUILD_TYPE=Release\n1\nstep-4\n'] + CLEAN_END,
        ['Oops', 'BUG:', 'Kernel panic'], 0, 30),
}


TIME_PREFIX = re.compile(r'^\[ *\d+\.\d{6}\] ', re.M)

# Every boot is bounded by virtual time (the case's limit). Host time only stops a wedged model:
# far beyond the few seconds a boot takes on an idle machine, stretched by VOREX_HOST_TIME_SCALE.
HOST_BACKSTOP = 600 * float(os.environ.get('VOREX_HOST_TIME_SCALE', '1'))


def stamp_of(raw, text):
    """The time stamp, in seconds, of the first console line that contains text."""
    for line in raw.split('\n'):
        m = re.match(r'^\[ *(\d+\.\d{6})\] ', line)
        if m and text in line:
            return float(m.group(1))
    return None


def strip_times(out):
    """The console's lines without their time stamps."""
    return TIME_PREFIX.sub('', out)


def main():
    if sys.argv[1:] == ['--list']:
        print(';'.join(CASES))
        return 0
    if sys.argv[1:] == ['--list-test-image']:
        print(';'.join(TEST_IMAGE_CASES))
        return 0
    if sys.argv[1:] == ['--list-guards']:
        print(';'.join(GUARDS))
        return 0
    board, image, name = sys.argv[1:4]
    extra, timed = [], TIMED.get(name)
    if name in GUARDS or name in CHECKED_GUARDS:
        name, extra, bounds = {**GUARDS, **CHECKED_GUARDS}[name]
        timed = TIMED.get(name)
        if bounds:
            timed = timed[:2] + bounds
    opts, expect, absent, code, *limit = {**CASES, **TEST_IMAGE_CASES}[name]
    opts = opts + extra
    max_time = limit[0] if limit else DEFAULT_MAX_TIME
    # Both images' boot reaches busybox's shell; cases that give the console no input of
    # their own leave it at once, and /init then powers the board off: a case that provokes no
    # panic of its own now wants that clean end (and no death of init) instead of a panic.
    if os.path.basename(image) in ('vorex', 'vorex-test') and '--input' not in opts:
        opts = opts + ['--input', os.path.join(HERE, 'shell_exit.input')]
        # (An in-kernel case's selection usually ends the boot by a restart of its own, and an
        # "rdinit=" other than /init does not reach the shell.)
        reached_init = any('No working init found' in t for t in expect)
        runs_a_case = any('ktest=' in o or 'rdinit=' in o for o in opts)
        until_init = [re.sub(r'(Kernel panic - not syncing: )?No working init found.*', '', t, flags=re.S)
                      for t in expect]
        expects_panic = any('Kernel panic' in t or 'not syncing' in t for t in until_init)
        if (code == 123 or (code == 124 and reached_init)) and not runs_a_case and not expects_panic:
            expect = [t for t in until_init if t] + CLEAN_END
            absent = [t for t in absent if t != 'Attempted to kill'] + ['Attempted to kill']
            code = 0
    # The platform waits 180 s before rebooting after a panic; cases that do not choose reboot at once.
    if not any('panic=' in o for o in opts):
        opts = opts + ['--append-env', 'BOOT_FLAGS=panic=-1']
    tmp = tempfile.TemporaryDirectory()
    cmd = [board, '--max-time', str(max_time), '--max-host-time', str(HOST_BACKSTOP),
           '--console', 'stdio'] + opts + [image]
    if name in STATS:
        cmd = [cmd[0], '--stats'] + cmd[1:]
    uart1 = os.path.join(tmp.name, 'uart1')
    if name in UART1:
        cmd = [cmd[0], '--uart1', uart1] + cmd[1:]
    if name in INITRD:
        cmd = [cmd[0], '--initrd', INITRD[name](image, tmp.name)] + cmd[1:]
    trace_file = os.path.join(tmp.name, 'trace')
    if name in TRACED:
        # Only the end of the run, where the reset is: the model keeps the last instructions raw
        # and writes them at exit, so the boot costs no formatting of a whole trace.
        cmd = [cmd[0], '--trace', trace_file, '--trace-last', str(TRACE_LAST)] + cmd[1:]
    run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True,
                         timeout=HOST_BACKSTOP + 60)
    raw = run.stdout.decode('latin-1').replace('\r\n', '\n')
    out = strip_times(raw)
    ok = True
    if name in TRACED:
        with open(trace_file, encoding='latin-1') as f:
            trace = f.read()
        for fault in TRACED[name](trace):
            print('trace: ' + fault)
            ok = False
    if name in UART1:
        line1 = ''
        if os.path.exists(uart1):
            with open(uart1, encoding='latin-1') as f:
                line1 = strip_times(f.read().replace('\r\n', '\n'))
        pos = 0
        for text in UART1[name]:
            at = line1.find(text, pos)
            if at < 0:
                print(f'missing on UART 1 (in order): {text!r}')
                ok = False
            else:
                pos = at + len(text)
        if not ok:
            print('--- UART 1:\n' + line1[-4000:])
    if name in STATS:
        m = re.search(r'vorex-board: (\d+) insns, ([\d.]+) s virtual', run.stderr.decode('latin-1'))
        if not m:
            print('stats: no instruction count on stderr')
            ok = False
        else:
            insns, seconds = int(m.group(1)), float(m.group(2))
            share = insns / (seconds * 100e6)
            print(f'stats: {insns} instructions in {seconds} s virtual: {share:.3%} of one CPU')
            if share > STATS[name]:
                print(f'stats: more than {STATS[name]:.0%} of one CPU')
                ok = False
    if timed:
        first, second, least, most = timed
        stamps = [stamp_of(raw, text) for text in (first, second)]
        if None in stamps:
            print(f'timing: a line is missing: {first!r} / {second!r}')
            ok = False
        elif not least <= stamps[1] - stamps[0] <= most:
            print(f'timing: {stamps[1] - stamps[0]:.6f} s between the lines, expected {least} to {most} s')
            ok = False
    pos = 0
    for text in expect:
        at = out.find(text, pos)
        if at < 0:
            print(f'missing (in order): {text!r}')
            ok = False
        else:
            pos = at + len(text)
    for text in absent:
        if text in out:
            print(f'unexpected: {text!r}')
            ok = False
    # A kernel bug report (one CPU scheduling while atomic, a bad page) fails every case that
    # does not provoke it on purpose.
    for line in out.split('\n'):
        if 'BUG:' in line and not any(text in line for text in expect):
            print(f'unexpected kernel bug report: {line!r}')
            ok = False
            break
    if run.returncode != code:
        print(f'exit code {run.returncode}, expected {code}')
        ok = False
    if not ok:
        print('--- command:', ' '.join(cmd))
        print('--- console:\n' + out)
        print('--- stderr:\n' + run.stderr.decode('latin-1')[-4000:])
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
