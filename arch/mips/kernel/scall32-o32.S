/*
 * The o32 system-call entry: SYSCALL (exception code 8) from user mode.
 *
 * v0 carries the number (4000..4362), a0-a3 arguments 1-4, and the caller's stack at sp + 16
 * .. sp + 28 arguments 5-8. Only a partial frame is saved (s0-s7 and fp are callee-saved by
 * every handler); the result comes back in v0 with a3 = 0, or as the positive error number with
 * a3 = 1. A failed call leaves the restart record: regs[0] = the number, regs[26] = the a3 of
 * entry.
 */
#include <asm/asm-offsets.h>
#include <asm/extable.h>
#include <asm/stackframe.h>

#define NR_O32_BASE 4000
#define NR_O32_CALLS 363
#define ENOSYS 89
#define EFAULT 14
#define MAX_ERRNO 1133

	.text
	.set	noreorder

	.align	5
	.globl	handle_sys
	.ent	handle_sys
handle_sys:
	SAVE_SOME
	STI
	lw	t1, PT_EPC(sp)		/* return past the SYSCALL; Cause.BD is not looked at */
	addiu	t1, t1, 4
	sw	t1, PT_EPC(sp)
	sw	a3, PT_R(26)(sp)	/* a3 of entry, for a restart */

	/*
	 * Arguments 5 to 8 from the caller's stack. One AND checks the whole 32-byte argument area
	 * against the address limit: the top of the user address space stays clear, so a stack
	 * within 32 bytes of it is refused whatever the call's arity.
	 */
	lw	t0, PT_R(29)(sp)
	addiu	t4, t0, 32
	lw	t1, TI_ADDR_LIMIT(gp)
	and	t4, t4, t1
	bltz	t4, bad_stack
	nop
	/* Each load has its own fix-up: an unreadable word is 0 and the next one is tried. */
	EX(load_a4_fault, lw t5, 16(t0))
load_a5:
	EX(load_a5_fault, lw t6, 20(t0))
load_a6:
	EX(load_a6_fault, lw t7, 24(t0))
load_a7:
	EX(load_a7_fault, lw t8, 28(t0))
loads_done:
	sw	t5, 16(sp)		/* pad0 words 4..7: the handler's stack arguments */
	sw	t6, 20(sp)
	sw	t7, 24(sp)
	sw	t8, 28(sp)

	/* The call in progress, for /proc/PID/syscall; for the indirect form, the real one. */
	move	t2, v0
	li	t1, NR_O32_BASE
	bne	v0, t1, 2f
	nop
	lw	t2, PT_R(4)(sp)
2:	sw	t2, TI_SYSCALL(gp)

	lw	t0, TI_FLAGS(gp)
	li	t1, _TIF_WORK_SYSCALL_ENTRY
	and	t0, t0, t1
	bnez	t0, syscall_trace_entry
	nop

syscall_common:
	addiu	v0, v0, -NR_O32_BASE
	sltiu	t0, v0, NR_O32_CALLS
	beqz	t0, illegal_syscall
	sll	t0, v0, 2
	lui	t1, %hi(sys_call_table)
	addu	t1, t1, t0
	lw	t2, %lo(sys_call_table)(t1)
	beqz	t2, illegal_syscall
	nop
	jalr	t2
	nop

	/* Results from -1133 to -1 are errors: positive number, flag 1, number kept in regs[0]. */
	li	t0, -MAX_ERRNO
	sltu	t0, v0, t0
	bnez	t0, 1f
	move	t1, zero
	lw	t2, PT_R(2)(sp)
	negu	v0, v0
	sw	t2, PT_R(0)(sp)
	li	t1, 1
1:	sw	v0, PT_R(2)(sp)
	sw	t1, PT_R(7)(sp)
o32_syscall_exit:
	j	syscall_exit_partial
	nop

/* The caller's stack reaches past the address limit: EFAULT without calling anything. */
bad_stack:
	li	v0, EFAULT
	sw	v0, PT_R(2)(sp)
	li	t0, 1
	sw	t0, PT_R(7)(sp)
	j	o32_syscall_exit
	nop

/* A number outside the table or a zero row: ENOSYS without calling anything. */
illegal_syscall:
	li	v0, ENOSYS
	sw	v0, PT_R(2)(sp)
	li	t0, 1
	sw	t0, PT_R(7)(sp)
	j	o32_syscall_exit
	nop

