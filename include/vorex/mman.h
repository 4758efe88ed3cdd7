// Mapping flags of mmap as the kernel's layout code reads them.
#pragma once

#define MAP_SHARED 0x01ul
#define MAP_PRIVATE 0x02ul
#define MAP_FIXED 0x10ul
