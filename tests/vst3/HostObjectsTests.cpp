// Host-side objects handed to VST3 plug-ins, and the main queue they use.
#include "platform/os/mainqueue/MainQueue.h"
#include "platform/vst3/HostObjects.h"
#include "platform/vst3/VST3.h"
#include "tests/support/Pump.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

using namespace Platform;
using namespace Platform::vst3;
using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// A connection point standing in for one half of a plug-in.
class TestPoint final : public IConnectionPoint {
public:
    // Clears the result before refusing, as the interface rules ask, so a caller never keeps a
    // stale pointer.
    tresult PLUGIN_API queryInterface(const TUID, void** obj) override {
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return ++refs; }
    uint32 PLUGIN_API release() override { return --refs; } // lives on the test's stack
    tresult PLUGIN_API connect(IConnectionPoint* other) override {
        ++connects;
        lastConnected = other;
        return connectResult;
    }
    tresult PLUGIN_API disconnect(IConnectionPoint*) override {
        ++disconnects;
        return kResultOk;
    }
    tresult PLUGIN_API notify(IMessage* message) override {
        ++received;
        if (!os::IsMainThread()) ++receivedOffMain;
        // -1 marks a message that carried no "n", which keeps it apart from the numbers the tests
        // send.
        int64 v = -1;
        if (message->getAttributes()) message->getAttributes()->getInt("n", v);
        values.push_back(v);
        return kResultOk;
    }

    // Starts at 1 for the test's own hold, so a value of 2 means that the proxy has kept a
    // reference and 1 that it has given it back. Atomic because messages are also sent from other
    // threads.
    std::atomic<uint32> refs{1};
    int connects = 0, disconnects = 0, received = 0, receivedOffMain = 0;
    // A test sets this to make the point refuse a connection.
    tresult connectResult = kResultOk;
    IConnectionPoint* lastConnected = nullptr;
    std::vector<int64> values;
};

// Builds a message through the host's factory, the way a plug-in gets one. The id is copied first
// because createInstance takes writable arrays. The caller owns the one reference and must release
// it.
IMessage* NewMessage(int64 n) {
    void* obj = nullptr;
    TUID iid;
    std::memcpy(iid, IMessage::iid, sizeof iid);
    EXPECT_EQ(kResultOk, SharedHostApplication()->createInstance(iid, iid, &obj));
    auto* m = static_cast<IMessage*>(obj);
    m->setMessageID("test");
    m->getAttributes()->setInt("n", n);
    return m;
}

// Joins before returning, so notify has finished when the test goes on. The sender drops its
// reference right away, which means a queued delivery can only work if the queue holds one of its
// own.
void NotifyFromThread(HostConnectionProxy* proxy, int64 n) {
    std::thread([&] {
        IMessage* m = NewMessage(n);
        EXPECT_EQ(kResultOk, proxy->notify(m));
        m->release();
    }).join();
}

// Gives the number of items that ran, which the tests compare with the number of messages they
// queued.
int PumpAll() { return Platform::test::PumpUntilIdle(PumpPluginEditorEvents); }

} // namespace

