// Static keys.
#pragma once

// Set once the jump-label code is initialised; static keys may change only after that.
extern bool static_key_initialized;
