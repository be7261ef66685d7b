// Turns relay records into the changes the engine's relay watcher reports.
// A pure function over bytes, so hostile or truncated input can be fed to it
// directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Relay {

struct RelayChange {
    enum Type { Changed, Removed, Moved, Rescan };
    Type type = Changed;
    bool folder = false;
    std::string path;     // the old path of a move; empty for Rescan
    std::string newPath;  // only for a move
};

struct ChangeParse {
    size_t length = 0;                  // bytes of the record; 0 while it is incomplete
    std::vector<RelayChange> changes;   // in the order to report them
    std::string problem;                // why (part of) the record was dropped, for the log
};

// Interprets the record at the front of `data`:
//   create file/folder, content modified -> Changed (kind from the item's mode)
//   delete                              -> Removed
//   rename                              -> Moved (old path, new path)
//   exchange                            -> Changed for each of its two paths
//   events dropped                      -> Rescan
//   anything else                       -> nothing (skipped whole)
// A record without a path, a mode (for the types that need it) or the second
// path of a rename is dropped with `problem` set; so is an item with an
// empty path. Mode arguments shorter than 4 bytes are not read.
ChangeParse parseChanges(const uint8_t* data, size_t size);

}  // namespace Relay
