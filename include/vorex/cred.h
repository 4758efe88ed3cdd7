// Task credentials.
#pragma once

void cred_init();