/*
 * Entry work (tracing, auditing, secure computing): the tracer sees the whole frame. For the
 * indirect form the number it is given is the real call's. A negative answer skips the call
 * with whatever v0 and a3 the tracer left; otherwise the number and arguments are reloaded
 * from the frame, so the tracer's changes take effect.
 */
syscall_trace_entry:
	SAVE_STATIC
	move	a0, sp
	move	a1, v0
	li	t2, NR_O32_BASE
	bne	v0, t2, 1f
	nop
	lw	a1, PT_R(4)(sp)
1:	jal	syscall_trace_enter
	nop
	bltz	v0, 2f
	nop
	RESTORE_STATIC
	lw	v0, PT_R(2)(sp)
	lw	a0, PT_R(4)(sp)
	lw	a1, PT_R(5)(sp)
	lw	a2, PT_R(6)(sp)
	j	syscall_common
	lw	a3, PT_R(7)(sp)
2:	j	syscall_exit
	nop
	.end	handle_sys

	.section .fixup, "ax"
load_a4_fault:
	j	load_a5
	move	t5, zero
load_a5_fault:
	j	load_a6
	move	t6, zero
load_a6_fault:
	j	load_a7
	move	t7, zero
load_a7_fault:
	j	loads_done
	move	t8, zero
	.previous

/*
 * sys_syscall(number, args...): the indirect form. Called from handle_sys with sp = the frame.
 * Records the real number for a restart, shifts the arguments down by one and jumps to the real
 * handler, which returns straight to handle_sys.
 */
	.align	5
	.globl	sys_syscall
	.ent	sys_syscall
sys_syscall:
	addiu	t0, a0, -NR_O32_BASE
	sltiu	v0, t0, NR_O32_CALLS
	beqz	v0, indirect_enosys
	li	v0, NR_O32_BASE
	beq	a0, v0, indirect_enosys
	sll	t0, t0, 2
	lui	t1, %hi(sys_call_table)
	addu	t1, t1, t0
	lw	t2, %lo(sys_call_table)(t1)
	sw	a0, PT_R(2)(sp)
	move	a0, a1
	move	a1, a2
	move	a2, a3
	lw	a3, 16(sp)
	lw	t4, 20(sp)
	lw	t5, 24(sp)
	lw	t6, 28(sp)
	sw	a0, PT_R(4)(sp)
	sw	a1, PT_R(5)(sp)
	sw	a2, PT_R(6)(sp)
	sw	a3, PT_R(7)(sp)
	sw	a3, PT_R(26)(sp)
	sw	t4, 16(sp)
	sw	t5, 20(sp)
	jr	t2
	sw	t6, 24(sp)
indirect_enosys:
	jr	ra
	li	v0, -ENOSYS
	.end	sys_syscall

/*
 * The calls that need the whole user frame: the o32 entry saved no s0-s7 or fp, so these store
 * them before the fork code copies the frame (or before sysmips leaves through syscall_exit,
 * which restores them).
 */
	.macro	SAVE_STATIC_AND_GO name target
	.globl	\name
	.ent	\name
\name:
	SAVE_STATIC
	j	\target
	nop
	.end	\name
	.endm

	SAVE_STATIC_AND_GO __sys_fork sys_fork
	SAVE_STATIC_AND_GO __sys_clone sys_clone
	SAVE_STATIC_AND_GO sys_sysmips mips_sysmips

/* The handler of each number from 4000 on; rows without an implementation hold sys_ni_syscall. */
	.section .rodata.sys_call_table, "a"
	.align	2
	.globl	sys_call_table
