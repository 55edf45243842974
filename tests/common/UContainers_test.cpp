/*
 * Checks the shared container and ownership helpers. UPropertyList is an ordered, case-insensitive
 * keyed list with typed readers, a line parser and a splitter. UStrings splits text and finds
 * prefixes, UList owns its UObject items, AutoMemory is a zero-filled buffer, and UAutoRefPtr with
 * IAutoRef counts references. Each test builds only local objects, so no test relies on state left
 * by another. The Counted and Shared helpers report their destruction through a counter or flag
 * owned by the test, which shows exactly when a container or smart pointer deletes an item. Lines
 * logged on bad reference counts are caught with ScopedLogCapture and matched by text.
 */
#include "AutoMemory.h"
#include "IAutoRef.h"
#include "LogCapture.h"
#include "UList.h"
#include "UPropertyList.h"
#include "UStrings.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

TEST(UPropertyList, KeysAreCaseInsensitiveAndKeepTheirSpelling)
{
    UPropertyList list;
    // setValue returns 1 when it adds a new key and 0 when it only replaces the value of an
    // existing one.
    EXPECT_EQ(list.setValue(u"TunnelHost", u"gw1"), 1);
    // Replacing through another spelling changes the value but not the stored key, so getKey(0)
    // still gives the first spelling "TunnelHost".
    EXPECT_EQ(list.setValue(u"tunnelhost", u"gw2"), 0);
    EXPECT_EQ(list.getCount(), 1);
    EXPECT_EQ(u8(list.getKey(0)), "TunnelHost");
    EXPECT_EQ(u8(list.getValue(u"TUNNELHOST")), "gw2");
    // A missing key, an index past the end or a negative index gives -1 from indexOf and an empty
    // string from the readers, never an error.
    EXPECT_EQ(list.indexOf(u"missing"), -1);
    EXPECT_EQ(u8(list.getValue(u"missing")), "");
    EXPECT_EQ(u8(list.getKey(5)), "");
    EXPECT_EQ(u8(list.getValue(-1)), "");
}

