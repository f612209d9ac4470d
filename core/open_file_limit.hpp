#pragma once
// The number of files this process may hold open.

namespace quarn {

// Raises the soft limit of open files to the hard one (a cheap call when it is there). A desktop session's soft
// limit is often 1,024 while its hard limit is far higher; work that keeps a file open per entry
// (an offer's hashed files stay open for their reads) would otherwise run out of descriptors, after
// which nothing, not even a new connection, can be accepted.
void raise_open_file_limit();

}  // namespace quarn
