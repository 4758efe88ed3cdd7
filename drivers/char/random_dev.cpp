// /dev/random, /dev/urandom, getrandom and the kernel/random sysctl directory.
#include <vorex/capability.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/kernel.h>
#include <vorex/poll.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/sprintf.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/sysctl.h>
#include <vorex/uaccess.h>
#include <vorex/uuid.h>

#include "random_internal.h"

// SEC_XFER_SIZE caps one blocking read at 512 bytes; EXTRACT_SIZE is what each extract_buf call
// yields.
#define SEC_XFER_SIZE 512
#define EXTRACT_SIZE 10

static int maxwarn = 10;

// Blocking-pool output to user memory, 10 bytes at a time.
static ssize_t extract_entropy_user(struct entropy_store *r, char *buf, size_t nbytes) {
  // The blocking pool is topped up before the debit; account grants at most nbytes with no
  // minimum, and a grant of 0 makes the read return 0.
  xfer_secondary_pool(r, nbytes);
  nbytes = account(r, nbytes, 0, 0);
  u8 tmp[EXTRACT_SIZE];
  ssize_t ret = 0;
  while (nbytes) {
    if (nbytes > 256 && need_resched()) {
      if (signal_pending(current)) {
        if (ret == 0) ret = -ERESTARTSYS;
        break;
      }
      schedule();
    }
    extract_buf(r, tmp);
    // A request for 25 bytes is served as 10, 10 and 5.
    size_t i = nbytes < EXTRACT_SIZE ? nbytes : EXTRACT_SIZE;
    if (copy_to_user(buf, tmp, i)) {
      ret = -EFAULT;
      break;
    }
    nbytes -= i;
    buf += i;
    ret += (ssize_t)i;
  }
  memset(tmp, 0, sizeof(tmp));
  return ret;
}

// Counts are stored in eighths of a bit, so 600 eighths give 75 bits, readable at a threshold of
// 64.
static bool input_pool_readable() {
  return (READ_ONCE(input_pool.entropy_count) >> ENTROPY_SHIFT) >= random_read_wakeup_bits;
}

// Returns the first nonzero extraction result, bytes or error; on 0 it fails with -EAGAIN when
// nonblocking, else sleeps until the input pool is readable and retries. Queueing before the check
// keeps a wake-up between check and sleep from being lost.
static ssize_t _random_read(int nonblock, char *buf, size_t nbytes) {
  if (nbytes == 0) return 0;
  if (nbytes > SEC_XFER_SIZE) nbytes = SEC_XFER_SIZE;
  for (;;) {
    ssize_t n = extract_entropy_user(&blocking_pool, buf, nbytes);
    if (n != 0) return n;
    if (nonblock) return -EAGAIN;
    DEFINE_WAIT(wait);
    long err = prepare_to_wait_event(&random_read_wait, &wait, TASK_INTERRUPTIBLE);
    if (!input_pool_readable()) {
      // err is nonzero when a signal is already pending, so the task returns instead of sleeping.
      if (err) {
        finish_wait(&random_read_wait, &wait);
        return -ERESTARTSYS;
      }
      schedule();
    }
    finish_wait(&random_read_wait, &wait);
    // A signal during the sleep ends the read before another attempt.
    if (signal_pending(current)) return -ERESTARTSYS;
  }
}

static ssize_t random_read(struct file *file, char *buf, size_t nbytes, loff_t *) {
  return _random_read(file->f_flags & O_NONBLOCK, buf, nbytes);
}

// The first 10 unseeded reads warn and restart the fast loader; every read is then served from the
// generator, seeded or not.
static ssize_t urandom_read(struct file *, char *buf, size_t nbytes, loff_t *) {
  if (crng_init == 0 && maxwarn > 0) {
    maxwarn--;
    char comm[16];
    pr_notice("random: %s: uninitialized urandom read (%zd bytes read)\n", get_task_comm(comm, current),
              (ssize_t)nbytes);
    crng_reset_fast_load();
  }
  if (nbytes > 0x1FFFFFF) nbytes = 0x1FFFFFF;
  return extract_crng_user(buf, nbytes);
}