// Every typed reading of a value goes through the same number rule; the key is found ignoring
// case, and a missing key reads like a bad value.
TEST(UPropertyList, TypedReadersShareOneRuleForABadValue)
{
    using Int = std::optional<int>;
    using U32 = std::optional<std::uint32_t>;
    // A std::nullopt in a row means that reader reports a bad value. For example, "65536" fits int
    // and uint32 but not the 0xFFFF bound, so only asPort fails. "2147483648" is past INT_MAX, so
    // getInt fails and getInt(key, 99) falls back to 99, while getUnsigned still reads it.
    // "4294967296" is past UINT32_MAX, so every reader fails.
    struct Case {
        const char16_t* value;  // null: key absent
        Int asInt;              // getInt(key)
        int orDefault;          // getInt(key, 99)
        Int inRange;            // getInt(key, 0, 10)
        U32 asPort;             // getUnsigned(key, 0xFFFF)
        U32 asUnsigned;         // getUnsigned(key)
    } cases[] = {
        {u"7", 7, 7, 7, 7u, 7u},
        {u" 7 ", 7, 7, 7, 7u, 7u},
        {u"+7", 7, 7, 7, 7u, 7u},
        {u"07", 7, 7, 7, 7u, 7u},
        {u"-7", -7, -7, std::nullopt, std::nullopt, std::nullopt},
        {u"11", 11, 11, std::nullopt, 11u, 11u},
        {u"65536", 65536, 65536, std::nullopt, std::nullopt, 65536u},
        {u"2147483648", std::nullopt, 99, std::nullopt, std::nullopt, 2147483648u},
        {u"4294967296", std::nullopt, 99, std::nullopt, std::nullopt, std::nullopt},
        {u"7x", std::nullopt, 99, std::nullopt, std::nullopt, std::nullopt},
        {u"yes", std::nullopt, 99, std::nullopt, std::nullopt, std::nullopt},
        {u"", std::nullopt, 99, std::nullopt, std::nullopt, std::nullopt},
        {nullptr, std::nullopt, 99, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        UPropertyList list;
        // An unrelated key is stored first, so each reader must really look up "Number" by key
        // instead of taking the only item.
        list.setValue(u"Other", u"1");
        if (c.value)
            list.setValue(u"Number", c.value);
        const std::string name = c.value ? "\"" + u8(c.value) + "\"" : "absent";
        EXPECT_EQ(list.getInt(u"NUMBER"), c.asInt) << name;
        EXPECT_EQ(list.getInt(u"number", 99), c.orDefault) << name;
        EXPECT_EQ(list.getInt(u"Number", 0, 10), c.inRange) << name;
        EXPECT_EQ(list.getUnsigned(u"Number", 0xFFFF), c.asPort) << name;
        EXPECT_EQ(list.getUnsigned(u"Number"), c.asUnsigned) << name;
    }
}

TEST(UPropertyList, ParseKeepsTheFirstOccurrenceOfAKey)
{
    UPropertyList list;
    EXPECT_EQ(list.parse(u"A: 1\r\nB:2\nA: 3\nno colon here\n  \nurl: http://x:80/"), 4);
    EXPECT_EQ(u8(list.getValue(u"A")), "1");
    EXPECT_EQ(u8(list.getValue(u"B")), "2");
    EXPECT_EQ(u8(list.getValue(u"no colon here")), "");
    EXPECT_EQ(u8(list.getValue(u"url")), "http://x:80/");
    EXPECT_EQ(list.parse(u""), 0);
}

TEST(UPropertyList, SplitToListCountsFromTheEnd)
{
    UPropertyList list;
    // Pieces are numbered from the last one, so "  a   b  " gives prefix0=b and prefix1=a. Runs of
    // separators and blanks at either end make no pieces.
    EXPECT_EQ(list.splitToList(u"  a   b  ", u' ', u"prefix"), 2);
    EXPECT_EQ(u8(list.getValue(u"prefix0")), "b");
    EXPECT_EQ(u8(list.getValue(u"prefix1")), "a");
    // Each call replaces the previous contents, so the list holds only the three dns items and the
    // blank text after it leaves nothing.
    EXPECT_EQ(list.splitToList(u"a b c", u' ', u"dns"), 3);
    EXPECT_EQ(u8(list.toString()), "dns0=c\ndns1=b\ndns2=a\n");
    EXPECT_EQ(list.splitToList(u"   ", u' ', u"x"), 0);
    EXPECT_EQ(list.getCount(), 0);
}

struct SplitCase {
    const char16_t* text;
    char16_t separator;
    const char* list;  // toString of the result
};

TEST(UPropertyList, SplitToListSkipsBlankPiecesWhateverTheSeparator)
{
    // Each piece is trimmed and dropped if nothing is left, so " , " between commas adds nothing,
    // while a blank inside a piece, as in "b c", stays.
    const SplitCase cases[] = {
        {u"one", u' ', "p0=one\n"},
        {u" a , , b ,", u',', "p0=b\np1=a\n"},
        {u"a \n \n b", u'\n', "p0=b\np1=a\n"},
        {u"\ta\t\tb c\t", u'\t', "p0=b c\np1=a\n"},
        {u",,,", u',', ""},
        {u"x,", u',', "p0=x\n"},
        {u",x", u',', "p0=x\n"},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(u8(UString(c.text)));
        UPropertyList list;
        // A stale item is stored first, so each case also proves that splitToList empties the list
        // before it adds.
        list.setValue(u"stale", u"1");
        list.splitToList(c.text, c.separator, u"p");
        EXPECT_EQ(u8(list.toString()), c.list);
        EXPECT_EQ(list.indexOf(u"stale"), -1);
    }
}

// Lists from the gateway can be long. The results are checked item by item; that the whole test
// finishes at all depends on inserts and lookups that do not scan the list.
TEST(UPropertyList, LongListsKeepOrderFirstWinsAndCaseInsensitivity)
{
    constexpr int n = 100000;
    // The Latin-1 letters fold too: e-acute matches E-acute.
    auto key = [](int i) { return UFormat(u"Res\u00e9%d", i); };
    // otherCase flips the case of every letter of key(i), so indexOf through it finds item i only
    // if every letter is folded.
    auto otherCase = [](int i) { return UFormat(u"rES\u00c9%d", i); };

    UPropertyList list;
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(list.setValue(key(i), UFormat(u"v%d", i)), 1) << i;
    ASSERT_EQ(list.getCount(), n);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(list.indexOf(otherCase(i)), i);
        ASSERT_EQ(u8(list.getKey(i)), u8(key(i)));
    }
    // Neither the bare prefix nor key(n) was ever added, so both must miss even with n items
    // present.
    EXPECT_EQ(list.indexOf(u"Res\u00e9"), -1);
    EXPECT_EQ(list.indexOf(key(n)), -1);

    // Replacing through another spelling keeps the item, its place and its key.
    for (int i = 0; i < n; i += 2)
        ASSERT_EQ(list.setValue(otherCase(i), u"w"), 0);
    EXPECT_EQ(list.getCount(), n);
    EXPECT_EQ(u8(list.getKey(4)), u8(key(4)));
    EXPECT_EQ(u8(list.getValue(4)), "w");
    EXPECT_EQ(u8(list.getValue(5)), "v5");

    // Appended duplicates: the first of each key stays the one found and the one set.
    list.copyFrom(list);
    ASSERT_EQ(list.getCount(), 2 * n);
    EXPECT_EQ(list.indexOf(key(n - 1)), n - 1);
    EXPECT_EQ(u8(list.getKey(n + 7)), u8(key(7)));
    EXPECT_EQ(list.setValue(key(7), u"x"), 0);
    EXPECT_EQ(u8(list.getValue(7)), "x");
    EXPECT_EQ(u8(list.getValue(n + 7)), "v7");

    // A copy has its own index; clearing it leaves the original whole.
    UPropertyList copy = list;
    // The copy answers lookups by itself; clearing and refilling it below moves key(1) to index 0
    // in the copy only.
    EXPECT_EQ(copy.indexOf(otherCase(n / 2)), n / 2);
    copy.clear();
    EXPECT_EQ(copy.indexOf(key(1)), -1);
    EXPECT_EQ(copy.setValue(key(1), u"again"), 1);
    EXPECT_EQ(copy.indexOf(key(1)), 0);
    EXPECT_EQ(list.indexOf(key(1)), 1);

    // splitToList and parse replace the list and its index.
    UString words;
    // Words are separated by two blanks, so the split must also skip the empty piece between them.
    // Numbering from the end makes dns0 hold the last word.
    for (int i = 0; i < n; ++i) {
        words += UFormat(u"w%d", i);
        words += u"  ";
    }
    ASSERT_EQ(list.splitToList(words, u' ', u"dns"), n);
    EXPECT_EQ(list.indexOf(key(1)), -1);
    EXPECT_EQ(u8(list.getValue(u"DNS0")), "w" + std::to_string(n - 1));
    EXPECT_EQ(u8(list.getValue(UFormat(u"dns%d", n - 1))), "w0");
    EXPECT_EQ(list.indexOf(UFormat(u"DNS%d", n / 3)), n / 3);

    UString lines;
    for (int i = 0; i < n; ++i)
        lines += UFormat(u"K%d: first%d\n", i % (n / 2), i);
    ASSERT_EQ(list.parse(lines), n / 2);
    EXPECT_EQ(list.indexOf(u"dns0"), -1);
    // A step of 997 samples keys spread over the whole list.
    for (int i = 0; i < n / 2; i += 997)
        EXPECT_EQ(u8(list.getValue(UFormat(u"k%d", i))), "first" + std::to_string(i));
}

