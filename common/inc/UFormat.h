#pragma once
// Type-safe printf-style formatting with the wide-template conventions used throughout the code:
// in a template `%s` takes a wide string, `%hs` (or `%S`) a narrow UTF-8 string, `%c` a wide
// character, `%I64u`/`%I64x`/`%llu` 64-bit values, `%hu`/`%hi` 16-bit, `%u`/`%d`/`%lu` 32-bit.
//
// Arguments are captured by type, never through C varargs: a conversion whose argument has the
// wrong kind, a missing argument or a surplus one produces a visible marker in the output
// ("%!d(string)", "%!s(MISSING)", "%!(EXTRA)") instead of undefined behaviour.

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
