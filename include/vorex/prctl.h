// The prctl call: per-process and per-thread settings without a call of their own.
#pragma once

// Defines the option numbers of the prctl call, their subcommands and the mm->flags bits it owns,
// and declares the call itself. The numbering has gaps, so an option's number cannot be derived
// from its neighbours. Most settings come as a GET/SET pair, and the static asserts pin sample
// values so that a mistyped number fails the build.
#define PR_SET_PDEATHSIG 1
#define PR_GET_PDEATHSIG 2
#define PR_GET_DUMPABLE 3
#define PR_SET_DUMPABLE 4
#define PR_GET_KEEPCAPS 7
#define PR_SET_KEEPCAPS 8
#define PR_GET_TIMING 13
#define PR_SET_TIMING 14
#define PR_SET_NAME 15
#define PR_GET_NAME 16
#define PR_GET_SECCOMP 21
#define PR_SET_SECCOMP 22
#define PR_CAPBSET_READ 23
#define PR_CAPBSET_DROP 24
#define PR_GET_SECUREBITS 27
#define PR_SET_SECUREBITS 28
#define PR_SET_TIMERSLACK 29
#define PR_GET_TIMERSLACK 30
#define PR_MCE_KILL 33
#define PR_MCE_KILL_GET 34
#define PR_SET_MM 35
#define PR_SET_CHILD_SUBREAPER 36
#define PR_GET_CHILD_SUBREAPER 37
#define PR_SET_NO_NEW_PRIVS 38
#define PR_GET_NO_NEW_PRIVS 39
#define PR_SET_THP_DISABLE 41
#define PR_GET_THP_DISABLE 42
#define PR_SET_FP_MODE 45
#define PR_GET_FP_MODE 46
#define PR_CAP_AMBIENT 47
static_assert(PR_SET_PDEATHSIG == 1 && PR_SET_NAME == 15 && PR_MCE_KILL == 33 && PR_SET_MM == 35 &&
              PR_SET_NO_NEW_PRIVS == 38 && PR_SET_THP_DISABLE == 41 && PR_GET_FP_MODE == 46 && PR_CAP_AMBIENT == 47);

// PR_CAP_AMBIENT's subcommands.
#define PR_CAP_AMBIENT_IS_SET 1
#define PR_CAP_AMBIENT_RAISE 2
#define PR_CAP_AMBIENT_LOWER 3
#define PR_CAP_AMBIENT_CLEAR_ALL 4

// PR_MCE_KILL's actions and policies.
#define PR_MCE_KILL_CLEAR 0
// Actions and policies are separate value sets, so CLEAR and LATE may both be 0 without clashing.
#define PR_MCE_KILL_SET 1
#define PR_MCE_KILL_LATE 0
#define PR_MCE_KILL_EARLY 1
#define PR_MCE_KILL_DEFAULT 2

// PR_SET_MM's sub-options.
#define PR_SET_MM_START_CODE 1
// The sub-options run from 1 to 15 without gaps.
#define PR_SET_MM_END_CODE 2
#define PR_SET_MM_START_DATA 3
#define PR_SET_MM_END_DATA 4
#define PR_SET_MM_START_STACK 5
#define PR_SET_MM_START_BRK 6
#define PR_SET_MM_BRK 7
#define PR_SET_MM_ARG_START 8
#define PR_SET_MM_ARG_END 9
#define PR_SET_MM_ENV_START 10
#define PR_SET_MM_ENV_END 11
#define PR_SET_MM_AUXV 12
#define PR_SET_MM_EXE_FILE 13
#define PR_SET_MM_MAP 14
#define PR_SET_MM_MAP_SIZE 15
static_assert(PR_SET_MM_ENV_END == 11 && PR_SET_MM_MAP_SIZE == 15);

// Bits of mm->flags prctl owns: the executable file was replaced once; huge pages are off.
#define MMF_EXE_FILE_CHANGED 18
#define MMF_DISABLE_THP 24

// The option picks the setting, and arg2 to arg5 are read according to that option. extern "C"
// keeps the name unmangled.
extern "C" long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                          unsigned long arg5);
