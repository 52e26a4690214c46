#pragma once
// The program that hosts one isolated plug-in instance.

namespace Platform {

// The whole of "morvanta-plugin-host": serves the instance described by the
// first control message, with the control socket and shared memory the
// application passed as descriptors 3 and 4, until the socket closes.
// Returns the exit status.
int RunPluginHost(int argc, char** argv);

} // namespace Platform
