// The in-memory certificate store that stands in for smart cards and software certificates.

#include "FakeCertificateStore.h"
#include "Utf.h"

#include <gtest/gtest.h>

using namespace platform;
using platform::fake::FakeCertificateStore;

namespace {

// Builds a certificate with a private key whose issuer distinguished name is "CN=" followed by the
// issuer name.
CertificatePtr certificate(const char16_t* subject, const char16_t* issuer, bool hardware)
{
    auto c = std::make_shared<Certificate>();
    c->Subject = subject;
    c->Issuer = issuer;
    c->IssuerDistinguishedName = std::u16string(u"CN=") + issuer;
    c->HasPrivateKey = true;
    c->IsHardwareBacked = hardware;
    return c;
}

TEST(FakeCertificateStore, FiltersByIssuerAndHardwareAndRecordsQueries)
{
    FakeCertificateStore store;
    const auto card = certificate(u"Card", u"Corp CA", true);
    const auto soft = certificate(u"Soft", u"Corp CA", false);
    const auto other = certificate(u"Other", u"Other CA", false);
    store.add(soft);
    store.add(card);
    store.add(other);

    struct Case {
        std::u16string issuer;
        bool hardwareOnly;
        std::vector<CertificatePtr> expected;
    } cases[] = {
        {u"Corp CA", true, {card}},
        {u"corp ca", false, {soft, card}},
        {u"CN=Corp CA", false, {soft, card}},
        {u"Other CA", true, {}},
        {u"Missing CA", false, {}},
        {u"", false, {soft, card, other}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(u8(c.issuer));
        EXPECT_EQ(store.FindAll({c.issuer, c.hardwareOnly}), c.expected);
    }
    // Each FindAll call is recorded as one query, in call order, with its issuer and flag.
    const auto queries = store.queries();
    ASSERT_EQ(queries.size(), std::size(cases));
    EXPECT_EQ(u8(queries[0].IssuerName), "Corp CA");
    EXPECT_TRUE(queries[0].HardwareOnly);
    EXPECT_FALSE(queries[1].HardwareOnly);
}

} // namespace
