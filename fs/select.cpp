// select, pselect6, poll and ppoll, and the wait machinery behind every file's poll slot: a call
// registers on the wait queues its files name during the first scan, sleeps until one of them
// is woken with an event it asked for (or a signal, or the end time) and scans again.
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/fdtable.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/hrtimer.h>
#include <vorex/poll.h>
#include <vorex/resource.h>
#include <vorex/restart_block.h>
#include <vorex/sched.h>
#include <vorex/sched_clock.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/timekeeping.h>
#include <vorex/uaccess.h>

// A personality bit: when it is set, select and pselect6 leave the caller's timeout as it was (see
// poll_select_copy_remaining).
#define STICKY_TIMEOUTS 0x4000000u

namespace {

// One word of an fd_set covers this many descriptors: 64 where unsigned long has 64 bits.
constexpr unsigned int kBitsPerLong = 8 * sizeof(unsigned long);

// A test may fail the allocations of select and poll.
void *select_alloc(size_t size) {
  long answer;
  if (fault_point("select.alloc", &size, &answer)) return nullptr;
  return kmalloc(size, GFP_KERNEL);
}

bool poll_table_full(const struct poll_table_page *table) {
  // Each table page is one 4096-byte page holding its header and entries; it is full when one more
  // entry would end past that page.
  return (unsigned long)(table->entry + 1) > 4096 + (unsigned long)table;
}

struct poll_table_entry *poll_get_entry(struct poll_wqueues *p) {
  // The inline entries are handed out first; only the registration after those needs a page. Pages
  // chain newest first through next, and entry points at the next free slot.
  if (p->inline_index < N_INLINE_POLL_ENTRIES) return p->inline_entries + p->inline_index++;
  struct poll_table_page *table = p->table;
  if (!table || poll_table_full(table)) {
    auto *new_table = reinterpret_cast<struct poll_table_page *>(__get_free_page(GFP_KERNEL));
    if (!new_table) {
      // The error is kept in the wait queues; do_poll and do_select report it only when a scan
      // finds nothing ready.
      p->error = -ENOMEM;
      return nullptr;
    }
    new_table->entry = new_table->entries;
    new_table->next = table;
    p->table = new_table;
    table = new_table;
  }
  return table->entry++;
}

void free_poll_entry(struct poll_table_entry *entry) {
  // Undoes __pollwait: the entry leaves its queue, then the file reference taken there is dropped.
  remove_wait_queue(entry->wait_address, &entry->wait);
  fput(entry->filp);
}

int __pollwake(struct wait_queue_entry *wait, unsigned mode, int sync, void *key) {
  auto *pwq = static_cast<struct poll_wqueues *>(wait->priv);
  struct wait_queue_entry dummy_wait;
  // The wake-up goes to the polling task through this throwaway entry, not to the entry that was
  // woken.
  init_waitqueue_entry(&dummy_wait, pwq->polling_task);
  // The flag is seen before the task runs: poll_schedule_timeout will not sleep past it.
  smp_wmb();
  pwq->triggered = 1;
  return default_wake_function(&dummy_wait, mode, sync, key);
}

int pollwake(struct wait_queue_entry *wait, unsigned mode, int sync, void *key) {
  struct poll_table_entry *entry = container_of(wait, struct poll_table_entry, wait);
  // A wake-up for events nobody here waits for.
  if (key && !((unsigned long)key & entry->key)) return 0;
  return __pollwake(wait, mode, sync, key);
}

void __pollwait(struct file *filp, struct wait_queue_head *wait_address, poll_table *p) {
  struct poll_wqueues *pwq = container_of(p, struct poll_wqueues, pt);
  struct poll_table_entry *entry = poll_get_entry(pwq);
  if (!entry) return;
  // The file reference is held for as long as the entry sits on the queue; poll_freewait drops it.
  entry->filp = get_file(filp);
  entry->wait_address = wait_address;
  // The key is the event set that do_pollfd or wait_key_set stored in the table just before
  // calling the file's poll slot.
  entry->key = p->_key;
  init_waitqueue_func_entry(&entry->wait, pollwake);
  entry->wait.priv = pwq;
  add_wait_queue(wait_address, &entry->wait);
}

int poll_select_copy_remaining(struct timespec64 *end_time, void *p, bool timeval, int ret) {
  // Without a user pointer there is nothing to store; end_time may then never have been set, so it
  // is not read.
  if (!p) return ret;
  if (!(current->personality & STICKY_TIMEOUTS)) {
    // A zero end_time means a zero timeout: nothing is written and ret is returned unchanged.
    if (!end_time->tv_sec && !end_time->tv_nsec) return ret;
    struct timespec64 now;
    ktime_get_ts64(&now);
    struct timespec64 rts = poll_remaining(*end_time, now);
    if (timeval) {
      struct timeval rtv;
      // Seconds are cut to 32 bits, and nanoseconds become microseconds, so 1500000 ns gives 1500
      // us.
      rtv.tv_sec = (s32)rts.tv_sec;
      rtv.tv_usec = rts.tv_nsec / NSEC_PER_USEC;
      if (!copy_to_user(p, &rtv, sizeof(rtv))) return ret;
    } else {
      struct timespec ts;
      ts.tv_sec = (s32)rts.tv_sec;
      ts.tv_nsec = rts.tv_nsec;
      if (!copy_to_user(p, &ts, sizeof(ts))) return ret;
    }
  }
  // The time left could not be stored (or must stay as given): a restart would wait the whole
  // time again, so the call ends with EINTR instead.
  if (ret == -ERESTARTNOHAND) ret = -EINTR;
  return ret;
}

// The highest descriptor named in any set below n, plus one; -EBADF for a named descriptor that
// is not open. Under rcu_read_lock.
int max_select_fd(unsigned long n, struct fd_set_bits *fds) {
  // n is 70 with 64-bit words: set keeps the low 6 bits (0x3f) of word 1, the partial word. If
  // only fd 69 is named there, set is 0x20, the loop at get_max counts 6 shifts, and adding 1*64
  // gives 70. Lower words are then only checked for descriptors that are not open.
  unsigned long set = ~(~0ul << (n & (kBitsPerLong - 1)));
  n /= kBitsPerLong;
  struct fdtable *fdt = files_fdtable(current->files);
  const u32 *open_fds = fdt->open_fds + n;
  int max = 0;
  auto bits = [&](unsigned long w) { return fds->in[w] | fds->out[w] | fds->ex[w]; };
  if (set) {
    set &= bits(n);
    if (set) {
      // A named descriptor whose open bit is clear makes the whole call fail with EBADF.
      if (set & ~(unsigned long)*open_fds) return -EBADF;
      goto get_max;
    }
  }
  while (n) {
    open_fds--;
    n--;
    set = bits(n);
    if (!set) continue;
    if (set & ~(unsigned long)*open_fds) return -EBADF;
    // Only the highest word with a named descriptor sets max; lower words still go through the
    // open check above.
    if (max) continue;
  get_max:
    do {
      max++;
      set >>= 1;
    } while (set);
    max += (int)(n * kBitsPerLong);
  }
  return max;
}

void wait_key_set(poll_table *wait, unsigned long in, unsigned long out, unsigned long bit, unsigned int busy_flag) {
  // Exceptional conditions are always asked for; reading and writing only when this descriptor's
  // bit is set in in or out.
  wait->_key = POLLEX_SET | busy_flag;
  if (in & bit) wait->_key |= POLLIN_SET;
  if (out & bit) wait->_key |= POLLOUT_SET;
}

// The busy-poll clock runs on sched_clock.
unsigned long busy_now() { return (unsigned long)sched_clock(); }

// One chunk of poll records.
struct poll_list {
  // Chunks are chained through next; len counts the records in entries that follow the header.
  struct poll_list *next;
  int len;
  struct pollfd entries[];
};
static_assert(sizeof(struct poll_list) == 8 || sizeof(void *) != 4);
// With an 8-byte header, the size of one pollfd, a full heap chunk fills exactly one 4096-byte
// page.
static_assert((POLL_CHUNK_ENTRIES + 1) * sizeof(struct pollfd) == 4096);

unsigned int do_pollfd(struct pollfd *pollfd, poll_table *pwait, bool *can_busy_poll, unsigned int busy_flag) {
  unsigned int mask = 0;
  int fd = pollfd->fd;
  // A negative descriptor gets revents 0 and is not counted as ready.
  if (fd >= 0) {
    struct fd f = fdget((unsigned int)fd);
    // A descriptor that is not open reports POLLNVAL, and so it counts as ready.
    mask = POLLNVAL;
    if (f.file) {
      // POLLERR and POLLHUP are always reported, whether or not they were asked for.
      unsigned int filter = (u16)pollfd->events | POLLERR | POLLHUP;
      // A file without a poll slot counts as ready with DEFAULT_POLLMASK.
      mask = DEFAULT_POLLMASK;
      if (f.file->f_op->poll) {
        pwait->_key = filter | busy_flag;
        mask = f.file->f_op->poll(f.file, pwait);
        // The busy flag in the returned mask marks a file that supports busy polling.
        if (mask & busy_flag) *can_busy_poll = true;
      }
      mask &= filter;
      fdput(f);
    }
  }
  pollfd->revents = (short)mask;
  return mask;
}

// How a scan that found nothing ends: another scan at once while busy polling may go on, else a
// sleep until a wake-up or the deadline (whose timeout is made from end_time on the first sleep).
// True when the sleep ran to the deadline.
static bool poll_wait_round(struct poll_wqueues *pwq, bool can_busy_loop, unsigned long *busy_end,
                            unsigned int *busy_flag, struct timespec64 *end_time, ktime_t *expire, ktime_t **to,
                            u64 slack) {
  if (can_busy_loop && !need_resched()) {
    // The first busy round only sets the busy deadline, and the caller scans again without
    // sleeping.
    if (!*busy_end) {
      *busy_end = busy_loop_deadline(busy_now(), sysctl_net_busy_poll);
      return false;
    }
    if (!busy_loop_timeout(*busy_end, busy_now())) return false;
  }
  *busy_flag = 0;
  // The deadline is turned into a ktime on the first sleep only; later rounds reuse expire through
  // *to.
  if (end_time && !*to) {
    *expire = poll_end_to_ktime(*end_time);
    *to = expire;
  }
  // poll_schedule_timeout returns 0 only when the timer expired. An earlier wake-up, or a trigger
  // already set, gives -EINTR, and the caller scans again.
  return !poll_schedule_timeout(pwq, TASK_INTERRUPTIBLE, *to, slack);
}

int do_poll(struct poll_list *list, struct poll_wqueues *wait, struct timespec64 *end_time) {
  poll_table *pt = &wait->pt;
  ktime_t expire, *to = nullptr;
  int timed_out = 0, count = 0;
  u64 slack = 0;
  unsigned int busy_flag = net_busy_loop_on(sysctl_net_busy_poll) ? POLL_BUSY_LOOP : 0;
  unsigned long busy_end = 0;
  // A zero timeout means one scan without registrations or sleep.
  if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
    pt->_qproc = nullptr;
    timed_out = 1;
  }
  // Slack is only estimated for a real, nonzero timeout.
  if (end_time && !timed_out) slack = select_estimate_accuracy(end_time);
  for (;;) {
    bool can_busy_loop = false;
    for (struct poll_list *walk = list; walk; walk = walk->next) {
      for (struct pollfd *pfd = walk->entries, *pfd_end = pfd + walk->len; pfd != pfd_end; pfd++) {
        if (do_pollfd(pfd, pt, &can_busy_loop, busy_flag)) {
          count++;
          // Once anything is ready the call will return after this scan, so registration and busy
          // polling stop for the rest of it.
          pt->_qproc = nullptr;
          busy_flag = 0;
          can_busy_loop = false;
        }
      }
    }
    // Registrations happen in the first scan only.
    pt->_qproc = nullptr;
    if (!count) {
      // An allocation error surfaces only when nothing is ready, and a pending signal overrides
      // it.
      count = wait->error;
      if (signal_pending(current)) count = -EINTR;
    }
    if (count || timed_out) break;
    if (poll_wait_round(wait, can_busy_loop, &busy_end, &busy_flag, end_time, &expire, &to, slack)) timed_out = 1;
  }
  return count;
}

