// Planted fault on a real record: the line-discipline semaphore's waiting readers counted
// without its wait lock.
#include <vorex/tty_ldsem.h>

void planted_add_reader(struct ld_semaphore *sem) { sem->wait_readers++; }
