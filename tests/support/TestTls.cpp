/*
 * Builds a throwaway PKI and a test server that speaks TLS or plain TCP. TestPki is built once on
 * first use. It makes two unrelated self-signed P-256 CAs in a temporary directory, issues the
 * standard server and client identities as PEM files, and can certify a caller's public key.
 * TlsTestServer binds, then starts an accept thread that gives each connection a thread of its
 * own. That thread wraps the socket in a TlsTestConnection, runs the handshake when options.tls is
 * set and calls the handler. Handler exceptions are recorded, not rethrown. The mutex guards the
 * descriptor, thread and error lists and the finished count that waitFinished waits on.
 */
#include "TestTls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace {

std::string openSslReason()
{
    std::string text;
    // The whole error queue is drained and joined with semicolons, so it is empty afterwards.
    while (const unsigned long e = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(e, buffer, sizeof buffer);
        text += (text.empty() ? "" : "; ") + std::string(buffer);
    }
    return text.empty() ? "no OpenSSL error queued" : text;
}

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + openSslReason());
}

[[noreturn]] void failErrno(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

using KeyPtr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
using CertPtr = std::unique_ptr<X509, void (*)(X509*)>;

KeyPtr newKey()
{
    // P-256 keys are quick to generate, which keeps building the PKI cheap.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr)
        fail("key generation");
    return KeyPtr(key, EVP_PKEY_free);
}

void addExtension(X509* cert, X509V3_CTX& ctx, int nid, const std::string& value)
{
    // ctx gives the extension its issuer and subject, which the key identifier extensions need.
    // The extension is freed on both paths.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) {
        X509_EXTENSION_free(ext);
        fail("certificate extension " + value);
    }
    X509_EXTENSION_free(ext);
}

enum class Role { Ca, Server, Client };

// issuer/issuerKey null: self-signed.
CertPtr makeCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                        const std::vector<std::string>& altNames, int notBeforeDays, int notAfterDays,
                        Role role = Role::Server)
{
    CertPtr cert(X509_new(), X509_free);
    if (!cert)
        fail("X509_new");
    X509* x = cert.get();
    std::uint64_t serial = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1)
        fail("serial number");
    // Shifting right clears the top bit, so the DER integer stays positive with at most 63 bits of
    // randomness.
    serial >>= 1; // keep it positive
    // Validity runs in whole days from now. With -1 and 365 the certificate is valid from
    // yesterday for a year. With -10 and -1 it expired yesterday.
    if (X509_set_version(x, X509_VERSION_3) != 1 || ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial) != 1
        || !X509_gmtime_adj(X509_getm_notBefore(x), 86400L * notBeforeDays)
        || !X509_gmtime_adj(X509_getm_notAfter(x), 86400L * notAfterDays) || X509_set_pubkey(x, key) != 1)
        fail("certificate fields");
    X509_NAME* name = X509_get_subject_name(x);
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0)
            != 1
        || X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) != 1)
        fail("certificate names");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // For a self-signed certificate the issuer given to the extension context is the certificate
    // itself.
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    const bool isCa = role == Role::Ca;
    addExtension(x, ctx, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(x, ctx, NID_key_usage, isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    addExtension(x, ctx, NID_subject_key_identifier, "hash");
    addExtension(x, ctx, NID_authority_key_identifier, "keyid:always");
    if (!isCa) {
        addExtension(x, ctx, NID_ext_key_usage, role == Role::Client ? "clientAuth" : "serverAuth");
        std::string san;
        for (const std::string& alt : altNames)
            san += (san.empty() ? "" : ",") + alt;
        if (!san.empty())
            addExtension(x, ctx, NID_subject_alt_name, san);
    }
    // The certificate is signed with the issuer's key when there is one, else with its own key,
    // using SHA-256.
    if (X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) == 0)
        fail("certificate signature");
    return cert;
}

// mode "a" adds the certificate after what the file holds.
void writeCertificate(const std::string& path, X509* cert, const char* mode = "w")
{
    FILE* f = std::fopen(path.c_str(), mode);
    if (f == nullptr)
        failErrno("open " + path);
    const bool ok = PEM_write_X509(f, cert) == 1;
    // fclose runs even when writing failed, and either failure throws.
    if (std::fclose(f) != 0 || !ok)
        fail("write " + path);
}

