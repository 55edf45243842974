// The in-memory string resource maps tests install in place of gettext.

#include "FakeResourceLoader.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <memory>

using namespace platform;
using platform::fake::FakeResourceMaps;

namespace {

TEST(FakeResourceMaps, AnswersPerMapAndEmptyForWhatIsNotSet)
{
    auto maps = std::make_shared<FakeResourceMaps>();
    maps->set(u"A/errors", u"key", u"text of A");
    maps->set(u"B/errors", u"key", u"text of B");
    const auto a = maps->loader(u"A/errors");

    struct Case {
        ResourceLoader* loader;
        std::u16string_view key;
        const char* expected;
    };
    const auto b = maps->loader(u"B/errors");
    const auto none = maps->loader(u"C/errors");
    // Each loader answers from the map it was made for; a key not set there, or a map never set,
    // gives an empty string, and every GetString is recorded as a lookup, four here.
    for (const Case& c : {Case{a.get(), u"key", "text of A"}, Case{b.get(), u"key", "text of B"},
                          Case{a.get(), u"other", ""}, Case{none.get(), u"key", ""}}) {
        SCOPED_TRACE(u8(c.key));
        EXPECT_EQ(u8(c.loader->GetString(c.key)), c.expected);
    }
    EXPECT_EQ(maps->lookups().size(), 4u);
}

TEST(FakeResourceMaps, InstalledLoadersSeeLaterChanges)
{
    auto maps = std::make_shared<FakeResourceMaps>();
    // install makes the fake the process-wide loader factory and returns the factory it replaced,
    // which is put back at the end of the test.
    const ResourceLoaderFactory previous = maps->install();
    const auto loader = createResourceLoader(u"M");
    EXPECT_EQ(u8(loader->GetString(u"k")), "");
    // The loader made before this set still sees the new text, so a loader reads the maps on each
    // call.
    maps->set(u"M", u"k", u"v");
    EXPECT_EQ(u8(loader->GetString(u"k")), "v");
    setResourceLoaderFactory(previous);

    const auto lookups = maps->lookups();
    ASSERT_EQ(lookups.size(), 2u);
    EXPECT_EQ(u8(lookups[1].mapName), "M");
    EXPECT_EQ(u8(lookups[1].key), "k");
}

TEST(FakeResourceMaps, NoFactoryInstalledIsAnError)
{
    // With an empty factory, creating a loader throws PlatformException; the previous factory is
    // restored afterwards.
    const ResourceLoaderFactory previous = setResourceLoaderFactory({});
    EXPECT_THROW(createResourceLoader(u"M"), PlatformException);
    setResourceLoaderFactory(previous);
}

} // namespace
