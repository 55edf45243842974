/*
 * Builds OpenSSL server contexts for the gateway: either from certificate and key files, or from a
 * freshly generated P-256 CA and a server certificate it signs, optionally writing the CA
 * certificate out for clients. newServerContext sets the shared protocol options, makeCertificate
 * fills and signs one X.509 v3 certificate, and requireClientCertificates later turns on mandatory
 * client-certificate checks. OpenSSL failures go through fail, which throws TlsError with the
 * first queued error text.
 */
#include "TlsIdentity.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>

namespace orvgw {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

[[noreturn]] void fail(const std::string& what)
{
    char detail[256] = {};
    // Only the oldest queued error is reported; ERR_clear_error drops the rest so they do not show
    // up in a later, unrelated failure.
    ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
    ERR_clear_error();
    throw TlsError(what + ": " + detail);
}

SslContextPtr newServerContext()
{
    SslContextPtr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx)
        fail("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // Idle connections give their record buffers back (about 34 KiB each) until data comes.
    SSL_CTX_set_mode(ctx.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    return ctx;
}

void addExtension(X509* cert, X509V3_CTX& ctx, int nid, const std::string& value)
{
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    // ext is freed on both paths: X509_add_ext keeps its own copy, and fail does not return.
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) {
        X509_EXTENSION_free(ext);
        fail("certificate extension " + value);
    }
    X509_EXTENSION_free(ext);
}

CertPtr makeCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                        const std::string& altNames)
{
    CertPtr cert(X509_new(), X509_free);
    if (!cert)
        fail("X509_new");
    X509* x = cert.get();
    std::uint64_t serial = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1)
        fail("serial number");
    // Shifting drops the top bit, leaving a random value of at most 63 bits.
    serial >>= 1;
    // Validity starts an hour in the past, tolerating clients whose clocks run a little behind,
    // and lasts 365 days from now.
    if (X509_set_version(x, X509_VERSION_3) != 1 || ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(x), -3600) || !X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365) ||
        X509_set_pubkey(x, key) != 1)
        fail("certificate fields");
    X509_NAME* name = X509_get_subject_name(x);
    // Without an issuer the certificate names itself as issuer, which makes the CA self-signed.
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                   -1, -1, 0) != 1 ||
        X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) != 1)
        fail("certificate names");
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // For the CA the certificate is its own issuer in the extension context, so the authority key
    // identifier added below is taken from the subject key identifier added just before it; that
    // order is needed.
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    const bool isCa = issuer == nullptr;
    addExtension(x, ctx, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
    // The CA may only sign certificates and revocation lists; the server certificate is limited to
    // signatures and, below, to server authentication.
    addExtension(x, ctx, NID_key_usage, isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    addExtension(x, ctx, NID_subject_key_identifier, "hash");
    addExtension(x, ctx, NID_authority_key_identifier, "keyid:always");
    if (!isCa) {
        addExtension(x, ctx, NID_ext_key_usage, "serverAuth");
        if (!altNames.empty())
            addExtension(x, ctx, NID_subject_alt_name, altNames);
    }
    // A CA signs itself with its own key; the server certificate is signed with the CA's key.
    if (X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) == 0)
        fail("certificate signature");
    return cert;
}

bool isIpLiteral(const std::string& name)
{
    unsigned char buffer[16];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

} // namespace

SslContextPtr serverContextFromFiles(const std::string& certificateFile, const std::string& keyFile)
{
    SslContextPtr ctx = newServerContext();
    // The chain file holds the leaf first and any intermediates after it, which OpenSSL then sends
    // in the handshake.
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), certificateFile.c_str()) != 1)
        fail("certificate " + certificateFile);
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        fail("key " + keyFile);
    if (SSL_CTX_check_private_key(ctx.get()) != 1)
        fail("the key does not match the certificate");
    return ctx;
}

SslContextPtr serverContextSelfMade(const std::vector<std::string>& names, const std::string& caOutFile)
{
    KeyPtr caKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    KeyPtr serverKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!caKey || !serverKey)
        fail("key generation");
    CertPtr ca = makeCertificate("orvgw CA", caKey.get(), nullptr, nullptr, {});
    std::string altNames;
    for (const std::string& n : names) {
        if (!altNames.empty())
            altNames += ',';
        altNames += isIpLiteral(n) ? "IP:" : "DNS:";
        altNames += n;
    }
    CertPtr server = makeCertificate(names.empty() ? "orvgw" : names.front(), serverKey.get(), ca.get(), caKey.get(),
                                     altNames);
    SslContextPtr ctx = newServerContext();
    // The CA is added to the chain so that clients trusting the written CA file receive the full
    // path.
    if (SSL_CTX_use_certificate(ctx.get(), server.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), serverKey.get()) != 1 ||
        SSL_CTX_add1_chain_cert(ctx.get(), ca.get()) != 1)
        fail("server identity");
    if (!caOutFile.empty()) {
        // Written beside and renamed, so a reader never sees half a file.
        const std::string temporary = caOutFile + ".part";
        FILE* f = std::fopen(temporary.c_str(), "w");
        if (f == nullptr)
            throw TlsError("cannot write " + caOutFile);
        const bool ok = PEM_write_X509(f, ca.get()) == 1;
        if (std::fclose(f) != 0 || !ok || std::rename(temporary.c_str(), caOutFile.c_str()) != 0)
            throw TlsError("cannot write " + caOutFile);
    }
    return ctx;
}

void requireClientCertificates(SSL_CTX* ctx, const std::string& caFile)
{
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(caFile.c_str());
    // A file that parses to no certificate names is refused too.
    if (names == nullptr || sk_X509_NAME_num(names) == 0) {
        sk_X509_NAME_pop_free(names, X509_NAME_free);
        fail("client CA " + caFile);
    }
    if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
        sk_X509_NAME_pop_free(names, X509_NAME_free);
        fail("client CA " + caFile);
    }
    // The names tell a client with several certificates which one to present.
    SSL_CTX_set_client_CA_list(ctx, names);
    // The purpose check makes a server certificate from the same CA no key to the tunnels.
    if (SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT) != 1)
        fail("client certificate purpose");
    // Without a context a client that resumes its session is failed with an internal error.
    static constexpr unsigned char kSessionContext[] = "orvgw client-certificate";
    if (SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1) != 1)
        fail("session context");
    // SSL_VERIFY_FAIL_IF_NO_PEER_CERT turns a missing client certificate into a handshake failure
    // rather than an unauthenticated connection.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
}

} // namespace orvgw
