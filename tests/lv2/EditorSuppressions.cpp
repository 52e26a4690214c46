// For the LV2 editor tests: a third-party plug-in UI and the OpenGL driver it
// draws with are not built with the sanitizers and keep small allocations for
// the life of the process (the test keeps the UI's library loaded so that
// these are named). Reports from our code are not excused.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:DragonflyRoomReverb_ui.so\nleak:libGLX_mesa.so\nleak:swrast_dri.so\nleak:libGL.so\n";
}
