// The plug-in library's platform services on Linux, installed before the first object is made: the
// OpenSSL stream socket, the libcurl HTTP client, pugixml, the SQLite settings store, the record
// protection, gettext messages and the certificate stores (hardware tokens, then software
// certificates). The host configures them
// through the environment before asking for the first factory:
//   ORVVPN_CA_FILE          PEM file of CAs trusted besides the system store (private gateways)
//   ORVVPN_HTTP_TIMEOUT     limit of each request to the gateway's web pages, whole seconds
//   ORVVPN_HTTP_SILENCE     limit of silence (no byte from the gateway) in such a request, seconds
//   ORVVPN_SETTINGS         the settings file (default under $XDG_STATE_HOME/orvvpn)
//   ORVVPN_CERT_DIR         client certificates and keys (default $XDG_CONFIG_HOME/orvvpn/certificates)
//   ORVVPN_PKCS11_MODULE    ':'-separated PKCS#11 modules to search for tokens (default p11-kit's list;
//                           empty: no tokens)
//   ORVVPN_LOCALEDIR        message catalogues (default the system's)
//   ORVVPN_RECORD_CONSTANT  the saved-session protection constant (default the built-in one)
//   ORVVPN_FWMARK           firewall mark of every outer connection (TLS tunnel and HTTPS), so the
//                           host routes them around its tunnel (default none)

#include "CurlHttpClient.h"
#include "GettextResourceLoader.h"
#include "LinuxStreamSocket.h"
#include "OpenSslProtection.h"
#include "PugiXmlDocument.h"
#include "CombinedCertificateStore.h"
#include "SqliteLocalSettings.h"
#include "USocketBlocking.h"

#include "platform/Certificate.h"
#include "platform/HttpClient.h"
#include "platform/LocalSettings.h"
#include "platform/Protection.h"
#include "platform/XmlDocument.h"

#include "LinuxPlatform.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}


// A mark in C notation (0x... or decimal); 0 when unset or not a number.
std::uint32_t markFromEnvironment()
{
    const std::string text = environment("ORVVPN_FWMARK");
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || value > 0xffffffffUL || text.front() == '-')
        return 0;
    return static_cast<std::uint32_t>(value);
}

void install()
{
    const std::string caFile = environment("ORVVPN_CA_FILE");
    const std::uint32_t mark = markFromEnvironment();

    platform::StreamSocketOptions socketOptions;
    socketOptions.tls.extraCaFile = caFile;
    socketOptions.fwmark = mark;
    USocketBlocking::setDefaultSocketFactory([socketOptions] { return platform::makeLinuxStreamSocket(socketOptions); });

    platform::HttpClientOptions httpOptions;
    httpOptions.extraCaFile = caFile;
    httpOptions = platform::withTimeoutSettings(std::move(httpOptions), std::getenv("ORVVPN_HTTP_TIMEOUT"),
                                                std::getenv("ORVVPN_HTTP_SILENCE"));
    httpOptions.fwmark = mark;
    platform::setHttpClientFactory([httpOptions] { return platform::makeCurlHttpClient(httpOptions); });

    platform::setXmlDocumentFactory([] { return platform::makePugiXmlDocument(); });

    const std::string settings = environment("ORVVPN_SETTINGS");
    platform::setLocalSettingsFactory([settings]() -> std::unique_ptr<platform::LocalSettings> {
        return std::make_unique<platform::SqliteLocalSettings>(
            settings.empty() ? platform::SqliteLocalSettings::defaultPath() : settings);
    });

    const std::string constant = environment("ORVVPN_RECORD_CONSTANT");
    platform::setProtectionFactory([constant]() -> std::unique_ptr<platform::Protection> {
        return std::make_unique<platform::OpenSslProtection>(
            constant.empty() ? platform::OpenSslProtection::defaultConstant() : constant);
    });

    platform::installGettextResourceLoader();

    const std::string certificates = platform::certificateDirectoryFromEnvironment();
    // p11-kit's list is read only when a store is asked for: reading it loads every registered
    // module (and what they link, GLib for some), which a connect without a client certificate
    // never needs.
    const char* setting = std::getenv("ORVVPN_PKCS11_MODULE");
    const std::optional<std::string> modules = setting ? std::optional<std::string>(setting) : std::nullopt;
    platform::setCertificateStoreFactory([certificates, modules]() -> std::unique_ptr<platform::CertificateStore> {
        return platform::makeClientCertificateStore(certificates,
                                                    platform::tokenModulesFromSetting(modules ? modules->c_str() : nullptr));
    });
}

} // namespace

void installLinuxPlatform()
{
    static std::once_flag once;
    std::call_once(once, install);
}
