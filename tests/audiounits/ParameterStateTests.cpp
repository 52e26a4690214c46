// Parameters, learn and state of Audio Unit instances, and the keyed archive
// under them.
#include "tests/audiounits/FakeUnits.h"

#include "platform/core/Base64.h"
#include "platform/os/plist/PropertyList.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

using namespace Platform;
using namespace autest;

namespace {

// Each parameter is an edge case: a range of zero width, a minimum above the maximum, a missing
// display name, and a display name that is present but empty.
FakeConfig WithParams() {
    FakeConfig c;
    c.params = {
        {10, "flat", std::string("Flat"), 5.0f, 5.0f, 5.0f, std::string("dB")},
        {11, "upside", std::string("Upside"), 10.0f, 0.0f, 3.0f, std::nullopt},
        {12, "gain", std::nullopt, 0.0f, 2.0f, 1.0f, std::nullopt},
        {13, "", std::string(""), -1.0f, 1.0f, 0.0f, std::nullopt},
    };
    return c;
}

// Binary keyed archives built by hand, for the reader's refusals.
std::string ToBin(plist_t top) {
    // Takes ownership of the tree and frees it. The bytes are copied with their length because a
    // binary list contains zero bytes.
    char* out = nullptr;
    uint32_t n = 0;
    plist_to_bin(top, &out, &n);
    std::string bytes(out, n);
    plist_to_bin_free(out);
    plist_free(top);
    return bytes;
}

plist_t Class(const char* name) {
    plist_t c = plist_new_dict();
    plist_dict_set_item(c, "$classname", plist_new_string(name));
    return c;
}

// An archive with the given objects ("$null" is prepended) and root uid.
std::string Archive(std::vector<plist_t> objects, uint64_t root, const char* archiver = "NSKeyedArchiver") {
    // Since "$null" takes uid 0, the first object passed has uid 1, the second uid 2 and so on;
    // the cases count on this. The objects become part of the tree, so ToBin frees them as well
    // and a caller must not use them again.
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "$archiver", plist_new_string(archiver));
    plist_dict_set_item(top, "$version", plist_new_uint(100000));
    plist_t t = plist_new_dict();
    plist_dict_set_item(t, "root", plist_new_uid(root));
    plist_dict_set_item(top, "$top", t);
    plist_t arr = plist_new_array();
    plist_array_append_item(arr, plist_new_string("$null"));
    for (plist_t o : objects) plist_array_append_item(arr, o);
    plist_dict_set_item(top, "$objects", arr);
    return ToBin(top);
}

// Items and class are uids into the archive's object table. They are not checked here, which lets
// a case point outside the table or back at the object itself.
plist_t ArrayObject(std::vector<uint64_t> items, uint64_t cls) {
    plist_t d = plist_new_dict();
    plist_t a = plist_new_array();
    for (uint64_t i : items) plist_array_append_item(a, plist_new_uid(i));
    plist_dict_set_item(d, "NS.objects", a);
    plist_dict_set_item(d, "$class", plist_new_uid(cls));
    return d;
}

plist_t DictObject(std::vector<uint64_t> keys, std::vector<uint64_t> values, uint64_t cls) {
    // A dictionary is an array of values plus a parallel array of keys, paired by position. The
    // two lengths may differ on purpose.
    plist_t d = ArrayObject(values, cls);
    plist_t k = plist_new_array();
    for (uint64_t i : keys) plist_array_append_item(k, plist_new_uid(i));
    plist_dict_set_item(d, "NS.keys", k);
    return d;
}

