// Stands in for the program at its restart: reports the descriptors that it was handed across
// exec, so a test can tell whether anything but the standard ones leaked through.
#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>

int main() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        perror("/proc/self/fd");
        return 1;
    }
    std::set<int> held;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = atoi(entry->d_name);
        if (fd != dirfd(folder)) held.insert(fd);
    }
    closedir(folder);
    // What each one is, so that a leak can be traced to the code that opened it.
    for (int fd : held) {
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        char target[PATH_MAX] = {};
        const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
        printf("fd %d -> %s\n", fd, length > 0 ? target : "?");
    }
    std::string list;
    for (int fd : held) list += (list.empty() ? "" : " ") + std::to_string(fd);
    printf("descriptors held: [%s]\n", list.c_str());
    return 0;
}
