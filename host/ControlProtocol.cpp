/*
 * Encodes and decodes the single-line JSON used on the control socket, limited to flat objects
 * whose values are null, booleans, 64-bit integers, strings and lists of strings. Object keeps its
 * members in insertion order in a vector and looks keys up linearly. write serialises it, always
 * producing valid UTF-8; Reader parses a line strictly, rejecting duplicates, nested objects,
 * fractions, leading zeros and bad UTF-8 with a ProtocolError naming the byte offset. The request
 * and answer helpers build on these two, and okAnswer turns an answer whose "ok" is false into a
 * thrown error carrying its message.
 */
#include "ControlProtocol.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace host::control {

namespace {

// The length of the well-formed UTF-8 sequence at text[i] (no overlong forms, no surrogates, at
// most U+10FFFF), or 0.
std::size_t utf8Length(std::string_view text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    // low and high bound the second byte; narrowing them for certain leads rejects overlong forms,
    // surrogates and code points past U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Leads 80..C1 (continuation bytes and overlong two-byte forms) and F5..FF fall to the final
    // else and give 0; e.g. C3 A9 gives 2.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 needs A0..BF next (else overlong); ED needs 80..9F (else a surrogate U+D800..U+DFFF).
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 needs 90..BF next (else overlong); F4 needs 80..8F (else beyond U+10FFFF).
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else
        return 0;
    // A sequence cut off by the end of the text is invalid too.
    if (i + length > text.size())
        return 0;
    if (byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    // The bytes after the second only need to be continuation bytes, 80..BF.
    for (std::size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    return length;
}

void appendUtf8(std::string& out, std::uint32_t code)
{
    // Writes code as 1 to 4 bytes; callers pass at most U+10FFFF. Example: 0xE9 gives C3 (0xC0 |
    // 3) then A9 (0x80 | 0x29).
    if (code < 0x80)
        out += static_cast<char>(code);
    else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

void writeString(std::string& out, std::string_view text)
{
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = utf8Length(text, i);
        // Each byte that starts no valid sequence becomes U+FFFD on its own, so the output is
        // always UTF-8 that Reader accepts.
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else
            out.append(text.substr(i, length));
        i += length;
    }
    out += '"';
}

// Recursive-descent parser over one line; m_at is the byte offset reported in every error.
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    Object object()
    {
        Object result;
        space();
        expect('{', "a line is one JSON object");
        space();
        if (!take('}')) {
            for (;;) {
                space();
                if (peek() != '"')
                    fail("a member name is a string");
                std::string key = string();
                // A repeated key fails here because set would otherwise silently replace the
                // earlier value.
                if (result.find(key) != nullptr)
                    fail("\"" + key + "\" is given twice");
                space();
                expect(':', "a member name is followed by ':'");
                space();
                result.set(std::move(key), value());
                space();
                if (take('}'))
                    break;
                expect(',', "members are separated by ','");
            }
        }
        space();
        // Only whitespace may follow the closing brace, so two objects on one line are refused.
        if (m_at != m_text.size())
            fail("text after the object");
        return result;
    }

private:
    [[noreturn]] void fail(const std::string& why) const
    {
        throw ProtocolError("malformed line: " + why + " (at byte " + std::to_string(m_at) + ")");
    }
    // Returning '\0' at the end makes every later check fail cleanly instead of reading past the
    // text.
    char peek() const { return m_at < m_text.size() ? m_text[m_at] : '\0'; }
    bool take(char c)
    {
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }
    void expect(char c, const char* why)
    {
        if (!take(c))
            fail(why);
    }
    void space()
    {
        while (m_at < m_text.size() &&
               (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\r' || m_text[m_at] == '\n'))
            ++m_at;
    }
    bool word(std::string_view w)
    {
        // substr clamps at the end, so a short remainder simply does not match.
        if (m_text.substr(m_at, w.size()) != w)
            return false;
        m_at += w.size();
        return true;
    }

    Value value()
    {
        // Literal words match as prefixes; trailing letters, as in "truex", are caught by the
        // caller's next expect.
        const char c = peek();
        if (c == '"')
            return string();
        if (c == '-' || (c >= '0' && c <= '9'))
            return number();
        if (word("true"))
            return true;
        if (word("false"))
            return false;
        if (word("null"))
            return nullptr;
        if (c == '[')
            return list();
        // fail never returns, so none of these paths falls off the end without a value.
        if (c == '{')
            fail("objects inside objects are not part of this protocol");
        fail("not a value");
    }

    std::vector<std::string> list()
    {
        expect('[', "a list");
        std::vector<std::string> items;
        space();
        if (take(']'))
            return items;
        for (;;) {
            space();
            if (peek() != '"')
                fail("a list holds strings only");
            items.push_back(string());
            space();
            if (take(']'))
                return items;
            expect(',', "list items are separated by ','");
        }
    }

    std::int64_t number()
    {
        const bool negative = take('-');
        if (peek() < '0' || peek() > '9')
            fail("a number");
        // "0" and "-0" pass, but "01" is refused.
        if (peek() == '0' && m_at + 1 < m_text.size() && m_text[m_at + 1] >= '0' && m_text[m_at + 1] <= '9')
            fail("a number with a leading zero");
        // Gathered as a negative number, which reaches one further than a positive one.
        std::int64_t value = 0;
        while (peek() >= '0' && peek() <= '9') {
            const int digit = m_text[m_at++] - '0';
            // value * 10 - digit would go below the minimum exactly when value < (min + digit) /
            // 10: from -922337203685477580, digit 8 reaches the minimum and passes, digit 9 fails.
            if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10)
                fail("a number out of range");
            value = value * 10 - digit;
        }
        if (peek() == '.' || peek() == 'e' || peek() == 'E')
            fail("only whole numbers are part of this protocol");
        if (negative)
            return value;
        // "9223372036854775808" gathers to the minimum, which has no positive counterpart.
        if (value == std::numeric_limits<std::int64_t>::min())
            fail("a number out of range");
        return -value;
    }

    std::uint32_t hex4()
    {
        // Exactly four hex digits are read, in either case.
        if (m_at + 4 > m_text.size())
            fail("a \\u escape has four hex digits");
        std::uint32_t code = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = m_text[m_at++];
            code <<= 4;
            if (h >= '0' && h <= '9')
                code |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
                code |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                code |= static_cast<std::uint32_t>(h - 'A' + 10);
            else
                fail("a \\u escape has four hex digits");
        }
        return code;
    }

    std::string string()
    {
        expect('"', "a string");
        std::string out;
        for (;;) {
            if (m_at >= m_text.size())
                fail("a string without its closing quote");
            const unsigned char c = static_cast<unsigned char>(m_text[m_at]);
            if (c == '"') {
                ++m_at;
                return out;
            }
            // Raw bytes below 0x20 must arrive escaped.
            if (c < 0x20)
                fail("a control character inside a string");
            if (c != '\\') {
                const std::size_t length = utf8Length(m_text, m_at);
                // Unescaped text must itself be valid UTF-8, so everything a string yields is
                // valid UTF-8.
                if (length == 0)
                    fail("a string that is not UTF-8");
                out.append(m_text.substr(m_at, length));
                m_at += length;
                continue;
            }
            ++m_at;
            const char e = m_at < m_text.size() ? m_text[m_at++] : '\0';
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t code = hex4();
                // A low surrogate may only follow a high one.
                if (code >= 0xDC00 && code <= 0xDFFF)
                    fail("a lone low surrogate");
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (!word("\\u"))
                        fail("a high surrogate without its low one");
                    const std::uint32_t low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF)
                        fail("a high surrogate without its low one");
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUtf8(out, code);
                break;
            }
            default:
                fail("an unknown escape");
            }
        }
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

template <class T>
const T& member(const Object& object, std::string_view key, const char* type)
{
    // A missing key and a value of another type give different messages, both as ProtocolError.
    const Value* value = object.find(key);
    if (value == nullptr)
        throw ProtocolError("the answer has no \"" + std::string(key) + "\"");
    const T* typed = std::get_if<T>(value);
    if (typed == nullptr)
        throw ProtocolError("\"" + std::string(key) + "\" is not " + type);
    return *typed;
}

std::uint64_t count(const Object& object, std::string_view key)
{
    // Negative counts are refused so the conversion to unsigned keeps their value.
    const std::int64_t n = object.integer(key);
    if (n < 0)
        throw ProtocolError("\"" + std::string(key) + "\" is negative");
    return static_cast<std::uint64_t>(n);
}

std::int64_t clamped(std::uint64_t n)
{
    // Counters above INT64_MAX are written as INT64_MAX, e.g. 2^64 − 1 becomes
    // 9223372036854775807, since numbers on the wire are signed 64-bit.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

// The object of an answer whose "ok" is true; an error answer's message is thrown.
Object okAnswer(std::string_view line)
{
    Object answer = read(line);
    // boolean() throws when "ok" is missing or not a boolean, so such lines fail too; the error
    // text is used only when it is a string.
    if (!answer.boolean("ok")) {
        const Value* error = answer.find("error");
        const std::string* text = error ? std::get_if<std::string>(error) : nullptr;
        throw ProtocolError(text ? *text : "the run refused the request without saying why");
    }
    return answer;
}

} // namespace

Object& Object::set(std::string key, Value value)
{
    // An existing key is replaced in place, keeping its position; a new key is appended at the
    // end.
    for (auto& [k, v] : m_members)
        if (k == key) {
            v = std::move(value);
            return *this;
        }
    m_members.emplace_back(std::move(key), std::move(value));
    return *this;
}

const Value* Object::find(std::string_view key) const
{
    for (const auto& [k, v] : m_members)
        if (k == key)
            return &v;
    return nullptr;
}

const std::string& Object::string(std::string_view key) const { return member<std::string>(*this, key, "a string"); }
std::int64_t Object::integer(std::string_view key) const { return member<std::int64_t>(*this, key, "a number"); }
bool Object::boolean(std::string_view key) const { return member<bool>(*this, key, "true or false"); }
const std::vector<std::string>& Object::strings(std::string_view key) const
{
    return member<std::vector<std::string>>(*this, key, "a list of strings");
}
bool Object::isNull(std::string_view key) const
{
    const Value* value = find(key);
    // A missing key does not count as null, so callers test find first when a member may be
    // absent.
    return value != nullptr && std::holds_alternative<std::nullptr_t>(*value);
}

std::string write(const Object& object)
{
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : object.members()) {
        if (!first)
            out += ',';
        first = false;
        writeString(out, key);
        out += ':';
        // Members come out in insertion order with no spaces; the final else is the
        // list-of-strings case.
        if (std::holds_alternative<std::nullptr_t>(value))
            out += "null";
        else if (const bool* b = std::get_if<bool>(&value))
            out += *b ? "true" : "false";
        else if (const std::int64_t* n = std::get_if<std::int64_t>(&value))
            out += std::to_string(*n);
        else if (const std::string* s = std::get_if<std::string>(&value))
            writeString(out, *s);
        else {
            out += '[';
            const auto& items = std::get<std::vector<std::string>>(value);
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i != 0)
                    out += ',';
                writeString(out, items[i]);
            }
            out += ']';
        }
    }
    out += '}';
    return out;
}

