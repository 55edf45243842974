/*
 * Implements a copy-on-write UTF-16 string whose m_data points at the characters, just past a Rep
 * header holding a reference count, a length and a capacity. Copies share one Rep by raising its
 * count. Mutating calls first go through makeExclusive, which detaches a shared buffer or grows a
 * small one. Every empty string points at one static buffer that is never freed. GetBuffer marks a
 * buffer with a negative count until ReleaseBuffer; meanwhile copies take their own characters
 * instead of sharing, and release frees it without counting down.
 */
#include "UString.h"

#include "UTextCodec.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Mirrors the Rep layout followed by a terminator, so the static empty string has a valid zero
// character and never needs an allocation.
struct EmptyStorage {
    std::atomic<std::int32_t> refs{1};
    std::int32_t length = 0;
    std::int32_t capacity = 0;
    char16_t terminator[2] = {0, 0};
};
// Shared by every empty string and never freed; its count is never changed.
EmptyStorage g_empty;

} // namespace

UString::Rep* UString::emptyRep() noexcept
{
    // The static_assert guarantees room for the header plus one zero character behind it.
    static_assert(sizeof(EmptyStorage) >= sizeof(Rep) + sizeof(char16_t));
    return reinterpret_cast<Rep*>(&g_empty);
}

UString::Rep* UString::allocate(int capacity)
{
    // Callers must check for the shared empty buffer, which cannot be written to.
    if (capacity <= 0)
        return emptyRep();
    // One extra character is allocated for the terminator, so capacity counts only usable
    // characters.
    void* mem = ::operator new(sizeof(Rep) + (static_cast<std::size_t>(capacity) + 1) * sizeof(char16_t));
    Rep* r = new (mem) Rep;
    r->refs.store(1, std::memory_order_relaxed);
    r->length = 0;
    r->capacity = capacity;
    r->chars()[0] = 0;
    return r;
}

UString::UString() noexcept : m_data(emptyRep()->chars()) {}

UString::UString(const char16_t* text) : UString()
{
    if (text)
        Assign(text, static_cast<int>(std::char_traits<char16_t>::length(text)));
}

UString::UString(const char16_t* text, int length) : UString() { Assign(text, length); }

UString::UString(std::u16string_view text) : UString() { Assign(text.data(), static_cast<int>(text.size())); }

UString::UString(const UString& other) noexcept : UString() { attach(other); }

UString::UString(UString&& other) noexcept : m_data(other.m_data) { other.m_data = emptyRep()->chars(); }

UString::~UString() { release(); }

void UString::release() noexcept
{
    Rep* r = rep();
    if (r == emptyRep())
        return;
    // A locked buffer (negative count) is owned by this string alone.
    if (r->refs.load(std::memory_order_relaxed) < 0 || r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        r->~Rep();
        ::operator delete(r);
    }
    // Leaves the string pointing at the empty buffer, so a later call to release does nothing.
    m_data = emptyRep()->chars();
}

void UString::attach(const UString& other) noexcept
{
    Rep* r = other.rep();
    if (r == emptyRep()) {
        m_data = r->chars();
        return;
    }
    // A buffer handed out by GetBuffer may still be written through its raw pointer, so sharing it
    // would let those writes show in this copy.
    if (r->refs.load(std::memory_order_relaxed) < 0) {
        // Not shareable: copy the characters. Allocation failure leaves this string empty.
        try {
            Rep* copy = allocate(r->length);
            std::memcpy(copy->chars(), r->chars(), (static_cast<std::size_t>(r->length) + 1) * sizeof(char16_t));
            copy->length = r->length;
            m_data = copy->chars();
        } catch (...) {
            m_data = emptyRep()->chars();
        }
        return;
    }
    // Relaxed is enough here because other already holds a reference, so the count cannot reach
    // zero during the increment.
    r->refs.fetch_add(1, std::memory_order_relaxed);
    m_data = r->chars();
}

UString& UString::operator=(const UString& other) noexcept
{
    // Comparing character pointers skips both self-assignment and assignment between strings
    // already sharing a buffer.
    if (m_data != other.m_data) {
        release();
        attach(other);
    }
    return *this;
}

UString& UString::operator=(UString&& other) noexcept
{
    if (this != &other) {
        release();
        m_data = other.m_data;
        other.m_data = emptyRep()->chars();
    }
    return *this;
}

UString& UString::operator=(const char16_t* text)
{
    return Assign(text, text ? static_cast<int>(std::char_traits<char16_t>::length(text)) : 0);
}

UString& UString::operator=(std::u16string_view text) { return Assign(text.data(), static_cast<int>(text.size())); }

UString& UString::Assign(const char16_t* text, int length)
{
    // A null pointer or a non-positive length empties the string.
    if (!text || length <= 0) {
        Empty();
        return *this;
    }
    // The source may live inside our own buffer: build the new one before letting go.
    Rep* r = allocate(length);
    std::memcpy(r->chars(), text, static_cast<std::size_t>(length) * sizeof(char16_t));
    r->chars()[length] = 0;
    r->length = length;
    release();
    m_data = r->chars();
    return *this;
}

