// Planted fault on a real record: a semaphore's count read without its spin lock held.
#include <vorex/semaphore.h>

int planted_sem_count(struct semaphore *sem) { return sem->count; }
