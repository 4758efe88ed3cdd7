// Stand-ins for the random device, which is not built yet.
#include <vorex/moduleparam.h>
#include <asm/timex.h>
#include <vorex/random.h>
#include <vorex/standin.h>
#include <vorex/types.h>

VX_STANDIN_STEP(drivers/char, random_int_secret_init)

// No pool to mix into yet.
VX_STANDIN(drivers/char) void add_device_randomness(const void *, unsigned int) {}

// The entropy pool. Until it exists the bytes are only as unpredictable as the cycle counter;
// nothing cryptographic may rely on them.
VX_STANDIN(drivers/char) void get_random_bytes(void *buf, int nbytes) {
  u32 x = (u32)random_get_entropy() * 2654435761u + 0x9e3779b9u;
  u8 *p = static_cast<u8 *>(buf);
  for (int i = 0; i < nbytes; i++) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    p[i] = (u8)(x >> 24);
  }
}

VX_STANDIN(drivers/char) unsigned short param_rng_core__default_quality;
VX_STANDIN(drivers/char) unsigned short param_rng_core__current_quality;

VX_STANDIN_PARAM(drivers/char, "rng_core.default_quality", &param_ops_ushort, 0644, 0, &param_rng_core__default_quality);
VX_STANDIN_PARAM(drivers/char, "rng_core.current_quality", &param_ops_ushort, 0644, 0, &param_rng_core__current_quality);

// No entropy pool yet: interrupt timings are dropped.
VX_STANDIN(drivers/char) void add_interrupt_randomness(int, int) {}

// Until the random device exists, randomisation draws from the pseudo-random generator.
VX_STANDIN(drivers/char) unsigned int get_random_int() { return prandom_u32(); }

#include <vorex/init.h>
#include <vorex/tty.h>
// VX_STANDIN(drivers/char): the memory devices' start-up, which only starts the terminal nodes.
// Only the initcall table refers to it and the real start-up will have a name of its own, so it
// is file-local rather than a weak definition.
static int __init chr_dev_standin_init() { return tty_init(); }
fs_initcall(chr_dev_standin_init);

// The entropy pool's tunables under /proc/sys/kernel/random, with their initial values, until the
// random devices arrive: the read-only counters and ids show fixed values.
#include <vorex/errno.h>
#include <vorex/sprintf.h>
#include <vorex/kernel.h>
#include <vorex/sysctl.h>
static int standin_random_poolsize = 4096, standin_entropy_avail, standin_read_wakeup = 64,
           standin_write_wakeup = 896, standin_reseed_secs = 60, standin_rd_min = 8, standin_rd_max = 1024,
           standin_wr_min, standin_wr_max = 4096;
static unsigned char standin_boot_id[16];
VX_STANDIN(drivers/char) int proc_do_entropy(struct ctl_table *t, int w, void *b, size_t *l, loff_t *p) {
  struct ctl_table e = *t;
  e.data = &standin_entropy_avail;
  e.maxlen = sizeof(int);
  return proc_dointvec(&e, w, b, l, p);
}
VX_STANDIN(drivers/char) int proc_do_uuid(struct ctl_table *t, int w, void *b, size_t *l, loff_t *p) {
  if (w) return -EPERM;
  char text[37];
  const unsigned char *u = standin_boot_id;
  snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
           u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  struct ctl_table e = *t;
  e.data = text;
  e.maxlen = sizeof(text);
  return proc_dostring(&e, w, b, l, p);
}
VX_STANDIN(drivers/char) struct ctl_table random_table[] = {
    {.procname = "poolsize", .data = &standin_random_poolsize, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec},
    {.procname = "entropy_avail", .maxlen = sizeof(int), .mode = 0444, .proc_handler = proc_do_entropy},
    {.procname = "read_wakeup_threshold", .data = &standin_read_wakeup, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &standin_rd_min, .extra2 = &standin_rd_max},
    {.procname = "write_wakeup_threshold", .data = &standin_write_wakeup, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &standin_wr_min, .extra2 = &standin_wr_max},
    {.procname = "urandom_min_reseed_secs", .data = &standin_reseed_secs, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "boot_id", .data = standin_boot_id, .maxlen = 16, .mode = 0444, .proc_handler = proc_do_uuid},
    {.procname = "uuid", .maxlen = 16, .mode = 0444, .proc_handler = proc_do_uuid},
    {},
};

