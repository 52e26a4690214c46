// Listing the platform's units and describing component bundles.
#include "tests/audiounits/FakeUnits.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace Platform;
using namespace autest;

namespace {

// Checks the two ways of getting plug-in descriptions: listing the units registered with the
// platform, and reading the AudioComponents array of a bundle's Info.plist. Both give identifiers
// of the form au:type:subtype:manufacturer and split a vendor prefix off the name, but they differ
// when a name is missing. The helpers here build bundles in the temporary folder and look up
// entries by identifier; a pointer from ById points into the list and is valid only while that
// list is unchanged. Output lists start with one blank entry, so that a call which appends instead
// of replacing is noticed.
const PluginDesc* ById(const std::vector<PluginDesc>& list, const std::string& id) {
    for (const auto& d : list)
        if (d.identifier == id) return &d;
    return nullptr;
}

// A bundle whose Contents/Info.plist declares `components` (XML array body).
std::string MakeBundle(const std::string& name, const std::string& audioComponents) {
    const std::string dir = Platform::test::TempRoot() + "/" + name + ".component";
    std::filesystem::create_directories(dir + "/Contents");
    Platform::test::WriteFile(dir + "/Contents/Info.plist",
                              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                              "<key>CFBundleName</key><string>" + name + "</string>" + audioComponents +
                                  "</dict></plist>\n");
    return dir;
}

// nameXml is pasted in as raw XML, so a caller can leave the name out or give it the wrong type.
std::string Entry(const std::string& type, const std::string& subtype, const std::string& manufacturer,
                  const std::string& nameXml) {
    return "<dict><key>type</key><string>" + type + "</string><key>subtype</key><string>" + subtype +
           "</string><key>manufacturer</key><string>" + manufacturer + "</string>" + nameXml + "</dict>";
}

std::string Name(const std::string& n) { return "<key>name</key><string>" + n + "</string>"; }

} // namespace

TEST(AUDiscovery, EnumerationStripsTheVendorPrefixAndSkipsWhatIsNotOffered) {
    // Answers with neither a unit nor an error. That is enough here, as the test reads
    // descriptions and creates nothing.
    auto noop = [](os::InstantiateCompletion done) { done(nullptr, std::nullopt); };
    const struct {
        const char* type;
        const char* subtype;
        std::optional<std::string> name, vendor;
    } registered[] = {
        {"aufx", "dly1", "Acme: Big Delay", "Acme"},
        {"aufx", "dly2", "Big Delay (Acme: edition)", "Acme"},
        {"aumf", "dly3", "Acme: Lone", std::nullopt},
        {"aumu", "dly4", std::nullopt, "Acme"},
        {"augn", "gen1", "Acme: Generator", "Acme"},
        {"auou", "out1", "Acme: Output", "Acme"},
    };
    std::vector<uint64_t> ids;
    for (const auto& r : registered) {
        auto code = [](const char* s) {
            // The first character goes into the top byte, so "aufx" becomes 0x61756678. The cast
            // to uint8_t comes before widening, because a negative char would otherwise set the
            // higher bits.
            return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
                   uint32_t(uint8_t(s[3]));
        };
        ids.push_back(os::RegisterComponent({code(r.type), code(r.subtype), os::FourCC("Acme")}, r.name, r.vendor, noop));
    }

    std::vector<PluginDesc> list{PluginDesc{}};
    EnumerateAudioUnits(list);
    // The built-in units come first, in registration order.
    ASSERT_GE(list.size(), 3u);
    // Index 0 is already a real unit, so the blank entry put into the list beforehand is gone.
    EXPECT_EQ("au:aufx:gain:Mrvt", list[0].identifier);
    EXPECT_EQ("Gain", list[0].name);
    EXPECT_EQ("Morvanta", list[0].vendor);
    EXPECT_EQ("au:aumu:sine:Mrvt", list[1].identifier);
    EXPECT_TRUE(list[1].isInstrument);
    EXPECT_EQ("au:aufx:mono:Mrvt", list[2].identifier);

    const PluginDesc* a = ById(list, "au:aufx:dly1:Acme");
    ASSERT_TRUE(a);
    // "Acme: " is removed because it matches the registered vendor. The next two units keep their
    // full names: in one the vendor stands in the middle of the name, in the other no vendor was
    // registered to compare with.
    EXPECT_EQ("Big Delay", a->name);
    EXPECT_EQ("Acme", a->vendor);
    EXPECT_EQ("au", a->format);
    EXPECT_TRUE(a->path.empty());
    EXPECT_FALSE(a->isInstrument);
    ASSERT_TRUE(ById(list, "au:aufx:dly2:Acme"));
    EXPECT_EQ("Big Delay (Acme: edition)", ById(list, "au:aufx:dly2:Acme")->name);
    const PluginDesc* lone = ById(list, "au:aumf:dly3:Acme");
    ASSERT_TRUE(lone);
    EXPECT_EQ("Acme: Lone", lone->name);
    EXPECT_TRUE(lone->vendor.empty());
    EXPECT_TRUE(lone->isInstrument);
    EXPECT_FALSE(ById(list, "au:aumu:dly4:Acme")); // no name
    // Generators and output units are left out although both have a name and a vendor.
    EXPECT_FALSE(ById(list, "au:augn:gen1:Acme"));
    EXPECT_FALSE(ById(list, "au:auou:out1:Acme"));
    // Registrations live outside this test, so they are taken back by id to keep them out of later
    // listings.
    for (uint64_t id : ids) os::UnregisterComponent(id);
}