void UString::Empty() { release(); }

void UString::makeExclusive(int capacity)
{
    Rep* r = rep();
    // A locked buffer (negative count) also counts as exclusive, since only this string owns it.
    const bool exclusive = r != emptyRep() && r->refs.load(std::memory_order_acquire) <= 1;
    if (exclusive && r->capacity >= capacity)
        return;
    const int length = r->length;
    // The new buffer must hold at least the current length, so the copy below cannot overflow.
    int newCapacity = std::max(capacity, length);
    if (exclusive)  // growing: amortise repeated appends
        newCapacity = std::max(newCapacity, r->capacity + r->capacity / 2);
    Rep* n = allocate(newCapacity);
    // Only possible when both capacity and length are zero, where there is nothing to copy.
    if (n == emptyRep())
        return;
    std::memcpy(n->chars(), r->chars(), (static_cast<std::size_t>(length) + 1) * sizeof(char16_t));
    n->length = length;
    release();
    m_data = n->chars();
}

UString& UString::Append(const char16_t* text, int length)
{
    if (!text || length <= 0)
        return *this;
    const int oldLength = GetLength();
    // An empty string shares the static buffer, so the text is simply assigned into a new one.
    if (isEmptyRep())
        return Assign(text, length);
    // text may point into our own buffer, which makeExclusive can move.
    const bool inside = text >= m_data && text <= m_data + oldLength;
    const std::ptrdiff_t offset = inside ? text - m_data : 0;
    makeExclusive(oldLength + length);
    if (inside)
        text = m_data + offset;
    // memmove copes with source and destination in the same buffer, as when a string is appended
    // to itself.
    std::memmove(m_data + oldLength, text, static_cast<std::size_t>(length) * sizeof(char16_t));
    rep()->length = oldLength + length;
    m_data[oldLength + length] = 0;
    return *this;
}

UString& UString::operator+=(const UString& text) { return Append(text.c_str(), text.GetLength()); }
UString& UString::operator+=(const char16_t* text)
{
    return text ? Append(text, static_cast<int>(std::char_traits<char16_t>::length(text))) : *this;
}
UString& UString::operator+=(std::u16string_view text) { return Append(text.data(), static_cast<int>(text.size())); }
UString& UString::operator+=(char16_t c) { return Append(&c, 1); }

UString operator+(const UString& a, std::u16string_view b)
{
    UString r(a);
    r += b;
    return r;
}

char16_t* UString::GetBuffer(int minLength)
{
    // Asking for at least 1 ensures a real buffer: GetBuffer(0) on an empty string still returns
    // writable storage with capacity 1.
    makeExclusive(std::max(minLength, 1));
    // The negative count locks the buffer until ReleaseBuffer, as release and attach expect.
    rep()->refs.store(-1, std::memory_order_relaxed);
    return m_data;
}

void UString::ReleaseBuffer(int newLength)
{
    Rep* r = rep();
    if (r == emptyRep())
        return;
    // A negative length means the caller wrote a zero-terminated string, so the length is measured
    // to its first zero.
    if (newLength < 0)
        newLength = static_cast<int>(std::char_traits<char16_t>::length(m_data));
    // Clamping keeps the terminator inside the allocation.
    newLength = std::min(newLength, r->capacity);
    r->length = newLength;
    m_data[newLength] = 0;
    // Restores a count of 1, making the buffer shareable again.
    r->refs.store(1, std::memory_order_relaxed);
}

UString UString::Mid(int start, int count) const
{
    const int length = GetLength();
    if (start < 0)
        start = 0;
    if (start >= length)
        return UString();
    // Counts that are negative or run past the end are cut to the rest of the string:
    // "hello".Mid(1, 10) gives "ello".
    if (count < 0 || count > length - start)
        count = length - start;
    // The whole string is shared rather than copied.
    if (start == 0 && count == length)
        return *this;
    return UString(m_data + start, count);
}

UString UString::Left(int count) const { return Mid(0, count < 0 ? 0 : count); }

UString UString::Right(int count) const
{
    const int length = GetLength();
    if (count <= 0)
        return UString();
    // A count of at least the length returns the whole string, shared.
    return count >= length ? *this : Mid(length - count, count);
}

