// Open files: the deferred final put.
#pragma once

void flush_delayed_fput();