// passphrase empty: the key is written in the clear.
void writeKey(const std::string& path, EVP_PKEY* key, const std::string& passphrase = {})
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        failErrno("open " + path);
    ::fchmod(::fileno(f), 0600);
    const bool ok
        = passphrase.empty()
              ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
              : PEM_write_PKCS8PrivateKey(f, key, EVP_aes_256_cbc(), passphrase.data(),
                                          static_cast<int>(passphrase.size()), nullptr, nullptr)
                    == 1;
    if (std::fclose(f) != 0 || !ok)
        fail("write " + path);
}

// Server threads must not die of SIGPIPE when a client goes away; the signal stays blocked only
// on these threads, so a client under test that raised it would still be caught.
void blockSigPipeOnThisThread()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    // pthread_sigmask changes only the calling thread's mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

} // namespace

// ---- TestPki -------------------------------------------------------------------------------------

TestPki::TestPki()
    : m_caKey(nullptr, EVP_PKEY_free), m_caCert(nullptr, X509_free), m_otherCaKey(nullptr, EVP_PKEY_free),
      m_otherCaCert(nullptr, X509_free)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "orv-tls-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        failErrno("mkdtemp");
    m_directory = pattern;

    m_caKey = newKey();
    // Both CAs are valid from a day ago for a year. The main CA signs every identity below except
    // the foreign client.
    m_caCert = makeCertificate("Orv Test CA", m_caKey.get(), nullptr, nullptr, {}, -1, 365, Role::Ca);
    m_caFile = m_directory + "/ca.pem";
    writeCertificate(m_caFile, m_caCert.get());

    m_otherCaKey = newKey();
    m_otherCaCert
        = makeCertificate("Unrelated Test CA", m_otherCaKey.get(), nullptr, nullptr, {}, -1, 365, Role::Ca);
    m_otherCaFile = m_directory + "/other-ca.pem";
    writeCertificate(m_otherCaFile, m_otherCaCert.get());

    // The server names cover localhost and both loopback addresses, so clients can connect by name
    // or by IPv4 or IPv6 address.
    const std::vector<std::string> local = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
    m_server = issue("server", "localhost", local);
    m_wrongName = issue("wrong-name", "other.example", {"DNS:other.example"});
    m_expired = issue("expired", "localhost", local, -10, -1);

    m_client = issueClient("client", kClientName, m_caCert.get(), m_caKey.get());
    // The other client comes from the unrelated CA, so a server that trusts only the main CA
    // rejects it.
    m_otherClient = issueClient("other-client", "Stranger Client", m_otherCaCert.get(), m_otherCaKey.get());

    // A leaf under an intermediate CA; the certificate file carries the intermediate after the leaf.
    KeyPtr intermediateKey = newKey();
    CertPtr intermediate = makeCertificate("Orv Intermediate CA", intermediateKey.get(), m_caCert.get(),
                                           m_caKey.get(), {}, -1, 365, Role::Ca);
    // The intermediate is signed by the main CA. Its key and certificate are freed when the
    // constructor ends, and only the files remain.
    m_chainedClient = issueClient("chained-client", kChainedClientName, intermediate.get(), intermediateKey.get());
    // Appending leaves the leaf first and the intermediate after it, the order a chain file is
    // read in.
    writeCertificate(m_chainedClient.certFile, intermediate.get(), "a");

    // The same certificate as client(), its key encrypted.
    m_encryptedKeyClient = {m_client.certFile, m_directory + "/client-key-encrypted.pem"};
    FILE* f = std::fopen(m_client.keyFile.c_str(), "r");
    if (f == nullptr)
        failErrno("open " + m_client.keyFile);
    // The clear client key is read back and rewritten encrypted, so both files hold the same key
    // for the same certificate.
    EVP_PKEY* clientKey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (clientKey == nullptr)
        fail("read " + m_client.keyFile);
    const KeyPtr clientKeyOwner(clientKey, EVP_PKEY_free);
    writeKey(m_encryptedKeyClient.keyFile, clientKey, kKeyPassphrase);
}

TlsIdentity TestPki::issueClient(const std::string& stem, const std::string& commonName, X509* issuer,
                                 EVP_PKEY* issuerKey) const
{
    KeyPtr key = newKey();
    // A client certificate is valid from yesterday for 30 days. Its files are named stem.pem and
    // stem-key.pem, so reusing a stem overwrites them.
    CertPtr cert = makeCertificate(commonName, key.get(), issuer, issuerKey, {}, -1, 30, Role::Client);
    TlsIdentity identity{m_directory + "/" + stem + ".pem", m_directory + "/" + stem + "-key.pem"};
    writeCertificate(identity.certFile, cert.get());
    writeKey(identity.keyFile, key.get());
    return identity;
}

