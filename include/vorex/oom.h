// The out-of-memory killer.
#pragma once

#include <vorex/gfp.h>
#include <vorex/mutex.h>

struct zonelist;

// Called by a task chosen by the OOM killer once it has given back its memory.
void exit_oom_victim();
struct mem_cgroup;

// One OOM decision's inputs.
struct oom_control {
  struct zonelist *zonelist;
  void *nodemask;
  struct mem_cgroup *memcg;
  gfp_t gfp_mask;
  int order;
};

// Serialises OOM kills.
extern struct mutex oom_lock;
// Chooses and kills a task; true when that made progress.
bool out_of_memory(struct oom_control *oc);