TEST(VST3AttributeList, TypedEntriesReplaceEachOther) {
    const TChar abc[] = {'a', 'b', 'c', 0};
    struct Case {
        const char* what;
        std::function<void(HostAttributeList&)> run;
    };
    const Case cases[] = {
        {"int read back as int, not as float",
         [](HostAttributeList& l) {
             int64 i = 0;
             double d = 7.0;
             EXPECT_EQ(kResultOk, l.setInt("k", -5));
             EXPECT_EQ(kResultOk, l.getInt("k", i));
             EXPECT_EQ(-5, i);
             EXPECT_EQ(kResultFalse, l.getFloat("k", d));
             // A read of the wrong type fails and leaves the caller's variable as it was.
             EXPECT_EQ(7.0, d);
         }},
        {"float then getInt fails",
         [](HostAttributeList& l) {
             int64 i = 3;
             l.setFloat("k", 1.5);
             EXPECT_EQ(kResultFalse, l.getInt("k", i));
             EXPECT_EQ(3, i);
         }},
        {"string then int leaves no string",
         [&](HostAttributeList& l) {
             TChar buf[8] = {};
             l.setString("k", abc);
             l.setInt("k", 1);
             EXPECT_EQ(kResultFalse, l.getString("k", buf, sizeof buf));
         }},
        {"short buffer gets a cut copy without terminator",
         [&](HostAttributeList& l) {
             TChar buf[4] = {0x7777, 0x7777, 0x7777, 0x7777};
             l.setString("k", abc);
             // The size is in bytes, not characters. With two bytes per TChar, 4 bytes hold 'a'
             // and 'b', so the third element keeps its filler; the full 8 bytes hold all three
             // letters and the terminator.
             EXPECT_EQ(kResultOk, l.getString("k", buf, 4));
             EXPECT_EQ('a', buf[0]);
             EXPECT_EQ('b', buf[1]);
             EXPECT_EQ(0x7777, buf[2]);
             EXPECT_EQ(kResultOk, l.getString("k", buf, sizeof buf));
             EXPECT_EQ(0, buf[3]);
         }},
        {"null string stores just the terminator",
         [](HostAttributeList& l) {
             // The filler shows how much was written: one terminator and nothing after it.
             TChar buf[2] = {0x7777, 0x7777};
             l.setString("k", nullptr);
             EXPECT_EQ(kResultOk, l.getString("k", buf, sizeof buf));
             EXPECT_EQ(0, buf[0]);
             EXPECT_EQ(0x7777, buf[1]);
         }},
        {"binary copies the bytes; a missing entry reports size 0",
         [](HostAttributeList& l) {
             const uint8_t bytes[3] = {1, 2, 3};
             l.setBinary("k", bytes, 3);
             const void* data = nullptr;
             uint32 size = 99;
             EXPECT_EQ(kResultOk, l.getBinary("k", data, size));
             ASSERT_EQ(3u, size);
             EXPECT_EQ(0, std::memcmp(bytes, data, 3));
             // A different address means that the list made its own copy, so the plug-in may reuse
             // its buffer after the call.
             EXPECT_NE(static_cast<const void*>(bytes), data);
             size = 99;
             EXPECT_EQ(kResultFalse, l.getBinary("other", data, size));
             EXPECT_EQ(0u, size);
             // An entry with no bytes still exists: reading it succeeds with size 0, while the
             // missing entry above fails with size 0.
             l.setBinary("empty", nullptr, 0);
             EXPECT_EQ(kResultOk, l.getBinary("empty", data, size));
             EXPECT_EQ(0u, size);
         }},
        {"null ids are refused and change nothing",
         [&](HostAttributeList& l) {
             int64 i = 0;
             double d = 0;
             TChar buf[4];
             const void* data = nullptr;
             uint32 size = 5;
             EXPECT_EQ(kInvalidArgument, l.setInt(nullptr, 1));
             EXPECT_EQ(kInvalidArgument, l.getInt(nullptr, i));
             EXPECT_EQ(kInvalidArgument, l.setFloat(nullptr, 1));
             EXPECT_EQ(kInvalidArgument, l.getFloat(nullptr, d));
             EXPECT_EQ(kInvalidArgument, l.setString(nullptr, abc));
             EXPECT_EQ(kInvalidArgument, l.getString(nullptr, buf, sizeof buf));
             EXPECT_EQ(kInvalidArgument, l.setBinary(nullptr, buf, 2));
             EXPECT_EQ(kInvalidArgument, l.getBinary(nullptr, data, size));
             // The size was 5 before the call, so it is reset even when the id is refused.
             EXPECT_EQ(0u, size);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new list for each case, because most of them use the same key. It starts with one
        // reference, and the release below must bring that to 0.
        auto* list = new HostAttributeList;
        c.run(*list);
        EXPECT_EQ(0u, list->release());
    }
}

TEST(VST3HostApplication, NameAndFactoryOfMessagesAndLists) {
    HostApplication* app = SharedHostApplication();
    EXPECT_EQ(app, SharedHostApplication());
    String128 name;
    // Filled with non-zero bytes, so the comparison below also fails if getName leaves out the
    // terminator.
    std::memset(name, 0x55, sizeof name);
    EXPECT_EQ(kResultOk, app->getName(name));
    EXPECT_EQ(std::u16string(u"Morvanta"), std::u16string(reinterpret_cast<char16_t*>(name)));
    EXPECT_EQ(kResultOk, app->getName(nullptr));

    TUID msg, list, unknown;
    std::memcpy(msg, IMessage::iid, sizeof msg);
    std::memcpy(list, IAttributeList::iid, sizeof list);
    std::memcpy(unknown, FUnknown::iid, sizeof unknown);
    // The class id and the interface id must name the same supported type. Asking for a message as
    // a list is refused, and so is plain FUnknown.
    struct Case {
        TUID* cid;
        TUID* iid;
        tresult result;
    } cases[] = {{&msg, &msg, kResultOk},
                 {&list, &list, kResultOk},
                 {&msg, &list, kNoInterface},
                 {&list, &msg, kNoInterface},
                 {&unknown, &unknown, kNoInterface}};
    for (const Case& c : cases) {
        // Starts as a non-null value, so the null check for refused pairs proves that the factory
        // cleared it.
        void* obj = reinterpret_cast<void*>(1);
        EXPECT_EQ(c.result, app->createInstance(*c.cid, *c.iid, &obj));
        if (c.result == kResultOk) {
            ASSERT_NE(nullptr, obj);
            EXPECT_EQ(0u, static_cast<FUnknown*>(obj)->release()); // the caller owned the only reference
        } else {
            EXPECT_EQ(nullptr, obj);
        }
    }

    void* obj = nullptr;
    EXPECT_EQ(kResultOk, app->queryInterface(IHostApplication::iid, &obj));
    EXPECT_EQ(static_cast<void*>(static_cast<IHostApplication*>(app)), obj);
    EXPECT_EQ(kNoInterface, app->queryInterface(IMessage::iid, &obj));
    EXPECT_EQ(nullptr, obj);
    // Gives back the reference from the successful query; the refused one took none.
    app->release();
}

TEST(VST3HostMessage, IdAndLazyAttributes) {
    IMessage* m = NewMessage(0);
    m->setMessageID(nullptr);
    EXPECT_EQ(nullptr, m->getMessageID());
    m->setMessageID("hello");
    EXPECT_STREQ("hello", m->getMessageID());
    // Asking twice must give the same list, or values set through one pointer would be missing
    // from the other.
    EXPECT_EQ(m->getAttributes(), m->getAttributes());
    void* obj = nullptr;
    // The query raises the count to 2, so the first release leaves 1 and the second ends the
    // message.
    EXPECT_EQ(kResultOk, m->queryInterface(FUnknown::iid, &obj));
    EXPECT_EQ(1u, m->release());
    EXPECT_EQ(0u, m->release());
}

// Follows the reference counts of both sides through a connection. The proxy holds its source for
// its whole life, but its peer only while connected, so source goes back to 1 with the last
// release and peer already at the disconnect.
TEST(VST3ConnectionProxy, ConnectRulesAndDisconnect) {
    TestPoint source, peer, other;
    auto* proxy = new HostConnectionProxy(&source);
    EXPECT_EQ(2u, source.refs.load());

    EXPECT_EQ(kInvalidArgument, proxy->connect(nullptr));
    EXPECT_EQ(kResultOk, proxy->connect(&peer));
    EXPECT_EQ(1, source.connects);
    // The source is given the proxy as its partner and not the real peer, which is what makes its
    // messages pass through the host.
    EXPECT_EQ(static_cast<IConnectionPoint*>(proxy), source.lastConnected);
    EXPECT_EQ(2u, peer.refs.load());
    EXPECT_EQ(kResultFalse, proxy->connect(&other)); // keeps the first peer
    IMessage* m = NewMessage(1);
    // Sent from the main thread, so it arrives inside the call, with no pump needed.
    EXPECT_EQ(kResultOk, proxy->notify(m));
    EXPECT_EQ(1, peer.received);
    EXPECT_EQ(0, other.received);

    // Only the connected peer can be disconnected; a wrong or null one is refused, and the link
    // that the next disconnect ends is still there.
    EXPECT_EQ(kInvalidArgument, proxy->disconnect(&other));
    EXPECT_EQ(kInvalidArgument, proxy->disconnect(nullptr));
    EXPECT_EQ(kResultOk, proxy->disconnect(&peer));
    EXPECT_EQ(1, source.disconnects);
    EXPECT_EQ(1u, peer.refs.load());
    EXPECT_EQ(kResultFalse, proxy->notify(m));
    EXPECT_EQ(kResultFalse, proxy->notify(nullptr));

    // A source that refuses the connection leaves the proxy unconnected.
    source.connectResult = kResultFalse;
    // The reference to other must be back at 1, so a refused connection leaves nothing held.
    EXPECT_EQ(kResultFalse, proxy->connect(&other));
    EXPECT_EQ(1u, other.refs.load());
    EXPECT_FALSE(proxy->IsConnected());

    m->release();
    EXPECT_EQ(0u, proxy->release());
    EXPECT_EQ(1u, source.refs.load());
}

TEST(VST3ConnectionProxy, BackgroundNotifyIsDeliveredOnTheMainThreadWhenPumped) {
    TestPoint source, peer;
    auto* proxy = new HostConnectionProxy(&source);
    proxy->connect(&peer);

    // Each call waits for its thread, so the two messages are queued in a known order and the test
    // can check that they arrive as 1, 2.
    NotifyFromThread(proxy, 1);
    NotifyFromThread(proxy, 2);
    EXPECT_EQ(0, peer.received); // not before the main queue runs
    EXPECT_TRUE(PumpPluginEditorEvents()); // one item per pump
    EXPECT_EQ(1, peer.received);
    EXPECT_EQ(1, PumpAll());
    EXPECT_EQ(2, peer.received);
    EXPECT_EQ(0, peer.receivedOffMain);
    EXPECT_EQ((std::vector<int64>{1, 2}), peer.values);
    EXPECT_FALSE(PumpPluginEditorEvents());

    proxy->disconnect(&peer);
    EXPECT_EQ(0u, proxy->release());
    EXPECT_EQ(1u, peer.refs.load());
}

TEST(VST3ConnectionProxy, AFullQueueDropsAndCountsWhatDoesNotFit) {
    TestPoint source, peer;
    auto* proxy = new HostConnectionProxy(&source);
    proxy->connect(&peer);
    // The counter is not reset between tests, so only the difference is compared.
    const uint64_t droppedBefore = DroppedPluginMessages();
    constexpr int64 kCapacity = static_cast<int64>(kPluginMessageQueueCapacity);
    std::thread([&] {
        // Sends 40 messages more than the queue holds with nobody pumping. notify still answers
        // kResultOk for those that do not fit, so the counter is the one sign of the loss.
        for (int64 n = 0; n < kCapacity + 40; ++n) {
            IMessage* m = NewMessage(n);
            EXPECT_EQ(kResultOk, proxy->notify(m));
            m->release();
        }
    }).join();
    EXPECT_EQ(40u, DroppedPluginMessages() - droppedBefore);
    EXPECT_EQ(kCapacity, PumpAll());
    ASSERT_EQ(static_cast<size_t>(kCapacity), peer.values.size());
    // Values 0 to kCapacity - 1 arrive: what is already queued stays, and the newest messages are
    // the ones dropped.
    EXPECT_EQ(0, peer.values.front());
    EXPECT_EQ(kCapacity - 1, peer.values.back()); // the oldest kept, in order
    EXPECT_EQ(0, peer.receivedOffMain);
    proxy->disconnect(&peer);
    EXPECT_EQ(0u, proxy->release());
}

TEST(VST3ConnectionProxy, QueuedMessagesDoNotReachAPeerThatLeftMeanwhile) {
    TestPoint source, peer;
    // Disconnected, then connected again, before the queue ran.
    auto* proxy = new HostConnectionProxy(&source);
    proxy->connect(&peer);
    NotifyFromThread(proxy, 1);
    proxy->disconnect(&peer);
    proxy->connect(&peer);
    // The queued item still runs, hence the 1, but it belongs to the earlier connection.
    // Connecting the same peer again does not bring it back to life.
    EXPECT_EQ(1, PumpAll());
    EXPECT_EQ(0, peer.received);

    // Torn down (as instance destruction does) with a message still queued:
    // the proxy outlives its last owner but touches neither side any more.
    NotifyFromThread(proxy, 2);
    proxy->Shutdown();
    // The remaining reference is the queued item's. It keeps the proxy's memory valid until the
    // queue has run, although source and peer are already released.
    EXPECT_EQ(1u, proxy->release());
    EXPECT_EQ(1u, source.refs.load());
    EXPECT_EQ(1u, peer.refs.load());
    EXPECT_EQ(1, PumpAll());
    EXPECT_EQ(0, peer.received);
}

TEST(VST3MainQueue, PostingNeverRunsInlineAndOnlyTheMainThreadRunsItems) {
    ASSERT_TRUE(os::IsMainThread());
    int ran = 0;
    os::MainQueuePost([&] { ++ran; });
    EXPECT_EQ(0, ran);
    // The descriptor becomes readable while items wait, so an event loop can sleep on it; the
    // timeout of 0 only looks at its state.
    pollfd pfd{os::MainQueueFd(), POLLIN, 0};
    EXPECT_EQ(1, poll(&pfd, 1, 0));

    // Starts as true, so the check below passes only if the thread really stored the pump's
    // answer.
    bool ranOffMain = true;
    std::thread([&] { ranOffMain = PumpPluginEditorEvents(); }).join();
    EXPECT_FALSE(ranOffMain);
    EXPECT_EQ(0, ran);

    EXPECT_TRUE(PumpPluginEditorEvents());
    EXPECT_EQ(1, ran);
    EXPECT_EQ(0, poll(&pfd, 1, 0)); // drained: the descriptor is quiet again
    EXPECT_FALSE(PumpPluginEditorEvents());
}

// The offset serves as each event's number. 0 to 63 fit, the next one is refused without
// disturbing the stored ones, and valid indexes end at 63.
TEST(VST3EventList, HoldsSixtyFourEvents) {
    HostEventList list;
    Event e{};
    for (int i = 0; i < 64; ++i) {
        e.sampleOffset = i;
        ASSERT_EQ(kResultOk, list.addEvent(e));
    }
    e.sampleOffset = 64;
    EXPECT_EQ(kResultFalse, list.addEvent(e));
    EXPECT_EQ(64, list.getEventCount());
    Event out{};
    EXPECT_EQ(kResultOk, list.getEvent(63, out));
    EXPECT_EQ(63, out.sampleOffset);
    EXPECT_EQ(kInvalidArgument, list.getEvent(64, out));
    EXPECT_EQ(kInvalidArgument, list.getEvent(-1, out));
}

TEST(VST3ParameterChanges, ThirtyTwoQueuesOfEightPoints) {
    HostParameterChanges changes;
    // The odd start value shows that the calls really write the index.
    int32 index = -5;
    // Ids 100 to 131 make 32 queues with indexes 0 to 31, which fills the object; the next new id
    // gets null and -1.
    for (ParamID id = 100; id < 132; ++id) ASSERT_NE(nullptr, changes.addParameterData(id, index));
    EXPECT_EQ(31, index);
    EXPECT_EQ(nullptr, changes.addParameterData(999, index));
    EXPECT_EQ(-1, index);
    // An id that already has a queue gets that same queue back even when the object is full: 105
    // was the sixth id, so its index is 5.
    IParamValueQueue* again = changes.addParameterData(105, index);
    EXPECT_EQ(5, index);
    EXPECT_EQ(changes.getParameterData(5), again);
    EXPECT_EQ(nullptr, changes.getParameterData(32));
    EXPECT_EQ(32, changes.getParameterCount());

    // Offsets run 0, 10, up to 80. The first eight points take slots 0 to 7, and the ninth reports
    // 7 again because it overwrites the last slot. The point at 70 is lost, but the newest value
    // is kept.
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(kResultOk, again->addPoint(i * 10, i / 10.0, index));
        EXPECT_EQ(std::min(i, 7), index);
    }
    EXPECT_EQ(8, again->getPointCount());
    int32 offset = 0;
    ParamValue value = 0;
    EXPECT_EQ(kResultOk, again->getPoint(6, offset, value));
    EXPECT_EQ(60, offset);
    EXPECT_EQ(kResultOk, again->getPoint(7, offset, value)); // the ninth point replaced the eighth
    EXPECT_EQ(80, offset);
    EXPECT_DOUBLE_EQ(0.8, value);
    EXPECT_EQ(kInvalidArgument, again->getPoint(8, offset, value));
    EXPECT_EQ(105u, again->getParameterId());
}

TEST(VST3MemoryStream, SeekReadWriteTell) {
    MemoryStream s;
    char data[3] = {'x', 'y', 'z'};
    int64 pos = -1;
    // Seeking past the end of an empty stream is allowed. The write that follows fills the gap
    // with zeros, so 10 + 3 bytes give a size of 13.
    EXPECT_EQ(kResultOk, s.seek(10, IBStream::kIBSeekSet, &pos));
    EXPECT_EQ(10, pos);
    int32 written = 0;
    EXPECT_EQ(kResultOk, s.write(data, 3, &written));
    EXPECT_EQ(3, written);
    ASSERT_EQ(13u, s.data.size());
    EXPECT_EQ(std::vector<uint8_t>(10, 0), std::vector<uint8_t>(s.data.begin(), s.data.begin() + 10));
    EXPECT_EQ('z', s.data[12]);

    struct Case {
        int64 offset;
        int32 mode;
        tresult result;
        int64 position; // afterwards
    } cases[] = {
        {-1, IBStream::kIBSeekSet, kInvalidArgument, 13},
        {-3, IBStream::kIBSeekCur, kResultOk, 10},
        {-20, IBStream::kIBSeekCur, kInvalidArgument, 10},
        {-1, IBStream::kIBSeekEnd, kResultOk, 12},
        {5, 7, kResultOk, 12}, // unknown mode keeps the position
        {100, IBStream::kIBSeekEnd, kResultOk, 113},
    };
    // The order matters, because each case starts where the one before ended: 13, then 13 - 3 =
    // 10, then 13 - 1 = 12 and 13 + 100 = 113. Refused seeks leave the position alone.
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, s.seek(c.offset, c.mode, nullptr)) << c.offset << " mode " << c.mode;
        s.tell(&pos);
        EXPECT_EQ(c.position, pos) << c.offset << " mode " << c.mode;
    }

    char out[8] = {};
    int32 got = -1;
    // The position is 113 in a stream of 13 bytes. Reading there is no error, it just gives no
    // bytes.
    EXPECT_EQ(kResultOk, s.read(out, 8, &got)); // past the end
    EXPECT_EQ(0, got);
    s.seek(11, IBStream::kIBSeekSet, nullptr);
    // From position 11 only two of the 8 bytes asked for exist, so the read is cut short and
    // reports 2.
    EXPECT_EQ(kResultOk, s.read(out, 8, &got));
    EXPECT_EQ(2, got);
    EXPECT_EQ('y', out[0]);
    // A null buffer or a negative count is an invalid argument, unlike a read that merely reaches
    // the end.
    EXPECT_EQ(kInvalidArgument, s.read(nullptr, 1, &got));
    EXPECT_EQ(kInvalidArgument, s.read(out, -1, &got));
    EXPECT_EQ(kInvalidArgument, s.write(nullptr, 1, &written));
    EXPECT_EQ(kInvalidArgument, s.write(data, -1, &written));
}