// A binary property list written byte by byte, for shapes libplist itself
// cannot write (it recurses): each object is its marker and payload, with
// references as four-byte object numbers.
std::string Be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string RawList(const std::vector<std::string>& objects) {
    // Offsets count from the start of the data, so the first object, right behind the eight-byte
    // header, is at 8.
    std::string out = "bplist00", table;
    for (const std::string& o : objects) {
        table += Be32(static_cast<uint32_t>(out.size()));
        out += o;
    }
    const uint64_t tableAt = out.size();
    out += table;
    // The trailer is 32 bytes: six zeros, two sizes of one byte each, then three big-endian 64-bit
    // numbers, namely the object count, the top object (0) and the position of the offset table.
    std::string trailer(6, '\0');
    trailer += char(4); // offset size
    trailer += char(4); // reference size
    for (uint64_t v : {uint64_t(objects.size()), uint64_t(0), tableAt})
        for (int i = 7; i >= 0; --i) trailer += char(v >> (8 * i));
    return out + trailer;
}
std::string Container(char marker, uint32_t count, const std::string& refs) {
    // A marker whose low half is F says that the count follows as an integer object; 0x12
    // introduces one of four bytes.
    return std::string(1, marker) + "\x12" + Be32(count) + refs;
}
// Arrays nested `levels` deep around one string.
std::string DeepList(int levels) {
    std::vector<std::string> objects;
    // Object i refers to object i + 1. With two levels, object 0 holds 1, and 1 holds 2, which is
    // the string.
    for (int i = 0; i < levels; ++i) objects.push_back(Container('\xAF', 1, Be32(static_cast<uint32_t>(i + 1))));
    // 0x51 marks an ASCII string of length one. The escape ends at the x, which is not a hex
    // digit.
    objects.push_back("\x51x");
    return RawList(objects);
}

std::string WriteTemp(const std::string& name, const std::string& bytes) {
    // HOME has to be set, because a std::string cannot be built from a null pointer. A file of the
    // same name is overwritten, and it is not removed afterwards.
    const std::string path = std::string(std::getenv("HOME")) + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

} // namespace

TEST(AUParameters, DescriptionsAndValues) {
    FakeComponent fake("parm", WithParams());
    PluginHandle* h = CreateReady(fake.Desc());
    ASSERT_EQ(4, PluginParameterCount(h));
    const struct {
        int index;
        uint64_t address;
        std::string name, unit;
        float minValue, maxValue, value;
    } cases[] = {
        {0, 10, "Flat", "dB", 5.0f, 6.0f, 5.0f},
        {1, 11, "Upside", "", 10.0f, 11.0f, 3.0f},
        {2, 12, "gain", "", 0.0f, 2.0f, 1.0f},
        {3, 13, "", "", -1.0f, 1.0f, 0.0f},
    };
    for (const auto& c : cases) {
        PluginParamInfo info, byAddress;
        ASSERT_TRUE(PluginParameterInfo(h, c.index, info));
        EXPECT_EQ(c.address, info.address);
        EXPECT_EQ(c.name, info.name);
        EXPECT_EQ(c.unit, info.unit);
        EXPECT_EQ(c.minValue, info.minValue);
        EXPECT_EQ(c.maxValue, info.maxValue);
        EXPECT_EQ(c.value, info.value);
        ASSERT_TRUE(PluginParameterInfoByAddress(h, c.address, byAddress));
        EXPECT_EQ(info.name, byAddress.name);
    }
    // A failed lookup must not write to the caller's struct, whether the index is too low, too
    // high or the address is unknown.
    PluginParamInfo untouched;
    untouched.name = "keep";
    EXPECT_FALSE(PluginParameterInfo(h, -1, untouched));
    EXPECT_FALSE(PluginParameterInfo(h, 4, untouched));
    EXPECT_FALSE(PluginParameterInfoByAddress(h, 99, untouched));
    EXPECT_EQ("keep", untouched.name);

    PluginSetParameter(h, 12, 1.5f);
    PluginSetParameter(h, 99, 1.5f); // no such parameter: nothing happens
    float v = -7.0f;
    EXPECT_TRUE(PluginGetParameter(h, 12, v));
    EXPECT_EQ(1.5f, v);
    // A value no parameter has here, so that a write by the failing call below would show.
    v = -7.0f;
    EXPECT_FALSE(PluginGetParameter(h, 99, v));
    EXPECT_EQ(-7.0f, v);
    PluginDestroy(h);

    // A unit without a parameter tree has no parameters.
    PluginHandle* mono = CreateReady(ReferenceDesc(os::kReferenceMono));
    EXPECT_EQ(0, PluginParameterCount(mono));
    PluginParamInfo info;
    EXPECT_FALSE(PluginParameterInfo(mono, 0, info));
    PluginDestroy(mono);
}

