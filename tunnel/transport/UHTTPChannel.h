#pragma once
// The tunnel handshake: opening the channel sends one GET naming the tunnel service, the session
// and the tunnel options to the gateway, reads the reply header, checks the status and takes the
// addresses the gateway returns. Afterwards bytes pass straight through to the channel below.
//
// Event 15 (session refresh) is raised before connecting: a_data1 = UString* session id (in/out),
// a_data2 = UString* server URL (out; when not empty its host and port go to the channel below).
//
// Close may be called from another thread while Open connects or waits for the reply: it cancels
// the stack's attempt, which ends the socket's wait at once (and a poll of the channel below after
// at most 100 ms), and Open fails with "requested to stop. abort".

#include "IUChannelImpl.h"
#include "UHTTPResponseHeader.h"

#include <cstdint>
#include <string>

class UHTTPChannel : public IUChannelImpl {
public:
    static constexpr int kErrorInvalidSession = static_cast<int>(0xC0000520u);
    static constexpr int kReplyHeaderLimit = 2000;
    static constexpr int kErrorPageLimit = 1000;
    static constexpr int kPollMs = 100;
    static constexpr std::uint32_t kDefaultResponseTimeoutMs = 200000;
    static constexpr const char16_t* kDefaultUserAgent =
        u"Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90; Orv Networks Client)";

    explicit UHTTPChannel(IUChannel* transport);
    ~UHTTPChannel() override;

    int getType() override { return U_CHANNEL_HTTP; }
    int Open() override;
    int Close() override;
    int setProperties(UPropertyList& properties, int mode) override;
    int setProperties(UPropertyList& properties) override;
    int getProperties(UPropertyList& properties) override;

    // The handshake of Open; 0 or the failure status.
    int beginConnection();

    // The request text for the current settings, or a raised UException when the settings cannot
    // form one (invalid tunnel type; a control or non-ASCII character in an inserted value).
    std::string buildRequest() const;

    // How long Open waits for the complete reply header after sending the request.
    void setResponseTimeout(std::uint32_t ms) noexcept { m_responseTimeoutMs = ms; }

protected:
    // Once the handshake is done, the bytes of the layers above pass unchanged.
    bool passesThrough() override { return m_bOpen != 0; }

private:
    void checkInsertedText(const UString& value, const char16_t* name, bool spaceAllowed) const;
    void readReplyHeader(std::string& header);

    UString m_remoteHost;
    std::uint16_t m_remotePort = 0;
    UString m_tunnelHost;
    int m_negotiateCompression = 0;
    UString m_sessionId;
    UString m_userAgent{kDefaultUserAgent};
    UString m_clientIPv4;
    UString m_serverIPv4;
    UString m_clientIPv6;
    UString m_serverIPv6;
    UString m_workstationHostname;
    std::uint32_t m_tunnelType = 0;
    int m_useISession = 0;
    int m_fastPPPMode = 0;
    bool m_clientKeepAlive = false;
    UString m_params;
    std::uint32_t m_responseTimeoutMs = kDefaultResponseTimeoutMs;
};
