// What the layer creates for the agent, which runs as root among ordinary
// users: explicit modes, folders nobody else can change, and files made
// exclusively under names nobody can guess, never through a link.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/base.h"

namespace hvda::platform {

constexpr mode_t kPrivateFileMode = 0600;    // the agent's data and logs
constexpr mode_t kPrivateFolderMode = 0700;  // the agent's folders

// The mask of everything the process creates without an explicit mode (077).
void setPrivateUmask();

// Whether `path` is a folder that only root (or this process's user) can
// change: it and every folder above it belong to one of them, it is writable by
// nobody else, and no folder above it is writable by others unless it is sticky
// (as /tmp, where only an entry's owner may replace it). A link on the way is
// followed only when root or this user owns it, and its target is checked the
// same way. With `create`, missing levels are made with kPrivateFolderMode.
// ERROR_SUCCESS, or a Win32 error with *problem saying what is wrong.
DWORD checkPrivateFolder(const std::string& path, bool create, std::string* problem = nullptr);

// Creates a new file "<folder>/<prefix><16 random hex digits><suffix>" with
// O_EXCL and O_NOFOLLOW, so neither a planted file nor a link is ever opened;
// `mode` is set whatever the umask. The open descriptor (O_RDWR, O_CLOEXEC) and
// its path, or -1 with errno.
int createUniqueFile(const std::string& folder, const std::string& prefix, const std::string& suffix, mode_t mode,
                     std::string* path);

// Replaces the file `target` with `size` bytes: written to a unique file beside
// it (createUniqueFile in the target's folder) with the target's permission bits
// without set-id and sticky bits (0600 for a new file), flushed, then renamed over
// it. A crash leaves the old file or the new one, and a link at the target is
// replaced, never followed. ERROR_SUCCESS or a Win32 error; *created tells
// whether the file beside the target could be made.
DWORD replaceFile(const std::string& target, const void* data, size_t size, bool* created = nullptr);

// The first step of the agent's service: the umask 077, then the machine root
// (made 0700 when missing) and the layer's folders below it checked: the
// temporary folder (made when missing), and ProgramData, trust, run and unc
// when present. One text per refused folder; none when all may be used.
std::vector<std::string> prepareMachineFolders();

// The two above for an agent path (either separator; a drive letter maps as
// hostPath() maps it), as the code above the layer holds its paths.
DWORD checkPrivateFolder(const wchar_t* agentPath, std::string* problem);
DWORD replaceFile(const char* ansiAgentPath, const void* data, size_t size, bool* created);

}  // namespace hvda::platform
