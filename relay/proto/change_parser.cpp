/*
 * Maps one relay record to the changes reported for it. parseRecord takes the bytes apart first,
 * and the event type then decides which paths and modes must be present before a change is built.
 * A record that fails these checks yields a problem text and no changes, while its length is still
 * returned.
 */
#include "relay/proto/change_parser.h"

#include "relay/proto/record.h"

namespace Relay {

ChangeParse parseChanges(const uint8_t* data, size_t size) {
    ChangeParse result;
    ParsedRecord rec;
    if (parseRecord(data, size, rec) != ParseStatus::Complete)
        return result;
    // Set before the checks, so a caller can step over a record that yields nothing; 0 is left to
    // mean incomplete.
    result.length = rec.length;

    // Only the first item's mode is checked, since it alone gives the kind of a create, delete or
    // rename.
    auto need = [&](size_t paths, bool modes) {
        if (rec.items.size() < paths) {
            result.problem = "Ignored event with missing path!";
            return false;
        }
        for (size_t i = 0; i < paths; ++i) {
            if (rec.items[i].path.empty()) {
                result.problem = "Bad event from evtrelayd: empty path";
                return false;
            }
        }
        if (modes && !rec.items[0].hasMode) {
            result.problem = "Ignored event with missing mode!";
            return false;
        }
        return true;
    };

    RelayChange change;
    switch (rec.type) {
    case FSE_CREATE_FILE:
    case FSE_CONTENT_MODIFIED:
    case FSE_CREATE_DIR:
    case FSE_DELETE:
        if (!need(1, true))
            break;
        change.type = rec.type == FSE_DELETE ? RelayChange::Removed : RelayChange::Changed;
        change.folder = rec.items[0].isFolder();
        change.path = rec.items[0].path;
        result.changes.push_back(std::move(change));
        break;
    case FSE_RENAME:
        if (!need(2, true))
            break;
        change.type = RelayChange::Moved;
        change.folder = rec.items[0].isFolder();
        change.path = rec.items[0].path;
        change.newPath = rec.items[1].path;
        result.changes.push_back(std::move(change));
        break;
    case FSE_EXCHANGE:
        if (!need(2, false))
            break;
        // need() has already checked both paths, so an exchange gives two changes or none.
        for (size_t i = 0; i < 2; ++i) {
            RelayChange c;
            c.type = RelayChange::Changed;
            // Two folders can be exchanged too: take the kind from the mode
            // when the record carries one.
            c.folder = rec.items[i].hasMode && rec.items[i].isFolder();
            c.path = rec.items[i].path;
            result.changes.push_back(std::move(c));
        }
        break;
    case FSE_EVENTS_DROPPED:
        // Needs no items: a bare 10-byte record of type 999 gives one Rescan with an empty path.
        change.type = RelayChange::Rescan;
        change.folder = true;
        result.changes.push_back(std::move(change));
        break;
    default:
        break;
    }
    return result;
}

}  // namespace Relay
