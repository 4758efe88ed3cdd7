// The ChaCha20 generator behind /dev/urandom, getrandom and the kernel's own random bytes:
// keyed at boot from the pools and the cycle counter, loaded quickly from interrupt timing, then
// reseeded from the input pool. After every request the key is overwritten with output nobody
// saw, so a later look at the state does not reveal earlier output.
#include <vorex/chacha20.h>
#include <vorex/cryptohash.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/signal.h>
#include <vorex/uaccess.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/percpu.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/string.h>
#include <asm/timex.h>

#include "random_internal.h"

// The 16-word state: constant in words 0-3, 32-byte key in words 4-11, counter from word 12.
#define CHACHA20_KEY_SIZE 32
#define CHACHA20_BLOCK_SIZE 64

// init_time is the jiffies value of the last reseed; lock guards the state.
struct crng_state {
  u32 state[16];
  unsigned long init_time;
  spinlock_t lock;
};

static struct crng_state primary_crng = {{0}, 0, __SPIN_LOCK_UNLOCKED(primary_crng.lock)};

// 0 unseeded, 1 after 64 fast-loaded bytes, 2 after the first reseed from a pool; crng_init_cnt
// counts fast-loaded bytes.
int crng_init = 0;
int crng_init_cnt = 0;
DECLARE_WAIT_QUEUE_HEAD(crng_init_wait);

// Returns 0 when the lock is busy or the level is already past 0, else 1, even for len 0.
int crng_fast_load(const char *cp, size_t len) {
  unsigned long flags;
  local_irq_save(flags);
  // Interrupt context must never wait for the generator: a busy lock means try again later.
  if (!spin_trylock(&primary_crng.lock)) {
    local_irq_restore(flags);
    return 0;
  }
  if (crng_init != 0) {
    spin_unlock(&primary_crng.lock);
    local_irq_restore(flags);
    return 0;
  }
  u8 *p = (u8 *)&primary_crng.state[4];
  // Input is XORed cyclically over the 32 key bytes, so each key byte gets two input bytes: stream
  // byte 40 lands on key byte 8. Bytes past the 64th are dropped.
  while (len > 0 && crng_init_cnt < CHACHA20_KEY_SIZE * 2) {
    p[crng_init_cnt % CHACHA20_KEY_SIZE] ^= (u8)*cp;
    cp++, crng_init_cnt++, len--;
  }
  bool done = crng_init_cnt >= CHACHA20_KEY_SIZE * 2;
  if (done) crng_init = 1;
  spin_unlock(&primary_crng.lock);
  local_irq_restore(flags);
  if (done) {
    wake_up_interruptible(&crng_init_wait);
    pr_notice("random: fast init done\n");
  }
  return 1;
}

void crng_reseed(struct entropy_store *r) {
  union {
    u8 block[CHACHA20_BLOCK_SIZE];
    u32 key[8];
  } buf;
  // A return of 0 leaves both the key and the level unchanged.
  int num = (int)extract_entropy(r, &buf, 32, 16, 0);
  if (num == 0) return;
  unsigned long flags;
  spin_lock_irqsave(&primary_crng.lock, flags);
  for (int i = 0; i < 8; i++) primary_crng.state[i + 4] ^= buf.key[i] ^ (u32)random_get_entropy();
  memset(&buf, 0, sizeof(buf));
  primary_crng.init_time = jiffies;
  // Only the first reseed raises the level; the ready callbacks and wake-ups run after unlocking.
  bool first = crng_init < 2;
  if (first) crng_init = 2;
  spin_unlock_irqrestore(&primary_crng.lock, flags);
  if (first) {
    process_random_ready_list();
    wake_up_interruptible(&crng_init_wait);
    pr_notice("random: crng init done\n");
  }
}

static void _extract_crng(struct crng_state *crng, u8 out[CHACHA20_BLOCK_SIZE]) {
  // Timed reseeds start at level 2 and happen before locking, because crng_reseed takes the same
  // lock.
  if (crng_init > 1 && time_after(jiffies, crng->init_time + CRNG_RESEED_INTERVAL)) crng_reseed(&input_pool);
  unsigned long flags;
  spin_lock_irqsave(&crng->lock, flags);
  chacha20_block(&crng->state[0], out);
  // Word 12 back at 0 means the counter wrapped, so the carry goes into word 13.
  if (crng->state[12] == 0) crng->state[13]++;
  spin_unlock_irqrestore(&crng->lock, flags);
}

// Rekeys from 32 block bytes that were not handed out: used 10 rounds to 12, giving key bytes
// 12-43; used 40 gives 72 > 64, so a fresh block supplies bytes 0-31.
static void _crng_backtrack_protect(struct crng_state *crng, u8 tmp[CHACHA20_BLOCK_SIZE], int used) {
  int off = random_backtrack_offset(used);
  if (off < 0) {
    _extract_crng(crng, tmp);
    off = 0;
  }
  unsigned long flags;
  spin_lock_irqsave(&crng->lock, flags);
  const u32 *s = (const u32 *)&tmp[off];
  for (int i = 0; i < 8; i++) crng->state[i + 4] ^= s[i];
  spin_unlock_irqrestore(&crng->lock, flags);
}