long do_restart_poll(struct restart_block *restart_block) {
  // The saved end is absolute, so each restart waits only for what is left.
  struct pollfd *ufds = restart_block->poll.ufds;
  int nfds = restart_block->poll.nfds;
  struct timespec64 end_time, *to = nullptr;
  if (restart_block->poll.has_timeout) {
    end_time.tv_sec = (s64)restart_block->poll.tv_sec;
    end_time.tv_nsec = (long)restart_block->poll.tv_nsec;
    to = &end_time;
  }
  int ret = do_sys_poll(ufds, (unsigned int)nfds, to);
  // Interrupted again, the call stays restartable through the same block.
  if (ret == -EINTR) {
    restart_block->fn = do_restart_poll;
    ret = -ERESTART_RESTARTBLOCK;
  }
  return ret;
}

}  // namespace

// Installs the signal mask of pselect6 and ppoll (never blocking SIGKILL or SIGSTOP); the old
// one goes to *saved.
int set_user_sigmask(const void *usigmask, size_t sigsetsize, kernel_sigset_t *saved) {
  // The size must equal kernel_sigset_t exactly.
  if (sigsetsize != sizeof(kernel_sigset_t)) return -EINVAL;
  kernel_sigset_t ksigmask;
  if (copy_from_user(&ksigmask, usigmask, sizeof(ksigmask))) return -EFAULT;
  sigdelsetmask(&ksigmask, sigmask(SIGKILL) | sigmask(SIGSTOP));
  sigprocmask(SIG_SETMASK, &ksigmask, saved);
  return 0;
}

