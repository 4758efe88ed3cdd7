// Planted fault on a real record: a mutex's oldest waiter looked up without its wait lock held.
#include <vorex/mutex.h>

struct list_head *planted_mutex_first_waiter(struct mutex *lock) { return lock->wait_list.next; }
