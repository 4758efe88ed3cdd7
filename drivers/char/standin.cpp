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