TEST(AULearn, ReportsTheUnitsOwnChangesFromAnyThread) {
    FakeComponent fake("lern", WithParams());
    PluginHandle* h = CreateReady(fake.Desc());
    // The shared pointer from Unit() is gone after this statement; the tree stays valid because
    // the handle keeps the unit alive until it is destroyed.
    os::ParameterTree* tree = fake.Unit()->Tree();
    uint64_t address = 0;

    PluginBeginLearn(h);
    PluginSetParameter(h, 12, 0.3f); // the application's own change
    // A change made through the facade is not reported, or the application would learn from its
    // own automation.
    EXPECT_FALSE(PluginPollLearned(h, address));
    // The plug-in's editor moves two parameters on a thread of its own.
    std::thread editor([&] {
        tree->SetValue(*tree->ParameterWithAddress(10), 5.0f);
        tree->SetValue(*tree->ParameterWithAddress(11), 4.0f);
    });
    editor.join();
    EXPECT_TRUE(PluginPollLearned(h, address));
    EXPECT_EQ(11u, address); // the latest one
    // Reading the address consumes it, so one move is reported once.
    EXPECT_FALSE(PluginPollLearned(h, address));

    // This change happens while learning but is not polled in time, and ending the learn discards
    // it.
    tree->SetValue(*tree->ParameterWithAddress(12), 0.1f);
    PluginEndLearn(h);
    EXPECT_FALSE(PluginPollLearned(h, address));
    tree->SetValue(*tree->ParameterWithAddress(12), 0.2f); // not learning
    PluginBeginLearn(h);
    // Starting again brings back neither the discarded change nor the one made in between.
    EXPECT_FALSE(PluginPollLearned(h, address));
    PluginDestroy(h);
}

TEST(AUState, SaveAndRestoreRoundTrip) {
    PluginHandle* h = CreateReady(ReferenceDesc(os::kReferenceGain));
    PluginSetParameter(h, 0, 0.25f);
    std::string state = "stale";
    ASSERT_TRUE(PluginSaveState(h, state));
    // The saved text is one unbroken run of Base64, without line breaks or spaces.
    EXPECT_EQ(std::string::npos, state.find_first_of("\r\n "));
    std::string bytes;
    ASSERT_TRUE(core::Base64Decode(state, bytes));
    // The search is limited to position 0, so this checks that the bytes start with the binary
    // list header.
    EXPECT_EQ(0u, bytes.rfind("bplist00", 0));

    // Moves the parameter away from the saved value, so that reading 0.25 back must come from the
    // restore.
    PluginSetParameter(h, 0, 1.75f);
    ASSERT_TRUE(PluginRestoreState(h, state));
    float v = 0;
    ASSERT_TRUE(PluginGetParameter(h, 0, v));
    EXPECT_EQ(0.25f, v);

    // The string restores into a second instance too.
    PluginHandle* other = CreateReady(ReferenceDesc(os::kReferenceGain));
    ASSERT_TRUE(PluginRestoreState(other, state));
    ASSERT_TRUE(PluginGetParameter(other, 0, v));
    EXPECT_EQ(0.25f, v);
    PluginDestroy(other);

    // Refusals leave the state as it was.
    for (const std::string& bad : {state + "\n", std::string("!!!!"), core::Base64Encode("bplist00garbage")}) {
        // The three cases fail at different points: a good state with a newline added and
        // characters outside the alphabet do not pass as Base64, while the last one decodes but is
        // no property list.
        EXPECT_FALSE(PluginRestoreState(h, bad));
    }
    ASSERT_TRUE(PluginGetParameter(h, 0, v));
    EXPECT_EQ(0.25f, v);
    PluginDestroy(h);
}

