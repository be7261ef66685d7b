#include "daemon/sync/writable_scope.h"

#include "daemon/fs/fs.h"

namespace Sync {

MakeWritable::MakeWritable(const fs::Path& path)
    : m_path(path), m_item(fs::getItem(path)), m_wasReadOnly(false), m_keep(false)
{
    if (m_item)
        m_item->setReadOnly(false, m_wasReadOnly);
}

MakeWritable::~MakeWritable()
{
    if (!m_keep && m_item && m_item->exists())
        m_item->setReadOnly(m_wasReadOnly);
    m_item.reset();
}

} // namespace Sync
