/*
 * A printf-style formatter that writes UTF-16 text from a template and a span of typed arguments.
 * formatTo scans the template and parses flags, width, precision and a length modifier into a
 * Spec. It then checks the next argument's kind against the conversion, rendering numbers through
 * snprintf and text and characters through appendPadded. A mismatch is written into the output as
 * a marker such as "%!d(string)" instead of failing, and the marker text also goes to the handler
 * set with setMismatchHandler, if one is set. Arguments are consumed strictly left to right,
 * including those taken by '*'.
 */
#include "UFormat.h"

#include "UString.h"
#include "UTextCodec.h"

#include <atomic>
#include <cstdio>

namespace ufmt {

// The Arg points into s's buffer, so s must outlive the call that formats it.
Arg makeWideArg(const UString& s)
{
    Arg a{};
    a.kind = ArgKind::WideText;
    a.wide = {s.c_str(), static_cast<std::size_t>(s.GetLength())};
    return a;
}

namespace {

// Loaded with relaxed ordering whenever a marker is written, so a handler set on another thread is
// seen by later calls, though not necessarily at once.
std::atomic<MismatchHandler> g_mismatchHandler{nullptr};

struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    int width = -1;
    int precision = -1;
    int bits = 32;          // integer size selected by the length modifier
    bool narrowText = false;  // %hs, %S, %hc, %C
    char type = 0;
};

const char* kindName(ArgKind k)
{
    switch (k) {
    case ArgKind::Signed: return "int";
    case ArgKind::Unsigned: return "uint";
    case ArgKind::Floating: return "float";
    case ArgKind::WideText: return "string";
    case ArgKind::NarrowText: return "narrow string";
    case ArgKind::Pointer: return "pointer";
    }
    return "?";
}

void appendAscii(std::u16string& out, std::string_view s)
{
    out.append(s.begin(), s.end());
}

void appendMarker(std::u16string& out, std::u16string_view conv, const char* what)
{
    const std::size_t start = out.size();
    out += u"%!";
    // The marker repeats the conversion as written: "%5d" with a string argument becomes
    // "%!5d(string)".
    out += conv.substr(1);  // the conversion without its '%'
    out += u'(';
    appendAscii(out, what);
    out += u')';
    if (MismatchHandler handler = g_mismatchHandler.load(std::memory_order_relaxed))
        handler(std::u16string_view(out).substr(start));
}

void pad(std::u16string& out, int count, char16_t c)
{
    if (count > 0)
        out.append(static_cast<std::size_t>(count), c);
}

void appendPadded(std::u16string& out, const Spec& spec, std::u16string_view text)
{
    // Precision cuts text to that many units before width is applied. Padding is always spaces, so
    // the '0' flag has no effect on text.
    if (spec.precision >= 0 && text.size() > static_cast<std::size_t>(spec.precision))
        text = text.substr(0, static_cast<std::size_t>(spec.precision));
    const int fill = spec.width - static_cast<int>(text.size());
    if (!spec.left)
        pad(out, fill, u' ');
    out += text;
    if (spec.left)
        pad(out, fill, u' ');
}

// Numbers go through snprintf with an equivalent narrow conversion: its rules for flags,
// width and precision are exactly the ones templates are written against.
void appendNumber(std::u16string& out, const Spec& spec, const Arg& arg)
{
    char fmt[32];
    char* f = fmt;
    *f++ = '%';
    if (spec.left) *f++ = '-';
    if (spec.plus) *f++ = '+';
    if (spec.space) *f++ = ' ';
    if (spec.alt) *f++ = '#';
    if (spec.zero) *f++ = '0';
    // The parser clamps width and precision to 4096, so the narrow format fits in its 32 bytes.
    if (spec.width >= 0)
        f += std::snprintf(f, 12, "%d", spec.width);
    if (spec.precision >= 0)
        f += std::snprintf(f, 12, ".%d", spec.precision);

    char buf[512];
    int n = 0;
    if (spec.type == 'f' || spec.type == 'F' || spec.type == 'e' || spec.type == 'E' ||
        spec.type == 'g' || spec.type == 'G' || spec.type == 'a' || spec.type == 'A') {
        *f++ = spec.type;
        *f = 0;
        n = std::snprintf(buf, sizeof buf, fmt, arg.d);
    } else {
        *f++ = 'l';
        *f++ = 'l';
        *f++ = spec.type;
        *f = 0;
        // Each integer is printed as a long long after its raw 64 bits are cut to the length
        // modifier's size. %hhd with 300 prints 44, and %x with -1 prints ffffffff because the
        // default size is 32 bits.
        const std::uint64_t raw = arg.kind == ArgKind::Signed ? static_cast<std::uint64_t>(arg.i) : arg.u;
        if (spec.type == 'd' || spec.type == 'i') {
            long long v;
            switch (spec.bits) {
            case 8: v = static_cast<std::int8_t>(raw); break;
            case 16: v = static_cast<std::int16_t>(raw); break;
            case 32: v = static_cast<std::int32_t>(raw); break;
            default: v = static_cast<std::int64_t>(raw); break;
            }
            n = std::snprintf(buf, sizeof buf, fmt, v);
        } else {
            unsigned long long v;
            switch (spec.bits) {
            case 8: v = static_cast<std::uint8_t>(raw); break;
            case 16: v = static_cast<std::uint16_t>(raw); break;
            case 32: v = static_cast<std::uint32_t>(raw); break;
            default: v = raw; break;
            }
            n = std::snprintf(buf, sizeof buf, fmt, v);
        }
    }
    if (n < 0)
        return;
    // Output longer than the 511 usable bytes of the buffer is cut to what snprintf stored.
    appendAscii(out, std::string_view(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1));
}

bool isInteger(const Arg& a) { return a.kind == ArgKind::Signed || a.kind == ArgKind::Unsigned; }

} // namespace

