// Process figures from /proc, the machine model from sysfs, languages from
// the locale variables, local time, timer slack.
#include "platform/os/desktop/DesktopServices.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace Platform::os {
namespace {

std::string FirstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\0')) line.pop_back();
    return line;
}

// "Name:   1234 kB" fields of a /proc file, in bytes; -1 when absent.
int64_t KilobyteField(const std::string& text, const std::string& name) {
    const std::string key = "\n" + name + ":";
    size_t at = ("\n" + text).find(key);
    if (at == std::string::npos) return -1;
    return std::strtoll(text.c_str() + at + name.size() + 1, nullptr, 10) * 1024;
}

// "en_US.UTF-8@euro" -> "en-US"; empty for "C" and "POSIX".
std::string LanguageTag(std::string locale) {
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return {};
    for (char& c : locale)
        if (c == '_') c = '-';
    return locale;
}

} // namespace

void UseMinimalTimerSlack() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

std::string LocalTimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local); // localtime would share one buffer between threads
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

int64_t ResidentBytes() {
    std::ifstream in("/proc/self/statm");
    long long size = 0, resident = 0;
    if (!(in >> size >> resident)) return -1;
    return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

int64_t FootprintBytes() {
    // What the process alone keeps in memory or swap: its private pages and
    // what was swapped out, as the system's own footprint figure counts.
    std::ifstream in("/proc/self/smaps_rollup");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const int64_t clean = KilobyteField(text, "Private_Clean"), dirty = KilobyteField(text, "Private_Dirty");
    if (clean < 0 || dirty < 0) return -1;
    const int64_t swap = KilobyteField(text, "Swap");
    return clean + dirty + (swap > 0 ? swap : 0);
}

std::string MachineModel() {
    const std::string vendor = FirstLine("/sys/devices/virtual/dmi/id/sys_vendor");
    const std::string product = FirstLine("/sys/devices/virtual/dmi/id/product_name");
    if (!product.empty()) return vendor.empty() ? product : vendor + " " + product;
    return FirstLine("/proc/device-tree/model"); // boards without DMI
}

std::vector<std::string> LocaleLanguages() {
    std::vector<std::string> out;
    auto add = [&](const std::string& tag) {
        if (!tag.empty() && std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
    };
    // LANGUAGE is a priority list, honoured only when a locale is set at all.
    const char* all = std::getenv("LC_ALL");
    const char* messages = std::getenv("LC_MESSAGES");
    const char* lang = std::getenv("LANG");
    const char* primary = all && *all ? all : messages && *messages ? messages : lang;
    if (const char* list = std::getenv("LANGUAGE"); list && *list && primary && LanguageTag(primary).size()) {
        std::stringstream ss(list);
        std::string item;
        while (std::getline(ss, item, ':')) add(LanguageTag(item));
    }
    if (primary) add(LanguageTag(primary));
    return out;
}

} // namespace Platform::os
