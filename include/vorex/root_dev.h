// The root device and its mount flags, chosen at boot.
#pragma once

#include <vorex/mount.h>
#include <vorex/types.h>

#define MINORBITS 20
#define MINORMASK ((1u << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) (((u32)(ma) << MINORBITS) | (u32)(mi))

extern u32 ROOT_DEV;
extern unsigned long root_mountflags;
