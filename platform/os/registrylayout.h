// SPDX-License-Identifier: MIT

#pragma once

// The device-interface registry on disk (docs/device-abi.md): what the program's enumeration and the
// drivers' publishing both rely on.

#include "platform/os/uniquefd.h"
#include "protocol/guid.h"

#include <string>

namespace platform {

inline constexpr const char* InstanceLockName = "lock";

// $RUNTIME/device-interfaces/{CLASS}: where drivers publish interfaces of that class; empty when
// there is no safe runtime directory.
std::string interfaceClassDirectory(const protocol::Guid& interfaceClass);

// Opens that directory, following no symlink on the way and accepting only private directories of
// ours; with create, makes the missing levels 0700. Not open when it is missing or not safe.
UniqueFd openClassDirectory(const protocol::Guid& interfaceClass, bool create);

// The instance name in the class directory is present: a private directory of ours whose lock its
// driver holds, with both pipe sockets ours.
bool instancePresent(int classFd, const std::string& name);

// Removes one instance directory with the files a driver puts there.
void removeInstance(int classFd, const std::string& name);

// Removes what is at the instance name unless a live driver holds its lock: the entry's own lock is
// taken first, so an entry that another driver has just published is never removed. False, with errno
// EWOULDBLOCK, when a driver holds it; with another errno when its lock cannot be looked at.
bool removeStaleInstance(int classFd, const std::string& name);

} // namespace platform
