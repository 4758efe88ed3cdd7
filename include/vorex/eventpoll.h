// Event poll as the rest of the VFS sees it.
#pragma once

struct file;
// Removes a file that is being released from every event-poll set watching it.
void eventpoll_release_file(struct file *file);
