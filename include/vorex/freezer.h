// The freezer: tasks stop in a known place around system sleep.
#pragma once

struct task_struct;

// Whether the task must freeze now.
bool freezing(struct task_struct *p);
// Stops the current task in the frozen state until thawed; true if it was frozen. With
// check_kthr_stop, a kernel thread asked to stop leaves at once.
bool __refrigerator(bool check_kthr_stop);
// Freezes the current task if it must; true if it was frozen.
bool try_to_freeze();
// Wakes a frozen task so that it leaves the refrigerator (the OOM killer's victims must run).
void __thaw_task(struct task_struct *p);
