// Bottom-half accounting, owned by the softirq code (kernel/softirq.cpp): disabling adds `cnt` to
// the current thread's preemption counter and nests; enabling removes it and runs the softirqs
// that became pending. `ip` is the address the section was entered from, for diagnostics. Kept
// apart so the lock code can use it without the interrupt header.
#pragma once

#define SOFTIRQ_DISABLE_OFFSET 0x200u

void __local_bh_disable_ip(unsigned long ip, unsigned int cnt);
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
