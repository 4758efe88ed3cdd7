// Memory zones and the sparse memory model.
#pragma once

void memory_present(int nid, unsigned long start_pfn, unsigned long end_pfn);
void sparse_init();
