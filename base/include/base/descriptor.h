// File descriptors the program opens.
#pragma once

namespace base {

// Marks a descriptor close-on-exec, for those a library opens without the
// flag (sockets): a program started later must not inherit them.
void set_close_on_exec(int fd);

}  // namespace base