TEST(UPropertyList, CopyFromAppendsInOrder)
{
    UPropertyList a;
    a.setValue(u"k1", u"v1");
    UPropertyList b;
    b.setValue(u"k2", u"v2");
    b.setValue(u"k3", u"v3");
    // copyFrom appends b's items after a's own, keeping b's order.
    a.copyFrom(b);
    EXPECT_EQ(u8(a.toString()), "k1=v1\nk2=v2\nk3=v3\n");
    // Copying a into itself appends its three items again, giving 6.
    a.copyFrom(a);
    EXPECT_EQ(a.getCount(), 6);
}

TEST(UStrings, SplitsTrimsAndFindsPrefixes)
{
    UStrings parts(u"10.0.0.0 / 8", u'/');
    ASSERT_EQ(parts.getCount(), 2);
    EXPECT_EQ(u8(parts.getAt(0)), "10.0.0.0");
    EXPECT_EQ(u8(parts.getAt(1)), "8");
    EXPECT_EQ(UStrings(u"a//b/", u'/').getCount(), 2);
    EXPECT_EQ(UStrings(u"", u'/').getCount(), 0);

    UStrings prefixes;
    prefixes.add(u"/vdesk/");
    // The length argument stores only the first 4 characters. findPrefixOf returns the index of a
    // stored string that starts the text, or -1.
    prefixes.add(u"/my.", 4);
    EXPECT_EQ(prefixes.findPrefixOf(u"/my.logon.php3"), 1);
    EXPECT_EQ(prefixes.findPrefixOf(u"/vdesk/x"), 0);
    EXPECT_EQ(prefixes.findPrefixOf(u"/other"), -1);
    // An empty stored string is a prefix of any text, so "/other" now matches at index 2. A null
    // string is refused with -1.
    prefixes.add(u"");
    EXPECT_EQ(prefixes.findPrefixOf(u"/other"), 2);
    EXPECT_EQ(prefixes.add(nullptr, 3), -1);
}

