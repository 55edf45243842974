#pragma once
// What a running `orvvpn connect` and the commands that ask it say on its control socket: one
// JSON object on one line each way, then the run closes the connection. The objects are flat:
// a value is null, true or false, a whole number, a string or a list of strings.
//
//   {"request":"status"}      -> {"ok":true,"name":"office","pid":42,"state":"up",...}
//   {"request":"disconnect"}  -> {"ok":true,"state":"stopping"}, then the run ends as on SIGTERM
//   anything else             -> {"ok":false,"error":"..."}

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace host::control {

// A request line longer than this is refused unread.
constexpr std::size_t kMaxRequest = 4096;
// An answer is never longer than this (a status carries every route); a client reads no more.
constexpr std::size_t kMaxAnswer = 1 << 20;

// A line that is not an object of this protocol, or an answer that says the request failed.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Value = std::variant<std::nullptr_t, bool, std::int64_t, std::string, std::vector<std::string>>;

// A flat JSON object; written in the order its members were set.
class Object {
public:
    Object& set(std::string key, Value value);
    const Value* find(std::string_view key) const;
    const std::vector<std::pair<std::string, Value>>& members() const { return m_members; }

    // The member as that type; throw ProtocolError when it is missing or of another type.
    const std::string& string(std::string_view key) const;
    std::int64_t integer(std::string_view key) const;
    bool boolean(std::string_view key) const;
    const std::vector<std::string>& strings(std::string_view key) const;
    bool isNull(std::string_view key) const;

private:
    std::vector<std::pair<std::string, Value>> m_members;
};

// One line of JSON without its line end. Bytes that are not UTF-8 are written as U+FFFD.
std::string write(const Object& object);
// Reads one line (a trailing line end is allowed); throws ProtocolError saying what is wrong.
Object read(std::string_view line);

enum class RequestKind { Status, Disconnect, Unknown };
struct Request {
    RequestKind kind = RequestKind::Unknown;
    std::string name; // as the client wrote it
};
// Members other than "request" are ignored, so later clients may add some.
Request readRequest(std::string_view line);
std::string requestLine(RequestKind kind);

// A run's state as its control socket reports it.
struct RunStatus {
    std::string name;
    pid_t pid = 0;
    // "connecting" (the first connect), "up", "reconnecting"
    std::string state;
    std::string device;
    std::vector<std::string> addresses;
    std::uint64_t bytesOut = 0;
    std::uint64_t packetsOut = 0;
    std::uint64_t bytesIn = 0;
    std::uint64_t packetsIn = 0;
    unsigned reconnects = 0;
    // The link in more detail ("up", "probing", "reconnecting", "waiting for the network",
    // "connecting") and why; empty from a run that does not say.
    std::string link;
    std::string reason;
    // Seconds since the epoch something last came from the gateway.
    std::optional<std::int64_t> lastReceive;
    // Seconds since the epoch the tunnel came up (last), while it is up.
    std::optional<std::int64_t> upSince;
    // The routing table, rule priority and firewall mark ("0x4f520000") while the network is
    // applied; whether the kill switch is on.
    std::optional<std::int64_t> table;
    std::optional<std::int64_t> rulePriority;
    std::string mark;
    bool killSwitch = false;
    // The lines SIGUSR1 prints.
    std::vector<std::string> lines;
};

std::string statusAnswer(const RunStatus& status);
std::string disconnectAnswer();
std::string errorAnswer(const std::string& message);
// Throw ProtocolError with the run's own message when it answered with an error.
RunStatus readStatusAnswer(std::string_view line);
void readDisconnectAnswer(std::string_view line);

} // namespace host::control
