// Asynchronous function calls.
#pragma once

void async_synchronize_full();
