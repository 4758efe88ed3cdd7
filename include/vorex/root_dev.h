// The root device and its mount flags, chosen at boot.
#pragma once

#include <vorex/mount.h>
#include <vorex/types.h>

#define MINORBITS 20
#define MINORMASK ((1u << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) (((u32)(ma) << MINORBITS) | (u32)(mi))

// The special device numbers a root name may stand for.
#define Root_NFS MKDEV(0, 255)
#define Root_RAM0 MKDEV(1, 0)
#define Root_FD0 MKDEV(2, 0)

extern u32 ROOT_DEV;
extern unsigned long root_mountflags;

// Set by "rootwait": wait for the root device to appear. An invalid "root=" clears it.
extern int root_wait;

// The device number a root name stands for ("8:1", "0801", "/dev/sda1", "PARTUUID=...", ...), or
// 0 when the name is malformed or names nothing registered.
dev_t name_to_dev_t(const char *name);
