/* glibc's threads on the kernel's futexes: condition variables, joins, priority-inheritance and
 * robust mutexes, semaphores with time-outs, barriers, and a process-shared mutex across fork. */
#define _GNU_SOURCE
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

/* Subtracts field by field; a negative nanosecond part is balanced by the seconds, e.g. a = {1,
   900000000}, b = {2, 100000000} gives 1000000000 - 800000000 = 200000000. */
static long long elapsed_ns(const struct timespec *a, const struct timespec *b) {
  return (b->tv_sec - a->tv_sec) * 1000000000ll + (b->tv_nsec - a->tv_nsec);
}

/* A token passed round a ring of 8 threads through one mutex and condition variable. */
enum { RING = 8, ROUNDS = 10000 };
static pthread_mutex_t ring_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t ring_cond = PTHREAD_COND_INITIALIZER;
/* Both are read and written only while ring_lock is held; ring_turn names the member allowed to
   take the next pass. */
static int ring_turn, ring_passes;

/* Holds ring_lock for the whole loop except while inside pthread_cond_wait, so each check and
   update of the shared turn and count is atomic. */
static void *ring_member(void *p) {
  int me = (int)(long)p;
  pthread_mutex_lock(&ring_lock);
  for (;;) {
    while (ring_turn != me && ring_passes < ROUNDS) pthread_cond_wait(&ring_cond, &ring_lock);
    /* Reached only after the wait loop ends, so a member whose turn never comes again still leaves
       once the count reaches ROUNDS; it breaks with the lock held, released below. */
    if (ring_passes >= ROUNDS) break;
    ring_passes++;
    ring_turn = (me + 1) % RING;
    /* Broadcast, not signal: a single wake-up could land on a member whose turn it is not, which
       would wait again, and the ring would stall. */
    pthread_cond_broadcast(&ring_cond);
  }
  pthread_mutex_unlock(&ring_lock);
  return 0;
}

UTEST(pthread, condvar_ring) {
  pthread_t t[RING];
  for (long i = 0; i < RING; i++) UASSERT_EQ(0, pthread_create(&t[i], 0, ring_member, (void *)i));
  for (int i = 0; i < RING; i++) UEXPECT_EQ(0, pthread_join(t[i], 0));
  /* Exactly ROUNDS, since the count is checked and raised under the lock and no member passes once
     it reaches ROUNDS. */
  UEXPECT_EQ(ROUNDS, ring_passes);
}

static void *return_arg(void *p) { return p; }

UTEST(pthread, join_a_hundred) {
  /* Each join returns once the thread is gone: the kernel clears its id word and wakes the joiner. */
  for (long i = 0; i < 100; i++) {
    pthread_t t;
    void *ret = 0;
    UASSERT_EQ(0, pthread_create(&t, 0, return_arg, (void *)(i + 1)));
    UASSERT_EQ(0, pthread_join(t, &ret));
    UEXPECT_EQ(i + 1, (long)ret);
  }
}

static pthread_mutex_t pi_lock;
static long pi_counter;
static void *pi_adder(void *p) {
  (void)p;
  for (int i = 0; i < 2000; i++) {
    pthread_mutex_lock(&pi_lock);
    /* Read, maybe yield, then write: if the mutex let two adders in at once, a yield between these
       steps would lose increments and the total would fall below 8000. */
    long v = pi_counter;
    /* Yields on 32 of the 2000 passes (i = 0, 64, ..., 1984). */
    if ((i & 63) == 0) sched_yield(); /* hold it a while so others block in the kernel */
    pi_counter = v + 1;
    pthread_mutex_unlock(&pi_lock);
  }
  return 0;
}

UTEST(pthread, priority_inheritance_mutex) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  UASSERT_EQ(0, pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT));
  UASSERT_EQ(0, pthread_mutex_init(&pi_lock, &a));
  pthread_t t[4];
  for (int i = 0; i < 4; i++) UASSERT_EQ(0, pthread_create(&t[i], 0, pi_adder, 0));
  for (int i = 0; i < 4; i++) UEXPECT_EQ(0, pthread_join(t[i], 0));
  UEXPECT_EQ(4 * 2000, pi_counter);
}

static pthread_mutex_t robust_lock;
static void *lock_and_exit(void *p) {
  (void)p;
  pthread_mutex_lock(&robust_lock);
  return 0; /* dies holding it */
}