// After an interrupted call the old mask comes back only once the signal is delivered, so a
// signal the call's mask let through is the one handled; otherwise at once.
void restore_user_sigmask(bool interrupted, kernel_sigset_t *saved) {
  if (interrupted) {
    WARN_ON(!signal_pending(current));
    current->saved_sigmask = *saved;
    set_restore_sigmask();
  } else {
    sigprocmask(SIG_SETMASK, saved, nullptr);
  }
}

void poll_initwait(struct poll_wqueues *pwq) {
  init_poll_funcptr(&pwq->pt, __pollwait);
  pwq->table = nullptr;
  pwq->polling_task = current;
  pwq->triggered = 0;
  pwq->error = 0;
  pwq->inline_index = 0;
}

void poll_freewait(struct poll_wqueues *pwq) {
  // Inline entries go first. Each page holds at least one entry, because a page is only made to
  // hand one out, so the do-while never frees below entries.
  for (int i = 0; i < pwq->inline_index; i++) free_poll_entry(pwq->inline_entries + i);
  struct poll_table_page *p = pwq->table;
  while (p) {
    struct poll_table_entry *entry = p->entry;
    do {
      entry--;
      free_poll_entry(entry);
    } while (entry > p->entries);
    struct poll_table_page *old = p;
    p = p->next;
    free_page((unsigned long)old);
  }
}

