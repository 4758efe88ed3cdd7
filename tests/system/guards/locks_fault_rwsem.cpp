// Planted fault on a real record: a read-write semaphore's holders counted without its wait lock.
#include <vorex/rwsem.h>

bool planted_rwsem_free(struct rw_semaphore *sem) { return sem->activity == 0; }
