#pragma once
// Type-safe printf-style formatting with the wide-template conventions used throughout the code:
// in a template `%s` takes a wide string, `%hs` (or `%S`) a narrow UTF-8 string, `%c` a wide
// character, `%I64u`/`%I64x`/`%llu` 64-bit values, `%hu`/`%hi` 16-bit, `%u`/`%d`/`%lu` 32-bit.
//
// Arguments are captured by type, never through C varargs. A literal template is checked against
// its arguments at compile time (FormatString below). A template known only at run time goes
// through ufmt::runtime(); there a conversion whose argument has the wrong kind, a missing argument
// or a surplus one produces a visible marker in the output ("%!d(string)", "%!s(MISSING)",
// "%!(EXTRA)") instead of undefined behaviour.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

class UString;

namespace ufmt {

enum class ArgKind : std::uint8_t { Signed, Unsigned, Floating, WideText, NarrowText, Pointer };

struct Arg {
    ArgKind kind;
    union {
        std::int64_t i;
        std::uint64_t u;
        double d;
        const void* p;
        struct {
            const char16_t* data;  // null prints as "(null)"
            std::size_t size;
        } wide;
        struct {
            const char* data;
            std::size_t size;
        } narrow;
    };
};

Arg makeWideArg(const UString& s);

template <class T>
Arg makeArg(const T& v)
{
    using D = std::remove_cvref_t<T>;
    Arg a{};
    if constexpr (std::is_same_v<D, bool>) {
        a.kind = ArgKind::Signed;
        a.i = v ? 1 : 0;
    } else if constexpr (std::is_enum_v<D>) {
        return makeArg(static_cast<std::underlying_type_t<D>>(v));
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
        a.kind = ArgKind::Signed;
        a.i = static_cast<std::int64_t>(v);
    } else if constexpr (std::is_integral_v<D>) {
        a.kind = ArgKind::Unsigned;
        a.u = static_cast<std::uint64_t>(v);
    } else if constexpr (std::is_floating_point_v<D>) {
        a.kind = ArgKind::Floating;
        a.d = static_cast<double>(v);
    } else if constexpr (std::is_same_v<D, UString>) {
        return makeWideArg(v);
    } else if constexpr (std::is_convertible_v<const D&, std::u16string_view> &&
                         !std::is_pointer_v<std::decay_t<D>>) {
        std::u16string_view sv = v;
        a.kind = ArgKind::WideText;
        a.wide = {sv.data(), sv.size()};
    } else if constexpr (std::is_same_v<std::decay_t<D>, const char16_t*> ||
                         std::is_same_v<std::decay_t<D>, char16_t*>) {
        a.kind = ArgKind::WideText;
        if constexpr (std::is_array_v<D>)
            a.wide = {v, std::char_traits<char16_t>::length(v)};
        else
            a.wide = {v, v ? std::char_traits<char16_t>::length(v) : 0};
    } else if constexpr (std::is_same_v<std::decay_t<D>, const char*> ||
                         std::is_same_v<std::decay_t<D>, char*>) {
        a.kind = ArgKind::NarrowText;
        if constexpr (std::is_array_v<D>)
            a.narrow = {v, std::char_traits<char>::length(v)};
        else
            a.narrow = {v, v ? std::char_traits<char>::length(v) : 0};
    } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
        std::string_view sv = v;
        a.kind = ArgKind::NarrowText;
        a.narrow = {sv.data(), sv.size()};
    } else if constexpr (std::is_pointer_v<D> || std::is_null_pointer_v<D>) {
        a.kind = ArgKind::Pointer;
        a.p = static_cast<const void*>(v);
    } else {
        static_assert(sizeof(D) == 0, "this type cannot be formatted");
    }
    return a;
}

// ---- Compile-time check of literal templates ------------------------------------------------
// A literal template is checked against the argument types where it is written: a conversion
// whose argument has the wrong kind, or a wrong number of arguments, does not compile. Templates
// that only exist at run time (or a null template) go through ufmt::runtime() and are checked while
// formatting instead.

enum class ArgClass : std::uint8_t { Integer, Floating, WideText, NarrowText, Pointer };

