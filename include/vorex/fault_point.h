// Named fault points: places in the kernel where a test can take over the answer of an operation
// (make an allocation fail, hand a fault a result of its own) to reach paths that are otherwise
// hard to reach. Only the test image can arm a point: the product image links a fault_point that
// always answers false, and has no arming calls at all.
#pragma once

#include <vorex/types.h>

// The points, and what each passes as `args`:
//   "workqueue.create_worker"    the struct worker_pool; taking over refuses the new worker
//   "async.alloc_entry"          nothing; taking over fails the entry's allocation
//   "fork.dup_vma"               int *, the number of areas fork has copied so far; taking over
//                                fails the next copy's allocation
//   "oom.start_reaper"           nothing; taking over fails the start of the OOM reaper thread
//                                with the answer (a negative errno)
//   "dcache.alloc"               int *, the step of a dentry's allocation (0 the dentry, 1 its
//                                external name); taking over fails that step
//   "mm.drain_all_pages"         the struct zone drained (NULL: every zone), once the CPUs to
//                                drain are chosen and before they are asked; the answer is
//                                ignored (a test runs another drain here)
//   "kernel.do_exit"             the long exit code, at the start of every exit; a handler that
//                                takes over never returns (it leaves on a stack of its own)
//   "signal.force_sig_info"      struct fault_point_force_sig; taking over sends nothing, and the
//                                answer is force_sig_info's result
//   "bdi.init"                   int *, the step of bdi_init (0 the congestion record, 1 the
//                                completion proportion, 2 to 5 the statistics counters); taking
//                                over fails that step with -ENOMEM
//   "proc.alloc_inum"            nothing; taking over fails the allocation of a dynamic inode
//                                number with the answer (a negative errno)
//   "mm.alloc_set_pte"           the struct page fault-around offers for an entry, with a
//                                reference; the answer is the result (0: installed, the
//                                handler keeps the reference)
//   "writeback.alloc_work"       the struct bdi_writeback; taking over fails the allocation of
//                                the work item wb_start_writeback queues
//   "mount.clone_mnt"            the struct mount being copied; taking over fails the copy with
//                                the answer (a negative errno)
//   "select.alloc"               size_t *, the bytes select or poll is about to allocate (select's
//                                bitmaps, a chunk of poll records); taking over fails it
//   "shmem.fallocate_page"       unsigned long *, the page index a preallocation is about to
//                                allocate, before it looks for a pending signal; the answer is
//                                ignored (a test makes a signal pending here)
//   "mm.pte_alloc"               unsigned long *, the user address a page table is about to be
//                                made for; taking over fails it with -ENOMEM
//   "device.add_uevent_file"     the struct device being added; taking over fails the creation
//                                of its "uevent" file with the answer (a negative errno)
//   "locks.alloc_spare"          int *, which of the two spare records a byte-range lock request
//                                allocates ahead (0 or 1); taking over fails that allocation
//   "eventfd.store"              char *, the user buffer a read is about to store the count it
//                                took into; the answer is ignored (a test unmaps the page here)
//   "signalfd.store"             struct signalfd_siginfo *, the user record a read is about to
//                                store a dequeued signal into; the answer is ignored
//   "timerfd.store"              char *, the user buffer a read is about to store the ticks it
//                                took into; the answer is ignored
//   "kmod.request_module"        const char *, the module name a request asks for, once it is
//                                counted among the running requests; taking over starts no
//                                loader, and the answer is the request's result
//   "tlmdstb.pdev_alloc"         nothing; taking over fails the allocation of the platform's
//                                "tlmdstb" device
struct mm_struct;
struct vm_area_struct;
struct siginfo;
struct task_struct;
struct fault_point_force_sig {
  int sig;
  struct siginfo *info;
  struct task_struct *task;
};

// Takes over an armed point's answer: `args` is what the point passes (described at the point),
// `data` what the test armed it with. Returns true to take over, with the answer in *answer.
typedef bool (*fault_point_fn)(void *data, void *args, long *answer);

// At the point `name`: true when a test armed it and its handler took over; then *answer holds
// the handler's answer. Any context; the handler runs in the caller's.
bool fault_point(const char *name, void *args, long *answer);

// Test image only. Arms `name` with fn(data, ...) until disarmed; 0, or -EBUSY when the table of
// armed points is full or the point is armed already.
int fault_point_arm(const char *name, fault_point_fn fn, void *data);
void fault_point_disarm(const char *name);

// Test image only: a point armed for the scope of a case.
class fault_point_scope {
 public:
  fault_point_scope(const char *name, fault_point_fn fn, void *data) : name_(name), err_(fault_point_arm(name, fn, data)) {}
  ~fault_point_scope() {
    if (!err_) fault_point_disarm(name_);
  }
  int error() const { return err_; }
  fault_point_scope(const fault_point_scope &) = delete;
  fault_point_scope &operator=(const fault_point_scope &) = delete;

 private:
  const char *name_;
  int err_;
};
