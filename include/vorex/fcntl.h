// File open flags.
#pragma once

#define O_RDONLY 00000000
#define O_WRONLY 00000001
#define O_RDWR 00000002
#define O_ACCMODE 00000003
#define O_NONBLOCK 0x0080
#define O_NOCTTY 0x0800
#define FASYNC 0x1000       // SIGIO on readiness
#define O_CLOEXEC 0x80000   // the descriptor is closed by execve
#define O_NOATIME 0x40000   // reads leave the access time alone
static_assert(FASYNC == 0x1000 && O_CLOEXEC == 0x80000 && O_NOATIME == 0x40000);
