#pragma once
// A service that a test plays on its private session bus: it owns a name,
// exports one object described by introspection XML, and answers calls from
// a thread of its own through a handler.
#include <functional>
#include <string>

#include <gio/gio.h>

namespace Platform::test {

class FakeBusService {
public:
    // Called on the service's thread; return the reply (nullptr for none).
    using Handler = std::function<GVariant*(const std::string& method, GVariant* params, GDBusConnection* bus,
                                            const std::string& sender)>;

    bool Start(const std::string& name, const std::string& path, const std::string& xml, Handler handler);
    void Stop();
    ~FakeBusService() { Stop(); }

private:
    struct State;
    State* state_ = nullptr;
};

} // namespace Platform::test
