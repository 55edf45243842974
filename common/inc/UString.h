#pragma once
// Reference-counted, copy-on-write UTF-16 string.
//
// The characters live behind a header {reference count, length, capacity}. Copies share the buffer
// and bump the count atomically; any modification first makes the buffer exclusive. One static,
// never-freed buffer stands for the empty string, so empty strings cost nothing to copy. A negative
// count marks a buffer handed out by GetBuffer(): it is never shared, and copying it copies the text.

#include "UFormat.h"

#include <atomic>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

class UString {
public:
    UString() noexcept;
    UString(const char16_t* text);  // null gives the empty string
    UString(const char16_t* text, int length);
    UString(std::u16string_view text);
    UString(const UString& other) noexcept;
    UString(UString&& other) noexcept;
    ~UString();

    UString& operator=(const UString& other) noexcept;
    UString& operator=(UString&& other) noexcept;
    UString& operator=(const char16_t* text);
    UString& operator=(std::u16string_view text);
    UString& Assign(const char16_t* text, int length);

    UString& operator+=(const UString& text);
    UString& operator+=(const char16_t* text);
    UString& operator+=(std::u16string_view text);
    UString& operator+=(char16_t c);
    UString& Append(const char16_t* text, int length);

    // Appends a number in decimal ("%u", "%hu", "%d", "%I64u" and friends).
    template <std::integral T>
    UString& AppendNumber(T value)
    {
        if constexpr (std::is_signed_v<T>)
            return AppendFormat(u"%I64d", static_cast<std::int64_t>(value));
        else
            return AppendFormat(u"%I64u", static_cast<std::uint64_t>(value));
    }

    // printf-style formatting with the conventions of UFormat.h. Never pass outside text as tmpl.
    template <class... A>
    UString& Format(ufmt::UFmt<A...> tmpl, const A&... args)
    {
        std::u16string out;
        ufmt::appendFormatted(out, tmpl.get(), args...);
        return *this = std::u16string_view(out);
    }
    template <class... A>
    UString& AppendFormat(ufmt::UFmt<A...> tmpl, const A&... args)
    {
        std::u16string out;
        ufmt::appendFormatted(out, tmpl.get(), args...);
        return *this += std::u16string_view(out);
    }

    int GetLength() const noexcept { return rep()->length; }
    bool IsEmpty() const noexcept { return rep()->length == 0; }
    const char16_t* c_str() const noexcept { return m_data; }
    std::u16string_view view() const noexcept { return {m_data, static_cast<std::size_t>(GetLength())}; }
    operator std::u16string_view() const noexcept { return view(); }
    char16_t operator[](int index) const noexcept { return m_data[index]; }
    char16_t GetAt(int index) const noexcept { return index >= 0 && index < GetLength() ? m_data[index] : 0; }

    void Empty();

    // A writable buffer of at least minLength characters; the string is exclusive until
    // ReleaseBuffer, which sets the length (-1: up to the first zero).
    char16_t* GetBuffer(int minLength);
    void ReleaseBuffer(int newLength = -1);

    UString Mid(int start, int count = -1) const;
    UString Left(int count) const;
    UString Right(int count) const;

    UString& MakeUpper();
    UString& MakeLower();
    UString& TrimLeft();
    UString& TrimRight();
    UString& Trim();

    int Find(char16_t c, int start = 0) const noexcept;
    int Find(std::u16string_view sub, int start = 0) const noexcept;
    int ReverseFind(char16_t c) const noexcept;

    // Replaces every occurrence of oldText left to right, never rescanning inserted text.
    int Replace(std::u16string_view oldText, std::u16string_view newText);
    int Replace(const char16_t* oldText, const char16_t* newText);

    // Fills the lowest-numbered "%n" placeholder (n one decimal digit) wherever it occurs.
    UString& arg(int value);
    UString& arg(unsigned int value);
    UString& arg(long value) { return arg(static_cast<int>(value)); }
    UString& arg(unsigned long value) { return arg(static_cast<unsigned int>(value)); }
    UString& argHex(int value);  // "0x%I64x" of the value sign-extended to 64 bits
    UString& arg(std::u16string_view value);
    UString& arg(const UString& value) { return arg(value.view()); }
    UString& arg(const char16_t* value) { return arg(std::u16string_view(value ? value : u"")); }
    UString& arg(const char* multiByte);

    int Compare(std::u16string_view other) const noexcept;
    int CompareNoCase(std::u16string_view other) const noexcept;

    // UTF-8 at the edges.
    std::string toUtf8() const;
    static UString fromUtf8(std::string_view bytes);

    friend bool operator==(const UString& a, const UString& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const UString& a, std::u16string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const UString& a, const char16_t* b) noexcept
    {
        return a.view() == std::u16string_view(b ? b : u"");
    }
    friend bool operator<(const UString& a, const UString& b) noexcept { return a.view() < b.view(); }
    friend UString operator+(const UString& a, std::u16string_view b);

    // For tests and diagnostics: the buffer's reference count.
    int refCount() const noexcept { return rep()->refs.load(std::memory_order_relaxed); }

private:
    struct Rep {
        std::atomic<std::int32_t> refs;
        std::int32_t length;
        std::int32_t capacity;
        char16_t* chars() noexcept { return reinterpret_cast<char16_t*>(this + 1); }
    };
    static Rep* emptyRep() noexcept;
    static Rep* allocate(int capacity);
    Rep* rep() const noexcept { return reinterpret_cast<Rep*>(m_data) - 1; }
    bool isEmptyRep() const noexcept { return rep() == emptyRep(); }
    void release() noexcept;
    void attach(const UString& other) noexcept;
    // Makes the buffer exclusive with room for at least capacity characters, keeping the text.
    void makeExclusive(int capacity);
    int smallestPlaceholder() const noexcept;

    char16_t* m_data;
};

// Formats a new string: UFormat(u"%s:%u", host, port). A literal template is checked against the
// argument types at compile time; ufmt::runtime(text) passes one known only at run time.
template <class... A>
UString UFormat(ufmt::UFmt<A...> tmpl, const A&... args)
{
    std::u16string out;
    ufmt::appendFormatted(out, tmpl.get(), args...);
    return UString(std::u16string_view(out));
}

bool isWideSpace(char16_t c) noexcept;
char16_t foldCase(char16_t c) noexcept;  // simple upper-case folding for case-insensitive keys
bool equalsNoCase(std::u16string_view a, std::u16string_view b) noexcept;
