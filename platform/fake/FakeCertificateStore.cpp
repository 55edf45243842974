#include "FakeCertificateStore.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace platform::fake {

namespace {

bool equalsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b)
{
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

} // namespace

void FakeCertificateStore::add(CertificatePtr certificate)
{
    std::lock_guard lock(m_mutex);
    m_certificates.push_back(std::move(certificate));
}

std::vector<CertificatePtr> FakeCertificateStore::FindAll(const CertificateQuery& query) const
{
    std::lock_guard lock(m_mutex);
    m_queries.push_back(query);
    std::vector<CertificatePtr> found;
    for (const CertificatePtr& c : m_certificates) {
        if (query.HardwareOnly && !c->IsHardwareBacked)
            continue;
        if (!query.IssuerName.empty() && !equalsIgnoringAsciiCase(query.IssuerName, c->Issuer)
            && !equalsIgnoringAsciiCase(query.IssuerName, c->IssuerDistinguishedName))
            continue;
        found.push_back(c);
    }
    return found;
}

std::vector<CertificateQuery> FakeCertificateStore::queries() const
{
    std::lock_guard lock(m_mutex);
    return m_queries;
}

} // namespace platform::fake