std::string TestPki::issueClientFor(const std::string& commonName, EVP_PKEY* publicKey, bool fromOtherCa) const
{
    // An issuer key is always passed here, so only the public half of publicKey is used and the
    // key is never used to sign.
    CertPtr cert = fromOtherCa ? makeCertificate(commonName, publicKey, m_otherCaCert.get(), m_otherCaKey.get(), {}, -1,
                                                 30, Role::Client)
                               : makeCertificate(commonName, publicKey, m_caCert.get(), m_caKey.get(), {}, -1, 30,
                                                 Role::Client);
    BIO* out = BIO_new(BIO_s_mem());
    if (out == nullptr || PEM_write_bio_X509(out, cert.get()) != 1) {
        BIO_free(out);
        fail("PEM certificate");
    }
    char* data = nullptr;
    // The memory BIO owns data, so the bytes are copied into pem before the BIO is freed.
    const long length = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(out);
    return pem;
}

TestPki::~TestPki()
{
    std::error_code ignored;
    // Errors are ignored; for the singleton this runs at process exit.
    std::filesystem::remove_all(m_directory, ignored);
}

const TestPki& TestPki::instance()
{
    // A function-local static is built once, thread-safely, on first use and destroyed at exit.
    static const TestPki pki;
    return pki;
}

TlsIdentity TestPki::issue(const std::string& stem, const std::string& commonName,
                           const std::vector<std::string>& altNames, int notBeforeDays, int notAfterDays) const
{
    KeyPtr key = newKey();
    // Issued with the default server role, under the main CA.
    CertPtr cert = makeCertificate(commonName, key.get(), m_caCert.get(), m_caKey.get(), altNames, notBeforeDays,
                                   notAfterDays);
    TlsIdentity identity{m_directory + "/" + stem + ".pem", m_directory + "/" + stem + "-key.pem"};
    writeCertificate(identity.certFile, cert.get());
    writeKey(identity.keyFile, key.get());
    return identity;
}

// ---- TlsTestConnection ---------------------------------------------------------------------------

TlsTestConnection::TlsTestConnection(int fd, SSL_CTX* ctx) : m_fd(fd), m_ctx(ctx) {}

TlsTestConnection::~TlsTestConnection()
{
    // close_notify is sent only if close or closeAbruptly has not already ended the connection.
    // The socket is not closed here; serve closes it.
    if (m_ssl != nullptr) {
        if (!m_closed)
            SSL_shutdown(m_ssl);
        SSL_free(m_ssl);
        ERR_clear_error();
    }
}

void TlsTestConnection::startTls()
{
    if (m_ssl != nullptr)
        throw std::runtime_error("startTls: TLS is already on");
    // The queue is cleared so that the reason reported below comes from this handshake only.
    ERR_clear_error();
    m_ssl = SSL_new(m_ctx);
    if (m_ssl == nullptr || SSL_set_fd(m_ssl, m_fd) != 1)
        fail("SSL_new");
    if (SSL_accept(m_ssl) != 1) {
        // The reason is read before SSL_free. m_ssl is reset, so later calls see a plain
        // connection and the destructor frees nothing twice.
        const std::string reason = openSslReason();
        SSL_free(m_ssl);
        m_ssl = nullptr;
        throw std::runtime_error("TLS handshake failed: " + reason);
    }
}

std::size_t TlsTestConnection::rawRead(void* buffer, std::size_t capacity)
{
    if (m_ssl != nullptr) {
        ERR_clear_error();
        std::size_t got = 0;
        const int rc = SSL_read_ex(m_ssl, buffer, capacity, &got);
        if (rc == 1)
            return got;
        const int error = SSL_get_error(m_ssl, rc);
        // A clean close_notify, or end of input with errno 0, reads as 0 (end of stream). Other
        // errors throw.
        if (error == SSL_ERROR_ZERO_RETURN)
            return 0;
        if (error == SSL_ERROR_SYSCALL && errno == 0)
            return 0;
        if (error == SSL_ERROR_SYSCALL)
            failErrno("TLS read");
        fail("TLS read");
    }
    // The plain path retries when interrupted. A receive timeout set by the server ends as an
    // error and throws.
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer, capacity, 0);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            failErrno("read");
    }
}

