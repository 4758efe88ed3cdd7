// The kernel's built-in parameter table, in the order the parameters are listed for users.
//
// The table is one array in the "__param" section (between __start___param and __stop___param).
// Each record points at storage owned by its subsystem; where that subsystem is not built yet
// the storage is a private variable of this file.
#include <vorex/moduleparam.h>

// Lays out the kernel's built-in parameter records as one constant array placed in the "__param"
// section, so the records already exist before any code runs. Each record, built by the P macro,
// joins a user-facing name to an ops table that reads and writes the value, an octal access mode,
// a flags value and an arg pointer to the value's storage. Scalar parameters point straight at a
// variable. String parameters point at a const descriptor that gives a fixed buffer and its size.
// Array parameters point at a const descriptor that gives capacity, element size, an optional
// count, per-element ops and the storage. initcall_debug is the one target declared extern and
// defined outside this file; every other target is a static here, so each starts as zero, false or
// null until a parameter sets it.
extern bool initcall_debug;

// STANDIN: storage of the parameters whose subsystems are not built yet. Each moves to its
// owner, which then declares it here instead. Parameters whose owners define a type of their
// own use the closest standard type until then.
static bool param_crash_kexec_post_notifiers;
// Each storage variable's type has to match the ops its record names. panic_on_warn is an int read
// and written through param_ops_int, so changing its width without changing the ops in the table
// would make the handler touch the wrong number of bytes.
static int param_panic_on_warn;
static int param_pause_on_oops;
// Names without a dot, such as "panic" here and "consoleblank" further down, carry no prefix in
// the table, and their variables are just param_ followed by the plain name.
static int param_panic;
// Dotted names map the dot to a double underscore in the variable name, so
// "workqueue.debug_force_rr_cpu" is stored in param_workqueue__debug_force_rr_cpu.
static bool param_workqueue__debug_force_rr_cpu;
// Like every static in this file, this bool is zero-initialised, so the parameter reads as false
// until a value is set for it.
static bool param_workqueue__power_efficient;
static bool param_workqueue__disable_numa;
static bool param_printk__always_kmsg_dump;
static bool param_printk__console_suspend;
static bool param_printk__time;
static bool param_printk__ignore_loglevel;
static int param_spurious__irqfixup;
static bool param_spurious__noirqdebug;
// The two rcupdate stall records are mode 0644: the owner may read and write, and everyone else
// may only read.
static int param_rcupdate__rcu_cpu_stall_timeout;
static int param_rcupdate__rcu_cpu_stall_suppress;
// rcu_normal_after_boot, rcu_normal and rcu_expedited are given mode 0, so their records grant no
// read or write permission bits to anyone, unlike the two stall settings above.
static int param_rcupdate__rcu_normal_after_boot;
static int param_rcupdate__rcu_normal;
static int param_rcupdate__rcu_expedited;
// unsigned long pairs with param_ops_ulong here, while qlowmark, qhimark and blimit below are
// signed long with param_ops_long; keep each variable's signedness and its record's ops in step
// when editing either.
static unsigned long param_rcutree__jiffies_till_sched_qs;
static bool param_rcutree__rcu_kick_kthreads;
static unsigned long param_rcutree__jiffies_till_next_fqs;
static unsigned long param_rcutree__jiffies_till_first_fqs;
static long param_rcutree__qlowmark;
static long param_rcutree__qhimark;
static long param_rcutree__blimit;
static int param_rcutree__kthread_prio;
static int param_rcutree__rcu_fanout_leaf;
static bool param_rcutree__rcu_fanout_exact;
static bool param_rcutree__dump_tree;
// irqtime, module_blacklist and fb.lockless_register_fb are the three records with mode 0400,
// readable only by the owner and writable by no one.
static int param_irqtime;
// The record stores the address of this pointer, not of a buffer, so param_ops_charp works on the
// pointer variable itself; being static, it starts null.
static char * param_module_blacklist;
// Paired with param_ops_bint rather than param_ops_bool, so its value is held in an int; its
// record has mode 0.
static int param_nomodule;
// The only record that uses param_ops_bool_enable_only; its storage is a plain bool like the other
// boolean parameters.
static bool param_module__sig_enforce;
static bool param_ignore_rlimit_data;
static unsigned int param_fscache__debug;
static unsigned int param_fscache__defer_create;
static unsigned int param_fscache__defer_lookup;
static unsigned long param_nfs__nfs_access_max_cachesize;
static bool param_nfs__enable_ino64;
static bool param_nfs__recover_lost_locks;
// unsigned short storage pairs with param_ops_ushort, so the variable cannot hold values above
// 65535; nfs.max_session_slots, nfs.callback_tcpport and nfsv4.layoutstats_timer use the same
// pair.
static unsigned short param_nfs__send_implementation_id;
static unsigned short param_nfs__max_session_slots;
// The buffer length and the size in the descriptor below must agree; with a terminating NUL this
// 64-byte buffer holds at most 63 characters.
static char param_nfs__nfs4_unique_id_buf[64];
// The record's arg points at this const descriptor rather than at the buffer, and its mode 0600
// gives read and write to the owner only.
static const struct param_string param_nfs__nfs4_unique_id_str = {64, param_nfs__nfs4_unique_id_buf};
static bool param_nfs__nfs4_disable_idmapping;
static int param_nfs__nfs_idmap_cache_timeout;
static unsigned short param_nfs__callback_tcpport;
static unsigned short param_nfsv4__layoutstats_timer;
static unsigned int param_nfs_layout_nfsv41_files__dataserver_timeo;
static unsigned int param_nfs_layout_nfsv41_files__dataserver_retrans;
static unsigned long param_lockd__nlm_max_connections;
static bool param_lockd__nsm_use_hostnames;
// lockd's port settings are int with param_ops_int, unlike nfs.callback_tcpport, which is unsigned
// short; each record must use the ops that fit its own variable.
static int param_lockd__nlm_tcpport;
static int param_lockd__nlm_udpport;
static unsigned long param_lockd__nlm_timeout;
static unsigned long param_lockd__nlm_grace_period;
static bool param_cifs__enable_oplocks;
// cifs.cifs_max_pending is mode 0644, while the three cifs settings after it are mode 0.
static unsigned int param_cifs__cifs_max_pending;
static unsigned int param_cifs__cifs_min_small;
static unsigned int param_cifs__cifs_min_rcv;
static unsigned int param_cifs__CIFSMaxBufSize;
static unsigned int param_fuse__max_user_congthresh;
static unsigned int param_fuse__max_user_bgreq;
static bool param_cryptomgr__notests;
static unsigned long param_block__events_dfl_poll_msecs;
// Its record is the only one in the table with a nonzero flags value (1), and it is mode 0400.
static bool param_fb__lockless_register_fb;
static int param_sysrq__sysrq_downtime_ms;
// Holds up to 20 u16 values, 40 bytes in all; the count variable declared after it belongs with
// this array.
static u16 param_sysrq__reset_seq[20];
static unsigned int param_sysrq__reset_seq_num;
// The descriptor lists capacity 20, element size sizeof(u16), the address of
// param_sysrq__reset_seq_num, per-element ops param_ops_ushort and the storage. It is the only
// array descriptor here that passes a count variable; the others pass nullptr.
static const struct param_array param_sysrq__reset_seq_arr = {20, sizeof(u16), &param_sysrq__reset_seq_num, &param_ops_ushort, param_sysrq__reset_seq};
static unsigned int param_keyboard__brl_nbchords;
static unsigned int param_keyboard__brl_timeout;
static int param_vt__underline;
static int param_vt__italic;
static int param_vt__color;
// The three vt colour arrays each hold 16 unsigned char values, handled per element by
// param_ops_byte, and pass no count variable; their lengths and the 16 in each descriptor must
// match.
static unsigned char param_vt__default_blu[16];
static const struct param_array param_vt__default_blu_arr = {16, sizeof(unsigned char), nullptr, &param_ops_byte, param_vt__default_blu};
static unsigned char param_vt__default_grn[16];
static const struct param_array param_vt__default_grn_arr = {16, sizeof(unsigned char), nullptr, &param_ops_byte, param_vt__default_grn};
static unsigned char param_vt__default_red[16];
static const struct param_array param_vt__default_red_arr = {16, sizeof(unsigned char), nullptr, &param_ops_byte, param_vt__default_red};
// consoleblank is the only record with mode 0444, readable by all and writable by none.
static int param_consoleblank;
static int param_vt__cur_default;
static int param_vt__global_cursor_default;
static int param_vt__default_utf8;
// The 8250_core and 8250 records name separate variables, so setting 8250.nr_uarts leaves
// param_8250_core__nr_uarts unchanged, and the reverse.
static unsigned int param_8250_core__skip_txen_test;
static unsigned int param_8250_core__nr_uarts;
static unsigned int param_8250_core__share_irqs;
static unsigned int param_8250__skip_txen_test;
static unsigned int param_8250__nr_uarts;
static unsigned int param_8250__share_irqs;
// Both rng_core quality values are unsigned short with param_ops_ushort and mode 0644.
static unsigned short param_rng_core__default_quality;
static unsigned short param_rng_core__current_quality;
// The 256-byte buffer fits a firmware_class.path of at most 255 characters plus its terminator;
// the record is mode 0644.
static char param_firmware_class__path_buf[256];
static const struct param_string param_firmware_class__path_str = {256, param_firmware_class__path_buf};
static int param_loop__max_part;
static int param_loop__max_loop;
static bool param_scsi_mod__use_blk_mq;
static unsigned int param_scsi_mod__scsi_logging_level;
static int param_scsi_mod__eh_deadline;
static unsigned int param_scsi_mod__inq_timeout;
// The 7-byte scsi_mod.scan buffer leaves room for 6 characters plus a NUL; lengthening it means
// changing both this array and the 7 in the descriptor below.
static char param_scsi_mod__scan_buf[7];
static const struct param_string param_scsi_mod__scan_str = {7, param_scsi_mod__scan_buf};
// The only unsigned long long parameter, paired with param_ops_ullong.
static unsigned long long param_scsi_mod__max_luns;
static int param_scsi_mod__default_dev_flags;
// scsi_mod.dev_flags has a 256-byte buffer and mode 0, unlike every other scsi_mod record, which
// is 0644.
static char param_scsi_mod__dev_flags_buf[256];
static const struct param_string param_scsi_mod__dev_flags_str = {256, param_scsi_mod__dev_flags_buf};
static int param_sr_mod__xa_test;
static int param_sg__allow_dio;
static int param_sg__def_reserved_size;
static int param_sg__scatter_elem_sz;
static int param_libata__atapi_an;
static int param_libata__allow_tpm;
static int param_libata__noacpi;
static int param_libata__ata_probe_timeout;
static int param_libata__dma;
static int param_libata__ignore_hpa;
static int param_libata__fua;
static int param_libata__atapi_passthru16;
static int param_libata__atapi_dmadir;
static int param_libata__atapi_enabled;
// libata.force gets the largest string buffer in the file, 4096 bytes, so up to 4095 characters;
// its record is mode 0, while the other libata records are 0644.
static char param_libata__force_buf[4096];
static const struct param_string param_libata__force_str = {4096, param_libata__force_buf};
static unsigned int param_libahci__devslp_idle_timeout;
static int param_libahci__ahci_em_messages;
static int param_libahci__ignore_sss;
static int param_libahci__skip_host_reset;
// The only record with mode 0200: the owner may write it, but nobody may read it. Like the other
// char pointer parameters, it starts null.
static char * param_block2mtd__block2mtd;
static int param_tlmdstb_nand__wp_on;
// ubi.fm_debug and ubi.mtd are mode 0, while ubi.fm_autoconvert between them is 0644.
static bool param_ubi__fm_debug;
static bool param_ubi__fm_autoconvert;
static char * param_ubi__mtd;
// All six cdrom flags are bools with param_ops_bool and mode 0.
static bool param_cdrom__mrw_format_restart;
static bool param_cdrom__check_media_type;
static bool param_cdrom__lockdoor;
static bool param_cdrom__autoeject;
static bool param_cdrom__autoclose;
static bool param_cdrom__debug;
// usbcore mixes int, bool and unsigned int storage; each record's ops follows its own variable,
// such as param_ops_uint for usbfs_memory_mb and param_ops_bool for usbfs_snoop.
static int param_usbcore__autosuspend;
static bool param_usbcore__nousb;
static bool param_usbcore__use_both_schemes;
static bool param_usbcore__old_scheme_first;
static int param_usbcore__initial_descriptor_timeout;
static bool param_usbcore__blinkenlights;
static int param_usbcore__authorized_default;
static unsigned int param_usbcore__usbfs_memory_mb;
static unsigned int param_usbcore__usbfs_snoop_max;
static bool param_usbcore__usbfs_snoop;
// The ehci_tlmd records are mode 0644, while both ohci_tlmd records below are mode 0.
static bool param_ehci_tlmd__ignore_oc;
static unsigned int param_ehci_tlmd__park;
static int param_ehci_tlmd__log2_irq_thresh;
static bool param_ohci_tlmd__no_handshake;
static bool param_ohci_tlmd__distrust_firmware;
// The 128-byte buffer holds a usb_storage.quirks value of up to 127 characters; mode 0644.
static char param_usb_storage__quirks_buf[128];
static const struct param_string param_usb_storage__quirks_str = {128, param_usb_storage__quirks_buf};
static unsigned int param_usb_storage__delay_use;
static int param_usb_storage__swi_tru_install;
static unsigned int param_usb_storage__option_zero_cd;
static unsigned int param_mousedev__tap_time;
static unsigned int param_mousedev__yres;
static unsigned int param_mousedev__xres;
static int param_ir_kbd_i2c__debug;
// tuner_xc2028 keeps firmware_name (30 bytes) and audio_std (8 bytes) as strings, both mode 0.
// xc4000.audio_std further down is an int, so the two drivers' audio_std parameters take different
// handlers.
static char param_tuner_xc2028__firmware_name_buf[30];
static const struct param_string param_tuner_xc2028__firmware_name_str = {30, param_tuner_xc2028__firmware_name_buf};
static char param_tuner_xc2028__audio_std_buf[8];
static const struct param_string param_tuner_xc2028__audio_std_str = {8, param_tuner_xc2028__audio_std_buf};
static int param_tuner_xc2028__no_poweroff;
static int param_tuner_xc2028__debug;
// 64 int slots per tuner_simple input array, each element parsed by param_ops_int; with no count
// variable, the number of values supplied is not stored in this file.
static int param_tuner_simple__dtv_input[64];
static const struct param_array param_tuner_simple__dtv_input_arr = {64, sizeof(int), nullptr, &param_ops_int, param_tuner_simple__dtv_input};
static int param_tuner_simple__atv_input[64];
static const struct param_array param_tuner_simple__atv_input_arr = {64, sizeof(int), nullptr, &param_ops_int, param_tuner_simple__atv_input};
// The only record with mode 0664, which adds group write to the usual 0644.
static int param_tuner_simple__offset;
static int param_tuner_simple__debug;
static int param_mt20xx__radio_antenna;
static int param_mt20xx__tv_antenna;
static int param_mt20xx__optimize_vco;
static int param_mt20xx__debug;
static int param_tda8290__deemphasis_50;
static int param_tda8290__debug;
static int param_tea5767__debug;
static int param_tea5761__debug;
static int param_tda9887__adjust;
static int param_tda9887__qss;
static int param_tda9887__port2;
static int param_tda9887__port1;
static int param_tda9887__debug;
static int param_tda827x__debug;
static int param_tda18271__cal;
static int param_tda18271__debug;
static int param_xc5000__no_poweroff;
static int param_xc5000__debug;
// Same 30-byte size as tuner_xc2028's firmware name buffer, and also mode 0.
static char param_xc4000__firmware_name_buf[30];
static const struct param_string param_xc4000__firmware_name_str = {30, param_xc4000__firmware_name_buf};
// An int with param_ops_int, unlike the string-typed tuner_xc2028.audio_std.
static int param_xc4000__audio_std;
static int param_xc4000__no_poweroff;
static int param_xc4000__debug;
// All twelve dvb_core settings are int with param_ops_int and mode 0644.
static int param_dvb_core__dvbdev_debug;
static int param_dvb_core__debug;
static int param_dvb_core__dvb_demux_feed_err_pkts;
static int param_dvb_core__dvb_demux_speedcheck;
static int param_dvb_core__dvb_demux_tscheck;
static int param_dvb_core__cam_debug;
static int param_dvb_core__dvb_mfe_wait_time;
static int param_dvb_core__dvb_powerdown_on_sleep;
static int param_dvb_core__dvb_override_tune_delay;
static int param_dvb_core__dvb_force_auto_inversion;
static int param_dvb_core__dvb_shutdown_timeout;
static int param_dvb_core__frontend_debug;
static int param_rc_core__debug;
// The three btusb flags are bools with param_ops_bool and mode 0644.
static bool param_btusb__reset;
static bool param_btusb__force_scofix;
static bool param_btusb__disable_scofix;
// Both hid records are mode 0600, owner read-write only.
static int param_hid__ignore_special_drivers;
static int param_hid__debug;
static bool param_hid_logitech_hidpp__disable_tap_to_click;
static bool param_hid_logitech_hidpp__disable_raw_mode;
// Four char pointers, one per usbhid.quirks entry. The descriptor's element size is sizeof(char
// *), and each element goes through param_ops_charp, so each slot is a separate pointer that
// starts null.
static char * param_usbhid__quirks[4];
static const struct param_array param_usbhid__quirks_arr = {4, sizeof(char *), nullptr, &param_ops_charp, param_usbhid__quirks};
static unsigned int param_usbhid__ignoreled;
static unsigned int param_usbhid__mousepoll;
static int param_cec__debug;
static int param_soundcore__preclaim_oss;
static int param_snd__cards_limit;
static int param_snd__major;
// Eight char pointer slots for snd.slots, laid out the same way as usbhid.quirks.
static char * param_snd__slots[8];
static const struct param_array param_snd__slots_arr = {8, sizeof(char *), nullptr, &param_ops_charp, param_snd__slots};
static bool param_snd_timer__timer_tstamp_monotonic;
static int param_snd_timer__timer_limit;
static int param_snd_pcm__maximum_substreams;
static int param_snd_pcm__preallocate_dma;
static int param_snd_pcm_oss__nonblock_open;
// adsp_map and dsp_map each hold 8 ints, parsed per element by param_ops_int.
static int param_snd_pcm_oss__adsp_map[8];
static const struct param_array param_snd_pcm_oss__adsp_map_arr = {8, sizeof(int), nullptr, &param_ops_int, param_snd_pcm_oss__adsp_map};
static int param_snd_pcm_oss__dsp_map[8];
static const struct param_array param_snd_pcm_oss__dsp_map_arr = {8, sizeof(int), nullptr, &param_ops_int, param_snd_pcm_oss__dsp_map};
static int param_snd_seq__seq_default_timer_resolution;
static int param_snd_seq__seq_default_timer_subdevice;
static int param_snd_seq__seq_default_timer_device;
static int param_snd_seq__seq_default_timer_card;
static int param_snd_seq__seq_default_timer_sclass;
static int param_snd_seq__seq_default_timer_class;
// 15 int slots for snd_seq.seq_client_load; the 15 in the descriptor must follow the array length.
static int param_snd_seq__seq_client_load[15];
static const struct param_array param_snd_seq__seq_client_load_arr = {15, sizeof(int), nullptr, &param_ops_int, param_snd_seq__seq_client_load};
// All nine tcp_cubic settings are int with param_ops_int and mode 0644.
static int param_tcp_cubic__hystart_ack_delta;
static int param_tcp_cubic__hystart_low_window;
static int param_tcp_cubic__hystart_detect;
static int param_tcp_cubic__hystart;
static int param_tcp_cubic__tcp_friendliness;
static int param_tcp_cubic__bic_scale;
static int param_tcp_cubic__initial_ssthresh;
static int param_tcp_cubic__beta;
static int param_tcp_cubic__fast_convergence;
static bool param_bluetooth__disable_ertm;
static bool param_bluetooth__disable_esco;
// sunrpc settings are unsigned int except auth_max_cred_cachesize (unsigned long) and pool_mode
// (int), and each record's ops matches its variable.
static unsigned int param_sunrpc__udp_slot_table_entries;
static unsigned int param_sunrpc__tcp_max_slot_table_entries;
static unsigned int param_sunrpc__tcp_slot_table_entries;
static unsigned int param_sunrpc__max_resvport;
static unsigned int param_sunrpc__min_resvport;
static unsigned long param_sunrpc__auth_max_cred_cachesize;
static unsigned int param_sunrpc__auth_hashtable_size;
static int param_sunrpc__pool_mode;
static unsigned int param_sunrpc__svc_rpc_per_connection_limit;
static unsigned int param_auth_rpcgss__key_expire_timeo;
static unsigned int param_auth_rpcgss__expired_cred_retry_delay;
static bool param_cfg80211__cfg80211_disable_40mhz_24ghz;
// The only char pointer parameter with mode 0644; module_blacklist, block2mtd.block2mtd and
// ubi.mtd are 0400, 0200 and 0.
static char * param_cfg80211__ieee80211_regdom;
static unsigned int param_rfkill__default_state;
// rfkill.master_switch_mode is mode 0, while rfkill.default_state is 0644.
static unsigned int param_rfkill__master_switch_mode;
// Storage for the last record in the table. A new parameter needs a variable here, a record at its
// place in the listed order, and room within the 251-element bound.
static int param_dns_resolver__debug;

