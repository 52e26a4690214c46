// The application log: whole lines appended with one write().
#include "platform/os/desktop/DesktopServices.h"

#include "platform/os/files/Files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Platform::os {

bool AppendToLogFile(const std::string& path, const std::string& text, uint64_t restartAt) {
    std::string error;
    const int fd = OpenRegularFileForAppend(path, error);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= restartAt && ftruncate(fd, 0) != 0) {
        close(fd);
        return false;
    }
    // O_APPEND puts each write() at the end as one piece: another process's
    // line lands before or after this one, never inside it. A regular file
    // takes the whole line at once; the loop only covers a full disk or a
    // signal.
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return ok;
}

} // namespace Platform::os