sys_call_table:
	.word	sys_syscall		/* 4000 */
	.word	sys_exit		/* 4001 */
	.word	__sys_fork		/* 4002 */
	.word	sys_read		/* 4003 */
	.word	sys_write		/* 4004 */
	.word	sys_open		/* 4005 */
	.word	sys_close		/* 4006 */
	.word	sys_waitpid		/* 4007 */
	.word	sys_creat		/* 4008 */
	.word	sys_link		/* 4009 */
	.word	sys_unlink		/* 4010 */
	.word	sys_execve		/* 4011 */
	.word	sys_chdir		/* 4012 */
	.word	sys_time		/* 4013 */
	.word	sys_mknod		/* 4014 */
	.word	sys_chmod		/* 4015 */
	.word	sys_lchown		/* 4016 */
	.word	sys_ni_syscall		/* 4017 */
	.word	sys_ni_syscall		/* 4018 */
	.word	sys_lseek		/* 4019 */
	.word	sys_getpid		/* 4020 */
	.word	sys_mount		/* 4021 */
	.word	sys_oldumount		/* 4022 */
	.word	sys_setuid		/* 4023 */
	.word	sys_getuid		/* 4024 */
	.word	sys_stime		/* 4025 */
	.word	sys_ptrace		/* 4026 */
	.word	sys_alarm		/* 4027 */
	.word	sys_ni_syscall		/* 4028 */
	.word	sys_pause		/* 4029 */
	.word	sys_utime		/* 4030 */
	.word	sys_ni_syscall		/* 4031 */
	.word	sys_ni_syscall		/* 4032 */
	.word	sys_access		/* 4033 */
	.word	sys_nice		/* 4034 */
	.word	sys_ni_syscall		/* 4035 */
	.word	sys_sync		/* 4036 */
	.word	sys_kill		/* 4037 */
	.word	sys_rename		/* 4038 */
	.word	sys_mkdir		/* 4039 */
	.word	sys_rmdir		/* 4040 */
	.word	sys_dup		/* 4041 */
	.word	sysm_pipe		/* 4042 */
	.word	sys_times		/* 4043 */
	.word	sys_ni_syscall		/* 4044 */
	.word	sys_brk		/* 4045 */
	.word	sys_setgid		/* 4046 */
	.word	sys_getgid		/* 4047 */
	.word	sys_ni_syscall		/* 4048 */
	.word	sys_geteuid		/* 4049 */
	.word	sys_getegid		/* 4050 */
	.word	sys_ni_syscall		/* 4051 */
	.word	sys_umount		/* 4052 */
	.word	sys_ni_syscall		/* 4053 */
	.word	sys_ioctl		/* 4054 */
	.word	sys_fcntl		/* 4055 */
	.word	sys_ni_syscall		/* 4056 */
	.word	sys_setpgid		/* 4057 */
	.word	sys_ni_syscall		/* 4058 */
	.word	sys_olduname		/* 4059 */
	.word	sys_umask		/* 4060 */
	.word	sys_chroot		/* 4061 */
	.word	sys_ustat		/* 4062 */
	.word	sys_dup2		/* 4063 */
	.word	sys_getppid		/* 4064 */
	.word	sys_getpgrp		/* 4065 */
	.word	sys_setsid		/* 4066 */
	.word	sys_sigaction		/* 4067 */
	.word	sys_sgetmask		/* 4068 */
	.word	sys_ssetmask		/* 4069 */
	.word	sys_setreuid		/* 4070 */
	.word	sys_setregid		/* 4071 */
	.word	sys_sigsuspend		/* 4072 */
	.word	sys_sigpending		/* 4073 */
	.word	sys_sethostname		/* 4074 */
	.word	sys_setrlimit		/* 4075 */
	.word	sys_getrlimit		/* 4076 */
	.word	sys_getrusage		/* 4077 */
	.word	sys_gettimeofday		/* 4078 */
	.word	sys_settimeofday		/* 4079 */
	.word	sys_getgroups		/* 4080 */
	.word	sys_setgroups		/* 4081 */
	.word	sys_ni_syscall		/* 4082 */
	.word	sys_symlink		/* 4083 */
	.word	sys_ni_syscall		/* 4084 */
	.word	sys_readlink		/* 4085 */
	.word	sys_uselib		/* 4086 */
	.word	sys_swapon		/* 4087 */
	.word	sys_reboot		/* 4088 */
	.word	sys_old_readdir		/* 4089 */
	.word	sys_mips_mmap		/* 4090 */
	.word	sys_munmap		/* 4091 */
	.word	sys_truncate		/* 4092 */
	.word	sys_ftruncate		/* 4093 */
	.word	sys_fchmod		/* 4094 */
	.word	sys_fchown		/* 4095 */
	.word	sys_getpriority		/* 4096 */
	.word	sys_setpriority		/* 4097 */
	.word	sys_ni_syscall		/* 4098 */
	.word	sys_statfs		/* 4099 */
	.word	sys_fstatfs		/* 4100 */
	.word	sys_ni_syscall		/* 4101 */
	.word	sys_socketcall		/* 4102 */
	.word	sys_syslog		/* 4103 */
	.word	sys_setitimer		/* 4104 */
	.word	sys_getitimer		/* 4105 */
	.word	sys_newstat		/* 4106 */
	.word	sys_newlstat		/* 4107 */
	.word	sys_newfstat		/* 4108 */
	.word	sys_uname		/* 4109 */
	.word	sys_ni_syscall		/* 4110 */
	.word	sys_vhangup		/* 4111 */
	.word	sys_ni_syscall		/* 4112 */
	.word	sys_ni_syscall		/* 4113 */
	.word	sys_wait4		/* 4114 */
	.word	sys_swapoff		/* 4115 */
	.word	sys_sysinfo		/* 4116 */
	.word	sys_ipc		/* 4117 */
	.word	sys_fsync		/* 4118 */
	.word	sys_sigreturn		/* 4119 */
	.word	__sys_clone		/* 4120 */
	.word	sys_setdomainname		/* 4121 */
	.word	sys_newuname		/* 4122 */
	.word	sys_ni_syscall		/* 4123 */
	.word	sys_adjtimex		/* 4124 */
	.word	sys_mprotect		/* 4125 */
	.word	sys_sigprocmask		/* 4126 */
	.word	sys_ni_syscall		/* 4127 */
	.word	sys_init_module		/* 4128 */
	.word	sys_delete_module		/* 4129 */
	.word	sys_ni_syscall		/* 4130 */
	.word	sys_ni_syscall		/* 4131 */
	.word	sys_getpgid		/* 4132 */
	.word	sys_fchdir		/* 4133 */
	.word	sys_bdflush		/* 4134 */
	.word	sys_sysfs		/* 4135 */
	.word	sys_personality		/* 4136 */
	.word	sys_ni_syscall		/* 4137 */
	.word	sys_setfsuid		/* 4138 */
	.word	sys_setfsgid		/* 4139 */
	.word	sys_llseek		/* 4140 */
	.word	sys_getdents		/* 4141 */
	.word	sys_select		/* 4142 */
	.word	sys_flock		/* 4143 */
	.word	sys_msync		/* 4144 */
	.word	sys_readv		/* 4145 */
	.word	sys_writev		/* 4146 */
	.word	sys_cacheflush		/* 4147 */
	.word	sys_cachectl		/* 4148 */
	.word	sys_sysmips		/* 4149 */
	.word	sys_ni_syscall		/* 4150 */
	.word	sys_getsid		/* 4151 */
	.word	sys_fdatasync		/* 4152 */
	.word	sys_sysctl		/* 4153 */
	.word	sys_mlock		/* 4154 */
	.word	sys_munlock		/* 4155 */
	.word	sys_mlockall		/* 4156 */
	.word	sys_munlockall		/* 4157 */
	.word	sys_sched_setparam		/* 4158 */
	.word	sys_sched_getparam		/* 4159 */
	.word	sys_sched_setscheduler		/* 4160 */
	.word	sys_sched_getscheduler		/* 4161 */
	.word	sys_sched_yield		/* 4162 */
	.word	sys_sched_get_priority_max		/* 4163 */
	.word	sys_sched_get_priority_min		/* 4164 */
	.word	sys_sched_rr_get_interval		/* 4165 */
	.word	SyS_nanosleep		/* 4166 */
	.word	sys_mremap		/* 4167 */
	.word	sys_accept		/* 4168 */
	.word	sys_bind		/* 4169 */
	.word	sys_connect		/* 4170 */
	.word	sys_getpeername		/* 4171 */
	.word	sys_getsockname		/* 4172 */
	.word	sys_getsockopt		/* 4173 */
	.word	sys_listen		/* 4174 */
	.word	sys_recv		/* 4175 */
	.word	sys_recvfrom		/* 4176 */
	.word	sys_recvmsg		/* 4177 */
	.word	sys_send		/* 4178 */
	.word	sys_sendmsg		/* 4179 */
	.word	sys_sendto		/* 4180 */
	.word	sys_setsockopt		/* 4181 */
	.word	sys_shutdown		/* 4182 */
	.word	sys_socket		/* 4183 */
	.word	sys_socketpair		/* 4184 */
	.word	sys_setresuid		/* 4185 */
	.word	sys_getresuid		/* 4186 */
	.word	sys_ni_syscall		/* 4187 */
	.word	sys_poll		/* 4188 */
	.word	sys_ni_syscall		/* 4189 */
	.word	sys_setresgid		/* 4190 */
	.word	sys_getresgid		/* 4191 */
	.word	sys_prctl		/* 4192 */
	.word	sys_rt_sigreturn		/* 4193 */
	.word	sys_rt_sigaction		/* 4194 */
	.word	sys_rt_sigprocmask		/* 4195 */
	.word	sys_rt_sigpending		/* 4196 */
	.word	sys_rt_sigtimedwait		/* 4197 */
	.word	sys_rt_sigqueueinfo		/* 4198 */
	.word	sys_rt_sigsuspend		/* 4199 */
	.word	sys_pread64		/* 4200 */
	.word	sys_pwrite64		/* 4201 */
	.word	sys_chown		/* 4202 */
	.word	sys_getcwd		/* 4203 */
	.word	SyS_capget		/* 4204 */
	.word	sys_capset		/* 4205 */
	.word	sys_sigaltstack		/* 4206 */
	.word	sys_sendfile		/* 4207 */
	.word	sys_ni_syscall		/* 4208 */
	.word	sys_ni_syscall		/* 4209 */
	.word	sys_mips_mmap2		/* 4210 */
	.word	sys_truncate64		/* 4211 */
	.word	sys_ftruncate64		/* 4212 */
	.word	sys_stat64		/* 4213 */
	.word	sys_lstat64		/* 4214 */
	.word	sys_fstat64		/* 4215 */
	.word	sys_pivot_root		/* 4216 */
	.word	sys_mincore		/* 4217 */
	.word	sys_madvise		/* 4218 */
	.word	sys_getdents64		/* 4219 */
	.word	sys_fcntl64		/* 4220 */
	.word	sys_ni_syscall		/* 4221 */
	.word	sys_gettid		/* 4222 */
	.word	sys_readahead		/* 4223 */
	.word	sys_setxattr		/* 4224 */
	.word	sys_lsetxattr		/* 4225 */
	.word	sys_fsetxattr		/* 4226 */
	.word	sys_getxattr		/* 4227 */
	.word	sys_lgetxattr		/* 4228 */
	.word	sys_fgetxattr		/* 4229 */
	.word	sys_listxattr		/* 4230 */
	.word	sys_llistxattr		/* 4231 */
	.word	sys_flistxattr		/* 4232 */
	.word	sys_removexattr		/* 4233 */
	.word	sys_lremovexattr		/* 4234 */
	.word	sys_fremovexattr		/* 4235 */
	.word	sys_tkill		/* 4236 */
	.word	sys_sendfile64		/* 4237 */
	.word	sys_futex		/* 4238 */
	.word	sys_sched_setaffinity		/* 4239 */
	.word	sys_sched_getaffinity		/* 4240 */
	.word	sys_io_setup		/* 4241 */
	.word	sys_io_destroy		/* 4242 */
	.word	sys_io_getevents		/* 4243 */
	.word	sys_io_submit		/* 4244 */
	.word	sys_io_cancel		/* 4245 */
	.word	sys_exit_group		/* 4246 */
	.word	sys_ni_syscall		/* 4247 */
	.word	sys_epoll_create		/* 4248 */
	.word	sys_epoll_ctl		/* 4249 */
	.word	sys_epoll_wait		/* 4250 */
	.word	sys_remap_file_pages		/* 4251 */
	.word	sys_set_tid_address		/* 4252 */
	.word	sys_restart_syscall		/* 4253 */
	.word	sys_fadvise64_64		/* 4254 */
	.word	sys_statfs64		/* 4255 */
	.word	sys_fstatfs64		/* 4256 */
	.word	sys_timer_create		/* 4257 */
	.word	sys_timer_settime		/* 4258 */
	.word	sys_timer_gettime		/* 4259 */
	.word	sys_timer_getoverrun		/* 4260 */
	.word	sys_timer_delete		/* 4261 */
	.word	sys_clock_settime		/* 4262 */
	.word	sys_clock_gettime		/* 4263 */
	.word	sys_clock_getres		/* 4264 */
	.word	sys_clock_nanosleep		/* 4265 */
	.word	sys_tgkill		/* 4266 */
	.word	sys_utimes		/* 4267 */
	.word	sys_ni_syscall		/* 4268 */
	.word	sys_ni_syscall		/* 4269 */
	.word	sys_ni_syscall		/* 4270 */
	.word	sys_ni_syscall		/* 4271 */
	.word	sys_ni_syscall		/* 4272 */
	.word	sys_ni_syscall		/* 4273 */
	.word	sys_ni_syscall		/* 4274 */
	.word	sys_ni_syscall		/* 4275 */
	.word	sys_ni_syscall		/* 4276 */
	.word	sys_ni_syscall		/* 4277 */
	.word	sys_waitid		/* 4278 */
	.word	sys_ni_syscall		/* 4279 */
	.word	sys_add_key		/* 4280 */
	.word	sys_request_key		/* 4281 */
	.word	sys_keyctl		/* 4282 */
	.word	sys_set_thread_area		/* 4283 */
	.word	sys_inotify_init		/* 4284 */
	.word	sys_inotify_add_watch		/* 4285 */
	.word	sys_inotify_rm_watch		/* 4286 */
	.word	sys_ni_syscall		/* 4287 */
	.word	sys_openat		/* 4288 */
	.word	sys_mkdirat		/* 4289 */
	.word	sys_mknodat		/* 4290 */
	.word	sys_fchownat		/* 4291 */
	.word	sys_futimesat		/* 4292 */
	.word	sys_fstatat64		/* 4293 */
	.word	sys_unlinkat		/* 4294 */
	.word	sys_renameat		/* 4295 */
	.word	sys_linkat		/* 4296 */
	.word	sys_symlinkat		/* 4297 */
	.word	sys_readlinkat		/* 4298 */
	.word	sys_fchmodat		/* 4299 */
	.word	sys_faccessat		/* 4300 */
	.word	sys_pselect6		/* 4301 */
	.word	sys_ppoll		/* 4302 */
	.word	sys_unshare		/* 4303 */
	.word	sys_splice		/* 4304 */
	.word	sys_sync_file_range		/* 4305 */
	.word	sys_tee		/* 4306 */
	.word	sys_vmsplice		/* 4307 */
	.word	sys_ni_syscall		/* 4308 */
	.word	sys_set_robust_list		/* 4309 */
	.word	sys_get_robust_list		/* 4310 */
	.word	sys_ni_syscall		/* 4311 */
	.word	sys_getcpu		/* 4312 */
	.word	sys_epoll_pwait		/* 4313 */
	.word	sys_ioprio_set		/* 4314 */
	.word	sys_ioprio_get		/* 4315 */
	.word	sys_utimensat		/* 4316 */
	.word	sys_signalfd		/* 4317 */
	.word	sys_ni_syscall		/* 4318 */
	.word	sys_eventfd		/* 4319 */
	.word	sys_fallocate		/* 4320 */
	.word	sys_timerfd_create		/* 4321 */
	.word	sys_timerfd_gettime		/* 4322 */
	.word	sys_timerfd_settime		/* 4323 */
	.word	sys_signalfd4		/* 4324 */
	.word	sys_eventfd2		/* 4325 */
	.word	sys_epoll_create1		/* 4326 */
	.word	sys_dup3		/* 4327 */
	.word	sys_pipe2		/* 4328 */
	.word	sys_inotify_init1		/* 4329 */
	.word	sys_preadv		/* 4330 */
	.word	sys_pwritev		/* 4331 */
	.word	sys_rt_tgsigqueueinfo		/* 4332 */
	.word	sys_ni_syscall		/* 4333 */
	.word	sys_accept4		/* 4334 */
	.word	sys_recvmmsg		/* 4335 */
	.word	sys_fanotify_init		/* 4336 */
	.word	sys_fanotify_mark		/* 4337 */
	.word	sys_prlimit64		/* 4338 */
	.word	sys_name_to_handle_at		/* 4339 */
	.word	sys_open_by_handle_at		/* 4340 */
	.word	sys_clock_adjtime		/* 4341 */
	.word	sys_syncfs		/* 4342 */
	.word	sys_sendmmsg		/* 4343 */
	.word	sys_setns		/* 4344 */
	.word	sys_process_vm_readv		/* 4345 */
	.word	sys_process_vm_writev		/* 4346 */
	.word	sys_ni_syscall		/* 4347 */
	.word	sys_finit_module		/* 4348 */
	.word	sys_sched_setattr		/* 4349 */
	.word	sys_sched_getattr		/* 4350 */
	.word	sys_renameat2		/* 4351 */
	.word	sys_seccomp		/* 4352 */
	.word	sys_getrandom		/* 4353 */
	.word	sys_memfd_create		/* 4354 */
	.word	sys_ni_syscall		/* 4355 */
	.word	sys_execveat		/* 4356 */
	.word	sys_ni_syscall		/* 4357 */
	.word	sys_membarrier		/* 4358 */
	.word	sys_mlock2		/* 4359 */
	.word	sys_copy_file_range		/* 4360 */
	.word	sys_preadv2		/* 4361 */
	.word	sys_pwritev2		/* 4362 */
	.size	sys_call_table, . - sys_call_table
