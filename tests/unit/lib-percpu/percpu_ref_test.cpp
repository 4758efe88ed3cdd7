// Per-CPU reference counts through kill, confirm, release and revival.
#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include "percpu_fixture.h"

#include <vorex/errno.h>
#include <vorex/percpu-refcount.h>

namespace {

int g_released, g_confirmed;
void on_release(percpu_ref *) { g_released++; }
void on_confirm(percpu_ref *ref) {
  g_confirmed++;
  EXPECT_TRUE(ref->pcpu & __PERCPU_REF_ATOMIC);
}

struct PercpuRef : testing::Test {
  void SetUp() override {
    fixture::reset();
    percpu_fixture_reset();
    g_released = g_confirmed = 0;
  }
  u32 &cpu_counter(percpu_ref *ref, int cpu) {
    return *per_cpu_ptr(reinterpret_cast<u32 *>(ref->pcpu & ~3ul), cpu);
  }
};

TEST_F(PercpuRef, InitModes) {
  struct {
    unsigned flags;
    s32 count;
    unsigned long bits;
    u8 stay;
  } cases[] = {{0, (s32)0x80000001u, 0, 0},
               {PERCPU_REF_INIT_ATOMIC, 1, 1, 1},
               {PERCPU_REF_INIT_DEAD, 0, 3, 0},
               {PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD, 0, 3, 1}};
  for (auto &c : cases) {
    percpu_ref ref;
    ASSERT_EQ(0, percpu_ref_init(&ref, on_release, c.flags, GFP_KERNEL));
    EXPECT_EQ(c.count, ref.count) << c.flags;
    EXPECT_EQ(c.bits, ref.pcpu & 3) << c.flags;
    EXPECT_EQ(c.stay, ref.stay_atomic) << c.flags;
    EXPECT_EQ(0u, ref.pcpu & ~3ul & 3);
    percpu_ref_exit(&ref);
    EXPECT_EQ(3ul, ref.pcpu);
    percpu_ref_exit(&ref);  // a second exit has nothing to free
  }
  EXPECT_EQ(0, percpu_live_allocations());
  percpu_ref ref;
  percpu_fail_next_alloc();
  EXPECT_EQ(-ENOMEM, percpu_ref_init(&ref, on_release, 0, GFP_KERNEL));
}

// A get on CPU 0 and a put on CPU 1 leave the counters at +1 and -1; after the kill the
// release runs exactly once, after the grace period, once the initial reference is gone.
TEST_F(PercpuRef, KillFoldsCountersAndReleasesOnce) {
  percpu_ref ref;
  ASSERT_EQ(0, percpu_ref_init(&ref, on_release, 0, GFP_KERNEL));
  percpu_ref_get(&ref);
  cpu_counter(&ref, 1) -= 1;  // the matching put, made on CPU 1
  EXPECT_EQ(1u, cpu_counter(&ref, 0));
  EXPECT_EQ(0xffffffffu, cpu_counter(&ref, 1));
  EXPECT_EQ((s32)0x80000001u, ref.count) << "per-CPU traffic leaves the shared count alone";

  percpu_ref_get(&ref);  // a user still holds one across the kill
  percpu_ref_kill_and_confirm(&ref, on_confirm);
  EXPECT_TRUE(percpu_ref_is_dying(&ref));
  EXPECT_FALSE(percpu_ref_tryget_live(&ref));
  EXPECT_EQ(0, g_confirmed) << "confirm waits for the grace period";
  percpu_ref_get(&ref);  // gets after the kill go to the shared count
  percpu_ref_put(&ref);
  fixture::rcu_grace_period();
  EXPECT_EQ(1, g_confirmed);
  EXPECT_EQ(1, ref.count) << "the user's reference";
  EXPECT_EQ(nullptr, ref.confirm);
  EXPECT_EQ(0, g_released);
  EXPECT_TRUE(percpu_ref_tryget(&ref));
  percpu_ref_put(&ref);
  percpu_ref_put(&ref);
  EXPECT_EQ(1, g_released);
  EXPECT_TRUE(percpu_ref_is_zero(&ref));
  EXPECT_FALSE(percpu_ref_tryget(&ref));
  fixture::rcu_grace_period();
  EXPECT_EQ(1, g_released);
  EXPECT_EQ(0, fixture::warnings());
  percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, KillWithoutOtherUsersReleasesAtTheGracePeriod) {
  percpu_ref ref;
  ASSERT_EQ(0, percpu_ref_init(&ref, on_release, 0, GFP_KERNEL));
  percpu_ref_kill(&ref);
  EXPECT_EQ(0, g_released) << "the switch holds a reference until the counters are summed";
  fixture::rcu_grace_period();
  EXPECT_EQ(1, g_released);
  percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, SecondKillWarnsOnceNamingTheRelease) {
  percpu_ref ref;
  ASSERT_EQ(0, percpu_ref_init(&ref, on_release, 0, GFP_KERNEL));
  percpu_ref_get_many(&ref, 3);
  percpu_ref_kill(&ref);
  fixture::rcu_grace_period();
  percpu_ref_kill(&ref);
  percpu_ref_kill(&ref);
  EXPECT_EQ(1, fixture::warnings());
  EXPECT_NE(std::string::npos, fixture::log().find("lib/percpu-refcount:302"));
  EXPECT_NE(std::string::npos, fixture::log().find("percpu_ref_kill_and_confirm called more than once on"));
  EXPECT_EQ(0, g_released);
  percpu_ref_put(&ref);
  EXPECT_EQ(1, g_released);
  percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, ReinitRevivesInPercpuModeOrStaysAtomic) {
  for (unsigned flags : {0u, PERCPU_REF_INIT_ATOMIC}) {
    g_released = 0;
    percpu_ref ref;
    ASSERT_EQ(0, percpu_ref_init(&ref, on_release, flags, GFP_KERNEL));
    percpu_ref_kill(&ref);
    fixture::rcu_grace_period();
    ASSERT_EQ(1, g_released);
    percpu_ref_reinit(&ref);
    EXPECT_FALSE(percpu_ref_is_dying(&ref));
    EXPECT_TRUE(percpu_ref_tryget_live(&ref));
    if (flags) {
      EXPECT_EQ(1ul, ref.pcpu & 3);
      EXPECT_EQ(2, ref.count);
    } else {
      EXPECT_EQ(0ul, ref.pcpu & 3);
      EXPECT_EQ((s32)0x80000001u, ref.count);
      EXPECT_EQ(1u, cpu_counter(&ref, 0));
      EXPECT_EQ(0u, cpu_counter(&ref, 1));
    }
    percpu_ref_put(&ref);
    // A second life ends like the first.
    percpu_ref_kill(&ref);
    fixture::rcu_grace_period();
    EXPECT_EQ(2, g_released);
    EXPECT_EQ(0, fixture::warnings());
    percpu_ref_exit(&ref);
  }
  // Reviving a live ref is misuse: it warns.
  percpu_ref ref;
  ASSERT_EQ(0, percpu_ref_init(&ref, on_release, 0, GFP_KERNEL));
  percpu_ref_reinit(&ref);
  EXPECT_EQ(1, fixture::warnings());
  EXPECT_NE(std::string::npos, fixture::log().find("lib/percpu-refcount:324"));
  percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, SwitchesAndConfirmOnAnAlreadyAtomicRef) {
  percpu_ref ref;
  ASSERT_EQ(0, percpu_ref_init(&ref, on_release, 0, GFP_KERNEL));
  percpu_ref_get(&ref);
  percpu_ref_switch_to_atomic(&ref, nullptr);
  EXPECT_EQ(1u, ref.stay_atomic);
  fixture::rcu_grace_period();
  EXPECT_EQ(2, ref.count);

  // Already atomic: the confirm still runs only after a grace period.
  percpu_ref_switch_to_atomic(&ref, on_confirm);
  EXPECT_EQ(0, g_confirmed);
  EXPECT_EQ(3, ref.count) << "held across the wait";
  // A further request waits for the pending one (it runs the grace period) before queuing.
  percpu_ref_switch_to_atomic(&ref, on_confirm);
  EXPECT_EQ(1, g_confirmed);
  fixture::rcu_grace_period();
  EXPECT_EQ(2, g_confirmed);
  EXPECT_EQ(2, ref.count);

  // Back to per-CPU mode: the bias returns and the counters start from zero.
  percpu_ref_switch_to_percpu(&ref);
  EXPECT_EQ(0ul, ref.pcpu & 3);
  EXPECT_EQ((s32)0x80000002u, ref.count);
  percpu_ref_put(&ref);
  percpu_ref_kill(&ref);
  fixture::rcu_grace_period();
  EXPECT_EQ(1, g_released);
  EXPECT_EQ(0, fixture::warnings());
  percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, NonPositiveCountAfterSwitchWarns) {
  percpu_ref ref;
  ASSERT_EQ(0, percpu_ref_init(&ref, on_release, 0, GFP_KERNEL));
  percpu_ref_put(&ref);
  percpu_ref_put(&ref);  // one put too many, hidden by the bias until the switch
  percpu_ref_switch_to_atomic(&ref, nullptr);
  fixture::rcu_grace_period();
  EXPECT_EQ(1, fixture::warnings());
  EXPECT_NE(std::string::npos, fixture::log().find("after switching to atomic"));
  percpu_ref_exit(&ref);
}

}  // namespace