bool isWideSpace(char16_t c) noexcept
{
    // Covers space and tab through carriage return; the check below skips the rarer Unicode spaces
    // for every other character under 0x85.
    if (c == u' ' || (c >= 0x09 && c <= 0x0D))
        return true;
    if (c < 0x85)
        return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char16_t foldCase(char16_t c) noexcept
{
    // Folds to upper case, covering only ASCII and Latin-1 letters.
    if (c >= u'a' && c <= u'z')
        return static_cast<char16_t>(c - 32);
    // Latin-1 lower-case letters, except the division sign and y-diaeresis.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return static_cast<char16_t>(c - 32);
    return c;
}

// The inverse of foldCase over the same two ranges, skipping the multiplication sign.
static char16_t lowerCase(char16_t c) noexcept
{
    if (c >= u'A' && c <= u'Z')
        return static_cast<char16_t>(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return static_cast<char16_t>(c + 32);
    return c;
}

bool equalsNoCase(std::u16string_view a, std::u16string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && foldCase(a[i]) != foldCase(b[i]))
            return false;
    return true;
}

UString& UString::MakeUpper()
{
    if (IsEmpty())
        return *this;
    // Detaches a shared buffer before writing in place, so other copies keep their text.
    makeExclusive(GetLength());
    for (int i = 0; i < GetLength(); ++i)
        m_data[i] = foldCase(m_data[i]);
    return *this;
}

UString& UString::MakeLower()
{
    if (IsEmpty())
        return *this;
    makeExclusive(GetLength());
    for (int i = 0; i < GetLength(); ++i)
        m_data[i] = lowerCase(m_data[i]);
    return *this;
}

UString& UString::TrimLeft()
{
    int i = 0;
    while (i < GetLength() && isWideSpace(m_data[i]))
        ++i;
    // The remaining text becomes a new string; a string made only of spaces becomes empty.
    if (i > 0)
        *this = Mid(i);
    return *this;
}

UString& UString::TrimRight()
{
    int n = GetLength();
    while (n > 0 && isWideSpace(m_data[n - 1]))
        --n;
    if (n < GetLength())
        *this = Left(n);
    return *this;
}

UString& UString::Trim() { return TrimRight().TrimLeft(); }

int UString::Find(char16_t c, int start) const noexcept
{
    return Find(std::u16string_view(&c, 1), start);
}

int UString::Find(std::u16string_view sub, int start) const noexcept
{
    // A start equal to the length is allowed: finding an empty substring there returns the length.
    if (start < 0 || start > GetLength())
        return -1;
    const auto pos = view().find(sub, static_cast<std::size_t>(start));
    return pos == std::u16string_view::npos ? -1 : static_cast<int>(pos);
}

int UString::ReverseFind(char16_t c) const noexcept
{
    const auto pos = view().rfind(c);
    return pos == std::u16string_view::npos ? -1 : static_cast<int>(pos);
}

int UString::Replace(std::u16string_view oldText, std::u16string_view newText)
{
    // An empty pattern would match at the same position forever, so nothing is replaced.
    if (oldText.empty())
        return 0;
    const std::u16string_view text = view();
    std::u16string out;
    int count = 0;
    std::size_t from = 0;
    // Matches are found left to right without overlap: replacing "aa" with "b" in "aaa" gives "ba"
    // and a count of 1.
    for (std::size_t pos; (pos = text.find(oldText, from)) != std::u16string_view::npos; from = pos + oldText.size()) {
        out.append(text.substr(from, pos - from));
        out.append(newText);
        ++count;
    }
    // With no match the string is left as it is, still sharing its buffer.
    if (count == 0)
        return 0;
    out.append(text.substr(from));
    *this = std::u16string_view(out);
    return count;
}

int UString::Replace(const char16_t* oldText, const char16_t* newText)
{
    if (!oldText)
        return 0;
    // A null replacement text counts as empty, so the matches are deleted.
    return Replace(std::u16string_view(oldText), std::u16string_view(newText ? newText : u""));
}

int UString::smallestPlaceholder() const noexcept
{
    int smallest = -1;
    // Scans every % followed by a digit and keeps the smallest digit: "%2 then %1" gives 1.
    for (int i = 0; i + 1 < GetLength(); ++i) {
        const char16_t d = m_data[i + 1];
        if (m_data[i] == u'%' && d >= u'0' && d <= u'9' && (smallest < 0 || d - u'0' < smallest))
            smallest = d - u'0';
    }
    return smallest;
}

UString& UString::arg(std::u16string_view value)
{
    const int digit = smallestPlaceholder();
    if (digit < 0)
        return *this;
    const char16_t placeholder[2] = {u'%', static_cast<char16_t>(u'0' + digit)};
    // Every occurrence of that placeholder is replaced: "%1-%2-%1".arg(u"x") gives "x-%2-x".
    Replace(std::u16string_view(placeholder, 2), value);
    return *this;
}

UString& UString::arg(int value) { return arg(UFormat(u"%d", value).view()); }
UString& UString::arg(unsigned int value) { return arg(UFormat(u"%u", value).view()); }
UString& UString::argHex(int value)
{
    return arg(UFormat(u"0x%I64x", static_cast<std::int64_t>(value)).view());
}
UString& UString::arg(const char* multiByte)
{
    return arg(utf8ToUtf16(multiByte ? std::string_view(multiByte) : std::string_view()));
}

int UString::Compare(std::u16string_view other) const noexcept { return view().compare(other); }

int UString::CompareNoCase(std::u16string_view other) const noexcept
{
    const std::u16string_view a = view();
    const std::size_t n = std::min(a.size(), other.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t x = foldCase(a[i]);
        const char16_t y = foldCase(other[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    // With equal folded prefixes, the shorter string sorts first.
    return a.size() == other.size() ? 0 : (a.size() < other.size() ? -1 : 1);
}

std::string UString::toUtf8() const { return utf16ToUtf8(view()); }

UString UString::fromUtf8(std::string_view bytes) { return UString(std::u16string_view(utf8ToUtf16(bytes))); }