TEST(AUState, EveryPropertyListKindSurvivesTheArchive) {
    os::PropertyValue root;
    root.Set("text", os::PropertyValue::String("h\xC3\xA9llo"));
    root.Set("int", os::PropertyValue::Integer(-42));
    // 2 to the 40th does not fit in 32 bits, so a narrowed integer would show.
    root.Set("big", os::PropertyValue::Integer(int64_t(1) << 40));
    root.Set("real", os::PropertyValue::Real(0.125));
    root.Set("yes", os::PropertyValue::Boolean(true));
    // The length is given because the data starts with a zero byte, which would otherwise end it
    // at once.
    root.Set("data", os::PropertyValue::Data(std::string("\0\1\2", 3)));
    root.Set("date", os::PropertyValue::Date(12345.5));
    os::PropertyValue nested;
    nested.Set("inner", os::PropertyValue::Array({os::PropertyValue::String("a"), os::PropertyValue::Integer(1)}));
    root.Set("nested", nested);
    // An empty array has to come back as an entry with no items, not vanish.
    root.Set("empty", os::PropertyValue::Array());
    std::string bytes, error;
    ASSERT_TRUE(os::KeyedArchiveEncode(root, bytes, error));
    os::PropertyValue back;
    ASSERT_TRUE(os::KeyedArchiveDecode(bytes, back, error)) << error;
    EXPECT_TRUE(back == root);
}

// Uid 0 is "$null", so a single class object has uid 1 and the container after it uid 2, which
// most rows name as the root. The cycle row's dictionary holds uid 2, itself, as its value. The
// one row that restores shows that the helpers build archives the reader accepts, so the refusals
// around it come from what each row changes.
TEST(AUState, HostileArchivesAreRefused) {
    // Objects: 1 NSArray class, 2 NSDictionary class, then the cases' own.
    const struct {
        const char* name;
        std::string bytes;
        bool restores; // through the facade (only dictionaries restore)
    } cases[] = {
        {"array root", Archive({Class("NSArray"), ArrayObject({3}, 1), plist_new_string("x")}, 2), false},
        {"dictionary root", Archive({Class("NSDictionary"), DictObject({3}, {4}, 1), plist_new_string("k"), plist_new_uint(3)}, 2), true},
        {"class not allowed", Archive({Class("NSURL"), ArrayObject({}, 1)}, 2), false},
        {"uid out of range", Archive({Class("NSDictionary"), DictObject({3}, {40}, 1), plist_new_string("k")}, 2), false},
        {"root out of range", Archive({Class("NSDictionary")}, 9), false},
        {"class uid out of range", Archive({ArrayObject({}, 77)}, 1), false},
        {"null root", Archive({}, 0), false},
        {"cycle", Archive({Class("NSDictionary"), DictObject({3}, {2}, 1), plist_new_string("self")}, 2), false},
        {"key not a string", Archive({Class("NSDictionary"), DictObject({3}, {3}, 1), plist_new_uint(1)}, 2), false},
        {"keys and values differ", Archive({Class("NSDictionary"), DictObject({3, 3}, {3}, 1), plist_new_string("k")}, 2), false},
        {"other archiver", Archive({Class("NSDictionary"), DictObject({}, {}, 1)}, 2, "Other"), false},
    };
    PluginHandle* h = CreateReady(ReferenceDesc(os::kReferenceGain));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.restores, PluginRestoreState(h, core::Base64Encode(c.bytes)));
    }
    PluginDestroy(h);

    // Nesting deeper than the limit, and a chain that doubles at every level.
    std::vector<plist_t> deep{Class("NSArray")};
    // The array with uid i + 2 holds uid i + 3. The 200 arrays take uids 2 to 201 and the last one
    // points at 202, the string.
    for (int i = 0; i < 200; ++i) deep.push_back(ArrayObject({static_cast<uint64_t>(i + 3)}, 1));
    deep.push_back(plist_new_string("bottom"));
    std::string error;
    os::PropertyValue out;
    EXPECT_FALSE(os::KeyedArchiveDecode(Archive(deep, 2), out, error));
    EXPECT_EQ("archive nested too deeply", error);

    std::vector<plist_t> doubling{Class("NSArray")};
    // Each array names the next one twice, so 60 levels expand to 2 to the 60th leaves from about
    // 60 objects. The depth is within the limit, as the message shows; the expanded size is what
    // gets refused.
    for (int i = 0; i < 60; ++i) doubling.push_back(ArrayObject({uint64_t(i + 3), uint64_t(i + 3)}, 1));
    doubling.push_back(plist_new_string("leaf"));
    error.clear();
    EXPECT_FALSE(os::KeyedArchiveDecode(Archive(doubling, 2), out, error));
    EXPECT_EQ("archive too large", error);
}

