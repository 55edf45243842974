#pragma once
// Turns the gateway client's request text into a request of the platform HTTP client and the
// reply back into a status, a header record and a body.
//
// The client comes from platform::createHttpClient(), one per request. The event handler's
// IUEventHandler2::getClientCertificate(), when not null, points to a platform::ClientCertificate
// that the handler keeps alive; it is presented on https requests only.

#include "IUEventHandler.h"
#include "UHTTPResponseHeader.h"
#include "UPropertyList.h"
#include "UXBuf.h"
#include "platform/Cancellation.h"

#include <cstdint>

class AppStoreHttpClient {
public:
    // requestText: request line, header lines and, after the first empty line, the body.
    // requestProperties: TunnelHost and TunnelPort name the server; flag 0x2 selects "http".
    // Fills header (status 0 when no reply arrived) and appends the reply body to responseBuffer
    // (made when null). 0, or the failure's status (a platform failure gives its HRESULT).
    // cancellation: the connect attempt's; once cancelled the request ends with the aborted code.
    static int makeRequest(const UString& requestText, UAutoRefPtr<UXBuf>& responseBuffer, UHTTPResponseHeader& header,
                           UPropertyList& requestProperties, std::uint32_t flags, IUEventHandler* eventHandler,
                           const platform::CancellationPtr& cancellation = nullptr);

    // Why the calling thread's last makeRequest got no reply, in the platform's words (a refused
    // server certificate, say); empty after a request that got one.
    static const UString& lastFailure() noexcept;
};
