// Directory notification as the rest of the VFS sees it.
#pragma once

struct file;
// Drops the directory-notification entries `owner` set through `filp`.
void dnotify_flush(struct file *filp, void *owner);
