// Memory barriers of the MIPS32 core: SYNC orders all loads and stores before it against all
// after it, on this CPU and as seen by the other hardware thread.
#pragma once

#define __sync() __asm__ __volatile__(".set push\n\t.set mips2\n\tsync\n\t.set pop" ::: "memory")

#define mb() __sync()
#define rmb() __sync()
#define wmb() __sync()
#define smp_mb() __sync()
#define smp_rmb() __sync()
#define smp_wmb() __sync()
// Around load-linked/store-conditional sequences that must be fully ordered.
#define smp_mb__before_llsc() smp_mb()
#define smp_llsc_mb() smp_mb()
#define smp_mb__before_atomic() smp_mb__before_llsc()
#define smp_mb__after_atomic() smp_llsc_mb()
