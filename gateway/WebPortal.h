#pragma once
// The gateway's web side: logon pages (token, signed client data, form, POST and its redirect),
// sessions, resource list, connection parameters, logout, and the admission of /myvpn.

#include "AddressPool.h"
#include "GatewayConfig.h"
#include "HttpMessage.h"
#include "SessionStore.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace orvgw {

using LogSink = std::function<void(std::string_view)>;

inline constexpr const char* kSessionCookie = "ZEVIvuvuvi";

// What a tunnel that was let in runs with.
struct TunnelGrant {
    std::string sessionId;
    const ResourceConfig* resource = nullptr;
    bool fastFraming = false;
    bool ipv6 = false;
    IPv4 clientAddress{};
    std::array<std::uint8_t, 8> clientInterfaceId{};
    std::array<std::uint8_t, 8> gatewayInterfaceId{};
    std::string clientIPv6;  // global address from the resource's prefix; empty without one
    std::string gatewayIPv6;
};

struct TunnelAdmission {
    std::optional<TunnelGrant> grant;
    std::string replyText;  // 200 with the addresses (no body follows), or the refusal page
};

// A logon's password check, which costs a hash: the server runs it off its event loop.
struct PasswordCheck {
    std::string user;
    std::string stored;    // the account's hash or plain password; empty: no such user
    std::string password;
    bool decoy = false;    // no such user, but hashes are in use: spend the time of one
    // Runs the check; on any thread.
    bool run() const;
};

class WebPortal {
public:
    WebPortal(const GatewayConfig& config, MilliClock clock, LogSink log);

    HttpReply handle(const HttpRequest& request);
    bool isTunnelRequest(const HttpRequest& request) const;
    // A logon POST that handle() would answer after a password check, with no fault on its path.
    bool isLogon(const HttpRequest& request) const;
    // The first half of such a logon: its reply at once (refused before any check), or the check.
    std::variant<HttpReply, PasswordCheck> beginLogon(const HttpRequest& request);
    // The second half, with the check's result.
    HttpReply finishLogon(const PasswordCheck& check, bool matched);
    TunnelAdmission admitTunnel(const HttpRequest& request);
    // The tunnel of that session ended: its pool address goes back.
    void tunnelClosed(const TunnelGrant& grant);

    SessionStore& sessions() { return m_sessions; }
    // Writes the sessions to the configured file, if any (at logon, logout and shutdown).
    void saveSessions();

private:
    HttpReply route(const HttpRequest& request);
    HttpReply logonPage(const HttpRequest& request);
    HttpReply prelogonCheck(const std::string& value);
    HttpReply activation(const HttpRequest& request);
    HttpReply policy(const HttpRequest& request);
    HttpReply favorites(const Session& session);
    HttpReply parameters(Session& session, const HttpRequest& request);
    HttpReply hangup(const HttpRequest& request);
    Session* sessionOf(const HttpRequest& request);
    PasswordCheck passwordCheck(const std::string& user, const std::string& password) const;
    // Each password check costs a hash: false when the logons-per-second limit is used up.
    bool takeLogonToken();
    void log(const std::string& line) const;

    const GatewayConfig& m_config;
    SessionStore m_sessions;
    LogSink m_log;
    MilliClock m_clock;
    double m_logonTokens;
    std::uint64_t m_logonRefill = 0;
    unsigned m_logonsRefused = 0;  // in this episode
    std::map<std::string, std::unique_ptr<AddressPool>> m_pools;  // by resource name
};

// The signed pre-logon value: the token it carries when its signature holds under key.
std::optional<std::string> verifyPreInspection(const std::string& value, const std::vector<std::uint8_t>& key);

} // namespace orvgw