// When triggered is already set there is no sleep, and rc stays -EINTR.
int poll_schedule_timeout(struct poll_wqueues *pwq, int state, ktime_t *expires, unsigned long slack) {
  int rc = -EINTR;
  set_current_state(state);
  if (!pwq->triggered) rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
  __set_current_state(TASK_RUNNING);
  // A wake-up between the last scan and this point set triggered: the caller scans again.
  // Clearing it is ordered before that scan's reads.
  __atomic_store_n(&pwq->triggered, 0, __ATOMIC_SEQ_CST);
  return rc;
}

u64 select_estimate_accuracy(struct timespec64 *end) {
  // Realtime tasks get no slack.
  if (current_rt_task()) return 0;
  struct timespec64 now;
  ktime_get_ts64(&now);
  // The slack grows with the time left and also depends on the task's nice value and
  // timer_slack_ns.
  return poll_slack_estimate(poll_remaining(*end, now), task_nice(current), false, current->timer_slack_ns);
}

int poll_select_set_timeout(struct timespec64 *end, s64 sec, s64 nsec) {
  struct timespec64 now;
  ktime_get_ts64(&now);
  // end becomes now plus sec and nsec; a nonzero return means poll_end_time rejected the values.
  return poll_end_time(end, now, sec, nsec);
}

