// Services every RCU user shares: the switches between expedited and normal grace periods (boot
// parameters, end of boot, system sleep, the sysfs files), and the blocking wait for one or more
// grace periods.
#include <vorex/atomic.h>
#include <vorex/completion.h>
#include <vorex/errno.h>
#include <vorex/kernel.h>
#include <vorex/kstrtox.h>
#include <vorex/moduleparam.h>
#include <vorex/rcupdate.h>
#include <vorex/rcupdate_wait.h>
#include <vorex/sprintf.h>

int rcu_expedited;
int rcu_normal;
static int rcu_normal_after_boot;
static atomic_t rcu_expedited_nesting = ATOMIC_INIT(0);
VX_PARAM("rcupdate.rcu_normal_after_boot", &param_ops_int, 0, 0, &rcu_normal_after_boot);
VX_PARAM("rcupdate.rcu_normal", &param_ops_int, 0, 0, &rcu_normal);
VX_PARAM("rcupdate.rcu_expedited", &param_ops_int, 0, 0, &rcu_expedited);

bool rcu_gp_is_expedited() { return READ_ONCE(rcu_expedited) || atomic_read(&rcu_expedited_nesting); }
bool rcu_gp_is_normal() { return READ_ONCE(rcu_normal) != 0; }
void rcu_expedite_gp() { atomic_inc(&rcu_expedited_nesting); }
void rcu_unexpedite_gp() { atomic_sub_return(1, &rcu_expedited_nesting); }

void rcu_end_inkernel_boot() {
  if (rcu_normal_after_boot) WRITE_ONCE(rcu_normal, 1);
}

// The sysfs files /sys/kernel/rcu_expedited and /sys/kernel/rcu_normal: an integer in any base.
static long rcu_flag_show(int *flag, char *buf) { return sprintf(buf, "%d\n", READ_ONCE(*flag)); }
static long rcu_flag_store(int *flag, const char *buf, size_t count) {
  int v;
  if (kstrtoint(buf, 0, &v)) return -EINVAL;
  WRITE_ONCE(*flag, v);
  return (long)count;
}
long rcu_expedited_show(char *buf) { return rcu_flag_show(&rcu_expedited, buf); }
long rcu_expedited_store(const char *buf, size_t count) { return rcu_flag_store(&rcu_expedited, buf, count); }
long rcu_normal_show(char *buf) { return rcu_flag_show(&rcu_normal, buf); }
long rcu_normal_store(const char *buf, size_t count) { return rcu_flag_store(&rcu_normal, buf, count); }

void wakeme_after_rcu(struct rcu_head *head) {
  struct rcu_synchronize *rcu = container_of(head, struct rcu_synchronize, head);
  complete(&rcu->completion);
}

// With skip_tiny, the sched and bh entries are left out: there is nothing to wait for there.
void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t *crcu_array, struct rcu_synchronize *rs_array) {
  auto skipped = [&](int i) {
    return checktiny && (crcu_array[i] == call_rcu_sched || crcu_array[i] == call_rcu_bh);
  };
  for (int i = 0; i < n; i++) {
    if (skipped(i)) continue;
    init_completion(&rs_array[i].completion);
    crcu_array[i](&rs_array[i].head, wakeme_after_rcu);
  }
  for (int i = 0; i < n; i++) {
    if (skipped(i)) continue;
    wait_for_completion(&rs_array[i].completion);
  }
}

void wait_rcu_gp(call_rcu_func_t crcu) {
  struct rcu_synchronize rs;
  __wait_rcu_gp(false, 1, &crcu, &rs);
}
