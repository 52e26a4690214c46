// For the LV2 editor tests: a third-party plug-in UI and the OpenGL driver it
// draws with are not built with the sanitizers and keep small allocations for
// the life of the process (the test keeps the UI's library loaded so that
// these are named). Reports from our code are not excused.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:DragonflyRoomReverb_ui.so\nleak:libGLX_mesa.so\nleak:swrast_dri.so\nleak:libGL.so\n";
}

// The OpenGL driver's own worker threads synchronise in code the race
// detector does not see (it is not instrumented): its reports from inside
// the driver and the UI's library are theirs, not ours.
extern "C" const char* __tsan_default_suppressions() {
    return "race:swrast_dri.so\nmutex:swrast_dri.so\ncalled_from_lib:swrast_dri.so\n"
           "race:libGLX_mesa.so\nmutex:libGLX_mesa.so\nrace:DragonflyRoomReverb_ui.so\n";
}