int do_select(int n, struct fd_set_bits *fds, struct timespec64 *end_time) {
  rcu_read_lock();
  // The descriptor table is read under rcu_read_lock.
  int retval = max_select_fd((unsigned long)n, fds);
  rcu_read_unlock();
  if (retval < 0) return retval;
  // n shrinks to the highest named descriptor plus one: sets naming only fd 5 with n of 1024 leave
  // n at 6.
  n = retval;

  struct poll_wqueues table;
  poll_initwait(&table);
  poll_table *wait = &table.pt;
  ktime_t expire, *to = nullptr;
  int timed_out = 0;
  u64 slack = 0;
  unsigned int busy_flag = net_busy_loop_on(sysctl_net_busy_poll) ? POLL_BUSY_LOOP : 0;
  unsigned long busy_end = 0;
  if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
    wait->_qproc = nullptr;
    timed_out = 1;
  }
  if (end_time && !timed_out) slack = select_estimate_accuracy(end_time);

  retval = 0;
  for (;;) {
    bool can_busy_loop = false;
    // The three input and three result pointers all step one word per outer pass.
    unsigned long *inp = fds->in, *outp = fds->out, *exp = fds->ex;
    unsigned long *rinp = fds->res_in, *routp = fds->res_out, *rexp = fds->res_ex;
    for (int i = 0; i < n; ++rinp, ++routp, ++rexp) {
      unsigned long in = *inp++, out = *outp++, ex = *exp++;
      unsigned long all_bits = in | out | ex;
      if (!all_bits) {
        // A word with no descriptors named skips a whole word's worth of descriptors.
        i += (int)kBitsPerLong;
        continue;
      }
      unsigned long res_in = 0, res_out = 0, res_ex = 0, bit = 1;
      for (unsigned int j = 0; j < kBitsPerLong; ++j, ++i, bit <<= 1) {
        // The last word may be partial, so the scan stops at n.
        if (i >= n) break;
        if (!(bit & all_bits)) continue;
        struct fd f = fdget((unsigned int)i);
        // Closed since the check: skipped.
        if (!f.file) continue;
        unsigned int mask = DEFAULT_POLLMASK;
        if (f.file->f_op->poll) {
          // The key is set for each descriptor before its poll slot runs.
          wait_key_set(wait, in, out, bit, busy_flag);
          mask = f.file->f_op->poll(f.file, wait);
        }
        fdput(f);
        // A descriptor counts once for each set it is ready in: one both readable and writable
        // adds 2.
        if ((mask & POLLIN_SET) && (in & bit)) {
          res_in |= bit;
          retval++;
          wait->_qproc = nullptr;
        }
        if ((mask & POLLOUT_SET) && (out & bit)) {
          res_out |= bit;
          retval++;
          wait->_qproc = nullptr;
        }
        if ((mask & POLLEX_SET) && (ex & bit)) {
          res_ex |= bit;
          retval++;
          wait->_qproc = nullptr;
        }
        // Busy polling goes on only while nothing is ready.
        if (retval) {
          can_busy_loop = false;
          busy_flag = 0;
        } else if (busy_flag & mask) {
          can_busy_loop = true;
        }
      }
      // Only nonzero words are written; core_sys_select zeroed the result sets beforehand.
      if (res_in) *rinp = res_in;
      if (res_out) *routp = res_out;
      if (res_ex) *rexp = res_ex;
      // The task may be rescheduled after each word.
      _cond_resched();
    }
    wait->_qproc = nullptr;
    // Readiness, timeout and a pending signal are checked before an allocation error.
    if (retval || timed_out || signal_pending(current)) break;
    if (table.error) {
      retval = table.error;
      break;
    }
    if (poll_wait_round(&table, can_busy_loop, &busy_end, &busy_flag, end_time, &expire, &to, slack)) timed_out = 1;
  }
  // Every exit from the loop comes here: all entries leave their queues and their file references
  // are dropped.
  poll_freewait(&table);
  return retval;
}

