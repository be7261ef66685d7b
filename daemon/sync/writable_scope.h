#pragma once
// Lifts the read-only state of one local folder or file for the length of a
// block and puts the earlier state back at its end. Used wherever the engine
// changes something inside a read-only share.

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "daemon/fs/item.h"
#include "daemon/fs/path.h"

namespace Sync {

class MakeWritable : boost::noncopyable {
public:
    explicit MakeWritable(const fs::Path& path);
    virtual ~MakeWritable();

    fs::Path m_path;
    boost::shared_ptr<fs::Item> m_item;  // null when nothing existed at the path
    bool m_wasReadOnly;
    /// Set by the owner to leave the item as it is at the end (it was
    /// removed or replaced and its state is already settled).
    bool m_keep;
};

} // namespace Sync
