// The start-up check of the agent's folders, which the service makes first.
#pragma once

// Sets the umask 077, then checks the machine root, the log folder and the data
// folders: each must belong to root (or the agent's user) and be writable by
// nobody else. Each refused folder is logged at level 4 under
// "checkAgentFolders"; false when any was refused (the service does not start).
bool checkAgentFolders();
