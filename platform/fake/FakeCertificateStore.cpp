/*
 * Serves test-supplied certificates through the CertificateStore interface and simulates one
 * PIN-protected token shared by all hardware-backed entries. add fills the list and the key map,
 * FindAll filters and records each query, and UnlockKey checks the PIN and tracks the wrong-PIN
 * streak. Every member is guarded by m_mutex, and the mutable state lets the const overrides
 * record.
 */
#include "FakeCertificateStore.h"

#include "platform/ErrorCodes.h"
#include "platform/VpnCredential.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace platform::fake {

namespace {

bool equalsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b)
{
    // Only A to Z are folded; other characters must match exactly.
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    // The size check comes first, since std::equal reads as many elements of b as a has.
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

} // namespace

void FakeCertificateStore::add(CertificatePtr certificate, CertificatePtr keyAfterPin)
{
    std::lock_guard lock(m_mutex);
    // Keyed by the certificate object's address, so UnlockKey finds the key only when given that
    // same object, as FindAll returns it.
    if (keyAfterPin)
        m_keysAfterPin[certificate.get()] = std::move(keyAfterPin);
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

void FakeCertificateStore::setTokenPin(std::u16string pin, int attemptsBeforeBlock)
{
    std::lock_guard lock(m_mutex);
    m_pin = std::move(pin);
    m_attemptsBeforeBlock = attemptsBeforeBlock;
}

CertificatePtr FakeCertificateStore::UnlockKey(const CertificatePtr& certificate, const SecretText& pin) const
{
    // Software entries pass through without counting an attempt or touching the token state.
    if (!certificate->IsHardwareBacked)
        return certificate;
    std::lock_guard lock(m_mutex);
    ++m_unlockAttempts;
    // A blocked token refuses before the PIN is compared, even a correct one, and the attempt is
    // still counted.
    if (m_blocked)
        throw PlatformException(SCARD_W_CHV_BLOCKED_HR, u"the fake token is blocked");
    if (!m_pin || pin.reveal() == *m_pin) {
        m_wrongInARow = 0;
        if (!certificate->KeyBehindPin) {
            m_unlocked = true;
            return certificate;
        }
        const auto found = m_keysAfterPin.find(certificate.get());
        if (found == m_keysAfterPin.end())
            throw PlatformException(NTE_NO_KEY_HR, u"the fake token holds no private key for " + certificate->Subject);
        m_unlocked = true;
        return found->second;
    }
    // With attemptsBeforeBlock 3, two wrong PINs throw SCARD_W_WRONG_CHV_HR and the third blocks
    // the token; a value of 1 or less blocks on the first wrong PIN.
    if (++m_wrongInARow >= m_attemptsBeforeBlock) {
        m_blocked = true;
        throw PlatformException(SCARD_W_CHV_BLOCKED_HR, u"the fake token is blocked");
    }
    throw PlatformException(SCARD_W_WRONG_CHV_HR, u"the fake token refused the PIN");
}

int FakeCertificateStore::unlockAttempts() const
{
    std::lock_guard lock(m_mutex);
    return m_unlockAttempts;
}

bool FakeCertificateStore::tokenUnlocked() const
{
    std::lock_guard lock(m_mutex);
    return m_unlocked;
}

std::vector<CertificateQuery> FakeCertificateStore::queries() const
{
    std::lock_guard lock(m_mutex);
    return m_queries;
}

} // namespace platform::fake