void get_random_bytes(void *buf, int nbytes) {
  u8 tmp[CHACHA20_BLOCK_SIZE] __attribute__((aligned(4)));
  u8 *out = (u8 *)buf;
  while (nbytes >= CHACHA20_BLOCK_SIZE) {
    _extract_crng(&primary_crng, out);
    out += CHACHA20_BLOCK_SIZE;
    nbytes -= CHACHA20_BLOCK_SIZE;
  }
  // The tail goes through tmp so its unused bytes can rekey; with no tail, used 64 forces a fresh
  // block, so tmp need not hold output yet.
  if (nbytes > 0) {
    _extract_crng(&primary_crng, tmp);
    memcpy(out, tmp, (size_t)nbytes);
    _crng_backtrack_protect(&primary_crng, tmp, nbytes);
  } else {
    _crng_backtrack_protect(&primary_crng, tmp, CHACHA20_BLOCK_SIZE);
  }
  memset(tmp, 0, sizeof(tmp));
}

void get_random_bytes_arch(void *buf, int nbytes) { get_random_bytes(buf, nbytes); }

// The copy loop shared by /dev/urandom and getrandom; the generator never blocks.
ssize_t extract_crng_user(void *buf, size_t nbytes) {
  u8 tmp[CHACHA20_BLOCK_SIZE] __attribute__((aligned(4)));
  ssize_t ret = 0;
  // Starting at 64 makes a zero-length request rekey from a fresh block; after the loop i is the
  // last chunk's size.
  int i = CHACHA20_BLOCK_SIZE;
  char *ubuf = (char *)buf;
  while (nbytes) {
    // A signal ends the copy with the count so far, or -ERESTARTSYS if nothing was copied.
    if (nbytes > 256 && need_resched()) {
      if (signal_pending(current)) {
        if (ret == 0) ret = -ERESTARTSYS;
        break;
      }
      schedule();
    }
    _extract_crng(&primary_crng, tmp);
    i = (int)(nbytes < CHACHA20_BLOCK_SIZE ? nbytes : CHACHA20_BLOCK_SIZE);
    // A fault drops the count of bytes already copied.
    if (copy_to_user(ubuf, tmp, (size_t)i)) {
      ret = -EFAULT;
      break;
    }
    nbytes -= (size_t)i;
    ubuf += i;
    ret += i;
  }
  _crng_backtrack_protect(&primary_crng, tmp, i);
  memset(tmp, 0, sizeof(tmp));
  return ret;
}

// Resets the fast loader's count when /dev/urandom is read unseeded: the bytes already loaded
// may have been predictable to whoever is reading.
void crng_reset_fast_load() {
  unsigned long flags;
  spin_lock_irqsave(&primary_crng.lock, flags);
  // The loader then needs another 64 bytes to reach level 1.
  crng_init_cnt = 0;
  spin_unlock_irqrestore(&primary_crng.lock, flags);
}

int __init rand_initialize() {
  random_pools_init();
  static const char sigma[16] = {'e', 'x', 'p', 'a', 'n', 'd', ' ', '3', '2', '-', 'b', 'y', 't', 'e', ' ', 'k'};
  memcpy(&primary_crng.state[0], sigma, sizeof(sigma));
  // Words 4-15 from the input pool, without accounting: nothing is credited yet.
  u8 seed[48];
  // Five 10-byte extractions; at i = 40 only 8 are kept, making the 48 bytes for words 4-15.
  for (int i = 0; i < 48; i += 10) {
    u8 piece[10];
    extract_buf(&input_pool, piece);
    memcpy(seed + i, piece, (size_t)(48 - i < 10 ? 48 - i : 10));
  }
  memcpy(&primary_crng.state[4], seed, sizeof(seed));
  memset(seed, 0, sizeof(seed));
  for (int i = 4; i < 16; i++) primary_crng.state[i] ^= (u32)random_get_entropy();
  // Set one interval in the past, so the first extraction at level 2 reseeds at once.
  primary_crng.init_time = jiffies - CRNG_RESEED_INTERVAL - 1;
  return 0;
}
early_initcall(rand_initialize);

// ---- The integer generator ------------------------------------------------------------------

static DEFINE_PER_CPU(struct { u32 w[4]; }, get_random_int_hash);
static u32 random_int_secret[64 / sizeof(u32)];

void random_int_secret_init() { get_random_bytes(random_int_secret, sizeof(random_int_secret)); }

// Preemption stays off so the task keeps this CPU's persistent hash words while pid, jiffies and
// the cycle counter enter word 0 and one MD5 compression keyed by the secret runs.
unsigned int get_random_int() {
  preempt_disable();
  u32 *hash = this_cpu_ptr(&get_random_int_hash)->w;
  hash[0] += (u32)task_pid_nr(current) + (u32)jiffies + (u32)random_get_entropy();
  md5_transform(hash, random_int_secret);
  unsigned int ret = hash[0];
  preempt_enable();
  return ret;
}

unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len) {
  // Returns 0 when len does not fit; otherwise the result is rounded up to a 4096 multiple, so
  // 0x1234 becomes 0x2000.
  if (end <= start + len) return 0;
  unsigned long range = end - len - start;
  return (get_random_int() % range + start + 4095) & ~4095ul;
}