bool TlsTestConnection::waitReadable(int timeoutMs)
{
    // Bytes in m_pending or already decrypted inside the TLS object count as readable. The socket
    // may be idle even though data is waiting.
    if (!m_pending.empty() || (m_ssl != nullptr && SSL_pending(m_ssl) > 0))
        return true;
    pollfd p{m_fd, POLLIN, 0};
    for (;;) {
        // Returns false on timeout. A negative timeout waits without limit.
        const int r = ::poll(&p, 1, timeoutMs);
        if (r >= 0)
            return r > 0;
        if (errno != EINTR)
            failErrno("poll");
    }
}

std::size_t TlsTestConnection::read(void* buffer, std::size_t capacity)
{
    // Bytes that readUntil buffered past its delimiter are served before the socket is read again.
    if (!m_pending.empty()) {
        const std::size_t n = std::min(capacity, m_pending.size());
        std::memcpy(buffer, m_pending.data(), n);
        m_pending.erase(0, n);
        return n;
    }
    return rawRead(buffer, capacity);
}

std::string TlsTestConnection::readSome(std::size_t max)
{
    std::string out(max, '\0');
    // Returns at most max bytes, possibly fewer. An empty result means the peer closed.
    out.resize(read(out.data(), max));
    return out;
}

std::string TlsTestConnection::readExactly(std::size_t count)
{
    std::string out(count, '\0');
    std::size_t have = 0;
    while (have < count) {
        const std::size_t n = read(out.data() + have, count - have);
        // For example, if the peer closes after 3 of 10 bytes, the error reports 3 of 10.
        if (n == 0)
            throw std::runtime_error("readExactly: the client closed after " + std::to_string(have) + " of "
                                     + std::to_string(count) + " bytes");
        have += n;
    }
    return out;
}

std::string TlsTestConnection::readUntil(std::string_view delimiter)
{
    if (delimiter.empty())
        throw std::runtime_error("readUntil: empty delimiter");
    if (m_ssl != nullptr) {
        for (;;) {
            // In TLS mode, whatever follows the delimiter stays in m_pending for the next read.
            if (const auto pos = m_pending.find(delimiter); pos != std::string::npos) {
                std::string out = m_pending.substr(0, pos + delimiter.size());
                m_pending.erase(0, pos + delimiter.size());
                return out;
            }
            char chunk[4096];
            const std::size_t n = rawRead(chunk, sizeof chunk);
            if (n == 0)
                throw std::runtime_error("readUntil: the client closed before the delimiter");
            m_pending.append(chunk, n);
        }
    }
    // Plain: peek, then consume only up to the delimiter so a TLS handshake can follow.
    std::string out = std::move(m_pending);
    m_pending.clear();
    for (;;) {
        char chunk[4096];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, MSG_PEEK);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failErrno("readUntil");
        }
        if (n == 0)
            throw std::runtime_error("readUntil: the client closed before the delimiter");
        const std::size_t before = out.size();
        out.append(chunk, static_cast<std::size_t>(n));
        // The search starts delimiter.size()-1 bytes before the new data, so a delimiter split
        // across two peeks is found. With "ab\r" held and "\r\n" sought, before is 3 and from is
        // 2, which finds the delimiter at 2.
        const std::size_t from = before >= delimiter.size() ? before - delimiter.size() + 1 : 0;
        const auto pos = out.find(delimiter, from);
        // take counts the bytes of this peek up to and including the delimiter. In the example
        // above, pos 2 gives take 1, so only the newline is consumed. Without a match the whole
        // peek is taken.
        const std::size_t take = pos == std::string::npos ? static_cast<std::size_t>(n)
                                                          : pos + delimiter.size() - before;
        out.resize(before + take);
        std::size_t consumed = 0;
        // Exactly take bytes are really received. Anything after the delimiter stays in the kernel
        // for a handshake that reads the socket directly.
        while (consumed < take) {
            const ssize_t got = ::recv(m_fd, chunk, take - consumed, 0);
            if (got == 0)
                throw std::runtime_error("readUntil: the client closed while consuming");
            if (got < 0 && errno != EINTR)
                failErrno("readUntil");
            consumed += got > 0 ? static_cast<std::size_t>(got) : 0;
        }
        if (pos != std::string::npos)
            return out;
    }
}

std::string TlsTestConnection::readToEnd()
{
    std::string out;
    char chunk[16384];
    // Reads until end of stream; an error throws instead of returning what was read.
    while (const std::size_t n = read(chunk, sizeof chunk))
        out.append(chunk, n);
    return out;
}

