// `orvvpn certificates` over a fake store: grouped by issuer, hardware first, what has a key, and
// which one a connect for an issuer would pick.

#include "CertificatesCommand.h"

#include "FakeCertificateStore.h"
#include "platform/ErrorCodes.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using platform::Certificate;
using platform::CertificatePtr;

// Hardware entries get the card store and a PKCS #11 URI as their file; software entries get a PEM
// path. Strong protection follows hardware, and every entry shares one thumbprint, so only
// subject, issuer and the key flags tell them apart.
CertificatePtr entry(const char16_t* subject, const char16_t* issuer, bool hardware, bool key, bool blocked = false)
{
    auto c = std::make_shared<Certificate>();
    c->Subject = subject;
    c->Issuer = issuer;
    c->IssuerDistinguishedName = std::u16string(u"CN=") + issuer;
    c->HasPrivateKey = key;
    c->IsHardwareBacked = hardware;
    c->IsStronglyProtected = hardware;
    c->IsKeyBlocked = blocked;
    c->StoreName = hardware ? u"orv-card" : u"software";
    c->CertificateFile = hardware ? "pkcs11:token=orv-card" : "certs/soft.pem";
    c->Thumbprint = "ab12";
    return c;
}

struct ListCase {
    const char* name;
    std::vector<CertificatePtr> entries;
    const char* issuer;
    // Each string must appear after the previous one's match, so this list checks order as well as
    // presence.
    std::vector<const char*> expected; // in this order in the output
    // Strings that must appear nowhere in the output.
    std::vector<const char*> absent;
};

TEST(CertificatesCommand, ListsByIssuerHardwareFirstAndNamesThePick)
{
    const CertificatePtr soft = entry(u"Soft User", u"Corp CA", false, true);
    const CertificatePtr card = entry(u"Card User", u"Corp CA", true, true);
    const CertificatePtr keyless = entry(u"Keyless Card", u"Corp CA", true, false);
    const CertificatePtr blocked = entry(u"Blocked Card", u"Corp CA", true, true, true);
    const CertificatePtr other = entry(u"Other User", u"Other CA", false, true);
    // A copy, so the shared entry is not changed. It is hardware with HasPrivateKey false, and
    // KeyBehindPin is what sets it apart from keyless.
    auto behindPin = std::make_shared<Certificate>(*entry(u"Locked Card", u"Corp CA", true, false));
    behindPin->KeyBehindPin = true;
    // An empty issuer lists every issuer and names no pick, hence "picks" is absent. With no
    // certificate at all, no "Issuer " heading is printed either.
    const ListCase cases[] = {
        {"all issuers",
         {soft, other, card},
         "",
         {"Issuer Corp CA (CN=Corp CA)", "Card User", "hardware, token \"orv-card\"", "key on the token, PIN",
          "Soft User", "software, certs/soft.pem", "Issuer Other CA (CN=Other CA)", "Other User"},
         {"picks"}},
        {"the token's certificate is picked", {soft, card}, "Corp CA", {"picks Card User (hardware)"}, {}},
        {"a token certificate without its key is not", {keyless, soft}, "Corp CA",
         {"Keyless Card", "no key (never picked)", "picks Soft User (software)"}, {}},
        {"a blocked token says so", {blocked}, "Corp CA", {"blocked (too many wrong PINs)"}, {}},
        {"nothing with a key", {keyless}, "Corp CA", {"finds no certificate with its key"}, {}},
        {"nothing at all", {}, "Corp CA", {"No client certificate issued by Corp CA."}, {"Issuer "}},
        {"a key maybe behind the PIN is listed so, after a software key", {behindPin, soft}, "Corp CA",
         {"Locked Card", "key behind the PIN (not checked)", "picks Soft User (software)"}, {"no key"}},
        {"a key maybe behind the PIN is picked when nothing has a known key", {keyless, behindPin}, "Corp CA",
         {"Keyless Card", "no key (never picked)", "Locked Card", "key behind the PIN (not checked)",
          "picks Locked Card (hardware, if its key is behind the PIN)"},
         {"finds no certificate"}},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh store, so entries never leak between cases.
        platform::fake::FakeCertificateStore store;
        for (const CertificatePtr& e : c.entries)
            store.add(e);
        std::ostringstream out, err;
        EXPECT_EQ(host::listCertificates(store, c.issuer, out, err), 0);
        const std::string text = out.str();
        std::size_t at = 0;
        for (const char* line : c.expected) {
            // The search starts at the previous match's start, not its end. Two expected strings
            // may therefore begin at the same place, but a string found only earlier fails.
            const std::size_t found = text.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << " (in order) in:\n" << text;
            at = found;
        }
        for (const char* line : c.absent)
            EXPECT_EQ(text.find(line), std::string::npos) << line << " in:\n" << text;
        // A listing that finds nothing still succeeds and writes nothing to err.
        EXPECT_TRUE(err.str().empty());
    }
}

// Any listing attempt throws, as an unreadable store would.
class BrokenStore : public platform::CertificateStore {
public:
    std::vector<CertificatePtr> FindAll(const platform::CertificateQuery&) const override
    {
        throw platform::PlatformException(platform::E_FAIL_HR, u"cannot list the certificate directory");
    }
};

TEST(CertificatesCommand, UnreadableStoreFailsWithTheReason)
{
    std::ostringstream out, err;
    // The exception becomes exit status 1, and its message reaches err.
    EXPECT_EQ(host::listCertificates(BrokenStore(), "", out, err), 1);
    EXPECT_NE(err.str().find("cannot list the certificate directory"), std::string::npos) << err.str();
}

} // namespace
