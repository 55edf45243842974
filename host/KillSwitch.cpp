#include "KillSwitch.h"

// The header defines _GNU_SOURCE itself, which the compiler has already defined.
#pragma push_macro("_GNU_SOURCE")
#undef _GNU_SOURCE
#include <nftables/libnftables.h>
#pragma pop_macro("_GNU_SOURCE")

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

namespace host {

namespace {

constexpr const char* kTablePrefix = "orvvpn_";

struct NftFree {
    void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
};
using NftPtr = std::unique_ptr<nft_ctx, NftFree>;

// Runs commands as one transaction; returns what nft printed. Throws with nft's own message.
std::string run(const std::string& step, const std::string& commands)
{
    NftPtr ctx(nft_ctx_new(NFT_CTX_DEFAULT));
    if (!ctx)
        throw KillSwitchError("kill switch: " + step + ": cannot open nftables");
    nft_ctx_buffer_output(ctx.get());
    nft_ctx_buffer_error(ctx.get());
    if (nft_run_cmd_from_buffer(ctx.get(), commands.c_str()) != 0) {
        // Read once: each read rewinds the buffer.
        const char* buffered = nft_ctx_get_error_buffer(ctx.get());
        std::string reason = buffered ? buffered : "";
        // nft repeats the offending input under its message: the first line says it.
        if (const auto end = reason.find('\n'); end != std::string::npos)
            reason.resize(end);
        if (reason.rfind("Error: ", 0) == 0)
            reason.erase(0, 7);
        if (reason.empty())
            reason = "nftables refused it";
        throw KillSwitchError("kill switch: " + step + ": " + reason);
    }
    const char* out = nft_ctx_get_output_buffer(ctx.get());
    return out ? out : "";
}

// "a.b.c.d/n" or "x::/n" with the host bits cleared; family is 4 or 6.
std::string subnetText(const std::string& text, int& family)
{
    const auto slash = text.find('/');
    const std::string address = text.substr(0, slash);
    unsigned char bytes[16] = {};
    const int af = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    const unsigned width = af == AF_INET ? 32 : 128;
    unsigned prefix = width;
    if (slash != std::string::npos) {
        const std::string digits = text.substr(slash + 1);
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos
            || std::stoul(digits) > width)
            throw KillSwitchError("kill switch: '" + text + "' is not a subnet");
        prefix = static_cast<unsigned>(std::stoul(digits));
    }
    if (::inet_pton(af, address.c_str(), bytes) != 1)
        throw KillSwitchError("kill switch: '" + text + "' is not a subnet");
    for (unsigned bit = prefix; bit < width; ++bit)
        bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
    char shown[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(af, bytes, shown, sizeof shown);
    family = af == AF_INET ? 4 : 6;
    return std::string(shown) + "/" + std::to_string(prefix);
}

void checkDevice(const std::string& name)
{
    const bool fits = !name.empty() && name.size() < IF_NAMESIZE;
    const bool plain = name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-")
                       == std::string::npos;
    if (!fits || !plain)
        throw KillSwitchError("kill switch: '" + name + "' is not a network device name");
}

std::string hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

} // namespace

std::string killSwitchTableName(unsigned slot) { return kTablePrefix + std::to_string(slot); }

std::string killSwitchRuleset(const KillSwitchRules& rules)
{
    checkDevice(rules.tunnelDevice);
    std::vector<std::string> four;
    std::vector<std::string> six;
    for (const std::string& entry : rules.allowed) {
        int family = 0;
        const std::string subnet = subnetText(entry, family);
        auto& list = family == 4 ? four : six;
        if (std::find(list.begin(), list.end(), subnet) == list.end())
            list.push_back(subnet);
    }
    const std::string table = "inet " + killSwitchTableName(rules.slot);
    const std::string device = "\"" + rules.tunnelDevice + "\"";
    std::ostringstream out;
    // add + delete: the old table goes, whether there is one or not, in the same transaction.
    out << "add table " << table << "\n"
        << "delete table " << table << "\n"
        << "table " << table << " {\n";
    // DNS outside the tunnel is dropped before the allowed subnets, so a LAN resolver sees
    // nothing either.
    // Local senders get an error at once (a reset, or "prohibited"), not a timeout; the answer
    // goes to their own address, never out. What is forwarded is dropped.
    auto allowedTail = [&](std::ostringstream& chain, bool local) {
        const std::string tcpRefusal = local ? "reject with tcp reset" : "drop";
        const std::string refusal = local ? "reject with icmpx admin-prohibited" : "drop";
        chain << "\t\tudp dport 53 counter " << refusal << "\n"
              << "\t\ttcp dport 53 counter " << tcpRefusal << "\n";
        if (!four.empty())
            chain << "\t\tip daddr { " << joined(four) << " } accept\n";
        if (!six.empty())
            chain << "\t\tip6 daddr { " << joined(six) << " } accept\n";
        chain << "\t\tmeta l4proto tcp counter " << tcpRefusal << "\n"
              << "\t\tcounter " << refusal << "\n";
    };
    out << "\tchain output {\n"
        << "\t\ttype filter hook output priority filter; policy drop;\n"
        << "\t\toifname \"lo\" accept\n"
        << "\t\toifname " << device << " accept\n"
        << "\t\tmeta mark & " << hex(rules.markMask) << " == " << hex(rules.mark & rules.markMask) << " accept\n"
        << "\t\tudp sport 68 udp dport 67 accept\n"
        << "\t\tudp sport 546 udp dport 547 accept\n"
        << "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 "
           "accept\n";
    allowedTail(out, true);
    out << "\t}\n";
    // Whatever the machine routes for others (containers, a shared connection) obeys the same.
    out << "\tchain forward {\n"
        << "\t\ttype filter hook forward priority filter; policy drop;\n"
        << "\t\toifname " << device << " accept\n";
    allowedTail(out, false);
    out << "\t}\n"
        << "}\n";
    return out.str();
}

void KillSwitch::apply(const KillSwitchRules& rules)
{
    const std::string commands = killSwitchRuleset(rules);
    run(std::string(m_active ? "cannot update" : "cannot add") + " table inet " + killSwitchTableName(rules.slot),
        commands);
    m_rules = rules;
    m_active = true;
}

void KillSwitch::remove() noexcept
{
    if (!m_active)
        return;
    m_active = false;
    try {
        const std::string table = "inet " + killSwitchTableName(m_rules.slot);
        run("cannot remove table " + table, "add table " + table + "\ndelete table " + table + "\n");
    } catch (...) {
        // Nothing better to do while tearing down; the next start's removeLeftovers() catches it.
    }
}

std::vector<std::string> KillSwitch::removeLeftovers(const std::set<unsigned>& liveSlots)
{
    std::istringstream listed(run("cannot list the tables", "list tables inet"));
    std::vector<std::string> removed;
    std::string line;
    const std::string lead = std::string("table inet ") + kTablePrefix;
    while (std::getline(listed, line)) {
        if (line.rfind(lead, 0) != 0)
            continue;
        const std::string digits = line.substr(lead.size());
        if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (liveSlots.contains(static_cast<unsigned>(std::stoul(digits))))
            continue;
        const std::string table = "inet " + std::string(kTablePrefix) + digits;
        run("cannot remove the left-over table " + table, "delete table " + table + "\n");
        removed.push_back(table);
    }
    return removed;
}

} // namespace host
