// Planted fault on a real record: a vmap block's free count read without the block's lock. The
// record is private to its file, which is read whole.
#include "mm/vmap_block.cpp"

unsigned long planted_vb_free(struct vmap_block *vb) { return vb->free; }