Object read(std::string_view line) { return Reader(line).object(); }

Request readRequest(std::string_view line)
{
    const Object object = read(line);
    const Value* request = object.find("request");
    if (request == nullptr)
        throw ProtocolError("malformed request: no \"request\" member");
    const std::string* name = std::get_if<std::string>(request);
    if (name == nullptr)
        throw ProtocolError("malformed request: \"request\" is not a string");
    Request result;
    result.name = *name;
    // Other names leave kind at its default; the name itself is still kept in result.name.
    if (*name == "status")
        result.kind = RequestKind::Status;
    else if (*name == "disconnect")
        result.kind = RequestKind::Disconnect;
    return result;
}

std::string requestLine(RequestKind kind)
{
    // Any kind other than Disconnect writes "status", e.g. {"request":"status"}.
    return write(Object().set("request", kind == RequestKind::Disconnect ? "disconnect" : "status"));
}

std::string statusAnswer(const RunStatus& status)
{
    Object answer;
    // Every member is always written: empty optionals as null, and an empty mark as null as well.
    answer.set("ok", true)
        .set("name", status.name)
        .set("pid", std::int64_t{status.pid})
        .set("state", status.state)
        .set("device", status.device)
        .set("addresses", status.addresses)
        .set("bytes_out", clamped(status.bytesOut))
        .set("packets_out", clamped(status.packetsOut))
        .set("bytes_in", clamped(status.bytesIn))
        .set("packets_in", clamped(status.packetsIn))
        .set("reconnects", std::int64_t{status.reconnects})
        .set("link", status.link)
        .set("reason", status.reason)
        .set("last_receive", status.lastReceive ? Value(*status.lastReceive) : Value(nullptr))
        .set("up_since", status.upSince ? Value(*status.upSince) : Value(nullptr))
        .set("table", status.table ? Value(*status.table) : Value(nullptr))
        .set("rule_priority", status.rulePriority ? Value(*status.rulePriority) : Value(nullptr))
        .set("mark", status.mark.empty() ? Value(nullptr) : Value(status.mark))
        .set("kill_switch", status.killSwitch)
        .set("lines", status.lines);
    return write(answer);
}