// Lists that used to crash or exhaust the process are refused cleanly, before
// libplist builds anything, and the instance keeps its state.
TEST(AUState, NestingAndExpansionBombsAreRefused) {
    // One large string referenced many times: through the archive's object
    // references, and through the property list's own references.
    const std::vector<uint64_t> many(100000, 3);
    const std::string big(1 << 20, 'a');
    // About a megabyte of input stands for 100,000 copies of a one-megabyte string, roughly 100
    // gigabytes if each reference were expanded. Here the repeated uid is 3, the string behind the
    // class and the array.
    const std::string archiveBomb = Archive({Class("NSArray"), ArrayObject(many, 1), plist_new_string(big.c_str())}, 2);
    std::string refs;
    for (int i = 0; i < 100000; ++i) refs += Be32(1);
    // The same expansion one layer lower: object 0 is an array naming object 1 100,000 times. 0x5F
    // and 0x12 start a string whose length follows in four bytes.
    const std::string listBomb = RawList({Container('\xAF', 100000, refs), "\x5F\x12" + Be32(1 << 20) + big});
    const std::string deep = DeepList(100000);
    // Ten bytes per array and four for its table entry make about 1.4 million, which confirms that
    // the nesting was really written.
    EXPECT_GT(deep.size(), 1000000u);

    const struct {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"nested 100,000 deep", deep, "archive nested too deeply"},
        {"string referenced by the archive 100,000 times", archiveBomb, "archive too large"},
        {"string referenced by the list 100,000 times", listBomb, "archive too large"},
        {"reference cycle in the list", RawList({Container('\xAF', 1, Be32(1)), Container('\xAF', 1, Be32(0))}),
         "not a binary property list"},
    };
    PluginHandle* h = CreateReady(ReferenceDesc(os::kReferenceGain));
    // A value set beforehand shows at the end that none of the refused restores changed the
    // instance.
    PluginSetParameter(h, 0, 0.75f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        os::PropertyValue out;
        EXPECT_FALSE(os::KeyedArchiveDecode(c.bytes, out, error));
        EXPECT_EQ(c.error, error);
        // The same bytes go through the facade too, where a refusal is just false, without a text.
        EXPECT_FALSE(PluginRestoreState(h, core::Base64Encode(c.bytes)));
    }
    float v = 0;
    ASSERT_TRUE(PluginGetParameter(h, 0, v));
    EXPECT_EQ(0.75f, v);
    PluginDestroy(h);

    // Info.plist files as deep, binary and XML; the same list 60 deep is read.
    std::string xml = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">";
    for (int i = 0; i < 100000; ++i) xml += "<array>";
    for (int i = 0; i < 100000; ++i) xml += "</array>";
    xml += "</plist>\n";
    // The file reader must refuse both encodings with the same message, which differs from the
    // archive decoder's wording for the same deep list.
    for (const auto& [name, bytes] : {std::pair{"Deep.plist", deep}, std::pair{"DeepXml.plist", xml}}) {
        SCOPED_TRACE(name);
        std::string error;
        os::PropertyValue out;
        EXPECT_FALSE(os::ReadPropertyListFile(WriteTemp(name, bytes), out, error));
        EXPECT_EQ("property list nested too deeply", error);
    }
    // A legitimate list of moderate depth still has to load, so the limit cannot be set below 60.
    std::string error;
    os::PropertyValue out;
    ASSERT_TRUE(os::ReadPropertyListFile(WriteTemp("Sixty.plist", DeepList(60)), out, error)) << error;
    EXPECT_EQ(os::PropertyValue::Kind::Array, out.kind);
}