int core_sys_select(int n, unsigned long *inp, unsigned long *outp, unsigned long *exp, struct timespec64 *end_time) {
  // A negative count is EINVAL.
  if (n < 0) return -EINVAL;
  // The table may grow meanwhile; descriptors past today's size are not open anyway.
  rcu_read_lock();
  unsigned int max_fds = files_fdtable(current->files)->max_fds;
  rcu_read_unlock();
  // n is clamped to the current table size.
  if ((unsigned int)n > max_fds) n = (int)max_fds;

  unsigned long stack_fds[SELECT_STACK_ALLOC / sizeof(unsigned long)];
  unsigned int size = select_bitmap_bytes(n);
  unsigned long *bits = stack_fds;
  if (!select_bitmaps_on_stack(size)) {
    // Six bitmaps of size bytes each: three input sets and three result sets.
    bits = static_cast<unsigned long *>(select_alloc(6 * size));
    if (!bits) return -ENOMEM;
  }
  const unsigned int words = size / sizeof(unsigned long);
  // The three result sets lie next to each other, which the single memset below relies on.
  struct fd_set_bits fds = {bits, bits + words, bits + 2 * words, bits + 3 * words, bits + 4 * words, bits + 5 * words};
  int ret = 0;
  unsigned long *user[3] = {inp, outp, exp};
  unsigned long *kset[3] = {fds.in, fds.out, fds.ex};
  // A null set is zeroed. A failed copy sets EFAULT, but the other sets are still handled and
  // select is skipped.
  for (int k = 0; k < 3; k++) {
    if (!user[k])
      memset(kset[k], 0, size);
    else if (copy_from_user(kset[k], user[k], size))
      ret = -EFAULT;
  }
  if (!ret) {
    memset(fds.res_in, 0, 3 * size);
    ret = do_select(n, &fds, end_time);
    // Nothing ready but a signal pending: -ERESTARTNOHAND, which poll_select_copy_remaining may
    // turn into EINTR.
    if (ret == 0 && signal_pending(current)) ret = -ERESTARTNOHAND;
    if (ret >= 0) {
      unsigned long *res[3] = {fds.res_in, fds.res_out, fds.res_ex};
      for (int k = 0; k < 3; k++)
        if (user[k] && copy_to_user(user[k], res[k], size)) ret = -EFAULT;
    }
  }
  if (bits != stack_fds) kfree(bits);
  return ret;
}

int do_sys_poll(struct pollfd *ufds, unsigned int nfds, struct timespec64 *end_time) {
  // The count may not exceed the RLIMIT_NOFILE limit.
  if (nfds > task_rlimit(current, RLIMIT_NOFILE)) return -EINVAL;
  long stack_pps[256 / sizeof(long)];
  auto *const head = reinterpret_cast<struct poll_list *>(stack_pps);
  static_assert(sizeof(struct poll_list) + POLL_STACK_ENTRIES * sizeof(struct pollfd) <= sizeof(stack_pps));
  struct poll_list *walk = head;
  unsigned int todo = nfds;
  // The first chunk lives on the stack and holds up to POLL_STACK_ENTRIES records.
  unsigned int len = nfds < POLL_STACK_ENTRIES ? nfds : POLL_STACK_ENTRIES;
  int err = -EFAULT;
  for (;;) {
    walk->next = nullptr;
    walk->len = (int)len;
    // With nfds 0 there is one empty chunk, and do_poll only waits.
    if (!len) break;
    if (copy_from_user(walk->entries, ufds + nfds - todo, sizeof(struct pollfd) * len)) goto out_fds;
    todo -= len;
    if (!todo) break;
    len = todo < POLL_CHUNK_ENTRIES ? todo : POLL_CHUNK_ENTRIES;
    // A new chunk's next is cleared at the top of the loop before any failure can jump to cleanup,
    // so the list always ends.
    walk = walk->next =
        static_cast<struct poll_list *>(select_alloc(sizeof(struct poll_list) + sizeof(struct pollfd) * len));
    if (!walk) {
      err = -ENOMEM;
      goto out_fds;
    }
  }
  {
    struct poll_wqueues table;
    poll_initwait(&table);
    int fdcount = do_poll(head, &table, end_time);
    poll_freewait(&table);
    struct pollfd *u = ufds;
    for (walk = head; walk; walk = walk->next) {
      for (int j = 0; j < walk->len; j++, u++) {
        // Only revents goes back to the user; fd and events are left as they were.
        if (copy_to_user(&u->revents, &walk->entries[j].revents, sizeof(short))) goto out_fds;
      }
    }
    err = fdcount;
  }
out_fds:
  // The head chunk is on the stack, so freeing starts after it.
  walk = head->next;
  while (walk) {
    struct poll_list *pos = walk;
    walk = walk->next;
    kfree(pos);
  }
  return err;
}

