#pragma once
// The client of the gateway's web interface: logon and logout, the list of network-access
// resources and the connection parameters of a resource.
//
// Every request runs on its own platform HTTP client (AppStoreHttpClient); nothing is kept open
// between requests. Public operations return a status (0 success) and never throw; the request
// helpers (doGetRequest and friends) throw UException and are meant for use inside guarded code.
//
// Values from the gateway or the caller that end up in a request line or a header (session id,
// virtual host, resource params, redirect locations, client data) are checked: a control
// character (or, in a request line, a blank) fails the operation instead of being sent.

#include "IAutoRef.h"
#include "IUEventHandler.h"
#include "UHTTPResponseHeader.h"
#include "UPropertyList.h"
#include "platform/Cancellation.h"

#include <cstdint>

// Request flags.
enum : std::uint32_t {
    UVANDREL_NO_BODY = 0x1,        // do not return the body of a 200 reply
    UVANDREL_PLAIN_HTTP = 0x2,     // scheme "http", default port 80
    UVANDREL_NO_SESSION_COOKIE = 0x8,
};

// Status codes of the logon.
enum : int {
    UVANDREL_PRELOGON_FAILED = -2001,
    UVANDREL_LOGON_FAILED = -2002,
    UVANDREL_LOGON_CANCELLED = -2003,
};

// What a device says about itself in the client information of a logon.
struct UDeviceDescription {
    bool plugin = false;
    bool javascript = false;
    bool activex = false;
    UString cpu;       // "x64" when empty
    UString platform;  // "Windows" when empty
    UString model;
    UString platformVersion;
    UString imei;
    UString macAddress;
    UString uniqueId;
    UString serialNumber;
    UString vendorData;
    UString appId;
    UString appVersion;
    bool jailbroken = false;
};

class UVandrel : public IAutoRef<UVandrel> {
public:
    static constexpr const char16_t* kUserAgent =
        u"Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90; Orv Networks Client)";
    static constexpr const char16_t* kSessionCookie = u"ZEVIvuvuvi";
    // The most entries a resource list may hold. The plug-in starts the first resource only; a
    // list far longer than any portal offers is a broken or hostile reply, refused whole rather
    // than stored and logged entry by entry while the connect waits.
    static constexpr int kMaxResources = 5000;

    // address: the host, or the host and a virtual host name joined by "/".
    UVandrel(IUEventHandler* eventHandler, const UString& address, std::uint16_t port, const UString& sessionId,
             std::uint32_t flags);
    ~UVandrel() override;

    const UString& getSessionId() const noexcept { return m_sessionId; }

    // The connect attempt this client works for: every request observes it, and a logon that
    // ends because it was cancelled returns UVANDREL_LOGON_CANCELLED. Null: not cancellable.
    void setCancellation(platform::CancellationPtr cancellation) { m_cancellation = std::move(cancellation); }
    const UString& getUserName() const noexcept { return m_userName; }
    // What ended the last DoVandrelLogin, GetVandrelFavList or GetVandrelConnectionParams that
    // failed, in the words of the step that failed first (a refused server certificate, a reply
    // too large, say); empty after a success.
    const UString& lastFailure() const noexcept { return m_lastFailure; }

    // Logon sequence.
    int DoVandrelLogin(UString& sessionId);
    int DoPrelogon(UString& clientData, UString& userName, UString& password);
    int getVandrelToken(UString& token);
    int sendPrelogonClientData(UString& clientData, const UString& preInspection, UString& userName,
                               UString& password);
    int GetVandrelLogonForm(UString& userName, UString& password);
    int DoVandrelLogout();

    // Resources.
    int GetVandrelFavList(UPropertyList& list);
    int GetVandrelConnectionParams(const UString& resourceParams, UPropertyList& list);
    // favName<k>, favParams<k>, favCaption<k> and favCount from a resource-list reply; 0 or a
    // negative status. A list of more than kMaxResources entries fails (-1) with nothing stored.
    // Once cancellation is cancelled the walk stops before the next entry with
    // HR_OPERATION_ABORTED. failure, when given, receives the text of what failed.
    static int ParseFavorites(const unsigned char* reply, int length, UPropertyList& list,
                              const platform::CancellationPtr& cancellation = {}, UString* failure = nullptr);

