#include "AutoMemory.h"
#include "IAutoRef.h"
#include "LogCapture.h"
#include "UList.h"
#include "UPropertyList.h"
#include "UStrings.h"
#include "Utf.h"

#include <gtest/gtest.h>

namespace {

TEST(UPropertyList, KeysAreCaseInsensitiveAndKeepTheirSpelling)
{
    UPropertyList list;
    EXPECT_EQ(list.setValue(u"TunnelHost", u"gw1"), 1);
    EXPECT_EQ(list.setValue(u"tunnelhost", u"gw2"), 0);
    EXPECT_EQ(list.getCount(), 1);
    EXPECT_EQ(u8(list.getKey(0)), "TunnelHost");
    EXPECT_EQ(u8(list.getValue(u"TUNNELHOST")), "gw2");
    EXPECT_EQ(list.indexOf(u"missing"), -1);
    EXPECT_EQ(u8(list.getValue(u"missing")), "");
    EXPECT_EQ(u8(list.getKey(5)), "");
    EXPECT_EQ(u8(list.getValue(-1)), "");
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
    EXPECT_EQ(list.splitToList(u"  a   b  ", u' ', u"prefix"), 2);
    EXPECT_EQ(u8(list.getValue(u"prefix0")), "b");
    EXPECT_EQ(u8(list.getValue(u"prefix1")), "a");
    EXPECT_EQ(list.splitToList(u"a b c", u' ', u"dns"), 3);
    EXPECT_EQ(u8(list.toString()), "dns0=c\ndns1=b\ndns2=a\n");
    EXPECT_EQ(list.splitToList(u"   ", u' ', u"x"), 0);
    EXPECT_EQ(list.getCount(), 0);
}

TEST(UPropertyList, CopyFromAppendsInOrder)
{
    UPropertyList a;
    a.setValue(u"k1", u"v1");
    UPropertyList b;
    b.setValue(u"k2", u"v2");
    b.setValue(u"k3", u"v3");
    a.copyFrom(b);
    EXPECT_EQ(u8(a.toString()), "k1=v1\nk2=v2\nk3=v3\n");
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
    prefixes.add(u"/my.", 4);
    EXPECT_EQ(prefixes.findPrefixOf(u"/my.logon.php3"), 1);
    EXPECT_EQ(prefixes.findPrefixOf(u"/vdesk/x"), 0);
    EXPECT_EQ(prefixes.findPrefixOf(u"/other"), -1);
    prefixes.add(u"");
    EXPECT_EQ(prefixes.findPrefixOf(u"/other"), 2);
    EXPECT_EQ(prefixes.add(nullptr, 3), -1);
}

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
        EXPECT_EQ(list.addObject(nullptr), -1);
        EXPECT_EQ(list.addObject(new Counted(deaths)), 1);
        auto* kept = new Counted(deaths);
        EXPECT_EQ(list.addObject(kept), 2);
        EXPECT_EQ(list.addObject(new Counted(deaths)), 3);
        EXPECT_EQ(list.removeAt(1), 2);  // removed, not deleted
        EXPECT_EQ(deaths, 0);
        delete kept;
        EXPECT_EQ(list.removeAt(7), 0);
        EXPECT_EQ(list.getAt(2), nullptr);
        EXPECT_NE(list.getAt(1), nullptr);
    }
    EXPECT_EQ(deaths, 3);
}

TEST(AutoMemory, ZeroFilledAndReallocatable)
{
    AutoMemory m(16);
    ASSERT_EQ(m.size(), 16);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(m.get()[i], 0);
    m.malloc(0);
    EXPECT_EQ(m.get(), nullptr);
    EXPECT_EQ(m.size(), 0);
    m.malloc(4);
    EXPECT_EQ(m.size(), 4);
}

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
        UAutoRefPtr<Shared> b = a;
        EXPECT_EQ(a->refCount(), 2);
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
        empty->refCount();
        FAIL() << "no exception";
    } catch (const UException& e) {
        EXPECT_EQ(u8(e.message()), "EXCEPTION - pointer is NULL");
        EXPECT_EQ(u8(e.functionName()), "UAutoRefPtr::operator->()");
    }
    bool deleted = false;
    auto* raw = new Shared(deleted);
    EXPECT_EQ(raw->release(), 0);  // never referenced: logged, not deleted
    EXPECT_FALSE(deleted);
    EXPECT_TRUE(capture.contains("IAutoRef::release(), counter is not > 0, 0\n"));
    raw->addRef();
    raw->addRef();
    delete raw;  // destroyed while referenced
    EXPECT_TRUE(capture.contains("IAutoRef::~IAutoRef(), counter is not 0, 2\n"));
}

} // namespace