void TlsTestConnection::write(std::string_view data)
{
    while (!data.empty()) {
        if (m_ssl != nullptr) {
            ERR_clear_error();
            std::size_t written = 0;
            // Without partial-write mode, SSL_write_ex either writes everything or fails.
            if (SSL_write_ex(m_ssl, data.data(), data.size(), &written) != 1)
                fail("TLS write");
            data.remove_prefix(written);
        } else {
            // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a signal. The loop resends
            // the rest after a partial send.
            const ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                failErrno("write");
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
}

void TlsTestConnection::close()
{
    if (m_closed)
        return;
    if (m_ssl != nullptr) {
        ERR_clear_error();
        SSL_shutdown(m_ssl);
    }
    ::shutdown(m_fd, SHUT_WR);
    m_closed = true;
}

void TlsTestConnection::closeAbruptly()
{
    ::shutdown(m_fd, SHUT_WR);
    m_closed = true;
}

std::string TlsTestConnection::serverName() const
{
    // The server name the client sent in its hello. It is empty when none was sent or the
    // connection is plain.
    const char* name = m_ssl ? SSL_get_servername(m_ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
    return name ? name : "";
}

std::string TlsTestConnection::peerSubject() const
{
    X509* peer = m_ssl ? SSL_get0_peer_certificate(m_ssl) : nullptr;
    if (peer == nullptr)
        return "";
    char name[256];
    const int n = X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
    // The peer certificate's common name, cut to fit 256 bytes; empty when there is no certificate
    // or no common name.
    return n < 0 ? "" : std::string(name, static_cast<std::size_t>(n));
}

std::string TlsTestConnection::protocolVersion() const { return m_ssl ? SSL_get_version(m_ssl) : ""; }

bool TlsTestConnection::sessionReused() const { return m_ssl && SSL_session_reused(m_ssl) == 1; }

// ---- TlsTestServer -------------------------------------------------------------------------------

TlsTestServer::TlsTestServer(Handler handler, TlsTestServerOptions options)
    : m_handler(std::move(handler)), m_options(std::move(options))
{
    const TlsIdentity identity
        = m_options.identity.certFile.empty() ? TestPki::instance().server() : m_options.identity;
    ERR_clear_error();
    m_ctx = SSL_CTX_new(TLS_server_method());
    if (m_ctx == nullptr)
        fail("SSL_CTX_new");
    // The chain file loader also sends any intermediates that follow the leaf in the file.
    if (SSL_CTX_use_certificate_chain_file(m_ctx, identity.certFile.c_str()) != 1
        || SSL_CTX_use_PrivateKey_file(m_ctx, identity.keyFile.c_str(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_check_private_key(m_ctx) != 1) {
        SSL_CTX_free(m_ctx);
        fail("server identity " + identity.certFile);
    }
    // A client that closes without close_notify then reads as end of stream instead of an error.
    SSL_CTX_set_options(m_ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (!m_options.clientCaFile.empty()) {
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(m_options.clientCaFile.c_str());
        // With a client CA file, the server names it in its certificate request and requires a
        // client certificate that chains to it.
        if (names == nullptr || SSL_CTX_load_verify_locations(m_ctx, m_options.clientCaFile.c_str(), nullptr) != 1) {
            sk_X509_NAME_pop_free(names, X509_NAME_free);
            SSL_CTX_free(m_ctx);
            fail("client CA file " + m_options.clientCaFile);
        }
        SSL_CTX_set_client_CA_list(m_ctx, names);
        // Resuming a session whose client was verified needs a context to tie it to.
        static const unsigned char kSessionContext[] = "orv-test-server";
        SSL_CTX_set_session_id_context(m_ctx, kSessionContext, sizeof kSessionContext - 1);
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    if (m_options.maxTlsVersion != 0)
        SSL_CTX_set_max_proto_version(m_ctx, m_options.maxTlsVersion);

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Only numeric addresses are accepted. Port 0 lets the kernel choose, and getsockname reads
    // the choice back below.
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* ai = nullptr;
    const std::string port = std::to_string(m_options.port);
    if (::getaddrinfo(m_options.bindAddress.c_str(), port.c_str(), &hints, &ai) != 0) {
        SSL_CTX_free(m_ctx);
        throw std::runtime_error("bad bind address " + m_options.bindAddress);
    }
    m_listenFd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    bool ok = m_listenFd >= 0 && ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
    // V6ONLY keeps an IPv6 wildcard bind from taking IPv4 connections too.
    if (ok && ai->ai_family == AF_INET6)
        ok = ::setsockopt(m_listenFd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0;
    ok = ok && ::bind(m_listenFd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(m_listenFd, 64) == 0;
    ::freeaddrinfo(ai);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ok = ok && ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&bound), &length) == 0;
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (!ok || m_wakeFd < 0) {
        // errno is saved before close can change it.
        const int e = errno;
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        if (m_wakeFd >= 0)
            ::close(m_wakeFd);
        SSL_CTX_free(m_ctx);
        throw std::runtime_error("cannot listen on " + m_options.bindAddress + ": " + std::strerror(e));
    }
    // With options.port 0, this is the port the kernel assigned, which tests connect to.
    m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // The accept thread starts last, once every descriptor and option it reads is set.
    m_acceptThread = std::thread(&TlsTestServer::acceptLoop, this);
}

TlsTestServer::~TlsTestServer()
{
    stop();
    SSL_CTX_free(m_ctx);
}

void TlsTestServer::stop()
{
    // exchange lets only the first call run the shutdown, including the destructor's call.
    if (m_stopping.exchange(true))
        return;
    const std::uint64_t one = 1;
    // Writing the eventfd wakes the poll in acceptLoop so it can return.
    [[maybe_unused]] const ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
    // The accept thread is joined first, so no connection thread is added while the list below is
    // walked.
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    ::close(m_listenFd);
    {
        std::lock_guard lock(m_mutex);
        // Shutting down, not closing, wakes blocked handlers while each descriptor stays owned by
        // serve, which closes it.
        for (const int fd : m_liveFds)
            ::shutdown(fd, SHUT_RDWR);
    }
    // No thread is added after the accept loop ended.
    for (std::thread& t : m_threads)
        t.join();
    ::close(m_wakeFd);
}

bool TlsTestServer::waitFinished(int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    // serve changes m_finished under the same mutex before notifying, so a finish cannot slip in
    // between the check and the wait.
    return m_finishedChanged.wait_for(lock, timeout, [&] { return m_finished.load() >= count; });
}

std::vector<std::string> TlsTestServer::errors() const
{
    std::lock_guard lock(m_mutex);
    return m_errors;
}

void TlsTestServer::recordError(std::string text)
{
    std::lock_guard lock(m_mutex);
    m_errors.push_back(std::move(text));
}

void TlsTestServer::acceptLoop()
{
    blockSigPipeOnThisThread();
    pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    while (!m_stopping.load()) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            recordError(std::string("poll: ") + std::strerror(errno));
            return;
        }
        // A readable eventfd means stop was called.
        if (fds[1].revents != 0)
            return;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors are passing ones, so the loop polls again instead of ending.
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN)
                continue;
            recordError(std::string("accept: ") + std::strerror(errno));
            return;
        }
        // Each connection gets receive and send timeouts. For example, 2500 ms becomes 2 s and
        // 500000 µs, so a stuck peer makes reads fail instead of hanging.
        timeval tv{static_cast<time_t>(m_options.ioTimeoutMs / 1000),
                   static_cast<suseconds_t>((m_options.ioTimeoutMs % 1000) * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // The descriptor and its thread are recorded under one lock, so stop sees them together.
        std::lock_guard lock(m_mutex);
        m_liveFds.push_back(fd);
        m_threads.emplace_back(&TlsTestServer::serve, this, fd);
    }
}

void TlsTestServer::serve(int fd)
{
    blockSigPipeOnThisThread();
    {
        // The connection lives in its own scope, so its TLS shutdown and free run before the
        // descriptor is closed below.
        TlsTestConnection connection(fd, m_ctx);
        try {
            if (m_options.tls)
                connection.startTls();
            m_handler(connection);
        } catch (const std::exception& e) {
            recordError(e.what());
        } catch (...) {
            recordError("handler threw a non-standard exception");
        }
    }
    {
        std::lock_guard lock(m_mutex);
        // Removing and closing the descriptor under the mutex stops stop from shutting down a
        // number that is closed or already reused.
        m_liveFds.erase(std::find(m_liveFds.begin(), m_liveFds.end(), fd));
        ::close(fd);
        ++m_finished;
    }
    // Waiters wake only after the lock is released.
    m_finishedChanged.notify_all();
}

} // namespace testsupport
