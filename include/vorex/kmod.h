// User-mode helpers.
#pragma once

void usermodehelper_enable();
