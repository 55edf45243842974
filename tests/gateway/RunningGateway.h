#pragma once
// orvgw run in-process for a test: the server on a thread of its own, and a log that outlives it
// (a test may restart the gateway and still look at what the first one said).

#include "GatewayServer.h"

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace gwtest {

class GatewayLog {
public:
    // The sink for ServerOptions::log; the log must outlive every server given it.
    orvgw::LogSink sink()
    {
        return [this](std::string_view line) {
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(line);
        };
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    bool contains(std::string_view text) const
    {
        std::lock_guard lock(m_mutex);
        for (const std::string& line : m_lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Every line, indented, for a failure's message.
    std::string text() const
    {
        std::string out;
        for (const std::string& line : lines())
            out += "  " + line + "\n";
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Listens and serves from construction until destruction.
class RunningGateway : public orvgw::GatewayServer {
public:
    RunningGateway(const orvgw::GatewayConfig& config, orvgw::SslContextPtr tls, orvgw::ServerOptions options)
        : GatewayServer(config, std::move(tls), std::move(options))
    {
        listen();
        m_thread = std::thread([this] { run(); });
    }
    ~RunningGateway()
    {
        stop();
        m_thread.join();
    }

private:
    std::thread m_thread;
};

} // namespace gwtest
