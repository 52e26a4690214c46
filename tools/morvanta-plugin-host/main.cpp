// Hosts one isolated plug-in instance for the application that started it.
#include "platform/isolation/PluginHost.h"

int main(int argc, char** argv) { return Platform::RunPluginHost(argc, argv); }
