/*
 * Turns the gateway's XML configuration text into a GatewayConfig. parseConfig starts from the
 * defaults declared in the structs and overrides only what the document gives, checking each value
 * and throwing ConfigError at the first problem with the attribute name and the offending text.
 * The small helpers each read one attribute and return the fallback when it is absent, so a
 * missing attribute keeps its default while a present but malformed one is an error. loadConfig
 * reads a whole file and hands its text to parseConfig.
 */
#include "GatewayConfig.h"

#include "PasswordHash.h"

#include "platform/TextUtf.h"

#include <pugixml.hpp>

#include <arpa/inet.h>

#include <cstring>

namespace orvgw {

namespace {

// Only these exact lower-case spellings count; "Yes" or an empty value throws.
bool yes(const pugi::xml_attribute& a, bool fallback)
{
    if (!a)
        return fallback;
    const std::string v = a.value();
    if (v == "yes" || v == "true" || v == "1")
        return true;
    if (v == "no" || v == "false" || v == "0")
        return false;
    throw ConfigError(std::string("attribute ") + a.name() + ": expected yes or no, got \"" + v + "\"");
}

unsigned number(const pugi::xml_attribute& a, unsigned fallback, unsigned low, unsigned high)
{
    if (!a)
        return fallback;
    const std::string v = a.value();
    char* end = nullptr;
    const unsigned long n = std::strtoul(v.c_str(), &end, 10);
    // strtoul skips leading blanks and accepts '+', so " 5" and "+5" pass; a leading '-' is
    // refused because strtoul would turn it into a huge value; trailing text such as "12x" leaves
    // end short of the terminator.
    if (v.empty() || *end != '\0' || v[0] == '-' || n < low || n > high)
        throw ConfigError(std::string("attribute ") + a.name() + ": expected a number from " + std::to_string(low) +
                          " to " + std::to_string(high) + ", got \"" + v + "\"");
    return static_cast<unsigned>(n);
}

std::array<std::uint8_t, 4> address(const pugi::xml_attribute& a, std::array<std::uint8_t, 4> fallback)
{
    if (!a)
        return fallback;
    const auto parsed = parseIPv4(a.value());
    if (!parsed)
        throw ConfigError(std::string("attribute ") + a.name() + ": not an IPv4 address: \"" + a.value() + "\"");
    return *parsed;
}

// Same numbering as the address pool, so comparisons follow address order.
std::uint32_t asNumber(const std::array<std::uint8_t, 4>& a)
{
    return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
}

// Two digits per byte, high digit first: "0aFF" gives {0x0A, 0xFF}; empty text gives no bytes; a
// negative digit value counts as not hexadecimal.
std::vector<std::uint8_t> hexBytes(const std::string& text)
{
    std::vector<std::uint8_t> out;
    if (text.size() % 2 != 0)
        throw ConfigError("signing-key: odd number of hexadecimal digits");
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = platform::text::hexDigitValue(text[i]);
        const int lo = platform::text::hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            throw ConfigError("signing-key: not hexadecimal");
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string childText(const pugi::xml_node& node, const char* name)
{
    // A missing child yields pugixml's empty node, whose text reads as "".
    return node.child(name).text().as_string();
}

ResourceConfig parseResource(const pugi::xml_node& node)
{
    ResourceConfig r;
    r.name = node.attribute("name").value();
    if (r.name.empty())
        throw ConfigError("resource without a name");
    r.caption = node.attribute("caption") ? node.attribute("caption").value() : r.name;
    if (const pugi::xml_node pool = node.child("pool")) {
        r.poolFirst = address(pool.attribute("first"), r.poolFirst);
        r.poolLast = address(pool.attribute("last"), r.poolLast);
        r.gatewayAddress = address(pool.attribute("gateway"), r.gatewayAddress);
    }
    if (asNumber(r.poolFirst) > asNumber(r.poolLast))
        throw ConfigError("resource " + r.name + ": pool first is above last");
    const std::uint32_t gw = asNumber(r.gatewayAddress);
    if (gw >= asNumber(r.poolFirst) && gw <= asNumber(r.poolLast))
        throw ConfigError("resource " + r.name + ": the gateway address lies inside the pool");
    if (const pugi::xml_node v6 = node.child("ipv6")) {
        // A bare <ipv6/> turns IPv6 on; the prefix is checked only as an IPv6 address text, with
        // no length.
        r.ipv6 = yes(v6.attribute("enabled"), true);
        r.ipv6Prefix = v6.attribute("prefix").value();
        if (!r.ipv6Prefix.empty()) {
            in6_addr probe{};
            if (inet_pton(AF_INET6, r.ipv6Prefix.c_str(), &probe) != 1)
                throw ConfigError("resource " + r.name + ": ipv6 prefix is not an IPv6 address");
        }
    }
    r.ipv4 = yes(node.attribute("ipv4"), true);
    // A missing <routes> element gives a null attribute, hence the fallback false.
    r.splitTunnelling = yes(node.child("routes").attribute("split"), false);
    r.routes = childText(node, "routes");
    r.excludeRoutes = childText(node, "exclude-routes");
    r.routes6 = childText(node, "routes6");
    r.dns = childText(node, "dns");
    r.dns6 = childText(node, "dns6");
    r.dnsSuffix = childText(node, "dns-suffix");
    r.dnsSplit = childText(node, "dns-split");
    // Without <framing> the default stays; with it, the text must be exactly fast or hdlc.
    if (const pugi::xml_node framing = node.child("framing")) {
        const std::string f = framing.text().as_string();
        if (f != "fast" && f != "hdlc")
            throw ConfigError("resource " + r.name + ": framing is fast or hdlc, got \"" + f + "\"");
        r.fastFraming = f == "fast";
    }
    if (const pugi::xml_node enforce = node.child("enforce")) {
        r.enforceStoneWall = yes(enforce.attribute("stone-wall"), false);
        r.enforceRouteTable = yes(enforce.attribute("route-table"), false);
    }
    if (const pugi::xml_node ppp = node.child("ppp")) {
        r.keepAliveSeconds = number(ppp.attribute("keepalive"), 0, 0, 3600);
        // The range 1280..16384 fits in 16 bits, so the narrowing cast loses nothing.
        r.mru = static_cast<std::uint16_t>(number(ppp.attribute("mru"), 1500, 1280, 16384));
    }
    return r;
}

} // namespace

const char* Faults::names()
{
    return "refuse-logons, drop-logon, malformed-xml, stall=PATH, reject-tunnel, drop-tunnel, stall-tunnel, "
           "ignore-echo, reject-ipcp, silent-ppp";
}

bool Faults::set(const std::string& name, const std::string& value)
{
    // Any value other than yes, true or 1 switches the flag off, and is still reported as success.
    const bool on = value == "yes" || value == "true" || value == "1";
    if (name == "stall") {
        // stall stores any value, but succeeds only for a path starting with '/'.
        stallPath = value;
        return !value.empty() && value[0] == '/';
    }
    bool* flag = name == "refuse-logons"   ? &refuseLogons
                 : name == "drop-logon"    ? &dropLogon
                 : name == "malformed-xml" ? &malformedXml
                 : name == "reject-tunnel" ? &rejectTunnel
                 : name == "drop-tunnel"   ? &dropTunnel
                 : name == "stall-tunnel"  ? &stallTunnel
                 : name == "ignore-echo"   ? &ignoreEchoes
                 : name == "reject-ipcp"   ? &rejectIpcp
                 : name == "silent-ppp"    ? &silentPpp
                                           : nullptr;
    if (flag == nullptr)
        return false;
    *flag = on;
    return true;
}

std::optional<std::array<std::uint8_t, 4>> parseIPv4(const std::string& text)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return std::nullopt;
    std::array<std::uint8_t, 4> out{};
    std::memcpy(out.data(), &a, 4);
    return out;
}

// Linear search returning the first match; parseConfig refuses duplicate names.
const ResourceConfig* GatewayConfig::resource(const std::string& name) const
{
    for (const ResourceConfig& r : resources)
        if (r.name == name)
            return &r;
    return nullptr;
}

GatewayConfig parseConfig(const std::string& xmlText)
{
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(xmlText.data(), xmlText.size());
    if (!parsed)
        throw ConfigError(std::string("not well-formed XML: ") + parsed.description() + " at byte " +
                          std::to_string(parsed.offset));
    const pugi::xml_node root = doc.child("orvgw");
    if (!root)
        throw ConfigError("the root element must be <orvgw>");

    GatewayConfig c;
    bool firstListen = true;
    for (const pugi::xml_node listen : root.children("listen")) {
        // Only the first <listen> starts from the default address; later ones must name one. A
        // later element without a port inherits c.listenPort, which by then holds the first
        // element's port.
        ListenAddress l{firstListen ? c.listenAddress : std::string(), c.listenPort};
        if (listen.attribute("address"))
            l.address = listen.attribute("address").value();
        if (l.address.empty())
            throw ConfigError("listen: a further listen element needs its address");
        l.port = static_cast<std::uint16_t>(number(listen.attribute("port"), l.port, 0, 65535));
        // header-timeout may appear on any <listen>; the last one given wins.
        if (listen.attribute("header-timeout"))
            c.headerTimeoutSeconds = number(listen.attribute("header-timeout"), c.headerTimeoutSeconds, 1, 3600);
        if (firstListen) {
            c.listenAddress = l.address;
            c.listenPort = l.port;
        } else {
            c.moreListen.push_back(std::move(l));
        }
        firstListen = false;
    }
    if (const pugi::xml_node limits = root.child("limits")) {
        c.limits.connections = number(limits.attribute("connections"), c.limits.connections, 1, 1000000);
        c.limits.handshakes = number(limits.attribute("handshakes"), c.limits.handshakes, 1, 100000);
        c.limits.handshakeTimeoutSeconds =
            number(limits.attribute("handshake-timeout"), c.limits.handshakeTimeoutSeconds, 1, 3600);
        c.limits.logonsPerSecond = number(limits.attribute("logons-per-second"), c.limits.logonsPerSecond, 1, 100000);
    }
    if (const pugi::xml_node runAs = root.child("run-as")) {
        c.runAsUser = runAs.attribute("user").value();
        c.runAsGroup = runAs.attribute("group").value();
        if (c.runAsUser.empty() && c.runAsGroup.empty())
            throw ConfigError("run-as: give a user, a group or both");
    }
    if (const pugi::xml_node tls = root.child("tls")) {
        c.certificateFile = tls.attribute("certificate").value();
        c.keyFile = tls.attribute("key").value();
        c.caOutFile = tls.attribute("ca-out").value();
        c.clientCaFile = tls.attribute("client-ca").value();
        // A names attribute replaces the default list; single spaces separate names and empty
        // pieces are dropped, so "a  b" gives {"a", "b"} and names="" leaves the list empty.
        if (tls.attribute("names")) {
            c.serverNames.clear();
            std::string names = tls.attribute("names").value();
            for (std::size_t pos = 0; pos < names.size();) {
                const std::size_t end = std::min(names.find(' ', pos), names.size());
                if (end > pos)
                    c.serverNames.push_back(names.substr(pos, end - pos));
                pos = end + 1;
            }
        }
        if (c.certificateFile.empty() != c.keyFile.empty())
            throw ConfigError("tls: give both certificate and key, or neither");
    }
    if (const pugi::xml_node logon = root.child("logon")) {
        c.prelogon = yes(logon.attribute("prelogon"), false);
        c.sessionLifetimeSeconds = number(logon.attribute("session-lifetime"), c.sessionLifetimeSeconds, 1, 7 * 86400);
        c.sessionsFile = logon.attribute("sessions-file").value();
        if (logon.attribute("signing-key"))
            c.signingKey = hexBytes(logon.attribute("signing-key").value());
        // The size check runs after the key is read, so prelogon without a signing-key fails here
        // as an empty key.
        if (c.prelogon && c.signingKey.size() != 64)
            throw ConfigError("logon: prelogon needs a signing-key of 64 bytes (128 hexadecimal digits)");
    }
    for (const pugi::xml_node user : root.children("user")) {
        UserAccount u{user.attribute("name").value(), user.attribute("password").value()};
        if (u.name.empty())
            throw ConfigError("user without a name");
        // Passwords that look like a hash must be well-formed hashes; anything else is kept as a
        // plain password.
        if (looksLikePasswordHash(u.password))
            if (const std::string why = passwordHashError(u.password); !why.empty())
                throw ConfigError("user " + u.name + ": password hash: " + why);
        c.users.push_back(std::move(u));
    }
    for (const pugi::xml_node resource : root.children("resource")) {
        ResourceConfig r = parseResource(resource);
        // Checked against resources already added, so the second definition of a name is the one
        // reported.
        if (c.resource(r.name))
            throw ConfigError("resource " + r.name + " is defined twice");
        c.resources.push_back(std::move(r));
    }
    if (const pugi::xml_node side = root.child("ip-side")) {
        const std::string mode = side.attribute("mode").as_string("responder");
        if (mode != "responder" && mode != "tun")
            throw ConfigError("ip-side: mode is responder or tun, got \"" + mode + "\"");
        c.ipSide.tun = mode == "tun";
        if (side.attribute("device"))
            c.ipSide.tunName = side.attribute("device").value();
        // Checked with or without a device attribute; the default name passes. Linux interface
        // names hold at most 15 characters plus the terminator.
        if (c.ipSide.tunName.empty() || c.ipSide.tunName.size() >= 16)
            throw ConfigError("ip-side: the device name needs 1 to 15 characters");
        c.ipSide.forwarding = yes(side.attribute("forwarding"), false);
        c.ipSide.tcpSinkPort = static_cast<std::uint16_t>(number(side.attribute("tcp-sink"), 9, 0, 65535));
        c.ipSide.tcpSourcePort = static_cast<std::uint16_t>(number(side.attribute("tcp-source"), 19, 0, 65535));
        // Ports are compared only when the sink is on, so both may be 0.
        if (c.ipSide.tcpSinkPort != 0 && c.ipSide.tcpSinkPort == c.ipSide.tcpSourcePort)
            throw ConfigError("ip-side: the TCP sink and source need different ports");
    }
    if (const pugi::xml_node faults = root.child("faults")) {
        // Every attribute of <faults> must be a known fault; the error lists the known names.
        for (const pugi::xml_attribute a : faults.attributes())
            if (!c.faults.set(a.name(), a.value()))
                throw ConfigError(std::string("faults: unknown fault or bad value ") + a.name() + "=\"" + a.value() +
                                  "\" (known: " + Faults::names() + ")");
    }
    return c;
}

GatewayConfig loadConfig(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        throw ConfigError("cannot open " + path + ": " + std::strerror(errno));
    std::string text;
    char buffer[4096];
    std::size_t n;
    // The whole file is read in 4096-byte pieces before any parsing.
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    std::fclose(f);
    return parseConfig(text);
}

} // namespace orvgw