// Registers on both queues; readable at or above the read threshold, writable below the write
// threshold, both in bits.
static unsigned int random_poll(struct file *file, poll_table *wait) {
  poll_wait(file, &random_read_wait, wait);
  poll_wait(file, &random_write_wait, wait);
  unsigned int mask = 0;
  int bits = READ_ONCE(input_pool.entropy_count) >> ENTROPY_SHIFT;
  if (bits >= random_read_wakeup_bits) mask |= POLLIN | POLLRDNORM;
  if (bits < random_write_wakeup_bits) mask |= POLLOUT | POLLWRNORM;
  return mask;
}

// Mixes user data into the pool 64 bytes at a time without crediting any entropy; a fault returns
// -EFAULT after earlier chunks were already mixed.
static int write_pool(struct entropy_store *r, const char *buffer, size_t count) {
  u32 buf[16];
  while (count > 0) {
    size_t bytes = count < sizeof(buf) ? count : sizeof(buf);
    if (copy_from_user(buf, buffer, bytes)) return -EFAULT;
    count -= bytes;
    buffer += bytes;
    mix_pool_bytes(r, buf, (int)bytes);
    _cond_resched();
  }
  return 0;
}

static ssize_t random_write(struct file *, const char *buffer, size_t count, loff_t *) {
  int ret = write_pool(&input_pool, buffer, count);
  return ret ? ret : (ssize_t)count;
}

static long random_ioctl(struct file *, unsigned int cmd, unsigned long arg) {
  int *p = (int *)arg;
  int size, ent_count;
  switch (cmd) {
    // Reports bits, not the stored eighths.
    case RNDGETENTCNT:
      ent_count = READ_ONCE(input_pool.entropy_count) >> ENTROPY_SHIFT;
      if (copy_to_user(p, &ent_count, sizeof(int))) return -EFAULT;
      return 0;
    case RNDADDTOENTCNT:
      // Only an admin may credit; a negative count is refused and large ones are capped.
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      if (copy_from_user(&ent_count, p, sizeof(int))) return -EFAULT;
      if (ent_count < 0) return -EINVAL;
      credit_entropy_bits(&input_pool, ent_count < 0x0FFFFFFF ? ent_count : 0x0FFFFFFF);
      return 0;
    case RNDADDENTROPY: {
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      // The argument is an int entropy count, an int byte size, then the bytes; p steps past each
      // header int.
      if (copy_from_user(&ent_count, p++, sizeof(int))) return -EFAULT;
      if (ent_count < 0) return -EINVAL;
      if (copy_from_user(&size, p++, sizeof(int))) return -EFAULT;
      // A negative size would read as a huge count: refuse it rather than mix nothing silently.
      if (size < 0) return -EINVAL;
      int retval = write_pool(&input_pool, (const char *)p, (size_t)size);
      if (retval < 0) return retval;
      // Credit is given only after every byte was mixed.
      credit_entropy_bits(&input_pool, ent_count < 0x0FFFFFFF ? ent_count : 0x0FFFFFFF);
      return 0;
    }
    case RNDZAPENTCNT:
    case RNDCLEARPOOL:
      // The counts go to zero; the pools keep what they hold.
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      WRITE_ONCE(input_pool.entropy_count, 0);
      WRITE_ONCE(blocking_pool.entropy_count, 0);
      return 0;
    default:
      return -EINVAL;
  }
}

static int random_fasync(int fd, struct file *filp, int on) { return fasync_helper(fd, filp, on, &fasync); }

// Writes to either device feed the input pool, and both share the same ioctls.
const struct file_operations random_fops = {
    .llseek = noop_llseek,
    .read = random_read,
    .write = random_write,
    .poll = random_poll,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync,
};

const struct file_operations urandom_fops = {
    .llseek = noop_llseek,
    .read = urandom_read,
    .write = random_write,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync,
};

