/*
 * Derives the lower-cased user name and keeps the accepted certificates free of duplicates, in
 * order of arrival.
 */
#include "daemon/core/credentials.h"

#include <algorithm>
#include <locale>

namespace Sync {

void Credentials::setUser(const std::string& user)
{
    m_user = user;
    m_userLower = user;
    // The classic locale makes the result independent of the process locale.
    const std::ctype<char>& ct = std::use_facet<std::ctype<char> >(std::locale::classic());
    for (char& c : m_userLower) c = ct.tolower(c);
}

void LumoraSuiteCredentials::addCertificate(const std::string& pem)
{
    if (pem.empty()) return;
    if (std::find(m_certificates.begin(), m_certificates.end(), pem) != m_certificates.end())
        return;
    m_certificates.push_back(pem);
}

}  // namespace Sync