    // Static conveniences: a temporary client runs one operation, within the connect attempt
    // given (none: not cancellable). The event handler, when given, is asked only for the client
    // certificate; these requests never prompt. failure, when given, receives lastFailure().
    static int DoVandrelLogout(const UString& address, std::uint16_t port, const UString& sessionId,
                               std::uint32_t flags, const platform::CancellationPtr& cancellation = {},
                               IUEventHandler* eventHandler = nullptr);
    static int GetVandrelFavList(const UString& address, std::uint16_t port, const UString& sessionId,
                                 UPropertyList& list, std::uint32_t flags,
                                 const platform::CancellationPtr& cancellation = {},
                                 IUEventHandler* eventHandler = nullptr, UString* failure = nullptr);
    static int GetVandrelConnectionParams(const UString& address, std::uint16_t port, const UString& sessionId,
                                          const UString& resourceParams, UPropertyList& list, std::uint32_t flags,
                                          const platform::CancellationPtr& cancellation = {},
                                          IUEventHandler* eventHandler = nullptr, UString* failure = nullptr);

    // 0 when a TCP connection to the gateway (or the proxy the event handler names) could be
    // opened; otherwise -1 or the channel's error. errorText, when given, receives the channel's
    // explanation of a failure.
    static int pingServer(const UString& address, std::uint16_t port,
                          const platform::CancellationPtr& cancellation = {}, UString* errorText = nullptr);

    // Requests; these throw UException.
    static UString doGetRequestWithoutRedirect(const UString& address, std::uint16_t port, const UString& sessionId,
                                               const UString& path, std::uint32_t flags, UHTTPResponseHeader& header,
                                               IUEventHandler* eventHandler,
                                               const platform::CancellationPtr& cancellation = nullptr);
    static UString doGetRequest(const UString& address, std::uint16_t port, const UString& sessionId,
                                const UString& path, std::uint32_t flags, int redirectBudget,
                                IUEventHandler* eventHandler, const platform::CancellationPtr& cancellation = nullptr);

    // Request texts (throw UException for values that must not be sent).
    static UString buildGetRequest(const UString& address, std::uint16_t port, const UString& sessionId,
                                   const UString& path, std::uint32_t flags);
    static UString buildFavListRequest(const UString& address, std::uint16_t port, const UString& sessionId,
                                       std::uint32_t flags);
    static UString buildLogonRequest(const UString& address, std::uint16_t port, std::uint32_t flags,
                                     const UString& body);
    // "Host: h" or "Host: h:port" (without line end).
    static UString hostLine(const UString& host, std::uint16_t port, std::uint32_t flags);
    // Splits the address at its first "/" into host and virtual host name.
    static void splitAddress(const UString& address, UString& host, UString& virtualHost);

    // Reads the session cookie from Set-Cookie replies into sessionId (emptied by the value
    // "deleted"); 1 when such a cookie was seen, else 0.
    static int getSessionCookie(const UHTTPResponseHeader& header, UString& sessionId);

    // The text of the index-th element named tag (attributes and all, see the source); def when
    // there is none. Never throws.
    static UString getNode(const UString& text, const UString& tag, int index = 0, const UString& def = UString());

    // 16 lower-case hexadecimal digits.
    static UString unique();

    // Client information texts (XML-escaped) and the signed pre-inspection value.
    static UString defaultAgentInfo();
    static UString buildAgentInfo(const UDeviceDescription& device, const UString& landingUri);
    static UString buildPreInspection(const UString& clientInfo, const UString& token);
    static UString xmlEscape(const UString& text);

private:
    UString getVandrelTokenImpl();
    void sendPrelogonClientDataImpl(UString& clientData, const UString& preInspection, UString& userName,
                                    UString& password);
    void DoPrelogonImpl(UString& clientData, UString& userName, UString& password);
    void GetVandrelLogonFormImpl(UString& userName, UString& password);
    void DoVandrelLoginImpl(UString& sessionId);
    void postLogon(const UString& body);
    void GetVandrelFavListImpl(UPropertyList& list);
    void GetVandrelConnectionParamsImpl(const UString& resourceParams, UPropertyList& list);
    IUEventHandler2* handler2() const;

    IUEventHandler* m_pEventHandler;
    UString m_address;
    std::uint16_t m_port;
    UString m_sessionId;
    UString m_userName;
    std::uint32_t m_flags;
    platform::CancellationPtr m_cancellation;
    UString m_lastFailure;
};