TEST(AUDiscovery, BundleDeclarations) {
    // Ten array elements go in and six come out. Dropped are the five-byte type, the generator,
    // the dict whose type is a number and the element that is no dict. A short subtype does not
    // drop its entry; it becomes empty.
    const std::string bundle = MakeBundle(
        "Declared", "<key>AudioComponents</key><array>" + Entry("aufx", "dely", "Acme", Name("Acme: Big Delay")) +
                        Entry("aumu", "solo", "Acme", Name(": Solo")) + Entry("aumf", "abcd", "Acme", Name("A: B: C")) +
                        Entry("aufx", "nonm", "Acme", "") + Entry("aufx", "nnum", "Acme", "<key>name</key><integer>3</integer>") +
                        Entry("aufx ", "skip", "Acme", Name("five-byte type")) +
                        Entry("augn", "genr", "Acme", Name("generator")) +
                        Entry("aufx", "shr", "Acme", Name("short subtype")) +
                        "<dict><key>type</key><integer>1</integer></dict><string>not a dict</string></array>");
    std::vector<PluginDesc> out{PluginDesc{}};
    ASSERT_TRUE(DescribeAudioUnitBundle(bundle, out));
    // The name is split at the first ": ", so "A: B: C" gives vendor "A" and name "B: C", and ":
    // Solo" gives an empty vendor. A name that is missing or not a string is replaced by the
    // subtype, whereas the platform listing skips a unit without a name.
    const struct {
        std::string identifier, name, vendor;
        bool instrument;
    } expected[] = {
        {"au:aufx:dely:Acme", "Big Delay", "Acme", false}, {"au:aumu:solo:Acme", "Solo", "", true},
        {"au:aumf:abcd:Acme", "B: C", "A", true},          {"au:aufx:nonm:Acme", "nonm", "", false},
        {"au:aufx:nnum:Acme", "nnum", "", false},          {"au:aufx::Acme", "short subtype", "", false},
    };
    ASSERT_EQ(std::size(expected), out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(expected[i].identifier, out[i].identifier);
        EXPECT_EQ(expected[i].name, out[i].name);
        EXPECT_EQ(expected[i].vendor, out[i].vendor);
        EXPECT_EQ(expected[i].instrument, out[i].isInstrument);
        EXPECT_EQ("au", out[i].format);
    }
    // The identifier with an empty subtype is listed but cannot be created.
    PluginHandle* h = PluginCreate(out.back(), 48000.0, 256);
    std::string error;
    // Creation still hands back a handle; the failure and its text arrive through the poll, and
    // the handle has to be destroyed all the same.
    EXPECT_EQ(kPluginStatusFailed, PluginPoll(h, error));
    EXPECT_EQ("unsupported plugin format: au", error);
    PluginDestroy(h);
}

TEST(AUDiscovery, BundlesThatDeclareNothingUsable) {
    // The three bodies stand for no key at all, a key of the wrong type, and a proper array in
    // which no entry is usable. All of them give false and an empty list.
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"NoComponents", ""},
        {"DictNotArray", "<key>AudioComponents</key><dict/>"},
        {"AllSkipped", "<key>AudioComponents</key><array>" + Entry("augn", "genr", "Acme", Name("g")) + "</array>"},
    };
    for (const auto& c : cases) {
        std::vector<PluginDesc> out{PluginDesc{}};
        EXPECT_FALSE(DescribeAudioUnitBundle(MakeBundle(c.name, c.body), out)) << c.name;
        EXPECT_TRUE(out.empty());
    }
    std::vector<PluginDesc> out{PluginDesc{}};
    EXPECT_FALSE(DescribeAudioUnitBundle(Platform::test::TempRoot() + "/missing.component", out));
    EXPECT_TRUE(out.empty());
    // Here the path exists and has the right extension but is a plain file, so there is no
    // Contents folder to look into.
    Platform::test::WriteFile(Platform::test::TempRoot() + "/Broken.component", "not a folder");
    EXPECT_FALSE(DescribeAudioUnitBundle(Platform::test::TempRoot() + "/Broken.component", out));
}