// Builds one record with designated initializers, which C++ requires in the struct's member order.
// mod is null and level is -1 in every record; the caller supplies the name, ops, octal mode,
// flags and target address, and any member not named is value-initialized.
#define P(n_, o_, perm_, fl_, a_) \
  {.name = n_, .mod = nullptr, .ops = o_, .perm = perm_, .level = -1, .flags = fl_, .arg = a_}

// In C++, a const object at namespace scope has internal linkage unless declared extern, so this
// declaration gives builtin_params external linkage and lets other files name it; its bound of 251
// must match the definition below.
extern const struct kernel_param builtin_params[251];
// used keeps the array even though nothing in this file reads it, and section puts it in
// "__param". constinit makes any initializer that is not a constant expression a compile error, so
// the table is filled at build time; taking addresses of the statics above meets that. If fewer
// than 251 records are listed, the remaining slots are zero-filled with null names and ops, and
// more than 251 fails to compile.
__attribute__((used, section("__param"))) constinit const struct kernel_param builtin_params[251] = {
    P("initcall_debug", &param_ops_bool, 0644, 0, &initcall_debug),
    P("crash_kexec_post_notifiers", &param_ops_bool, 0644, 0, &param_crash_kexec_post_notifiers),
    P("panic_on_warn", &param_ops_int, 0644, 0, &param_panic_on_warn),
    P("pause_on_oops", &param_ops_int, 0644, 0, &param_pause_on_oops),
    P("panic", &param_ops_int, 0644, 0, &param_panic),
    P("workqueue.debug_force_rr_cpu", &param_ops_bool, 0644, 0, &param_workqueue__debug_force_rr_cpu),
    P("workqueue.power_efficient", &param_ops_bool, 0644, 0, &param_workqueue__power_efficient),
    P("workqueue.disable_numa", &param_ops_bool, 0644, 0, &param_workqueue__disable_numa),
    P("printk.always_kmsg_dump", &param_ops_bool, 0644, 0, &param_printk__always_kmsg_dump),
    P("printk.console_suspend", &param_ops_bool, 0644, 0, &param_printk__console_suspend),
    P("printk.time", &param_ops_bool, 0644, 0, &param_printk__time),
    P("printk.ignore_loglevel", &param_ops_bool, 0644, 0, &param_printk__ignore_loglevel),
    P("spurious.irqfixup", &param_ops_int, 0644, 0, &param_spurious__irqfixup),
    P("spurious.noirqdebug", &param_ops_bool, 0644, 0, &param_spurious__noirqdebug),
    P("rcupdate.rcu_cpu_stall_timeout", &param_ops_int, 0644, 0, &param_rcupdate__rcu_cpu_stall_timeout),
    P("rcupdate.rcu_cpu_stall_suppress", &param_ops_int, 0644, 0, &param_rcupdate__rcu_cpu_stall_suppress),
    P("rcupdate.rcu_normal_after_boot", &param_ops_int, 0, 0, &param_rcupdate__rcu_normal_after_boot),
    P("rcupdate.rcu_normal", &param_ops_int, 0, 0, &param_rcupdate__rcu_normal),
    P("rcupdate.rcu_expedited", &param_ops_int, 0, 0, &param_rcupdate__rcu_expedited),
    P("rcutree.jiffies_till_sched_qs", &param_ops_ulong, 0644, 0, &param_rcutree__jiffies_till_sched_qs),
    P("rcutree.rcu_kick_kthreads", &param_ops_bool, 0644, 0, &param_rcutree__rcu_kick_kthreads),
    P("rcutree.jiffies_till_next_fqs", &param_ops_ulong, 0644, 0, &param_rcutree__jiffies_till_next_fqs),
    P("rcutree.jiffies_till_first_fqs", &param_ops_ulong, 0644, 0, &param_rcutree__jiffies_till_first_fqs),
    P("rcutree.qlowmark", &param_ops_long, 0644, 0, &param_rcutree__qlowmark),
    P("rcutree.qhimark", &param_ops_long, 0644, 0, &param_rcutree__qhimark),
    P("rcutree.blimit", &param_ops_long, 0644, 0, &param_rcutree__blimit),
    P("rcutree.kthread_prio", &param_ops_int, 0644, 0, &param_rcutree__kthread_prio),
    P("rcutree.rcu_fanout_leaf", &param_ops_int, 0644, 0, &param_rcutree__rcu_fanout_leaf),
    P("rcutree.rcu_fanout_exact", &param_ops_bool, 0644, 0, &param_rcutree__rcu_fanout_exact),
    P("rcutree.dump_tree", &param_ops_bool, 0644, 0, &param_rcutree__dump_tree),
    P("irqtime", &param_ops_int, 0400, 0, &param_irqtime),
    P("module_blacklist", &param_ops_charp, 0400, 0, &param_module_blacklist),
    P("nomodule", &param_ops_bint, 0, 0, &param_nomodule),
    P("module.sig_enforce", &param_ops_bool_enable_only, 0644, 0, &param_module__sig_enforce),
    P("ignore_rlimit_data", &param_ops_bool, 0644, 0, &param_ignore_rlimit_data),
    P("fscache.debug", &param_ops_uint, 0644, 0, &param_fscache__debug),
    P("fscache.defer_create", &param_ops_uint, 0644, 0, &param_fscache__defer_create),
    P("fscache.defer_lookup", &param_ops_uint, 0644, 0, &param_fscache__defer_lookup),
    P("nfs.nfs_access_max_cachesize", &param_ops_ulong, 0644, 0, &param_nfs__nfs_access_max_cachesize),
    P("nfs.enable_ino64", &param_ops_bool, 0644, 0, &param_nfs__enable_ino64),
    P("nfs.recover_lost_locks", &param_ops_bool, 0644, 0, &param_nfs__recover_lost_locks),
    P("nfs.send_implementation_id", &param_ops_ushort, 0644, 0, &param_nfs__send_implementation_id),
    P("nfs.max_session_slots", &param_ops_ushort, 0644, 0, &param_nfs__max_session_slots),
    P("nfs.nfs4_unique_id", &param_ops_string, 0600, 0, (void *)&param_nfs__nfs4_unique_id_str),
    P("nfs.nfs4_disable_idmapping", &param_ops_bool, 0644, 0, &param_nfs__nfs4_disable_idmapping),
    P("nfs.nfs_idmap_cache_timeout", &param_ops_int, 0644, 0, &param_nfs__nfs_idmap_cache_timeout),
    P("nfs.callback_tcpport", &param_ops_ushort, 0644, 0, &param_nfs__callback_tcpport),
    P("nfsv4.layoutstats_timer", &param_ops_ushort, 0644, 0, &param_nfsv4__layoutstats_timer),
    P("nfs_layout_nfsv41_files.dataserver_timeo", &param_ops_uint, 0644, 0, &param_nfs_layout_nfsv41_files__dataserver_timeo),
    P("nfs_layout_nfsv41_files.dataserver_retrans", &param_ops_uint, 0644, 0, &param_nfs_layout_nfsv41_files__dataserver_retrans),
    P("lockd.nlm_max_connections", &param_ops_ulong, 0644, 0, &param_lockd__nlm_max_connections),
    P("lockd.nsm_use_hostnames", &param_ops_bool, 0644, 0, &param_lockd__nsm_use_hostnames),
    P("lockd.nlm_tcpport", &param_ops_int, 0644, 0, &param_lockd__nlm_tcpport),
    P("lockd.nlm_udpport", &param_ops_int, 0644, 0, &param_lockd__nlm_udpport),
    P("lockd.nlm_timeout", &param_ops_ulong, 0644, 0, &param_lockd__nlm_timeout),
    P("lockd.nlm_grace_period", &param_ops_ulong, 0644, 0, &param_lockd__nlm_grace_period),
    P("cifs.enable_oplocks", &param_ops_bool, 0644, 0, &param_cifs__enable_oplocks),
    P("cifs.cifs_max_pending", &param_ops_uint, 0644, 0, &param_cifs__cifs_max_pending),
    P("cifs.cifs_min_small", &param_ops_uint, 0, 0, &param_cifs__cifs_min_small),
    P("cifs.cifs_min_rcv", &param_ops_uint, 0, 0, &param_cifs__cifs_min_rcv),
    P("cifs.CIFSMaxBufSize", &param_ops_uint, 0, 0, &param_cifs__CIFSMaxBufSize),
    P("fuse.max_user_congthresh", &param_ops_uint, 0644, 0, &param_fuse__max_user_congthresh),
    P("fuse.max_user_bgreq", &param_ops_uint, 0644, 0, &param_fuse__max_user_bgreq),
    P("cryptomgr.notests", &param_ops_bool, 0644, 0, &param_cryptomgr__notests),
    P("block.events_dfl_poll_msecs", &param_ops_ulong, 0644, 0, &param_block__events_dfl_poll_msecs),
    P("fb.lockless_register_fb", &param_ops_bool, 0400, 1, &param_fb__lockless_register_fb),
    P("sysrq.sysrq_downtime_ms", &param_ops_int, 0644, 0, &param_sysrq__sysrq_downtime_ms),
    P("sysrq.reset_seq", &param_array_ops, 0644, 0, (void *)&param_sysrq__reset_seq_arr),
    P("keyboard.brl_nbchords", &param_ops_uint, 0644, 0, &param_keyboard__brl_nbchords),
    P("keyboard.brl_timeout", &param_ops_uint, 0644, 0, &param_keyboard__brl_timeout),
    P("vt.underline", &param_ops_int, 0644, 0, &param_vt__underline),
    P("vt.italic", &param_ops_int, 0644, 0, &param_vt__italic),
    P("vt.color", &param_ops_int, 0644, 0, &param_vt__color),
    P("vt.default_blu", &param_array_ops, 0644, 0, (void *)&param_vt__default_blu_arr),
    P("vt.default_grn", &param_array_ops, 0644, 0, (void *)&param_vt__default_grn_arr),
    P("vt.default_red", &param_array_ops, 0644, 0, (void *)&param_vt__default_red_arr),
    P("consoleblank", &param_ops_int, 0444, 0, &param_consoleblank),
    P("vt.cur_default", &param_ops_int, 0644, 0, &param_vt__cur_default),
    P("vt.global_cursor_default", &param_ops_int, 0644, 0, &param_vt__global_cursor_default),
    P("vt.default_utf8", &param_ops_int, 0644, 0, &param_vt__default_utf8),
    P("8250_core.skip_txen_test", &param_ops_uint, 0644, 0, &param_8250_core__skip_txen_test),
    P("8250_core.nr_uarts", &param_ops_uint, 0644, 0, &param_8250_core__nr_uarts),
    P("8250_core.share_irqs", &param_ops_uint, 0644, 0, &param_8250_core__share_irqs),
    P("8250.skip_txen_test", &param_ops_uint, 0644, 0, &param_8250__skip_txen_test),
    P("8250.nr_uarts", &param_ops_uint, 0644, 0, &param_8250__nr_uarts),
    P("8250.share_irqs", &param_ops_uint, 0644, 0, &param_8250__share_irqs),
    P("rng_core.default_quality", &param_ops_ushort, 0644, 0, &param_rng_core__default_quality),
    P("rng_core.current_quality", &param_ops_ushort, 0644, 0, &param_rng_core__current_quality),
    P("firmware_class.path", &param_ops_string, 0644, 0, (void *)&param_firmware_class__path_str),
    P("loop.max_part", &param_ops_int, 0644, 0, &param_loop__max_part),
    P("loop.max_loop", &param_ops_int, 0644, 0, &param_loop__max_loop),
    P("scsi_mod.use_blk_mq", &param_ops_bool, 0644, 0, &param_scsi_mod__use_blk_mq),
    P("scsi_mod.scsi_logging_level", &param_ops_uint, 0644, 0, &param_scsi_mod__scsi_logging_level),
    P("scsi_mod.eh_deadline", &param_ops_int, 0644, 0, &param_scsi_mod__eh_deadline),
    P("scsi_mod.inq_timeout", &param_ops_uint, 0644, 0, &param_scsi_mod__inq_timeout),
    P("scsi_mod.scan", &param_ops_string, 0644, 0, (void *)&param_scsi_mod__scan_str),
    P("scsi_mod.max_luns", &param_ops_ullong, 0644, 0, &param_scsi_mod__max_luns),
    P("scsi_mod.default_dev_flags", &param_ops_int, 0644, 0, &param_scsi_mod__default_dev_flags),
    P("scsi_mod.dev_flags", &param_ops_string, 0, 0, (void *)&param_scsi_mod__dev_flags_str),
    P("sr_mod.xa_test", &param_ops_int, 0644, 0, &param_sr_mod__xa_test),
    P("sg.allow_dio", &param_ops_int, 0644, 0, &param_sg__allow_dio),
    P("sg.def_reserved_size", &param_ops_int, 0644, 0, &param_sg__def_reserved_size),
    P("sg.scatter_elem_sz", &param_ops_int, 0644, 0, &param_sg__scatter_elem_sz),
    P("libata.atapi_an", &param_ops_int, 0644, 0, &param_libata__atapi_an),
    P("libata.allow_tpm", &param_ops_int, 0644, 0, &param_libata__allow_tpm),
    P("libata.noacpi", &param_ops_int, 0644, 0, &param_libata__noacpi),
    P("libata.ata_probe_timeout", &param_ops_int, 0644, 0, &param_libata__ata_probe_timeout),
    P("libata.dma", &param_ops_int, 0644, 0, &param_libata__dma),
    P("libata.ignore_hpa", &param_ops_int, 0644, 0, &param_libata__ignore_hpa),
    P("libata.fua", &param_ops_int, 0644, 0, &param_libata__fua),
    P("libata.atapi_passthru16", &param_ops_int, 0644, 0, &param_libata__atapi_passthru16),
    P("libata.atapi_dmadir", &param_ops_int, 0644, 0, &param_libata__atapi_dmadir),
    P("libata.atapi_enabled", &param_ops_int, 0644, 0, &param_libata__atapi_enabled),
    P("libata.force", &param_ops_string, 0, 0, (void *)&param_libata__force_str),
    P("libahci.devslp_idle_timeout", &param_ops_uint, 0644, 0, &param_libahci__devslp_idle_timeout),
    P("libahci.ahci_em_messages", &param_ops_int, 0644, 0, &param_libahci__ahci_em_messages),
    P("libahci.ignore_sss", &param_ops_int, 0644, 0, &param_libahci__ignore_sss),
    P("libahci.skip_host_reset", &param_ops_int, 0644, 0, &param_libahci__skip_host_reset),
    P("block2mtd.block2mtd", &param_ops_charp, 0200, 0, &param_block2mtd__block2mtd),
    P("tlmdstb_nand.wp_on", &param_ops_int, 0644, 0, &param_tlmdstb_nand__wp_on),
    P("ubi.fm_debug", &param_ops_bool, 0, 0, &param_ubi__fm_debug),
    P("ubi.fm_autoconvert", &param_ops_bool, 0644, 0, &param_ubi__fm_autoconvert),
    P("ubi.mtd", &param_ops_charp, 0, 0, &param_ubi__mtd),
    P("cdrom.mrw_format_restart", &param_ops_bool, 0, 0, &param_cdrom__mrw_format_restart),
    P("cdrom.check_media_type", &param_ops_bool, 0, 0, &param_cdrom__check_media_type),
    P("cdrom.lockdoor", &param_ops_bool, 0, 0, &param_cdrom__lockdoor),
    P("cdrom.autoeject", &param_ops_bool, 0, 0, &param_cdrom__autoeject),
    P("cdrom.autoclose", &param_ops_bool, 0, 0, &param_cdrom__autoclose),
    P("cdrom.debug", &param_ops_bool, 0, 0, &param_cdrom__debug),
    P("usbcore.autosuspend", &param_ops_int, 0644, 0, &param_usbcore__autosuspend),
    P("usbcore.nousb", &param_ops_bool, 0644, 0, &param_usbcore__nousb),
    P("usbcore.use_both_schemes", &param_ops_bool, 0644, 0, &param_usbcore__use_both_schemes),
    P("usbcore.old_scheme_first", &param_ops_bool, 0644, 0, &param_usbcore__old_scheme_first),
    P("usbcore.initial_descriptor_timeout", &param_ops_int, 0644, 0, &param_usbcore__initial_descriptor_timeout),
    P("usbcore.blinkenlights", &param_ops_bool, 0644, 0, &param_usbcore__blinkenlights),
    P("usbcore.authorized_default", &param_ops_int, 0644, 0, &param_usbcore__authorized_default),
    P("usbcore.usbfs_memory_mb", &param_ops_uint, 0644, 0, &param_usbcore__usbfs_memory_mb),
    P("usbcore.usbfs_snoop_max", &param_ops_uint, 0644, 0, &param_usbcore__usbfs_snoop_max),
    P("usbcore.usbfs_snoop", &param_ops_bool, 0644, 0, &param_usbcore__usbfs_snoop),
    P("ehci_tlmd.ignore_oc", &param_ops_bool, 0644, 0, &param_ehci_tlmd__ignore_oc),
    P("ehci_tlmd.park", &param_ops_uint, 0644, 0, &param_ehci_tlmd__park),
    P("ehci_tlmd.log2_irq_thresh", &param_ops_int, 0644, 0, &param_ehci_tlmd__log2_irq_thresh),
    P("ohci_tlmd.no_handshake", &param_ops_bool, 0, 0, &param_ohci_tlmd__no_handshake),
    P("ohci_tlmd.distrust_firmware", &param_ops_bool, 0, 0, &param_ohci_tlmd__distrust_firmware),
    P("usb_storage.quirks", &param_ops_string, 0644, 0, (void *)&param_usb_storage__quirks_str),
    P("usb_storage.delay_use", &param_ops_uint, 0644, 0, &param_usb_storage__delay_use),
    P("usb_storage.swi_tru_install", &param_ops_int, 0644, 0, &param_usb_storage__swi_tru_install),
    P("usb_storage.option_zero_cd", &param_ops_uint, 0644, 0, &param_usb_storage__option_zero_cd),
    P("mousedev.tap_time", &param_ops_uint, 0644, 0, &param_mousedev__tap_time),
    P("mousedev.yres", &param_ops_uint, 0644, 0, &param_mousedev__yres),
    P("mousedev.xres", &param_ops_uint, 0644, 0, &param_mousedev__xres),
    P("ir_kbd_i2c.debug", &param_ops_int, 0644, 0, &param_ir_kbd_i2c__debug),
    P("tuner_xc2028.firmware_name", &param_ops_string, 0, 0, (void *)&param_tuner_xc2028__firmware_name_str),
    P("tuner_xc2028.audio_std", &param_ops_string, 0, 0, (void *)&param_tuner_xc2028__audio_std_str),
    P("tuner_xc2028.no_poweroff", &param_ops_int, 0644, 0, &param_tuner_xc2028__no_poweroff),
    P("tuner_xc2028.debug", &param_ops_int, 0644, 0, &param_tuner_xc2028__debug),
    P("tuner_simple.dtv_input", &param_array_ops, 0644, 0, (void *)&param_tuner_simple__dtv_input_arr),
    P("tuner_simple.atv_input", &param_array_ops, 0644, 0, (void *)&param_tuner_simple__atv_input_arr),
    P("tuner_simple.offset", &param_ops_int, 0664, 0, &param_tuner_simple__offset),
    P("tuner_simple.debug", &param_ops_int, 0644, 0, &param_tuner_simple__debug),
    P("mt20xx.radio_antenna", &param_ops_int, 0644, 0, &param_mt20xx__radio_antenna),
    P("mt20xx.tv_antenna", &param_ops_int, 0644, 0, &param_mt20xx__tv_antenna),
    P("mt20xx.optimize_vco", &param_ops_int, 0644, 0, &param_mt20xx__optimize_vco),
    P("mt20xx.debug", &param_ops_int, 0644, 0, &param_mt20xx__debug),
    P("tda8290.deemphasis_50", &param_ops_int, 0644, 0, &param_tda8290__deemphasis_50),
    P("tda8290.debug", &param_ops_int, 0644, 0, &param_tda8290__debug),
    P("tea5767.debug", &param_ops_int, 0644, 0, &param_tea5767__debug),
    P("tea5761.debug", &param_ops_int, 0644, 0, &param_tea5761__debug),
    P("tda9887.adjust", &param_ops_int, 0644, 0, &param_tda9887__adjust),
    P("tda9887.qss", &param_ops_int, 0644, 0, &param_tda9887__qss),
    P("tda9887.port2", &param_ops_int, 0644, 0, &param_tda9887__port2),
    P("tda9887.port1", &param_ops_int, 0644, 0, &param_tda9887__port1),
    P("tda9887.debug", &param_ops_int, 0644, 0, &param_tda9887__debug),
    P("tda827x.debug", &param_ops_int, 0644, 0, &param_tda827x__debug),
    P("tda18271.cal", &param_ops_int, 0644, 0, &param_tda18271__cal),
    P("tda18271.debug", &param_ops_int, 0644, 0, &param_tda18271__debug),
    P("xc5000.no_poweroff", &param_ops_int, 0644, 0, &param_xc5000__no_poweroff),
    P("xc5000.debug", &param_ops_int, 0644, 0, &param_xc5000__debug),
    P("xc4000.firmware_name", &param_ops_string, 0, 0, (void *)&param_xc4000__firmware_name_str),
    P("xc4000.audio_std", &param_ops_int, 0644, 0, &param_xc4000__audio_std),
    P("xc4000.no_poweroff", &param_ops_int, 0644, 0, &param_xc4000__no_poweroff),
    P("xc4000.debug", &param_ops_int, 0644, 0, &param_xc4000__debug),
    P("dvb_core.dvbdev_debug", &param_ops_int, 0644, 0, &param_dvb_core__dvbdev_debug),
    P("dvb_core.debug", &param_ops_int, 0644, 0, &param_dvb_core__debug),
    P("dvb_core.dvb_demux_feed_err_pkts", &param_ops_int, 0644, 0, &param_dvb_core__dvb_demux_feed_err_pkts),
    P("dvb_core.dvb_demux_speedcheck", &param_ops_int, 0644, 0, &param_dvb_core__dvb_demux_speedcheck),
    P("dvb_core.dvb_demux_tscheck", &param_ops_int, 0644, 0, &param_dvb_core__dvb_demux_tscheck),
    P("dvb_core.cam_debug", &param_ops_int, 0644, 0, &param_dvb_core__cam_debug),
    P("dvb_core.dvb_mfe_wait_time", &param_ops_int, 0644, 0, &param_dvb_core__dvb_mfe_wait_time),
    P("dvb_core.dvb_powerdown_on_sleep", &param_ops_int, 0644, 0, &param_dvb_core__dvb_powerdown_on_sleep),
    P("dvb_core.dvb_override_tune_delay", &param_ops_int, 0644, 0, &param_dvb_core__dvb_override_tune_delay),
    P("dvb_core.dvb_force_auto_inversion", &param_ops_int, 0644, 0, &param_dvb_core__dvb_force_auto_inversion),
    P("dvb_core.dvb_shutdown_timeout", &param_ops_int, 0644, 0, &param_dvb_core__dvb_shutdown_timeout),
    P("dvb_core.frontend_debug", &param_ops_int, 0644, 0, &param_dvb_core__frontend_debug),
    P("rc_core.debug", &param_ops_int, 0644, 0, &param_rc_core__debug),
    P("btusb.reset", &param_ops_bool, 0644, 0, &param_btusb__reset),
    P("btusb.force_scofix", &param_ops_bool, 0644, 0, &param_btusb__force_scofix),
    P("btusb.disable_scofix", &param_ops_bool, 0644, 0, &param_btusb__disable_scofix),
    P("hid.ignore_special_drivers", &param_ops_int, 0600, 0, &param_hid__ignore_special_drivers),
    P("hid.debug", &param_ops_int, 0600, 0, &param_hid__debug),
    P("hid_logitech_hidpp.disable_tap_to_click", &param_ops_bool, 0644, 0, &param_hid_logitech_hidpp__disable_tap_to_click),
    P("hid_logitech_hidpp.disable_raw_mode", &param_ops_bool, 0644, 0, &param_hid_logitech_hidpp__disable_raw_mode),
    P("usbhid.quirks", &param_array_ops, 0644, 0, (void *)&param_usbhid__quirks_arr),
    P("usbhid.ignoreled", &param_ops_uint, 0644, 0, &param_usbhid__ignoreled),
    P("usbhid.mousepoll", &param_ops_uint, 0644, 0, &param_usbhid__mousepoll),
    P("cec.debug", &param_ops_int, 0644, 0, &param_cec__debug),
    P("soundcore.preclaim_oss", &param_ops_int, 0644, 0, &param_soundcore__preclaim_oss),
    P("snd.cards_limit", &param_ops_int, 0644, 0, &param_snd__cards_limit),
    P("snd.major", &param_ops_int, 0644, 0, &param_snd__major),
    P("snd.slots", &param_array_ops, 0644, 0, (void *)&param_snd__slots_arr),
    P("snd_timer.timer_tstamp_monotonic", &param_ops_bool, 0644, 0, &param_snd_timer__timer_tstamp_monotonic),
    P("snd_timer.timer_limit", &param_ops_int, 0644, 0, &param_snd_timer__timer_limit),
    P("snd_pcm.maximum_substreams", &param_ops_int, 0644, 0, &param_snd_pcm__maximum_substreams),
    P("snd_pcm.preallocate_dma", &param_ops_int, 0644, 0, &param_snd_pcm__preallocate_dma),
    P("snd_pcm_oss.nonblock_open", &param_ops_int, 0644, 0, &param_snd_pcm_oss__nonblock_open),
    P("snd_pcm_oss.adsp_map", &param_array_ops, 0644, 0, (void *)&param_snd_pcm_oss__adsp_map_arr),
    P("snd_pcm_oss.dsp_map", &param_array_ops, 0644, 0, (void *)&param_snd_pcm_oss__dsp_map_arr),
    P("snd_seq.seq_default_timer_resolution", &param_ops_int, 0644, 0, &param_snd_seq__seq_default_timer_resolution),
    P("snd_seq.seq_default_timer_subdevice", &param_ops_int, 0644, 0, &param_snd_seq__seq_default_timer_subdevice),
    P("snd_seq.seq_default_timer_device", &param_ops_int, 0644, 0, &param_snd_seq__seq_default_timer_device),
    P("snd_seq.seq_default_timer_card", &param_ops_int, 0644, 0, &param_snd_seq__seq_default_timer_card),
    P("snd_seq.seq_default_timer_sclass", &param_ops_int, 0644, 0, &param_snd_seq__seq_default_timer_sclass),
    P("snd_seq.seq_default_timer_class", &param_ops_int, 0644, 0, &param_snd_seq__seq_default_timer_class),
    P("snd_seq.seq_client_load", &param_array_ops, 0644, 0, (void *)&param_snd_seq__seq_client_load_arr),
    P("tcp_cubic.hystart_ack_delta", &param_ops_int, 0644, 0, &param_tcp_cubic__hystart_ack_delta),
    P("tcp_cubic.hystart_low_window", &param_ops_int, 0644, 0, &param_tcp_cubic__hystart_low_window),
    P("tcp_cubic.hystart_detect", &param_ops_int, 0644, 0, &param_tcp_cubic__hystart_detect),
    P("tcp_cubic.hystart", &param_ops_int, 0644, 0, &param_tcp_cubic__hystart),
    P("tcp_cubic.tcp_friendliness", &param_ops_int, 0644, 0, &param_tcp_cubic__tcp_friendliness),
    P("tcp_cubic.bic_scale", &param_ops_int, 0644, 0, &param_tcp_cubic__bic_scale),
    P("tcp_cubic.initial_ssthresh", &param_ops_int, 0644, 0, &param_tcp_cubic__initial_ssthresh),
    P("tcp_cubic.beta", &param_ops_int, 0644, 0, &param_tcp_cubic__beta),
    P("tcp_cubic.fast_convergence", &param_ops_int, 0644, 0, &param_tcp_cubic__fast_convergence),
    P("bluetooth.disable_ertm", &param_ops_bool, 0644, 0, &param_bluetooth__disable_ertm),
    P("bluetooth.disable_esco", &param_ops_bool, 0644, 0, &param_bluetooth__disable_esco),
    P("sunrpc.udp_slot_table_entries", &param_ops_uint, 0644, 0, &param_sunrpc__udp_slot_table_entries),
    P("sunrpc.tcp_max_slot_table_entries", &param_ops_uint, 0644, 0, &param_sunrpc__tcp_max_slot_table_entries),
    P("sunrpc.tcp_slot_table_entries", &param_ops_uint, 0644, 0, &param_sunrpc__tcp_slot_table_entries),
    P("sunrpc.max_resvport", &param_ops_uint, 0644, 0, &param_sunrpc__max_resvport),
    P("sunrpc.min_resvport", &param_ops_uint, 0644, 0, &param_sunrpc__min_resvport),
    P("sunrpc.auth_max_cred_cachesize", &param_ops_ulong, 0644, 0, &param_sunrpc__auth_max_cred_cachesize),
    P("sunrpc.auth_hashtable_size", &param_ops_uint, 0644, 0, &param_sunrpc__auth_hashtable_size),
    P("sunrpc.pool_mode", &param_ops_int, 0644, 0, &param_sunrpc__pool_mode),
    P("sunrpc.svc_rpc_per_connection_limit", &param_ops_uint, 0644, 0, &param_sunrpc__svc_rpc_per_connection_limit),
    P("auth_rpcgss.key_expire_timeo", &param_ops_uint, 0644, 0, &param_auth_rpcgss__key_expire_timeo),
    P("auth_rpcgss.expired_cred_retry_delay", &param_ops_uint, 0644, 0, &param_auth_rpcgss__expired_cred_retry_delay),
    P("cfg80211.cfg80211_disable_40mhz_24ghz", &param_ops_bool, 0644, 0, &param_cfg80211__cfg80211_disable_40mhz_24ghz),
    P("cfg80211.ieee80211_regdom", &param_ops_charp, 0644, 0, &param_cfg80211__ieee80211_regdom),
    P("rfkill.default_state", &param_ops_uint, 0644, 0, &param_rfkill__default_state),
    P("rfkill.master_switch_mode", &param_ops_uint, 0, 0, &param_rfkill__master_switch_mode),
    P("dns_resolver.debug", &param_ops_int, 0644, 0, &param_dns_resolver__debug),
};