// Each interface has its own address inside the object, so a query must return the pointer that
// belongs to the type asked for, not simply the start of the object.
TEST(VST3ComponentHandler, AnswersAllThreeInterfacesOfOneObject) {
    auto* handler = new HostComponentHandler(nullptr);
    void* a = nullptr;
    void* b = nullptr;
    void* c = nullptr;
    void* u = nullptr;
    EXPECT_EQ(kResultOk, handler->queryInterface(IComponentHandler::iid, &a));
    EXPECT_EQ(kResultOk, handler->queryInterface(IComponentHandler2::iid, &b));
    EXPECT_EQ(kResultOk, handler->queryInterface(IComponentHandlerBusActivation::iid, &c));
    EXPECT_EQ(kResultOk, handler->queryInterface(FUnknown::iid, &u));
    EXPECT_EQ(static_cast<void*>(static_cast<IComponentHandler*>(handler)), a);
    EXPECT_EQ(static_cast<void*>(static_cast<IComponentHandler2*>(handler)), b);
    EXPECT_EQ(static_cast<void*>(static_cast<IComponentHandlerBusActivation*>(handler)), c);
    // FUnknown must answer with the same address as the first interface, since callers compare
    // that pointer to tell whether two interfaces belong to one object.
    EXPECT_EQ(a, u);
    // The secondary tables count on the same object.
    static_cast<IComponentHandler2*>(b)->release();
    // Creation and four queries make five references. These four releases, two of them through
    // secondary interfaces, leave one, so the last release of the test returns 0.
    static_cast<IComponentHandlerBusActivation*>(c)->release();
    handler->release();
    handler->release();
    EXPECT_EQ(kResultOk, handler->beginEdit(3)); // no owner: accepted and ignored
    EXPECT_EQ(kResultOk, handler->restartComponent(0xFFFF));
    EXPECT_EQ(0u, handler->release());
}