// Large dictionaries decode in linear time (this one took seconds before), and
// a repeated key is still found however far apart the two are.
TEST(AUState, LargeDictionariesAndRepeatedKeys) {
    os::PropertyValue root;
    // Entries are appended directly to the dictionary. Their order matters below, where the last
    // key must still be the last after decoding.
    for (int i = 0; i < 40000; ++i) root.dictionary.emplace_back("key" + std::to_string(i), os::PropertyValue::Integer(i));
    std::string bytes, error;
    ASSERT_TRUE(os::KeyedArchiveEncode(root, bytes, error));
    os::PropertyValue back;
    ASSERT_TRUE(os::KeyedArchiveDecode(bytes, back, error)) << error;
    ASSERT_EQ(40000u, back.dictionary.size());
    EXPECT_EQ("key39999", back.dictionary.back().first);

    // Objects 3..1002 are the keys k0..k999; k0 comes again last.
    std::vector<uint64_t> keys, values;
    for (uint64_t i = 0; i < 1000; ++i) keys.push_back(i + 3), values.push_back(3);
    // The repeat names the same uid as the first key, with 999 others between them, so comparing
    // neighbours would not find it.
    keys.push_back(3), values.push_back(3);
    std::vector<plist_t> objects{Class("NSDictionary"), DictObject(keys, values, 1)};
    for (int i = 0; i < 1000; ++i) objects.push_back(plist_new_string(("k" + std::to_string(i)).c_str()));
    error.clear();
    EXPECT_FALSE(os::KeyedArchiveDecode(Archive(objects, 2), back, error));
    EXPECT_EQ("duplicate dictionary key", error);
}

