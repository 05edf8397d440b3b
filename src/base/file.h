// Plain system-call file helpers: whole writes to a descriptor, bounded whole-file
// reads, and the process's open-file limit. Every failure is a value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Writes all of data to fd, retrying short and interrupted writes; the first
// other failure is returned (FromErrno) and the rest is not written.
Error WriteAll(int fd, std::string_view data);

// Whether ReadFile may wait: on a FIFO's open for a writer, and on reads of a
// FIFO or device for data.
enum class FileWait { Yes, No };

// Up to limit bytes of the file; anything after them is left unread. A missing
// file gives an error that wraps ErrNotExist; other failures carry the
// system's message ("Is a directory", ...). With FileWait::No a FIFO or device
// that has nothing to give fails (or reads as empty) instead of blocking.
Result<std::string> ReadFile(const std::string& path, std::size_t limit, FileWait wait = FileWait::Yes);

// Raises the soft limit of open files to the hard limit; best effort (a
// process that cannot raise it keeps the limit it has).
void RaiseOpenFileLimit();

}  // namespace base