// Unknown flags fail; GRND_RANDOM takes the /dev/random path, capped at 512 bytes; otherwise it
// waits only for level 1, the fast load, not for the full reseed.
extern "C" long sys_getrandom(char *buf, size_t count, unsigned int flags) {
  if (flags & ~(unsigned)(GRND_NONBLOCK | GRND_RANDOM)) return -EINVAL;
  if (count > 0x7FFFFFFF) count = 0x7FFFFFFF;
  if (flags & GRND_RANDOM) return _random_read(flags & GRND_NONBLOCK, buf, count);
  if (crng_init == 0) {
    if (flags & GRND_NONBLOCK) return -EAGAIN;
    for (;;) {
      DEFINE_WAIT(wait);
      // Checking after queueing cannot miss the wake-up from crng_fast_load or crng_reseed.
      long err = prepare_to_wait_event(&crng_init_wait, &wait, TASK_INTERRUPTIBLE);
      if (READ_ONCE(crng_init) > 0) {
        finish_wait(&crng_init_wait, &wait);
        break;
      }
      // A pending signal returns -ERESTARTSYS before sleeping.
      if (err) return -ERESTARTSYS;
      schedule();
      finish_wait(&crng_init_wait, &wait);
    }
  }
  return extract_crng_user(buf, count);
}

// ---- kernel/random --------------------------------------------------------------------------

static int sysctl_poolsize = INPUT_POOL_WORDS * 32;
// Bounds for sysctl writes: read threshold 8 to 1024 bits, write threshold 0 to 4096 bits.
static int min_read_thresh = 8, max_read_thresh = OUTPUT_POOL_WORDS * 32;
static int min_write_thresh, max_write_thresh = INPUT_POOL_WORDS * 32;
// boot_id bytes, zero until the first read generates them.
static unsigned char sysctl_bootid[16];
static DEFINE_SPINLOCK(bootid_spinlock);

// Serves a UUID as text: the uuid entry has no data, so each read gets a fresh one, while boot_id
// keeps its stored bytes.
int proc_do_uuid(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  unsigned char buf[16], *uuid = (unsigned char *)table->data;
  if (!uuid) {
    uuid = buf;
    generate_random_uuid(uuid);
  } else {
    // boot_id: made on first use, then fixed until the next boot.
    spin_lock(&bootid_spinlock);
    // A generated UUID has variant bits set in byte 8, so 0 there means not yet generated.
    if (!uuid[8]) generate_random_uuid(uuid);
    spin_unlock(&bootid_spinlock);
  }
  // 36 characters plus the terminator.
  char text[37];
  // 8-4-4-4-12 lower-case hexadecimal groups.
  snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid[0],
           uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9], uuid[10], uuid[11],
           uuid[12], uuid[13], uuid[14], uuid[15]);
  // A copy of the entry points proc_dostring at the text, leaving the table unchanged.
  struct ctl_table fake = *table;
  fake.data = text;
  fake.maxlen = sizeof(text);
  return proc_dostring(&fake, write, buffer, lenp, ppos);
}

int proc_do_entropy(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  // A snapshot in bits; a write would change only this local.
  int entropy_count = READ_ONCE(input_pool.entropy_count) >> ENTROPY_SHIFT;
  struct ctl_table fake = *table;
  fake.data = &entropy_count;
  fake.maxlen = sizeof(entropy_count);
  return proc_dointvec(&fake, write, buffer, lenp, ppos);
}

// Only read_wakeup_threshold, write_wakeup_threshold and urandom_min_reseed_secs are writable, the
// first two bounded by the limits above; the empty entry ends the table.
struct ctl_table random_table[] = {
    {.procname = "poolsize", .data = &sysctl_poolsize, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec},
    {.procname = "entropy_avail", .maxlen = sizeof(int), .mode = 0444, .proc_handler = proc_do_entropy},
    {.procname = "read_wakeup_threshold", .data = &random_read_wakeup_bits, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_read_thresh, .extra2 = &max_read_thresh},
    {.procname = "write_wakeup_threshold", .data = &random_write_wakeup_bits, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &min_write_thresh, .extra2 = &max_write_thresh},
    {.procname = "urandom_min_reseed_secs", .data = &random_min_urandom_seed, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "boot_id", .data = sysctl_bootid, .maxlen = 16, .mode = 0444, .proc_handler = proc_do_uuid},
    {.procname = "uuid", .maxlen = 16, .mode = 0444, .proc_handler = proc_do_uuid},
    {},
};
