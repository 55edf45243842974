#pragma once
// A certificate store holding what the test puts in it, hardware tokens included. Records every
// query. Thread-safe.

#include "platform/Certificate.h"

#include <mutex>
#include <vector>

namespace platform::fake {

class FakeCertificateStore : public CertificateStore {
public:
    // Entries are returned in the order added; the issuer is matched as the software store does
    // (common or distinguished name, ASCII case ignored; an empty query name matches all).
    void add(CertificatePtr certificate);

    std::vector<CertificatePtr> FindAll(const CertificateQuery& query) const override;

    std::vector<CertificateQuery> queries() const;

private:
    mutable std::mutex m_mutex;
    std::vector<CertificatePtr> m_certificates;
    mutable std::vector<CertificateQuery> m_queries;
};

} // namespace platform::fake
