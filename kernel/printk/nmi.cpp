// Printing from NMI context: an NMI may arrive while its CPU holds logbuf_lock, so in NMI context
// printk appends to a per-CPU buffer without locks. The buffer reaches the log line by line from
// an irq_work on that CPU, or directly at panic.
#include "internal.h"

#include <vorex/cpumask.h>
#include <vorex/debug_locks.h>
#include <vorex/irq_work.h>
#include <vorex/irqflags.h>
#include <vorex/percpu.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/smp.h>
#include <vorex/sprintf.h>

#define NMI_LOG_BUF_LEN (8192 - sizeof(int) - sizeof(struct irq_work))

struct nmi_seq_buf {
  int len;  // may pass the buffer's size after a cut message
  struct irq_work work;
  unsigned char buffer[NMI_LOG_BUF_LEN];
};
static_assert(sizeof(struct nmi_seq_buf) == 8192, "8 KiB per CPU");
static_assert(NMI_LOG_BUF_LEN == 8176);

static DEFINE_PER_CPU(struct nmi_seq_buf, nmi_print_seq);
static int nmi_message_lost;
static int printk_nmi_irq_ready;
static DEFINE_RAW_SPINLOCK(nmi_read_lock);

int printk_nmi_take_lost() { return __atomic_exchange_n(&nmi_message_lost, 0, __ATOMIC_SEQ_CST); }

static int vprintk_nmi(const char *fmt, va_list args) {
  struct nmi_seq_buf *s = this_cpu_ptr(&nmi_print_seq);
  int add;
  for (;;) {
    int len = __atomic_load_n(&s->len, __ATOMIC_RELAXED);
    if (len >= (int)sizeof(s->buffer)) {
      __atomic_fetch_add(&nmi_message_lost, 1, __ATOMIC_SEQ_CST);
      return 0;
    }
    // The flusher consumed older text before it reset the length.
    if (!len) __atomic_thread_fence(__ATOMIC_ACQUIRE);
    va_list ap;
    va_copy(ap, args);
    add = vsnprintf((char *)s->buffer + len, sizeof(s->buffer) - (size_t)len, fmt, ap);
    va_end(ap);
    int expect = len;
    if (__atomic_compare_exchange_n(&s->len, &expect, len + add, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) break;
  }
  if (add && __atomic_load_n(&printk_nmi_irq_ready, __ATOMIC_ACQUIRE)) irq_work_queue(&s->work);
  return add;
}

static void print_nmi_seq_line(const unsigned char *start, int len) {
  if (in_nmi())
    printk_deferred("%.*s", len, start);
  else
    printk("%.*s", len, start);
}

static void __printk_nmi_flush(struct irq_work *work) {
  struct nmi_seq_buf *s = container_of(work, struct nmi_seq_buf, work);
  int i = 0;
  unsigned long flags;
  raw_spin_lock_irqsave(&nmi_read_lock, flags);
  for (;;) {
    int len = __atomic_load_n(&s->len, __ATOMIC_RELAXED);
    if (i && i >= len) printk("printk_nmi_flush: internal error\n");
    if (!len) break;
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    int size = len < (int)sizeof(s->buffer) ? len : (int)sizeof(s->buffer);
    int last = i;
    for (; i < size; i++) {
      if (s->buffer[i] == '\n') {
        print_nmi_seq_line(s->buffer + last, i - last + 1);
        last = i + 1;
      }
    }
    if (last < size) {
      print_nmi_seq_line(s->buffer + last, size - last);
      print_nmi_seq_line((const unsigned char *)"\n", 1);
      i = size;
    }
    int expect = len;
    if (__atomic_compare_exchange_n(&s->len, &expect, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) break;
    // New text arrived meanwhile: go on from where we are.
  }
  raw_spin_unlock_irqrestore(&nmi_read_lock, flags);
}

void printk_nmi_flush() {
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
    if (possible_cpu_bits() & (1u << cpu)) __printk_nmi_flush(&per_cpu(nmi_print_seq, cpu).work);
}

void printk_nmi_flush_on_panic() {
  if (in_nmi() && raw_spin_is_locked(&logbuf_lock)) {
    unsigned int online = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
      if (cpu_online(cpu)) online++;
    // Another CPU may still let go of the log; with one CPU nobody will.
    if (online > 1) return;
    debug_locks_off();
    raw_spin_lock_init(&logbuf_lock);
  }
  printk_nmi_flush();
}

void printk_nmi_init() {
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
    if (!(possible_cpu_bits() & (1u << cpu))) continue;
    struct nmi_seq_buf *s = &per_cpu(nmi_print_seq, cpu);
    init_irq_work(&s->work, __printk_nmi_flush);
  }
  __atomic_store_n(&printk_nmi_irq_ready, 1, __ATOMIC_RELEASE);
  // Whatever was stored before the works existed.
  printk_nmi_flush();
}

void printk_nmi_enter() { printk_set_func(vprintk_nmi); }
void printk_nmi_exit() { printk_set_func(vprintk_default); }
