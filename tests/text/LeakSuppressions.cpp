// fontconfig, Pango and GLib keep process-lifetime caches (font sets, font
// maps, type registrations) that they never free; only their own allocations
// are excused from leak reports.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libpangocairo-1.0.so\n"
           "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libharfbuzz.so\nleak:libcairo.so\n"
           "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libgio-2.0.so\n";
}