std::string disconnectAnswer() { return write(Object().set("ok", true).set("state", "stopping")); }

std::string errorAnswer(const std::string& message) { return write(Object().set("ok", false).set("error", message)); }

RunStatus readStatusAnswer(std::string_view line)
{
    const Object answer = okAnswer(line);
    RunStatus status;
    status.name = answer.string("name");
    status.pid = static_cast<pid_t>(answer.integer("pid"));
    status.state = answer.string("state");
    status.device = answer.string("device");
    status.addresses = answer.strings("addresses");
    status.bytesOut = count(answer, "bytes_out");
    status.packetsOut = count(answer, "packets_out");
    status.bytesIn = count(answer, "bytes_in");
    status.packetsIn = count(answer, "packets_in");
    status.reconnects = static_cast<unsigned>(count(answer, "reconnects"));
    // up_since must be present even when null: isNull is false for a missing key, so integer()
    // then throws.
    if (!answer.isNull("up_since"))
        status.upSince = answer.integer("up_since");
    // Runs of an older orvvpn do not say these.
    if (answer.find("link"))
        status.link = answer.string("link");
    if (answer.find("reason"))
        status.reason = answer.string("reason");
    if (answer.find("last_receive") && !answer.isNull("last_receive"))
        status.lastReceive = answer.integer("last_receive");
    // Runs from before these members answer without them.
    if (answer.find("table") && !answer.isNull("table"))
        status.table = answer.integer("table");
    if (answer.find("rule_priority") && !answer.isNull("rule_priority"))
        status.rulePriority = answer.integer("rule_priority");
    if (answer.find("mark") && !answer.isNull("mark"))
        status.mark = answer.string("mark");
    if (answer.find("kill_switch"))
        status.killSwitch = answer.boolean("kill_switch");
    // lines is required; an answer without it fails here.
    status.lines = answer.strings("lines");
    return status;
}

// Only checks that "ok" is true; the answer's "state" is not read.
void readDisconnectAnswer(std::string_view line) { okAnswer(line); }

} // namespace host::control