// Counted increments the test's counter when it is destroyed, so the test can count the deletions
// UList makes.
struct Counted : UObject {
    explicit Counted(int& deaths) : deaths(deaths) {}
    ~Counted() override { ++deaths; }
    int& deaths;
};

TEST(UList, OwnsItsItems)
{
    int deaths = 0;
    {
        UList list;
        // addObject refuses null with -1 and otherwise returns the new count.
        EXPECT_EQ(list.addObject(nullptr), -1);
        EXPECT_EQ(list.addObject(new Counted(deaths)), 1);
        auto* kept = new Counted(deaths);
        EXPECT_EQ(list.addObject(kept), 2);
        EXPECT_EQ(list.addObject(new Counted(deaths)), 3);
        // removeAt returns the remaining count and leaves the removed item alive, so the test owns
        // kept and deletes it itself. An index past the end returns 0.
        EXPECT_EQ(list.removeAt(1), 2);  // removed, not deleted
        EXPECT_EQ(deaths, 0);
        delete kept;
        EXPECT_EQ(list.removeAt(7), 0);
        EXPECT_EQ(list.getAt(2), nullptr);
        EXPECT_NE(list.getAt(1), nullptr);
    }
    // Leaving the scope deletes the list's two remaining items; with kept that makes 3.
    EXPECT_EQ(deaths, 3);
}

TEST(AutoMemory, ZeroFilledAndReallocatable)
{
    // AutoMemory(16) gives 16 zeroed bytes.
    AutoMemory m(16);
    ASSERT_EQ(m.size(), 16);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(m.get()[i], 0);
    // malloc(0) leaves no buffer and size 0; a later malloc gives a buffer of the new size.
    m.malloc(0);
    EXPECT_EQ(m.get(), nullptr);
    EXPECT_EQ(m.size(), 0);
    m.malloc(4);
    EXPECT_EQ(m.size(), 4);
}

// Shared sets the test's flag in its destructor, which shows when the last reference went away.
struct Shared : IAutoRef<Shared> {
    explicit Shared(bool& deleted) : deleted(deleted) {}
    ~Shared() override { deleted = true; }
    bool& deleted;
};

TEST(UAutoRefPtr, LastReferenceDeletes)
{
    bool deleted = false;
    {
        UAutoRefPtr<Shared> a(new Shared(deleted));
        EXPECT_EQ(a->refCount(), 1);
        // Copying adds a reference, so the count reaches 2.
        UAutoRefPtr<Shared> b = a;
        EXPECT_EQ(a->refCount(), 2);
        // Moving hands b's reference to c without changing the count. After a.reset() only c holds
        // the object, until the scope ends.
        UAutoRefPtr<Shared> c = std::move(b);
        EXPECT_EQ(a->refCount(), 2);
        a.reset();
        EXPECT_FALSE(deleted);
    }
    EXPECT_TRUE(deleted);
}

TEST(UAutoRefPtr, NullAccessRaisesAndBadReleaseIsLogged)
{
    testsupport::ScopedLogCapture capture(2);
    UAutoRefPtr<Shared> empty;
    try {
        // operator-> on an empty pointer raises UException instead of dereferencing null.
        empty->refCount();
        FAIL() << "no exception";
    } catch (const UException& e) {
        EXPECT_EQ(u8(e.message()), "EXCEPTION - pointer is NULL");
        EXPECT_EQ(u8(e.functionName()), "UAutoRefPtr::operator->()");
    }
    bool deleted = false;
    auto* raw = new Shared(deleted);
    // release on a count of 0 logs the count and returns 0 without deleting.
    EXPECT_EQ(raw->release(), 0);  // never referenced: logged, not deleted
    EXPECT_FALSE(deleted);
    EXPECT_TRUE(capture.contains("IAutoRef::release(), counter is not > 0, 0\n"));
    raw->addRef();
    raw->addRef();
    // Deleting while the count is 2 is logged by the destructor, but the object is still
    // destroyed.
    delete raw;  // destroyed while referenced
    EXPECT_TRUE(capture.contains("IAutoRef::~IAutoRef(), counter is not 0, 2\n"));
}

} // namespace
