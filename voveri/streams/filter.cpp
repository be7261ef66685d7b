/*
 * Refuses a null parent, since the forwarding methods use it unchecked, and passes close() on only
 * when the parent is owned.
 */
#include "voveri/streams/filter.h"

#include <stdexcept>

namespace Voveri {

FilterStream::FilterStream(Stream::ptr parent, bool own) : m_parent(std::move(parent)), m_own(own)
{
    if (!m_parent)
        VOVERI_THROW(std::invalid_argument("FilterStream needs a parent stream"));
}

void FilterStream::close(CloseType type)
{
    if (m_own)
        m_parent->close(type);
    else if (type & WRITE)
        m_parent->flush(true);
}

}  // namespace Voveri