void formatTo(std::u16string& out, const char16_t* tmpl, std::span<const Arg> args)
{
    if (!tmpl)
        return;
    // next indexes the first unused argument; each '*' and each verb advance it.
    std::size_t next = 0;
    const char16_t* p = tmpl;
    while (*p) {
        if (*p != u'%') {
            const char16_t* start = p;
            while (*p && *p != u'%')
                ++p;
            out.append(start, p);
            continue;
        }
        const char16_t* convStart = p++;
        // "%%" writes a single '%' and consumes no argument.
        if (*p == u'%') {
            out += u'%';
            ++p;
            continue;
        }
        Spec spec;
        for (;; ++p) {
            if (*p == u'-') spec.left = true;
            else if (*p == u'+') spec.plus = true;
            else if (*p == u' ') spec.space = true;
            else if (*p == u'#') spec.alt = true;
            else if (*p == u'0') spec.zero = true;
            else break;
        }
        auto readCount = [&](int& target) {
            if (*p == u'*') {
                ++p;
                if (next < args.size() && isInteger(args[next])) {
                    const Arg& a = args[next++];
                    long long v = a.kind == ArgKind::Signed ? a.i : static_cast<long long>(a.u);
                    // A negative '*' width means left alignment with the absolute value, as in
                    // printf. A negative '*' precision means no precision.
                    if (v < 0 && &target == &spec.width) {
                        spec.left = true;
                        v = -v;
                    }
                    target = v < 0 ? -1 : static_cast<int>(v > 4096 ? 4096 : v);
                } else {
                    // A missing or non-integer '*' argument is not consumed. The conversion then
                    // writes BADWIDTH and takes no argument of its own.
                    target = -2;  // reported below
                }
                return;
            }
            if (*p >= u'0' && *p <= u'9') {
                int v = 0;
                while (*p >= u'0' && *p <= u'9') {
                    // Digits past the cap are skipped instead of accumulated, so a long width
                    // cannot overflow: "%99999d" gets width 4096.
                    if (v < 4096)
                        v = v * 10 + (*p - u'0');
                    ++p;
                }
                target = v > 4096 ? 4096 : v;
            }
        };
        readCount(spec.width);
        if (*p == u'.') {
            ++p;
            // A '.' with no digits after it means precision 0.
            spec.precision = 0;
            readCount(spec.precision);
        }
        bool lengthGiven = false;
        // Both Microsoft-style sizes (I64, I32, I) and C sizes are accepted. 'h' also selects
        // narrow text for %s and %c, and 'L' is read and ignored.
        if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') { spec.bits = 64; p += 3; lengthGiven = true; }
        else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') { spec.bits = 32; p += 3; lengthGiven = true; }
        else if (p[0] == u'h' && p[1] == u'h') { spec.bits = 8; p += 2; lengthGiven = true; }
        else if (p[0] == u'l' && p[1] == u'l') { spec.bits = 64; p += 2; lengthGiven = true; }
        else if (*p == u'h') { spec.bits = 16; spec.narrowText = true; ++p; lengthGiven = true; }
        else if (*p == u'l' || *p == u'w') { spec.bits = 32; ++p; lengthGiven = true; }
        else if (*p == u'I' || *p == u'z' || *p == u'j' || *p == u't') { spec.bits = 64; ++p; lengthGiven = true; }
        else if (*p == u'L') { ++p; lengthGiven = true; }
        (void)lengthGiven;

        const char16_t t = *p;
        // A template that ends inside a conversion writes NOVERB and stops, so no further text
        // follows.
        if (t == 0) {
            appendMarker(out, std::u16string_view(convStart, p), "NOVERB");
            break;
        }
        ++p;
        const std::u16string_view conv(convStart, static_cast<std::size_t>(p - convStart));
        if (spec.width == -2 || spec.precision == -2) {
            appendMarker(out, conv, "BADWIDTH");
            continue;
        }
        // A missing argument writes a marker and moves on, so every later conversion reports
        // MISSING as well.
        if (next >= args.size()) {
            appendMarker(out, conv, "MISSING");
            continue;
        }
        const Arg& arg = args[next++];
        spec.type = static_cast<char>(t);
        switch (t) {
        case u'd': case u'i': case u'u': case u'o': case u'x': case u'X':
            if (!isInteger(arg)) { appendMarker(out, conv, kindName(arg.kind)); break; }
            appendNumber(out, spec, arg);
            break;
        case u'f': case u'F': case u'e': case u'E': case u'g': case u'G': case u'a': case u'A':
            if (arg.kind != ArgKind::Floating) { appendMarker(out, conv, kindName(arg.kind)); break; }
            appendNumber(out, spec, arg);
            break;
        case u'c': case u'C': {
            if (!isInteger(arg)) { appendMarker(out, conv, kindName(arg.kind)); break; }
            const std::uint64_t raw = arg.kind == ArgKind::Signed ? static_cast<std::uint64_t>(arg.i) : arg.u;
            // Narrow forms keep only the low byte, and the wide form keeps the low 16 bits.
            const char16_t c = (spec.narrowText || t == u'C') ? static_cast<char16_t>(static_cast<unsigned char>(raw))
                                                              : static_cast<char16_t>(raw);
            // Precision is ignored for %c and %p, so the character or address is never cut.
            spec.precision = -1;
            appendPadded(out, spec, std::u16string_view(&c, 1));
            break;
        }
        case u's': case u'S': {
            // %hs and %S need a narrow argument and %s needs a wide one; any other pairing is
            // written as a mismatch marker.
            const bool wantNarrow = spec.narrowText || t == u'S';
            if (wantNarrow && arg.kind == ArgKind::NarrowText) {
                if (!arg.narrow.data) { appendPadded(out, spec, u"(null)"); break; }
                // Narrow text is decoded as UTF-8 before padding.
                appendPadded(out, spec, utf8ToUtf16(std::string_view(arg.narrow.data, arg.narrow.size)));
            } else if (!wantNarrow && arg.kind == ArgKind::WideText) {
                if (!arg.wide.data) { appendPadded(out, spec, u"(null)"); break; }
                appendPadded(out, spec, std::u16string_view(arg.wide.data, arg.wide.size));
            } else {
                appendMarker(out, conv, kindName(arg.kind));
            }
            break;
        }
        case u'p': {
            if (arg.kind != ArgKind::Pointer) { appendMarker(out, conv, kindName(arg.kind)); break; }
            char buf[24];
            // Addresses are printed as 16 upper-case hex digits with leading zeros, whatever the
            // pointer size.
            const int n = std::snprintf(buf, sizeof buf, "%016llX",
                                        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(arg.p)));
            spec.precision = -1;
            std::u16string text;
            appendAscii(text, std::string_view(buf, static_cast<std::size_t>(n)));
            appendPadded(out, spec, text);
            break;
        }
        default:
            --next;  // an unknown verb consumes nothing
            appendMarker(out, conv, "BADVERB");
            break;
        }
    }
    // Leftover arguments add a single EXTRA marker at the end, however many there are.
    if (next < args.size()) {
        out += u"%!(EXTRA)";
        if (MismatchHandler handler = g_mismatchHandler.load(std::memory_order_relaxed))
            handler(u"%!(EXTRA)");
    }
}

// Storing nullptr removes the handler, since the callers skip a null one.
void setMismatchHandler(MismatchHandler handler) noexcept { g_mismatchHandler.store(handler); }

} // namespace ufmt
