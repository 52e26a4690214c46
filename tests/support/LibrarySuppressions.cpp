// For test programs that reach the text and desktop libraries (added to their
// sources, not to the support library: some programs excuse other libraries).
// fontconfig, Pango, Cairo, HarfBuzz, GLib and GTK are not built with the
// sanitizers. They keep process-lifetime caches (font sets, font maps, type
// registrations) that they never free, and they order their own threads with
// atomics the race detector cannot see; reports from inside them are
// excused, reports from our code are not.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libpangocairo-1.0.so\n"
           "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libharfbuzz.so\nleak:libcairo.so\n"
           "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libgio-2.0.so\n";
}

extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libfontconfig.so\ncalled_from_lib:libglib-2.0.so\ncalled_from_lib:libgio-2.0.so\n"
           "called_from_lib:libgobject-2.0.so\ncalled_from_lib:libgtk-3.so\ncalled_from_lib:libgdk-3.so\n"
           "race:libfontconfig.so\nrace:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\n"
           "race:libpango-1.0.so\nrace:libpangoft2-1.0.so\nrace:libcairo.so\nrace:libharfbuzz.so\n"
           "race:libgtk-3.so\nrace:libgdk-3.so\nrace:libdbus-1.so\n"
           "mutex:libfontconfig.so\nmutex:libglib-2.0.so\nmutex:libgio-2.0.so\nmutex:libgobject-2.0.so\n"
           "mutex:libpango-1.0.so\nmutex:libpangoft2-1.0.so\nmutex:libcairo.so\nmutex:libgtk-3.so\nmutex:libgdk-3.so\n"
           "mutex:libgdk_pixbuf-2.0.so\nrace:libgdk_pixbuf-2.0.so\ncalled_from_lib:libgdk_pixbuf-2.0.so\n"
           "race:libdconfsettings.so\nmutex:libdconfsettings.so\n";
}
