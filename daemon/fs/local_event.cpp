/*
 * Provides the checks and the log text for local events. isValid tells whether an event carries
 * the paths its type needs, getItemType asks the disk what is at a path, and the stream operator
 * prints an event using the two name tables.
 */
#include "daemon/fs/local_event.h"

#include "daemon/fs/fs.h"

namespace Sync {

namespace {

const char* typeName(LocalEvent::EventType type)
{
    // Indexed by the enum value, so the order must follow EventType. A negative value becomes a
    // large unsigned one and also ends as "<unknown>".
    static const char* const names[] = {"Empty", "StartEvent", "StopEvent", "ItemChanged", "ItemMoved", "ItemRemoved"};
    unsigned value = (unsigned)type;
    return value < sizeof(names) / sizeof(names[0]) ? names[value] : "<unknown>";
}

const char* kindName(LocalEvent::ItemType kind)
{
    static const char* const names[] = {"None", "File", "Folder"};
    unsigned value = (unsigned)kind;
    return value < sizeof(names) / sizeof(names[0]) ? names[value] : "<unknown>";
}

} // namespace

bool LocalEvent::isValid() const
{
    switch (type) {
    case Empty:
    case StartEvent:
    case StopEvent:
        return true;
    case ItemChanged:
    case ItemRemoved:
        return !path.empty();
    case ItemMoved:
        return !path.empty() && !newPath.empty();
    default:
        return false;
    }
}

LocalEvent::ItemType LocalEvent::getItemType(const std::string& path)
{
    Sync::fs::Item::ptr item = Sync::fs::getItem(Sync::fs::Path(path));
    // No item at the path is reported as None, not as an error.
    if (!item)
        return None;
    return item->isFolder() ? Folder : File;
}

std::ostream& operator<<(std::ostream& os, const LocalEvent& event)
{
    // The text is built first and written in one insertion, so a field width set on the stream
    // applies to the whole event.
    std::string text = "(";
    text += typeName(event.type);
    text += ", ";
    text += kindName(event.kind);
    text += ", \"" + event.path + "\"";
    if (!event.newPath.empty())
        text += ", \"" + event.newPath + "\"";
    text += ")";
    return os << text;
}

} // namespace Sync
