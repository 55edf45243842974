#pragma once
// A certificate store holding what the test puts in it, hardware tokens included. Records every
// query. Thread-safe.

#include "platform/Certificate.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::fake {

class FakeCertificateStore : public CertificateStore {
public:
    // Entries are returned in the order added; the issuer is matched as the software store does
    // (common or distinguished name, ASCII case ignored; an empty query name matches all). A
    // KeyBehindPin entry turns into keyAfterPin once the token takes the PIN; with none, the token
    // shows no key for it then.
    void add(CertificatePtr certificate, CertificatePtr keyAfterPin = nullptr);

    std::vector<CertificatePtr> FindAll(const CertificateQuery& query) const override;

    std::vector<CertificateQuery> queries() const;

    // Hardware entries' keys open with this PIN (with none set, with any PIN). After
    // attemptsBeforeBlock wrong PINs in a row the token is blocked and refuses every PIN.
    void setTokenPin(std::u16string pin, int attemptsBeforeBlock = 3);
    CertificatePtr UnlockKey(const CertificatePtr& certificate, const SecretText& pin) const override;
    // UnlockKey calls for hardware entries, and whether the token is open now.
    int unlockAttempts() const;
    bool tokenUnlocked() const;

private:
    mutable std::mutex m_mutex;
    std::vector<CertificatePtr> m_certificates;
    std::map<const Certificate*, CertificatePtr> m_keysAfterPin;
    mutable std::vector<CertificateQuery> m_queries;
    std::optional<std::u16string> m_pin;
    int m_attemptsBeforeBlock = 3;
    mutable int m_wrongInARow = 0;
    mutable int m_unlockAttempts = 0;
    mutable bool m_blocked = false;
    mutable bool m_unlocked = false;
};

} // namespace platform::fake