extern "C" long sys_select(int n, unsigned long *inp, unsigned long *outp, unsigned long *exp, struct timeval *tvp) {
  struct timespec64 end_time, *to = nullptr;
  if (tvp) {
    struct timeval tv;
    if (copy_from_user(&tv, tvp, sizeof(tv))) return -EFAULT;
    to = &end_time;
    // Extra microseconds carry into seconds: tv_sec 1 and tv_usec 2500000 give 3 s and 500000000
    // ns.
    if (poll_select_set_timeout(to, (s64)tv.tv_sec + tv.tv_usec / USEC_PER_SEC,
                                (s64)(tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
      return -EINVAL;
  }
  int ret = core_sys_select(n, inp, outp, exp, to);
  // When tvp is null end_time was never set, but poll_select_copy_remaining returns before it
  // reads it.
  return poll_select_copy_remaining(&end_time, tvp, true, ret);
}

extern "C" long sys_pselect6(int n, unsigned long *inp, unsigned long *outp, unsigned long *exp, struct timespec *tsp,
                             void *sig) {
  u32 sigrec[2] = {0, 0};  // the signal set's address and size
  if (sig && copy_from_user(sigrec, sig, sizeof(sigrec))) return -EFAULT;
  // A zero address means no signal mask is installed.
  const void *sigmask_user = reinterpret_cast<const void *>((unsigned long)sigrec[0]);
  struct timespec64 end_time, *to = nullptr;
  if (tsp) {
    struct timespec ts;
    if (copy_from_user(&ts, tsp, sizeof(ts))) return -EFAULT;
    to = &end_time;
    if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec)) return -EINVAL;
  }
  kernel_sigset_t sigsaved;
  if (sigmask_user) {
    int err = set_user_sigmask(sigmask_user, sigrec[1], &sigsaved);
    if (err) return err;
  }
  int ret = core_sys_select(n, inp, outp, exp, to);
  ret = poll_select_copy_remaining(&end_time, tsp, false, ret);
  // The saved mask comes back late only when the call is to be restarted.
  if (sigmask_user) restore_user_sigmask(ret == -ERESTARTNOHAND, &sigsaved);
  return ret;
}

extern "C" long sys_poll(struct pollfd *ufds, unsigned int nfds, int timeout_msecs) {
  struct timespec64 end_time, *to = nullptr;
  if (timeout_msecs >= 0) {
    to = &end_time;
    // 2500 ms gives 2 s and 500000000 ns; a negative timeout means no end time.
    poll_select_set_timeout(to, timeout_msecs / MSEC_PER_SEC, NSEC_PER_MSEC * (timeout_msecs % MSEC_PER_SEC));
  }
  int ret = do_sys_poll(ufds, nfds, to);
  // Only an interruption turns into a restart through the restart block.
  if (ret == -EINTR) {
    // Resumed after a handled signal with the same absolute end.
    struct restart_block *restart_block = current_restart_block();
    restart_block->fn = do_restart_poll;
    restart_block->poll.ufds = ufds;
    restart_block->poll.nfds = (int)nfds;
    if (timeout_msecs >= 0) {
      restart_block->poll.tv_sec = (unsigned long)end_time.tv_sec;
      restart_block->poll.tv_nsec = (unsigned long)end_time.tv_nsec;
      restart_block->poll.has_timeout = 1;
    } else {
      restart_block->poll.has_timeout = 0;
    }
    ret = -ERESTART_RESTARTBLOCK;
  }
  return ret;
}

extern "C" long sys_ppoll(struct pollfd *ufds, unsigned int nfds, struct timespec *tsp, const void *sigmask_user,
                          size_t sigsetsize) {
  struct timespec64 end_time, *to = nullptr;
  if (tsp) {
    struct timespec ts;
    if (copy_from_user(&ts, tsp, sizeof(ts))) return -EFAULT;
    to = &end_time;
    if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec)) return -EINVAL;
  }
  kernel_sigset_t sigsaved;
  if (sigmask_user) {
    int err = set_user_sigmask(sigmask_user, sigsetsize, &sigsaved);
    if (err) return err;
  }
  int ret = do_sys_poll(ufds, nfds, to);
  // -ERESTARTNOHAND is restarted only when no signal handler runs; otherwise the caller sees
  // EINTR.
  if (ret == -EINTR) ret = -ERESTARTNOHAND;
  if (sigmask_user) restore_user_sigmask(ret == -ERESTARTNOHAND, &sigsaved);
  return poll_select_copy_remaining(&end_time, tsp, false, ret);
}
