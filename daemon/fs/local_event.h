#pragma once
// One local change, or one control message, on its way along the local chain
// (watcher, scanner, move filter, local synchronizer). Passed by value.

#include <ostream>
#include <string>

namespace Sync {

struct LocalEvent {
    enum EventType {
        Empty = 0,
        StartEvent = 1,
        StopEvent = 2,
        ItemChanged = 3,
        ItemMoved = 4,
        ItemRemoved = 5,
    };

    enum ItemType {
        None = 0,
        File = 1,
        Folder = 2,
    };

    LocalEvent() : type(Empty), kind(None), rescan(false) {}
    LocalEvent(EventType type_, ItemType kind_, const std::string& path_, const std::string& newPath_ = std::string(),
               bool rescan_ = false)
        : type(type_), kind(kind_), path(path_), newPath(newPath_), rescan(rescan_)
    {
    }

    EventType type;
    ItemType kind;
    /// The item's full local path (the old one for a move); empty for control events.
    std::string path;
    /// The path after a move; empty otherwise.
    std::string newPath;
    /// Asks the scanner to rescan `path` instead of handling the event.
    bool rescan;

    /// Complete enough to pass on: a change or removal needs a path, a move both paths.
    bool isValid() const;

    /// What is at `path` on disk now (following symbolic links).
    static ItemType getItemType(const std::string& path);
};

/// "(ItemMoved, File, "/old", "/new")"; the rescan flag is not shown.
std::ostream& operator<<(std::ostream& os, const LocalEvent& event);

} // namespace Sync
