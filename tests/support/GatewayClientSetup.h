#pragma once

#include "CurlHttpClient.h"
#include "LinuxStreamSocket.h"
#include "PugiXmlDocument.h"
#include "USocketBlocking.h"

#include "platform/HttpClient.h"
#include "platform/StreamSocket.h"
#include "platform/XmlDocument.h"

#include <functional>
#include <string>
#include <utility>

namespace testsupport {

// For as long as it lives, the gateway client's HTTP requests, XML pages and tunnel sockets are
// the real Linux ones, trusting a test gateway whose CA is in caFile; the previous factories come
// back when it goes. prepareSocket sees each new tunnel socket before it connects.
class GatewayClientSetup {
public:
    explicit GatewayClientSetup(std::string caFile, std::function<void(platform::StreamSocket&)> prepareSocket = {})
    {
        m_previousHttp = platform::setHttpClientFactory([caFile] {
            platform::HttpClientOptions options;
            options.extraCaFile = caFile;
            options.connectTimeoutMs = 5000;
            options.idleTimeoutMs = 10000;
            return platform::makeCurlHttpClient(options);
        });
        m_previousXml = platform::setXmlDocumentFactory([] { return platform::makePugiXmlDocument(); });
        m_previousSocket = USocketBlocking::defaultSocketFactory();
        USocketBlocking::setDefaultSocketFactory([caFile, prepare = std::move(prepareSocket)] {
            platform::StreamSocketOptions options;
            options.tls.extraCaFile = caFile;
            auto socket = platform::makeLinuxStreamSocket(options);
            if (prepare)
                prepare(*socket);
            return socket;
        });
    }

    ~GatewayClientSetup()
    {
        platform::setHttpClientFactory(std::move(m_previousHttp));
        platform::setXmlDocumentFactory(std::move(m_previousXml));
        USocketBlocking::setDefaultSocketFactory(std::move(m_previousSocket));
    }

    GatewayClientSetup(const GatewayClientSetup&) = delete;
    GatewayClientSetup& operator=(const GatewayClientSetup&) = delete;

private:
    platform::HttpClientFactory m_previousHttp;
    platform::XmlDocumentFactory m_previousXml;
    USocketBlocking::SocketFactory m_previousSocket;
};

} // namespace testsupport