// Values reach the audio only when finite and within the declared range,
// whether set by the application or restored from a state.
TEST(AUParameters, NonFiniteRefusedAndRangeClamped) {
    PluginHandle* h = CreateReady(ReferenceDesc(os::kReferenceGain)); // gain 0..2
    const float kNaN = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
    const struct {
        // The rows build on each other, because a refused value leaves the previous one in place:
        // NaN after 0.5 reads 0.5, and minus infinity after 50 reads the clamped 2. Infinity is
        // refused and not clamped, so after -1 it reads 0.
        float set, expect;
    } cases[] = {{0.5f, 0.5f}, {kNaN, 0.5f}, {50.0f, 2.0f}, {-kInf, 2.0f}, {-1.0f, 0.0f}, {kInf, 0.0f}, {1.25f, 1.25f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        PluginSetParameter(h, 0, c.set);
        float v = -9;
        ASSERT_TRUE(PluginGetParameter(h, 0, v));
        EXPECT_EQ(c.expect, v);
    }

    // Restored states: out of range clamps; NaN anywhere refuses the whole state.
    auto state = [](std::vector<std::pair<std::string, double>> values) {
        // Builds a state by hand, with parameter addresses as text keys under "parameters", to
        // hold values that the facade's setter would not let through.
        os::PropertyValue params, root;
        for (auto& [k, v] : values) params.Set(k, os::PropertyValue::Real(v));
        root.Set("parameters", params);
        std::string bytes, error;
        EXPECT_TRUE(os::KeyedArchiveEncode(root, bytes, error));
        return core::Base64Encode(bytes);
    };
    EXPECT_TRUE(PluginRestoreState(h, state({{"0", 50.0}})));
    float v = 0;
    ASSERT_TRUE(PluginGetParameter(h, 0, v));
    EXPECT_EQ(2.0f, v);
    // 1e300 is finite but beyond the range of a float; it must be accepted like other values above
    // the maximum. The next restore puts the gain at 0.25 for the refusals that follow.
    EXPECT_TRUE(PluginRestoreState(h, state({{"0", 1e300}})));
    EXPECT_TRUE(PluginRestoreState(h, state({{"0", 0.25}})));
    EXPECT_FALSE(PluginRestoreState(h, state({{"0", std::nan("")}})));
    // The NaN sits under another key, yet the good 1.5 for the gain must not be applied either: a
    // state is taken whole or not at all.
    EXPECT_FALSE(PluginRestoreState(h, state({{"7", std::nan("")}, {"0", 1.5}})));
    ASSERT_TRUE(PluginGetParameter(h, 0, v));
    EXPECT_EQ(0.25f, v);

    // What the audio sees after all of it.
    ASSERT_TRUE(PluginRestoreState(h, state({{"0", 50.0}})));
    // The refused NaN must leave the clamped gain of 2 in force, so an input of 1.0 comes out as
    // 2.0.
    PluginSetParameter(h, 0, kNaN);
    std::vector<float> in(256, 1.0f), out(256, 0.0f), out2(256, 0.0f);
    const float* ins[] = {in.data(), in.data()};
    float* outs[] = {out.data(), out2.data()};
    PluginRender(h, ins, 2, outs, 2, 256);
    for (float s : out) ASSERT_EQ(2.0f, s);
    PluginDestroy(h);
}

// Strings and keys keep every byte, zero bytes included; a save that could not
// be read back as saved fails instead.
TEST(AUState, StringsAndKeysKeepEveryByte) {
    os::PropertyValue root;
    // Lengths are spelled out because a plain literal would end at its first zero byte. This key
    // and the "k" below become the same one if anything cuts at the zero.
    root.Set(std::string("k\0x", 3), os::PropertyValue::String(std::string("a\0b", 3)));
    root.Set("k", os::PropertyValue::String(std::string("\0", 1)));
    // The text has 12 bytes and the length 13 takes in the literal's terminator, so the value has
    // a zero byte at its end as well as in the middle.
    root.Set(std::string("\xC3\xA9\0", 3), os::PropertyValue::String(std::string("h\xC3\xA9\0llo \xF0\x9F\x8E\xB5", 13)));
    root.Set("empty", os::PropertyValue::String(""));
    std::string bytes, error;
    ASSERT_TRUE(os::KeyedArchiveEncode(root, bytes, error)) << error;
    os::PropertyValue back;
    ASSERT_TRUE(os::KeyedArchiveDecode(bytes, back, error)) << error;
    ASSERT_EQ(4u, back.dictionary.size());
    EXPECT_TRUE(back == root);
    EXPECT_EQ(std::string("a\0b", 3), back.Find(std::string("k\0x", 3))->bytes);

    os::PropertyValue repeated;
    // Appended directly so that the dictionary really holds the key twice.
    repeated.dictionary.emplace_back("k", os::PropertyValue::Integer(1));
    repeated.dictionary.emplace_back("k", os::PropertyValue::Integer(2));
    os::PropertyValue notUtf8;
    // 0xC3 opens a two-byte sequence, and the bracket after it is not a continuation byte.
    notUtf8.Set("bad", os::PropertyValue::String("\xC3("));
    for (const auto& [value, message] : {std::pair{repeated, "duplicate dictionary key"},
                                         std::pair{notUtf8, "string is not UTF-8"}}) {
        SCOPED_TRACE(message);
        error.clear();
        EXPECT_FALSE(os::KeyedArchiveEncode(value, bytes, error));
        EXPECT_EQ(message, error);
    }
}