template <class T>
consteval ArgClass classOf()
{
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, bool> || std::is_enum_v<D> || std::is_integral_v<D>)
        return ArgClass::Integer;
    else if constexpr (std::is_floating_point_v<D>)
        return ArgClass::Floating;
    else if constexpr (std::is_same_v<D, UString>)
        return ArgClass::WideText;
    else if constexpr (std::is_convertible_v<const D&, std::u16string_view> ||
                       std::is_same_v<std::decay_t<D>, const char16_t*> || std::is_same_v<std::decay_t<D>, char16_t*>)
        return ArgClass::WideText;
    else if constexpr (std::is_convertible_v<const D&, std::string_view> ||
                       std::is_same_v<std::decay_t<D>, const char*> || std::is_same_v<std::decay_t<D>, char*>)
        return ArgClass::NarrowText;
    else
        return ArgClass::Pointer;
}

// Not constexpr: reaching a call to one of these during constant evaluation is the compile error,
// and its name is what the compiler shows.
void template_has_more_conversions_than_arguments();
void template_has_fewer_conversions_than_arguments();
void template_argument_has_the_wrong_kind_for_its_conversion();
void template_has_an_unknown_conversion();

consteval void checkTemplate(const char16_t* p, const ArgClass* classes, std::size_t count)
{
    std::size_t next = 0;
    auto take = [&](ArgClass wanted) {
        if (next >= count)
            template_has_more_conversions_than_arguments();
        if (classes[next++] != wanted)
            template_argument_has_the_wrong_kind_for_its_conversion();
    };
    while (*p) {
        if (*p++ != u'%')
            continue;
        if (*p == u'%') {
            ++p;
            continue;
        }
        while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0')
            ++p;
        auto count_ = [&] {
            if (*p == u'*') {
                ++p;
                take(ArgClass::Integer);
            } else {
                while (*p >= u'0' && *p <= u'9')
                    ++p;
            }
        };
        count_();
        if (*p == u'.') {
            ++p;
            count_();
        }
        bool narrow = false;
        if ((p[0] == u'I' && p[1] == u'6' && p[2] == u'4') || (p[0] == u'I' && p[1] == u'3' && p[2] == u'2'))
            p += 3;
        else if ((p[0] == u'h' && p[1] == u'h') || (p[0] == u'l' && p[1] == u'l'))
            p += 2;
        else if (*p == u'h') {
            narrow = true;
            ++p;
        } else if (*p == u'l' || *p == u'w' || *p == u'I' || *p == u'z' || *p == u'j' || *p == u't' || *p == u'L')
            ++p;
        switch (*p) {
        case u'd': case u'i': case u'u': case u'o': case u'x': case u'X': case u'c': case u'C':
            take(ArgClass::Integer);
            break;
        case u'f': case u'F': case u'e': case u'E': case u'g': case u'G': case u'a': case u'A':
            take(ArgClass::Floating);
            break;
        case u's':
            take(narrow ? ArgClass::NarrowText : ArgClass::WideText);
            break;
        case u'S':
            take(ArgClass::NarrowText);
            break;
        case u'p':
            take(ArgClass::Pointer);
            break;
        default:
            template_has_an_unknown_conversion();
        }
        ++p;
    }
    if (next != count)
        template_has_fewer_conversions_than_arguments();
}

// A template known only at run time, or null: checked while formatting, not at compile time.
struct RuntimeTemplate {
    const char16_t* text;
};
inline RuntimeTemplate runtime(const char16_t* text) noexcept { return {text}; }

template <class... A>
class FormatString {
public:
    template <std::size_t N>
    consteval FormatString(const char16_t (&text)[N]) : m_text(text)  // NOLINT: implicit by design
    {
        constexpr ArgClass classes[sizeof...(A) + 1] = {classOf<A>()..., ArgClass::Integer};
        checkTemplate(text, classes, sizeof...(A));
    }
    FormatString(RuntimeTemplate t) noexcept : m_text(t.text) {}  // NOLINT: implicit by design

    const char16_t* get() const noexcept { return m_text; }

private:
    const char16_t* m_text;
};

// The template parameter of formatting functions: deduced from the arguments only.
template <class... A>
using UFmt = FormatString<std::type_identity_t<A>...>;

// Called with the marker text whenever a template and its arguments do not match. Tests install a
// handler that fails the running test, so a mismatch anywhere on a tested path is caught.
using MismatchHandler = void (*)(std::u16string_view marker);
void setMismatchHandler(MismatchHandler handler) noexcept;

// Appends the formatted text to out. A null template appends nothing.
void formatTo(std::u16string& out, const char16_t* tmpl, std::span<const Arg> args);

template <class... A>
void appendFormatted(std::u16string& out, const char16_t* tmpl, const A&... args)
{
    const Arg list[sizeof...(A) + 1] = {makeArg(args)..., Arg{}};
    formatTo(out, tmpl, std::span<const Arg>(list, sizeof...(A)));
}

} // namespace ufmt
