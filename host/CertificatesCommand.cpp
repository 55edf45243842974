/*
 * Lists client certificates for the certificates command. It queries a store, filtered by issuer
 * when one is given, and groups the results by issuer distinguished name in the order first met,
 * with token entries ahead of software ones in each group. For each entry it prints the subject,
 * location, key state and thumbprint, and with an issuer it also names the certificate pick would
 * choose. runCertificates builds the store from the environment and hands it to listCertificates.
 */
#include "CertificatesCommand.h"

#include "CombinedCertificateStore.h"
#include "platform/PlatformException.h"
#include "platform/TextUtf.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <ostream>
#include <vector>

namespace host {

namespace {

using platform::text::toUtf8;


// KeyBehindPin is tested before every other flag and HasPrivateKey only after it, so a
// PIN-protected entry is never reported as keyless.
std::string keyText(const platform::Certificate& c)
{
    if (c.KeyBehindPin)
        return c.IsKeyBlocked ? "key behind the PIN (not checked), blocked (too many wrong PINs)"
                              : "key behind the PIN (not checked)";
    if (!c.HasPrivateKey)
        return "no key (never picked)";
    if (c.IsHardwareBacked)
        return c.IsKeyBlocked ? "key on the token, blocked (too many wrong PINs)"
               : c.IsStronglyProtected ? "key on the token, PIN"
                                       : "key on the token, unlocked";
    return c.IsStronglyProtected ? "key, passphrase" : "key";
}

// The first with a key, hardware first, else the first token one whose key may be behind the PIN:
// what selectCertificate picks.
platform::CertificatePtr pick(const std::vector<platform::CertificatePtr>& all)
{
    // Two passes: the first accepts only hardware-backed certificates with a key, the second any
    // with a key. A software certificate listed first therefore still loses to a later token one.
    for (const bool hardware : {true, false}) {
        for (const platform::CertificatePtr& c : all) {
            if (c->HasPrivateKey && (!hardware || c->IsHardwareBacked))
                return c;
        }
    }
    // Only when no entry has a key does a token entry whose key is behind the PIN qualify; a
    // software entry behind a PIN never does.
    for (const platform::CertificatePtr& c : all) {
        if (c->KeyBehindPin && c->IsHardwareBacked)
            return c;
    }
    return nullptr;
}

} // namespace

int listCertificates(const platform::CertificateStore& store, const std::string& issuer, std::ostream& out,
                     std::ostream& err)
{
    std::vector<platform::CertificatePtr> all;
    try {
        platform::CertificateQuery query;
        query.IssuerName = platform::text::toUtf16(issuer);
        all = store.FindAll(query);
    } catch (const platform::PlatformException& e) {
        err << "cannot read the certificate stores: " << toUtf8(e.message()) << "\n";
        return 1;
    }

    // Issuers in the order first seen; within one, hardware entries before software ones.
    std::vector<std::u16string> issuers;
    std::map<std::u16string, std::vector<platform::CertificatePtr>> byIssuer;
    for (const platform::CertificatePtr& c : all) {
        // operator[] creates the group on first sight, and an empty group marks a new issuer, so
        // issuers keeps first-seen order even though the map sorts its keys.
        auto& entries = byIssuer[c->IssuerDistinguishedName];
        if (entries.empty())
            issuers.push_back(c->IssuerDistinguishedName);
        entries.push_back(c);
    }
    if (all.empty())
        out << (issuer.empty() ? "No client certificates found.\n" : "No client certificate issued by " + issuer + ".\n");
    for (const std::u16string& name : issuers) {
        std::vector<platform::CertificatePtr>& entries = byIssuer[name];
        // stable_partition keeps the found order among the hardware entries and among the software
        // ones.
        std::stable_partition(entries.begin(), entries.end(), [](const auto& c) { return c->IsHardwareBacked; });
        out << "Issuer " << toUtf8(entries.front()->Issuer) << " (" << toUtf8(name) << ")\n";
        for (const platform::CertificatePtr& c : entries) {
            out << "  " << toUtf8(c->Subject) << "\n    ";
            // Streamed piece by piece: GCC 12 takes `"literal" + std::string` for an overlapping copy.
            if (c->IsHardwareBacked)
                out << "hardware, token \"" << toUtf8(c->StoreName) << '"';
            else
                out << "software, " << c->CertificateFile;
            out << "\n"
                << "    " << keyText(*c) << "\n"
                << "    thumbprint " << c->Thumbprint << "\n";
        }
    }
    if (!issuer.empty()) {
        // The pick runs over all entries in store order, not in the grouped order printed above.
        if (const platform::CertificatePtr picked = pick(all))
            out << "A connect for issuer " << issuer << " picks " << toUtf8(picked->Subject) << " ("
                << (picked->IsHardwareBacked ? "hardware" : "software")
                << (picked->KeyBehindPin ? ", if its key is behind the PIN" : "") << ").\n";
        else
            out << "A connect for issuer " << issuer << " finds no certificate with its key.\n";
    }
    return 0;
}

int runCertificates(const std::string& issuer, std::ostream& out, std::ostream& err)
{
    const char* modules = std::getenv("ORVVPN_PKCS11_MODULE");
    const auto store = platform::makeClientCertificateStore(platform::certificateDirectoryFromEnvironment(),
                                                            platform::tokenModulesFromSetting(modules));
    return listCertificates(*store, issuer, out, err);
}

} // namespace host
