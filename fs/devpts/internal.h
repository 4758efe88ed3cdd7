// devpts's mount options and their parser, shared with the host tests.
#pragma once

#include <vorex/types.h>
#include <vorex/uidgid.h>

struct pts_mount_opts {
  int setuid;
  int setgid;
  kuid_t uid;
  kgid_t gid;
  umode_t mode;
  umode_t ptmxmode;
  int reserve;
  int max;
};

#define DEVPTS_DEFAULT_MODE 0600
#define DEVPTS_DEFAULT_PTMX_MODE 0000

enum { PARSE_MOUNT, PARSE_REMOUNT };

// Fills `opts` from the defaults and the comma-separated words of `data` (cut up in place; null
// is empty). A mount takes the reserve from `initial_ns`; a remount keeps the record's own.
// 0, or -EINVAL (a bad value or an unknown word); the words before a bad one are in `opts`.
int devpts_parse_options(char *data, int op, bool initial_ns, struct pts_mount_opts *opts);

// A remount's options: `opts` changes only when all of `data` parses.
int devpts_reparse_options(char *data, struct pts_mount_opts *opts);

// The mount-table form (",uid=..,mode=600,ptmxmode=000"): its length, cut to fit `size`.
int devpts_format_options(const struct pts_mount_opts *opts, char *buf, size_t size);
