// Task work: callbacks a task runs in its own context, on its way back to user mode or at exit.
#pragma once

// Runs the current task's pending works; at exit (TF_EXITING set) also closes the list.
void task_work_run();