UTEST(pthread, robust_mutex_owner_dies) {
  static const int protocols[] = {PTHREAD_PRIO_NONE, PTHREAD_PRIO_INHERIT};
  for (unsigned i = 0; i < 2; i++) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_setprotocol(&a, protocols[i]);
    /* Re-initialised each round; the previous round leaves it unlocked and consistent. */
    UASSERT_EQ(0, pthread_mutex_init(&robust_lock, &a));
    pthread_t t;
    UASSERT_EQ(0, pthread_create(&t, 0, lock_and_exit, 0));
    UASSERT_EQ(0, pthread_join(t, 0));
    /* EOWNERDEAD means the lock is now held by this thread; marking it consistent before unlocking
       keeps it usable for the plain lock that follows. */
    UEXPECT_EQ(EOWNERDEAD, pthread_mutex_lock(&robust_lock));
    UEXPECT_EQ(0, pthread_mutex_consistent(&robust_lock));
    UEXPECT_EQ(0, pthread_mutex_unlock(&robust_lock));
    UEXPECT_EQ(0, pthread_mutex_lock(&robust_lock));
    UEXPECT_EQ(0, pthread_mutex_unlock(&robust_lock));
  }
}

static sem_t sem;
static void *post_later(void *p) {
  (void)p;
  usleep(10000);
  sem_post(&sem);
  return 0;
}

UTEST(pthread, sem_timedwait) {
  /* Count 0, so the first timed wait can only time out. */
  UASSERT_EQ(0, sem_init(&sem, 0, 0));
  struct timespec t0, t1, until;
  clock_gettime(CLOCK_REALTIME, &t0);
  until = t0;
  until.tv_nsec += 50000000;
  /* Keeps tv_nsec below one second: 980000000 + 50000000 becomes one more second and 30000000. */
  if (until.tv_nsec >= 1000000000) {
    until.tv_sec++;
    until.tv_nsec -= 1000000000;
  }
  UEXPECT_ERRNO(ETIMEDOUT, sem_timedwait(&sem, &until));
  clock_gettime(CLOCK_REALTIME, &t1);
  long long ns = elapsed_ns(&t0, &t1);
  /* The timed-out wait must take at least the 50 ms asked for, and less than 52 ms. */
  UEXPECT_TRUE(ns >= 50000000 && ns < 52000000);
  /* Posted by another thread before the deadline: 0. */
  pthread_t t;
  UASSERT_EQ(0, pthread_create(&t, 0, post_later, 0));
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 2;
  UEXPECT_EQ(0, sem_timedwait(&sem, &until));
  pthread_join(t, 0);
}

static pthread_barrier_t barrier;
static int barrier_serial;
static void *barrier_member(void *p) {
  (void)p;
  for (int i = 0; i < 50; i++)
    if (pthread_barrier_wait(&barrier) == PTHREAD_BARRIER_SERIAL_THREAD) __atomic_add_fetch(&barrier_serial, 1, __ATOMIC_SEQ_CST);
  return 0;
}

UTEST(pthread, barrier) {
  /* The count of 4 must match the threads started below, or every wait blocks forever. */
  UASSERT_EQ(0, pthread_barrier_init(&barrier, 0, 4));
  pthread_t t[4];
  for (int i = 0; i < 4; i++) UASSERT_EQ(0, pthread_create(&t[i], 0, barrier_member, 0));
  for (int i = 0; i < 4; i++) pthread_join(t[i], 0);
  /* One serial thread per round. */
  UEXPECT_EQ(50, barrier_serial);
}

UTEST(pthread, process_shared_mutex_across_fork) {
  struct shared {
    pthread_mutex_t m;
    int child_waiting, child_got_it;
  } *s = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  UASSERT_TRUE(s != MAP_FAILED);
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  UASSERT_EQ(0, pthread_mutex_init(&s->m, &a));
  /* Locked before the fork, so the child's lock must block until the parent unlocks. */
  UASSERT_EQ(0, pthread_mutex_lock(&s->m));
  pid_t pid = fork();
  UASSERT_TRUE(pid >= 0);
  if (pid == 0) {
    __atomic_store_n(&s->child_waiting, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_lock(&s->m);
    s->child_got_it = 1;
    pthread_mutex_unlock(&s->m);
    _exit(0);
  }
  while (!__atomic_load_n(&s->child_waiting, __ATOMIC_SEQ_CST)) usleep(1000);
  /* child_waiting is set just before the child locks; the extra sleep gives it time to actually
     block. */
  usleep(30000); /* the child is asleep in the kernel on the shared word */
  UEXPECT_EQ(0, s->child_got_it);
  UEXPECT_EQ(0, pthread_mutex_unlock(&s->m));
  int status = -1;
  UEXPECT_EQ(pid, waitpid(pid, &status, 0));
  /* A raw status of 0 means the child exited normally with code 0. */
  UEXPECT_EQ(0, status);
  UEXPECT_EQ(1, s->child_got_it);
}
