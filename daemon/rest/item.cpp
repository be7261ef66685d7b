#include "daemon/rest/item.h"

#include "daemon/fs/icu_util.h"

namespace Sync {

void Item::setName(const std::string& name) { m_name = fs::normalizeNfc(name); }

}  // namespace Sync
